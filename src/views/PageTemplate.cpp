/*
 * Loads page templates and turns values into the text that replaces their "@NIMBO_...@"
 * placeholders. Replacement is plain text substitution over the whole page, so a value inserted
 * early is searched again by later steps. The fragment builders rely on this and leave size and
 * link placeholders for their callers to fill. Feed content passes through the sanitizer first and
 * then has placeholders in its tags and URLs disarmed, so that later steps cannot insert markup
 * into an attribute.
 */
#include "views/PageTemplate.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "foundation/Escaping.h"
#include "foundation/Resources.h"
#include "views/PageResources.h"
#include "views/Sanitizer.h"

namespace nimbo {

namespace {

// Counted in UTF-16 units of the shortened text, with tags left out and references counted by
// their written characters.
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

// Builds a numbered placeholder, such as "@NIMBO_IMAGE_SCALE_9@". The closing "@" keeps number 1
// from matching the start of 12 or 16.
WideString PlaceholderName(const char16_t* prefix, int n) {
    WideString name(prefix);
    name.Append(Decimal(n));
    name.AppendChar(u'@');
    return name;
}

// Placeholders whose values are sizes or display keywords: harmless inside an attribute, and
// the fragments that travel inside post texts and dates need them there.
bool IsPlainValuePlaceholder(std::u16string_view name) {
    static constexpr std::u16string_view kPlain[] = {
        u"FONT_SIZE_SMALL",
        u"FONT_SIZE_LARGE",
        u"DETAILS_ENTRY_FONT_SIZE",
        u"DETAILS_CONTROLS",
        u"OVERVIEW_ENTRY_FONT_SIZE",
        u"OVERVIEW_ENTRY_FONT_SIZE_SMALL",
        u"DETAILS_MARK_POST_AS_READ_CONTROL",
    };
    for (std::u16string_view plain : kPlain) {
        if (name == plain)
            return true;
    }
    // Accepts any image scale made of digits only; the prefix without a number does not count.
    std::u16string_view scale = u"IMAGE_SCALE_";
    if (name.size() > scale.size() && name.substr(0, scale.size()) == scale) {
        for (char16_t c : name.substr(scale.size())) {
            if (c < u'0' || c > u'9')
                return false;
        }
        return true;
    }
    return false;
}

// Inside the tags of cleaned markup, "@" of a placeholder whose value may carry markup becomes
// a reference: the attribute still reads "@", but no later step finds the placeholder. The
// cleaned markup has "<" and ">" only as tag delimiters, so a plain scan finds the tags.
WideString NeutralizeTagPlaceholders(const WideString& html) {
    std::u16string_view text = html.View();
    if (text.find(u"@NIMBO_") == std::u16string_view::npos)
        return html;
    constexpr std::u16string_view kStart = u"@NIMBO_";
    WideString out(html.Length() + 16);
    bool inTag = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char16_t c = text[i];
        if (c == u'<') {
            inTag = true;
        } else if (c == u'>') {
            inTag = false;
        } else if (c == u'@' && inTag && text.substr(i, kStart.size()) == kStart) {
            // The name is what lies between the prefix and the next "@". A placeholder without a
            // closing "@" is not plain and is disarmed too.
            size_t nameStart = i + kStart.size();
            size_t end = text.find(u'@', nameStart);
            bool plain = end != std::u16string_view::npos &&
                         IsPlainValuePlaceholder(text.substr(nameStart, end - nameStart));
            if (!plain) {
                // Only the opening "@" is changed and the rest is copied as it is:
                // "@NIMBO_DETAILS_LINK@" in an attribute becomes "&#64;NIMBO_DETAILS_LINK@".
                out.Append(u"&#64;");
                continue;
            }
        }
        out.AppendChar(c);
    }
    return out;
}

// ";" is deliberately not a name character: a finished reference at the end of the text stops the
// backward scan at once.
bool IsReferenceNameChar(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'#';
}

// Where a character reference that the limit cut short begins ("&nbs" at the end), or -1.
// In cleaned markup every "&" of the text begins a reference; no reference name is longer
// than the longest one HTML knows.
int UnfinishedReferenceStart(const WideString& text) {
    // Bounds the scan, so a long run of letters at the end is not followed back to its start. For
    // "a &nbs" the scan passes s, b and n and returns 2, the place of the "&".
    constexpr int kLongestReference = 32;
    int stop = std::max(0, text.Length() - kLongestReference);
    for (int i = text.Length() - 1; i >= stop; --i) {
        char16_t c = text.GetAt(i);
        if (c == u'&')
            return i;
        if (!IsReferenceNameChar(c))
            return -1;
    }
    return -1;
}

// Unlike the tag scan above, this changes each "@", since a URL has no placeholder to keep. The
// browser decodes the reference, so the address still reads the same.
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

}  // namespace

// Registration comes first because the templates are found in the table it fills. Callers treat 0
// as a missing template.
int LoadPageTemplate(int id, WideString& out) {
    RegisterPageResources();
    return LoadTextResource(out, id, kResourceTypeHtml, LanguageSystemUi);
}

// A null value removes the placeholder, just as an empty one does.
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

// The three sizes hang on one setting: 9 gives 10pt, 8pt and 9pt. The test for 0 keeps the
// unsigned subtraction from wrapping to a huge size.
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

// Bit n - 1 belongs to dot n. With activeBits 5 (binary 101), dots 1 and 3 get an empty suffix and
// the other seven get "_i", the ending of the inactive image's name.
void ReplaceColorDots(WideString& page, const char16_t* prefix, uint32_t activeBits) {
    for (int n = 1; n <= 9; ++n)
        ReplacePlaceholder(page, PlaceholderName(prefix, n).Text(),
                           (activeBits >> (n - 1)) & 1 ? u"" : u"_i");
}

double DpiScale(int pixelsPerInch) {
    return pixelsPerInch > 0 ? pixelsPerInch / 96.0 : 1.0;
}

// Rounds to whole pixels: 9 at a scale of 1.25 is 11.25 and becomes "11".
WideString ImageScaleValue(int n, double scale) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.0f", n * scale);
    return Ascii(buffer);
}

// Covers just the sizes listed here. A template or fragment that uses a new size needs it added,
// or its placeholder stays in the page.
void ReplaceImageScales(WideString& page, double scale) {
    for (int n : {9, 12, 13, 14, 16, 18})
        ReplacePlaceholder(page, PlaceholderName(u"@NIMBO_IMAGE_SCALE_", n).Text(),
                           ImageScaleValue(n, scale));
}

void ReplacePopupImageScales(WideString& page, double scale) {
    for (int n : {9, 13, 31})
        ReplacePlaceholder(page, PlaceholderName(u"@NIMBO_IMAGE_SCALE_", n).Text(),
                           ImageScaleValue(n, scale));
}

// Doubles each backslash, so "a\b" becomes "a\\b". Null gives an empty text.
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

// Copies the text between the tags until the limit is reached, then appends an ellipsis. Tags are
// dropped and do not count. It expects cleaned markup, where "<" and ">" only delimit tags and "&"
// starts a reference.
WideString MakeShortText(const char16_t* text) {
    WideString out(kShortTextLimit + 16);
    bool insideTag = false;
    const char16_t* p = text ? text : u"";
    for (;;) {
        // The length can step from 199 to 201 when a surrogate pair is added, so the test is not
        // for equality.
        if (out.Length() >= kShortTextLimit) {
            // A reference is never cut in two: half of one would show as text ("&nb...").
            int cut = UnfinishedReferenceStart(out);
            if (cut >= 0)
                out.Truncate(cut);
            out.Append(u"&hellip;");
            break;
        }
        if (!*p)
            break;
        char16_t c = *p++;
        if (c == u'<') {
            insideTag = true;
        } else if (c == u'>') {
            insideTag = false;
        } else if (!insideTag) {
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

// The order matters: the placeholder scan tells tags from text by "<" and ">", which holds only
// after the sanitizer has run. Placeholders in the text between tags are left for later steps.
WideString FeedHtmlValue(const char16_t* html, const char16_t* baseUrl) {
    if (!html || !*html)
        return WideString();
    return NeutralizeTagPlaceholders(SanitizeFeedHtml(html, baseUrl));
}

WideString FeedUrlAttributeValue(const char16_t* url, const char16_t* baseUrl) {
    if (!url || !*url)
        return WideString();
    return ReplaceAt(SanitizeFeedUrl(url, baseUrl));
}

// The image scale placeholders are filled by ReplaceImageScales, so the fragment has to be in the
// page before that call.
WideString FaviconFragment(const char16_t* iconUrl) {
    WideString out(u"<img id=\"favicon\" border=\"0\" src=\"");
    out.Append(FeedUrlAttributeValue(iconUrl));
    out.Append(
        u"\" onload=\"checkImage(this);\" onerror=\"window.external.FavIconFailed(this);\" "
        u"style=\"width:@NIMBO_IMAGE_SCALE_16@px;height:@NIMBO_IMAGE_SCALE_16@px\">");
    return out;
}

// While a check runs, the row has neither the click handler nor the refresh image, so it cannot
// start another one. The status text and the image height are left as placeholders for the caller.
// The size is one point below the setting: 9 gives "8pt".
WideString StatusRowFragment(bool checking, unsigned fontSize, const char16_t* refreshAlt) {
    WideString size = Decimal(fontSize > 0 ? fontSize - 1 : 0);
    WideString out;
    if (checking) {
        out.Append(u"<tr><td><font color=\"#546463\" style=\"font:");
    } else {
        out.Append(
            u"<tr style=\"cursor:pointer\" onclick=\"window.external.Refresh()\"><td><font color=\"#546463\" "
            u"style=\"font:");
    }
    out.Append(size);
    out.Append(u"pt tahoma,verdana\">@NIMBO_OVERVIEW_STATUS_TEXT@</font></td>");
    if (!checking) {
        out.Append(u"<td align=\"right\"><img border=\"0\" src=\"res://Nimbo.exe/IDR_REFRESH\" alt=\"");
        // The label goes into a quoted attribute and is escaped so that a quote in it cannot end
        // the attribute.
        out.Append(EscapeAttributeText(refreshAlt ? refreshAlt : u""));
        out.Append(u"\" height=\"@NIMBO_IMAGE_SCALE_9@\"></td>");
    }
    out.Append(u"</tr>");
    return out;
}

// Leaves the link and font size placeholders for the caller, so it must be inserted before those
// are replaced. The name and the image address come from the feed and go through the feed
// conversions.
WideString DetailsTitleFragment(const char16_t* displayName, const char16_t* imageUrl,
                                const char16_t* baseUrl) {
    WideString out(
        u"<font color=\"#333333\" onclick=\"window.external.Open('@NIMBO_DETAILS_LINK@')\" "
        u"style=\"font:@NIMBO_FONT_SIZE_SMALL@ tahoma,verdana;font-weight:bold;cursor:pointer\">");
    out.Append(FeedHtmlValue(displayName, baseUrl));
    out.Append(u"</font>");
    WideString image = FeedUrlAttributeValue(imageUrl, baseUrl);
    // An image address that is missing or comes back empty from the conversion leaves out the
    // spacing as well, so no gap shows under the title.
    if (!image.IsEmpty()) {
        out.Append(u"<font style=\"font-size:7px\"><br><br></font><img border=\"0\" src=\"");
        out.Append(image);
        out.Append(u"\" onclick=\"window.external.Open('@NIMBO_DETAILS_LINK@')\" class=\"header_image\">");
    }
    return out;
}

}  // namespace nimbo
