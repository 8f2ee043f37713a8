/*
 * Turns page templates into finished HTML for the panes. LoadPageTemplate fetches a template;
 * PageFiller collects placeholder values and then, in one pass, inserts them, gives script tags
 * the nonce, hashes the event handlers and puts a matching content policy and the dark palette at
 * the start of the head. The Replace functions are the simpler route: one search through the page
 * for each placeholder, with no policy. The other functions prepare values, such as cleaned feed
 * markup, shortened text and fragments; some fragments hold placeholders of their own, which a
 * later step must fill.
 */
#include "views/PageTemplate.h"

#include <glib.h>
#include <sys/random.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "foundation/Escaping.h"
#include "foundation/Resources.h"
#include "sanitizer/Sanitizer.h"
#include "views/DarkPalette.h"
#include "views/PageResources.h"

namespace nimbo {

namespace {

// Counted in UTF-16 units of the resulting markup, so "&amp;" uses up five; the ellipsis comes on
// top.
constexpr int kShortTextLimit = 200;

WideString Ascii(const char* text) {
    WideString out;
    out.AssignUtf8(text);
    return out;
}

WideString Decimal(int64_t value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(value));
    return Ascii(buffer);
}

// The prefix brings the opening "@": "@NIMBO_IMAGE_SCALE_" and 16 give "@NIMBO_IMAGE_SCALE_16@".
WideString PlaceholderName(const char16_t* prefix, int n) {
    WideString name(prefix);
    name.Append(Decimal(n));
    name.AppendChar(u'@');
    return name;
}

bool IsReferenceNameChar(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'#';
}

// Where a character reference that the limit cut short begins ("&nbs" at the end), or -1.
// In cleaned markup every "&" of the text begins a reference; no reference name is longer
// than the longest one HTML knows.
int UnfinishedReferenceStart(const WideString& text) {
    constexpr int kLongestReference = 32;
    int stop = std::max(0, text.Length() - kLongestReference);
    for (int i = text.Length() - 1; i >= stop; --i) {
        char16_t c = text.GetAt(i);
        if (c == u'&')
            return i;
        // A semicolon is not a name character, so a complete "&amp;" at the end stops the search
        // at once and is kept.
        if (!IsReferenceNameChar(c))
            return -1;
    }
    return -1;
}

// A URL may contain text that looks like a placeholder, which a later replacement would fill.
// Written as a reference, the "@" no longer matches, and the browser still decodes it to the same
// character in an attribute.
WideString ReplaceAt(const WideString& value) {
    WideString out(value.Length() + 8);
    for (char16_t c : value.View()) {
        if (c == u'@')
            out.Append(u"&#64;");
        else
            out.AppendChar(c);
    }
    return out;
}

constexpr std::u16string_view kPlaceholderStart = u"@NIMBO_";

bool IsPlaceholderChar(char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_';
}

// The length of the placeholder that starts at text[i] ("@NIMBO_NAME@"), or 0.
size_t PlaceholderAt(std::u16string_view text, size_t i) {
    if (text.substr(i, kPlaceholderStart.size()) != kPlaceholderStart)
        return 0;
    size_t end = i + kPlaceholderStart.size();
    while (end < text.size() && IsPlaceholderChar(text[end]))
        ++end;
    // Needs at least one name character and the closing "@": "@NIMBO_A@" gives 9, while "@NIMBO_@"
    // and a name cut off by the end of the text give 0.
    if (end == i + kPlaceholderStart.size() || end >= text.size() || text[end] != u'@')
        return 0;
    return end + 1 - i;
}

bool IsSpace16(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f';
}

bool IsLetter16(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

char16_t Lower16(char16_t c) {
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

// Whether text at i begins with word, ignoring ASCII case.
bool StartsWithNoCase16(std::u16string_view text, size_t i, std::u16string_view word) {
    // The subtraction is unsigned, so i must not lie beyond the end of text. Word has to be lower
    // case already, since only the text is folded.
    if (text.size() - i < word.size())
        return false;
    for (size_t k = 0; k < word.size(); ++k) {
        if (Lower16(text[i + k]) != word[k])
            return false;
    }
    return true;
}

// Elements whose text the parser reads up to their end tag without looking for tags.
bool IsRawTextElement(std::u16string_view name) {
    return name == u"script" || name == u"style" || name == u"title" || name == u"textarea";
}

// The form a content policy expects in a 'sha256-...' source: the 32 digest bytes as 44 Base64
// characters, padding included.
std::string Sha256Base64(const std::string& bytes) {
    GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(checksum, reinterpret_cast<const guchar*>(bytes.data()),
                      static_cast<gssize>(bytes.size()));
    guint8 digest[32];
    gsize length = sizeof digest;
    g_checksum_get_digest(checksum, digest, &length);
    g_checksum_free(checksum);
    gchar* encoded = g_base64_encode(digest, length);
    std::string out(encoded);
    g_free(encoded);
    return out;
}

// Elements that set their text apart from what stands around them.
bool IsBlockElement(std::u16string_view name) {
    static constexpr std::u16string_view kBlocks[] = {
        u"address", u"article", u"aside",  u"blockquote", u"br",      u"caption",  u"center",     u"dd",
        u"details", u"dialog",  u"div",    u"dl",         u"dt",      u"fieldset", u"figcaption", u"figure",
        u"footer",  u"h1",      u"h2",     u"h3",         u"h4",      u"h5",       u"h6",         u"header",
        u"hgroup",  u"hr",      u"legend", u"li",         u"listing", u"main",     u"menu",       u"nav",
        u"ol",      u"option",  u"p",      u"pre",        u"search",  u"section",  u"summary",    u"table",
        u"tbody",   u"td",      u"tfoot",  u"th",         u"thead",   u"tr",       u"ul"};
    for (std::u16string_view block : kBlocks) {
        if (name == block)
            return true;
    }
    return false;
}

}  // namespace

// --- PageFiller -----------------------------------------------------------------

PageFiller::Value& PageFiller::Slot(std::u16string_view placeholder) {
    auto found = values_.find(placeholder);
    if (found == values_.end())
        found = values_.emplace(std::u16string(placeholder), Value{}).first;
    return found->second;
}

const PageFiller::Value* PageFiller::Find(std::u16string_view name) const {
    auto found = values_.find(name);
    return found == values_.end() ? nullptr : &found->second;
}

void PageFiller::Set(std::u16string_view placeholder, const WideString& value) {
    Value& slot = Slot(placeholder);
    slot.storage = value;
    // The view is taken after the assignment, because storing a value can move the characters to
    // another buffer.
    slot.text = slot.storage.View();
}

void PageFiller::Set(std::u16string_view placeholder, WideString&& value) {
    Value& slot = Slot(placeholder);
    slot.storage = std::move(value);
    slot.text = slot.storage.View();
}

void PageFiller::Set(std::u16string_view placeholder, const char16_t* value) {
    Set(placeholder, WideString(value ? value : u""));
}

// Keeps no copy: the caller's characters must stay alive and unchanged until the last fill that
// uses them. It spares copying a large value.
void PageFiller::SetView(std::u16string_view placeholder, std::u16string_view value) {
    Value& slot = Slot(placeholder);
    slot.storage = WideString();
    slot.text = value;
}

void PageFiller::SetNumber(std::u16string_view placeholder, int64_t value) {
    Set(placeholder, Decimal(value));
}

void PageFiller::SetDetailsFontSizes(unsigned fontSize) {
    Set(u"@NIMBO_FONT_SIZE_LARGE@", FontSizeValue(fontSize + 1));
    // The size is unsigned, so without the test a size of 0 would wrap around to a huge number. A
    // size of 9 gives 10pt, 8pt and 9pt for the three placeholders.
    Set(u"@NIMBO_FONT_SIZE_SMALL@", FontSizeValue(fontSize > 0 ? fontSize - 1 : 0));
    Set(u"@NIMBO_DETAILS_ENTRY_FONT_SIZE@", FontSizeValue(fontSize));
}

void PageFiller::SetOverviewFontSizes(unsigned fontSize) {
    Set(u"@NIMBO_OVERVIEW_ENTRY_FONT_SIZE@", FontSizeValue(fontSize));
    Set(u"@NIMBO_OVERVIEW_ENTRY_FONT_SIZE_SMALL@", FontSizeValue(fontSize > 0 ? fontSize - 1 : 0));
}

// Bit 0 stands for dot 1. With activeBits 5, dots 1 and 3 get an empty suffix and "true", the
// other seven "_i" and "false".
void PageFiller::SetColorDots(const char16_t* prefix, uint32_t activeBits) {
    for (int n = 1; n <= 9; ++n) {
        const bool active = (activeBits >> (n - 1)) & 1;
        Set(PlaceholderName(prefix, n).View(), active ? u"" : u"_i");
        // The same state for screen readers: the dots are toggle buttons.
        WideString pressed(prefix);
        pressed.Append(Decimal(n));
        pressed.Append(u"_PRESSED@");
        Set(pressed.View(), active ? u"true" : u"false");
    }
}

void PageFiller::SetImageScales(double scale) {
    for (int n : {9, 12, 13, 14, 16, 18})
        Set(PlaceholderName(u"@NIMBO_IMAGE_SCALE_", n).View(), ImageScaleValue(n, scale));
}

WideString PageFiller::Fill(const WideString& text) {
    WideString out(text.Length() + 64);
    FillInto(text, out);
    return out;
}

// The handler's text as the browser hands it to the script engine: its attribute value with
// the character references decoded.
void PageFiller::AllowHandler(const WideString& filled, int begin, int end) {
    WideString value(filled.Text() + begin, end - begin);
    // The HTML parser decodes references and turns carriage returns into line feeds. Without
    // either character the raw text is already what the browser hashes, and decoding can be
    // skipped.
    if (value.FindFirstOf(u"&\r") >= 0)
        value = DecodeAttributeText(value.Text());
    handlerHashes_.insert(Sha256Base64(value.Utf8()));
}

// Copies the template to out character by character while following the parser's state. A value is
// appended whole and leaves the state alone, so a quote or a tag inside it neither ends an
// attribute nor receives a nonce. valueStart and policyAt are positions in out, not in the
// template, because the handler has to be hashed with its values filled in.
void PageFiller::FillInto(const WideString& text, WideString& out) {
    // The template's own markup, as the parser reads it: where tags, their attributes and
    // the text of script elements are. What values bring is not read.
    enum class Mode {
        Data,
        TagName,
        BeforeAttribute,
        AttributeName,
        AfterAttributeName,
        BeforeValue,
        Quoted,
        Unquoted,
        RawText
    };
    const std::u16string_view in = text.View();
    Mode mode = Mode::Data;
    std::u16string tagName;
    bool closing = false;
    std::u16string attribute;
    char16_t quote = 0;
    int valueStart = 0;
    std::u16string rawTextEnd;
    int policyAt = -1;

    // Event handlers are recognized by an attribute name that begins with "on" and goes on, such
    // as "onclick"; the name was folded to lower case while it was read.
    auto endValue = [&] {
        if (attribute.size() > 2 && attribute[0] == u'o' && attribute[1] == u'n')
            AllowHandler(out, valueStart, out.Length());
    };
    auto endTag = [&] {
        // The nonce goes in just before the closing bracket, so this must run before ">" is
        // written. The leading blank separates it from an unquoted value in front of it.
        if (!closing && tagName == u"script") {
            out.Append(u" nonce=\"");
            out.Append(PageScriptNonce());
            out.AppendChar(u'"');
        }
        out.AppendChar(u'>');
        mode = Mode::Data;
        // Only the first head counts. The position lies directly behind its tag, since a policy in
        // a meta element does not cover what stands before it.
        if (!closing && tagName == u"head" && policyAt < 0)
            policyAt = out.Length();
        // Runs after the mode was set to Data and overrides it: a "<" inside a script must not be
        // taken for the start of a tag.
        if (!closing && IsRawTextElement(tagName)) {
            mode = Mode::RawText;
            rawTextEnd = tagName;
        }
    };

    size_t i = 0;
    while (i < in.size()) {
        // Tested before the mode is looked at, so placeholders work in text, tags, attribute
        // values and scripts alike. One without a value falls through and is copied unchanged,
        // which leaves it for a later replacement.
        if (size_t length = PlaceholderAt(in, i)) {
            if (const Value* value = Find(in.substr(i, length))) {
                out.Append(value->text.data(), static_cast<int>(value->text.size()));
                i += length;
                continue;
            }
        }
        const char16_t c = in[i];
        switch (mode) {
            case Mode::Data:
            case Mode::RawText: {
                // The name must be followed by white space, ">", "/" or the end of the template:
                // inside a script, "</scripts>" remains text and "</SCRIPT >" ends it.
                bool endOfRawText =
                    mode == Mode::RawText && c == u'<' && i + 1 < in.size() && in[i + 1] == u'/' &&
                    StartsWithNoCase16(in, i + 2, rawTextEnd) &&
                    (i + 2 + rawTextEnd.size() >= in.size() || IsSpace16(in[i + 2 + rawTextEnd.size()]) ||
                     in[i + 2 + rawTextEnd.size()] == u'>' || in[i + 2 + rawTextEnd.size()] == u'/');
                // A comment is copied whole, so tags and placeholders in it are left as they are.
                // Without an end mark it reaches to the end of the template.
                if (mode == Mode::Data && c == u'<' && in.substr(i, 4) == u"<!--") {
                    size_t end = in.find(u"-->", i + 4);
                    end = end == std::u16string_view::npos ? in.size() : end + 3;
                    out.Append(in.data() + i, static_cast<int>(end - i));
                    i = end;
                    continue;
                }
                if (mode == Mode::Data && c == u'<' && i + 1 < in.size() &&
                    (in[i + 1] == u'!' || in[i + 1] == u'?')) {
                    size_t end = in.find(u'>', i);
                    end = end == std::u16string_view::npos ? in.size() : end + 1;
                    out.Append(in.data() + i, static_cast<int>(end - i));
                    i = end;
                    continue;
                }
                // A "<" counts as a tag only before a letter, or before "/" and a letter; in "a <
                // b" it is plain text.
                bool startsTag = mode == Mode::Data && c == u'<' && i + 1 < in.size() &&
                                 (IsLetter16(in[i + 1]) ||
                                  (in[i + 1] == u'/' && i + 2 < in.size() && IsLetter16(in[i + 2])));
                if (startsTag || endOfRawText) {
                    closing = in[i + 1] == u'/';
                    tagName.clear();
                    out.AppendChar(u'<');
                    if (closing)
                        out.AppendChar(u'/');
                    // Leaves i on the first letter of the name, which the TagName mode collects
                    // from there.
                    i += closing ? 2 : 1;
                    mode = Mode::TagName;
                    continue;
                }
                out.AppendChar(c);
                ++i;
                continue;
            }
            case Mode::TagName:
                if (IsSpace16(c)) {
                    mode = Mode::BeforeAttribute;
                } else if (c == u'>') {
                    // endTag has written the ">" itself, so the loop steps over it and skips the
                    // common append at the bottom.
                    endTag();
                    ++i;
                    continue;
                } else if (c != u'/') {
                    tagName += Lower16(c);
                }
                break;
            case Mode::BeforeAttribute:
            case Mode::AfterAttributeName:
                if (c == u'>') {
                    endTag();
                    ++i;
                    continue;
                }
                if (c == u'=' && mode == Mode::AfterAttributeName) {
                    mode = Mode::BeforeValue;
                } else if (!IsSpace16(c) && c != u'/') {
                    // Begins a new name and so forgets the previous attribute. One without a value
                    // never reaches endValue.
                    attribute.assign(1, Lower16(c));
                    mode = Mode::AttributeName;
                }
                break;
            case Mode::AttributeName:
                if (c == u'>') {
                    endTag();
                    ++i;
                    continue;
                }
                if (c == u'=')
                    mode = Mode::BeforeValue;
                else if (IsSpace16(c))
                    mode = Mode::AfterAttributeName;
                else if (c == u'/')
                    mode = Mode::BeforeAttribute;
                else
                    attribute += Lower16(c);
                break;
            case Mode::BeforeValue:
                if (c == u'>') {
                    endTag();
                    ++i;
                    continue;
                }
                if (c == u'"' || c == u'\'') {
                    quote = c;
                    out.AppendChar(c);
                    ++i;
                    // Taken after the quote was written, so that the hashed range begins with the
                    // value's first character.
                    valueStart = out.Length();
                    mode = Mode::Quoted;
                    continue;
                }
                if (!IsSpace16(c)) {
                    // Here the first character has not been written yet; the append at the bottom
                    // puts it at exactly this position.
                    valueStart = out.Length();
                    mode = Mode::Unquoted;
                }
                break;
            case Mode::Quoted:
                if (c == quote) {
                    // Must come before the closing quote is appended, because endValue takes the
                    // end of out as the end of the value.
                    endValue();
                    mode = Mode::BeforeAttribute;
                }
                break;
            case Mode::Unquoted:
                if (IsSpace16(c) || c == u'>') {
                    endValue();
                    if (c == u'>') {
                        endTag();
                        ++i;
                        continue;
                    }
                    mode = Mode::BeforeAttribute;
                }
                break;
        }
        out.AppendChar(c);
        ++i;
    }
    // The policy lists the hashes of handlers from the whole text, so it can be built only after
    // the loop and is inserted at the remembered place. AllowHandler only adds to the set, so
    // handlers of fragments filled earlier with the same filler are covered as well.
    if (policyAt >= 0) {
        WideString head = PolicyElement();
        head.Append(DarkPaletteStyle());
        out.Insert(policyAt, head.Text());
    }
}

WideString PageFiller::PolicyElement() const {
    // The policy needs no escaping inside the double quotes: it consists of fixed text with single
    // quotes and of Base64.
    std::string element =
        "<meta http-equiv=\"Content-Security-Policy\" content=\"" + PagePolicy(handlerHashes_) + "\">";
    WideString out;
    out.AssignUtf8(element);
    return out;
}

// Made once and then the same for the whole run. The script tags and the policy must agree on it,
// and a new one for each page would make equal pages look different to ShownPage::Replace. The 18
// bytes give 24 Base64 characters without padding.
const WideString& PageScriptNonce() {
    static const WideString nonce = [] {
        unsigned char bytes[18];
        if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
            for (unsigned char& b : bytes)
                b = static_cast<unsigned char>(g_random_int_range(0, 256));
        }
        gchar* encoded = g_base64_encode(bytes, sizeof bytes);
        WideString text;
        text.AssignUtf8(encoded);
        g_free(encoded);
        return text;
    }();
    return nonce;
}

std::string PagePolicy(const std::set<std::string>& handlerHashes) {
    std::string policy =
        "default-src 'none'; script-src 'nonce-" + PageScriptNonce().Utf8() + "' 'unsafe-hashes'";
    // The set is sorted, so the same handlers give the same policy text in whatever order they
    // were found.
    for (const std::string& hash : handlerHashes)
        policy += " 'sha256-" + hash + "'";
    policy +=
        "; style-src 'unsafe-inline'; img-src * data: res:; media-src *; frame-src http: https:; "
        "base-uri 'none'; form-action 'none'";
    return policy;
}

int LoadPageTemplate(int id, WideString& out) {
    // The table must be filled before the lookup; after the first call this costs next to nothing.
    RegisterPageResources();
    return LoadTextResource(out, id, kResourceTypeHtml, LanguageSystemUi);
}

// Searches the whole page, including text that earlier replacements brought in. A fragment with
// placeholders must therefore be inserted before those placeholders are replaced.
void ReplacePlaceholder(WideString& page, const char16_t* placeholder, const char16_t* value) {
    page.Replace(placeholder, value ? value : u"");
}

void ReplacePlaceholder(WideString& page, const char16_t* placeholder, const WideString& value) {
    page.Replace(placeholder, value.Text());
}

void ReplacePlaceholderNumber(WideString& page, const char16_t* placeholder, int64_t value) {
    ReplacePlaceholder(page, placeholder, Decimal(value));
}

WideString FontSizeValue(unsigned points) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "%upt", points);
    return Ascii(buffer);
}

// Sets the same three placeholders as PageFiller::SetDetailsFontSizes; a change to the sizes has
// to be made in both.
void ReplaceDetailsFontSizes(WideString& page, unsigned fontSize) {
    ReplacePlaceholder(page, u"@NIMBO_FONT_SIZE_LARGE@", FontSizeValue(fontSize + 1));
    ReplacePlaceholder(page, u"@NIMBO_FONT_SIZE_SMALL@", FontSizeValue(fontSize > 0 ? fontSize - 1 : 0));
    ReplacePlaceholder(page, u"@NIMBO_DETAILS_ENTRY_FONT_SIZE@", FontSizeValue(fontSize));
}

void ReplaceOverviewFontSizes(WideString& page, unsigned fontSize) {
    ReplacePlaceholder(page, u"@NIMBO_OVERVIEW_ENTRY_FONT_SIZE@", FontSizeValue(fontSize));
    ReplacePlaceholder(page, u"@NIMBO_OVERVIEW_ENTRY_FONT_SIZE_SMALL@",
                       FontSizeValue(fontSize > 0 ? fontSize - 1 : 0));
}

// Fills only the image suffixes; the "_PRESSED@" placeholders are set by PageFiller::SetColorDots
// alone.
void ReplaceColorDots(WideString& page, const char16_t* prefix, uint32_t activeBits) {
    for (int n = 1; n <= 9; ++n)
        ReplacePlaceholder(page, PlaceholderName(prefix, n).Text(),
                           (activeBits >> (n - 1)) & 1 ? u"" : u"_i");
}

// 96 pixels per inch are scale 1, so 144 give 1.5. Zero and negative values count as unknown and
// give 1.
double DpiScale(int pixelsPerInch) {
    return pixelsPerInch > 0 ? pixelsPerInch / 96.0 : 1.0;
}

WideString ImageScaleValue(int n, double scale) {
    char buffer[64];
    // Rounds to whole pixels: 16 at scale 1.5 gives "24", 9 at 1.25 is 11.25 and gives "11".
    std::snprintf(buffer, sizeof buffer, "%.0f", n * scale);
    return Ascii(buffer);
}

void ReplaceImageScales(WideString& page, double scale) {
    for (int n : {9, 12, 13, 14, 16, 18})
        ReplacePlaceholder(page, PlaceholderName(u"@NIMBO_IMAGE_SCALE_", n).Text(),
                           ImageScaleValue(n, scale));
}

// Shares 9 and 13 with ReplaceImageScales and adds 31; placeholders for other sizes stay in the
// page.
void ReplacePopupImageScales(WideString& page, double scale) {
    for (int n : {9, 13, 31})
        ReplacePlaceholder(page, PlaceholderName(u"@NIMBO_IMAGE_SCALE_", n).Text(),
                           ImageScaleValue(n, scale));
}

WideString EscapeBackslashes(const char16_t* text) {
    WideString out(TextLength(text) + 8);
    for (const char16_t* p = text; p && *p; ++p) {
        if (*p == u'\\')
            out.AppendChar(u'\\');
        out.AppendChar(*p);
    }
    return out;
}

WideString ScriptStringValue(const char16_t* text) {
    return ScriptStringAttributeValue(text);
}

// Expects cleaned markup: it drops the tags, keeps the character references and copies the text
// until the limit. Block elements become a single blank, so "<p>One</p><p>Two</p>" gives "One
// Two", while "<b>O</b>ne" stays "One".
WideString MakeShortText(const char16_t* text) {
    WideString out(kShortTextLimit + 16);
    bool insideTag = false;
    // A block began or ended since the last character: the next word is kept apart.
    bool apart = false;
    int blankAt = -1;
    const char16_t* p = text ? text : u"";
    for (;;) {
        // The limit is tested before the end of the text, so a text of exactly 200 units gets the
        // ellipsis too.
        if (out.Length() >= kShortTextLimit) {
            // A reference is never cut in two: half of one would show as text ("&nb...").
            int cut = UnfinishedReferenceStart(out);
            if (cut >= 0)
                out.Truncate(cut);
            // Cutting a reference can leave the added blank at the end, so this test comes after
            // that cut. A blank from the text itself is kept.
            if (blankAt >= 0 && blankAt == out.Length() - 1)
                out.Truncate(blankAt);  // no blank of ours before the ellipsis
            out.Append(u"&hellip;");
            break;
        }
        if (!*p)
            break;
        char16_t c = *p++;
        if (c == u'<') {
            insideTag = true;
            const char16_t* name = *p == u'/' ? p + 1 : p;
            const char16_t* end = name;
            // Digits count only after the first letter, which is enough to read "h1". The scan
            // only looks ahead; p still passes through the rest of the tag.
            while (IsLetter16(*end) || (end > name && *end >= u'0' && *end <= u'9'))
                ++end;
            std::u16string lower;
            for (const char16_t* q = name; q < end; ++q)
                lower += Lower16(*q);
            if (IsBlockElement(lower))
                apart = true;
        } else if (c == u'>') {
            insideTag = false;
        } else if (!insideTag) {
            // No blank at the very start or after existing white space. White space in the text
            // itself also serves as the separation.
            if (apart && !IsSpace16(c) && out.Length() > 0 && !IsSpace16(out.GetAt(out.Length() - 1))) {
                blankAt = out.Length();
                out.AppendChar(u' ');
                if (out.Length() >= kShortTextLimit) {
                    // The added blank was the 200th unit. Going back one character shows the check
                    // that text is left, and it then replaces the blank with the ellipsis.
                    --p;  // the character waits for the check above
                    apart = false;
                    continue;
                }
            }
            apart = false;
            out.AppendChar(c);
            // A character outside the basic plane stays whole.
            if (c >= 0xD800 && c <= 0xDBFF && *p >= 0xDC00 && *p <= 0xDFFF)
                out.AppendChar(*p++);
        }
    }
    return out;
}

WideString LinkNameValue(const char16_t* link) {
    WideString name(link ? link : u"");
    name.Replace(u"http://", u"");
    return FeedHtmlValue(name.Text(), nullptr);
}

WideString FeedHtmlValue(const char16_t* html, const char16_t* baseUrl) {
    if (!html || !*html)
        return WideString();
    return SanitizeFeedHtml(html, baseUrl);
}

WideString FeedUrlAttributeValue(const char16_t* url, const char16_t* baseUrl) {
    if (!url || !*url)
        return WideString();
    // The "@" is replaced last: the reference belongs to the attribute's text, not to the URL that
    // is being cleaned.
    return ReplaceAt(SanitizeFeedUrl(url, baseUrl));
}

// The size placeholders remain in the result. The two handlers get their policy hashes only if
// PageFiller reads the fragment as template text; inserted as a value, it is copied unread.
WideString FaviconFragment(const char16_t* iconUrl) {
    WideString out(u"<img id=\"favicon\" border=\"0\" src=\"");
    out.Append(FeedUrlAttributeValue(iconUrl));
    out.Append(
        u"\" onload=\"checkImage(this);\" onerror=\"window.external.FavIconFailed(this);\" "
        u"style=\"width:@NIMBO_IMAGE_SCALE_16@px;height:@NIMBO_IMAGE_SCALE_16@px\">");
    return out;
}

// During a check the row has neither a click handler nor the refresh image, so it cannot start
// another one. The text is one point smaller than fontSize, and the status text and image size are
// left as placeholders.
WideString StatusRowFragment(bool checking, unsigned fontSize, const char16_t* refreshAlt) {
    WideString size = Decimal(fontSize > 0 ? fontSize - 1 : 0);
    WideString out;
    if (checking) {
        out.Append(u"<tr><td><font color=\"#546463\" style=\"font:");
    } else {
        out.Append(
            u"<tr style=\"cursor:pointer\" role=\"button\" tabindex=\"0\" "
            u"onclick=\"window.external.Refresh()\">"
            u"<td><font color=\"#546463\" style=\"font:");
    }
    out.Append(size);
    out.Append(u"pt tahoma,verdana\">@NIMBO_OVERVIEW_STATUS_TEXT@</font></td>");
    if (!checking) {
        out.Append(u"<td align=\"right\"><img border=\"0\" src=\"res://Nimbo.exe/IDR_REFRESH\" alt=\"");
        out.Append(EscapeAttributeText(refreshAlt ? refreshAlt : u""));
        out.Append(u"\" height=\"@NIMBO_IMAGE_SCALE_9@\"></td>");
    }
    out.Append(u"</tr>");
    return out;
}

// The link placeholder stands in a script string inside an attribute, so its value must be escaped
// for both. The font size is left open as well.
WideString DetailsTitleFragment(const char16_t* displayName, const char16_t* imageUrl,
                                const char16_t* baseUrl) {
    WideString out(
        u"<font color=\"#333333\" role=\"link\" tabindex=\"0\" "
        u"onclick=\"window.external.Open('@NIMBO_DETAILS_LINK@')\" "
        u"style=\"font:@NIMBO_FONT_SIZE_SMALL@ tahoma,verdana;font-weight:bold;cursor:pointer\">");
    out.Append(FeedHtmlValue(displayName, baseUrl));
    out.Append(u"</font>");
    WideString image = FeedUrlAttributeValue(imageUrl, baseUrl);
    // The test is on the cleaned URL: an image whose address comes back empty is left out together
    // with its spacing.
    if (!image.IsEmpty()) {
        out.Append(u"<font style=\"font-size:7px\"><br><br></font><img border=\"0\" src=\"");
        out.Append(image);
        out.Append(u"\" onclick=\"window.external.Open('@NIMBO_DETAILS_LINK@')\" class=\"header_image\">");
    }
    return out;
}

}  // namespace nimbo
