/*
 * Turns HTML, URLs and plain text from feeds into values that can be inserted into a page. Markup
 * is converted to UTF-8, checked for excessive nesting, parsed by Gumbo and written out again by
 * Serializer, which asks Classify about each element it reaches and filters the attributes of
 * those it keeps. URLs inside markup and single URLs share one path: CheckUrl cleans, resolves
 * against the base and only then tests the scheme. A parse tree lives for one pass, and the names
 * of unknown tags point into the parsed text, so that text must outlive its tree. Nothing is kept
 * between calls.
 */
#include "views/Sanitizer.h"

#include <gio/gio.h>
#include <glib.h>
#include <gumbo.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nimbo {
namespace {

// ---------------------------------------------------------------------------------------
// Small text helpers (ASCII only: HTML names and URL schemes are ASCII)

char LowerAscii(char c) {
    // Independent of the locale; bytes of 0x80 and above pass through unchanged, so UTF-8
    // sequences stay whole.
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool IsAlphaAscii(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsDigitAscii(char c) {
    return c >= '0' && c <= '9';
}

std::string LowerCopy(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        c = LowerAscii(c);
    }
    return result;
}

// An empty prefix matches any text. EqualsNoCase builds on this: with equal lengths, a prefix
// match is a full match.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (LowerAscii(text[i]) != LowerAscii(prefix[i])) {
            return false;
        }
    }
    return true;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && StartsWithNoCase(a, b);
}

// Names we write back must re-tokenise to the same name in every parser, so anything
// beyond the plain alphabet of HTML names is refused.
bool IsPlainName(std::string_view name) {
    // The first character must be a letter, because a tokeniser does not read a tag name out of
    // "<" followed by a digit or a hyphen.
    if (name.empty() || !IsAlphaAscii(name[0])) {
        return false;
    }
    for (char c : name) {
        if (!(IsAlphaAscii(c) || IsDigitAscii(c) || c == '-' || c == '_' || c == '.' || c == ':')) {
            return false;
        }
    }
    return true;
}

// Text as markup: & < > as references (and " too inside an attribute value); a raw CR as
// &#13;, since a re-parse would turn it into a line feed; U+00A0 as &nbsp; so that it
// survives any later trimming.
void AppendEscaped(std::string& out, std::string_view text, bool attribute) {
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += attribute ? "&quot;" : "\"";
                break;
            case '\r':
                out += "&#13;";
                break;
            default:
                // U+00A0 is the byte pair C2 A0 in UTF-8. Both bytes have to match, since C2 also
                // leads other characters, and the extra increment skips the second byte so that it
                // is not written on its own.
                if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0') {
                    out += "&nbsp;";
                    ++i;
                } else {
                    out += c;
                }
        }
    }
}

void AppendEscapedText(std::string& out, std::string_view text) {
    AppendEscaped(out, text, false);
}
void AppendEscapedAttribute(std::string& out, std::string_view text) {
    AppendEscaped(out, text, true);
}

// Null and empty text both give an empty string, so callers can pass a missing base URL or value
// straight through.
std::string ToUtf8(const char16_t* text) {
    if (!text || !*text) {
        return {};
    }
    return WideString(text).Utf8();
}

WideString FromUtf8(const std::string& text) {
    WideString result;
    if (!text.empty()) {
        result.AssignUtf8(text);
    }
    return result;
}

// ---------------------------------------------------------------------------------------
// URLs

// Cleaned as a browser's URL parser sees it: leading and trailing C0 controls and spaces
// go, tabs and line breaks anywhere go.
std::string CleanUrl(std::string_view raw) {
    size_t begin = 0;
    size_t end = raw.size();
    // The cast matters where char is signed: UTF-8 bytes of 0x80 and above would be negative
    // there, compare as below 0x20 and be trimmed away.
    while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) {
        ++begin;
    }
    while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) {
        --end;
    }
    std::string result;
    result.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) {
        // Only these three go from the middle of the URL. "java", a tab and "script:" thus join up
        // to "javascript:" before SchemeOf looks at the text, while a space in the middle stays.
        if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') {
            result += raw[i];
        }
    }
    return result;
}

// The scheme in lower case, or empty for a relative reference.
std::string SchemeOf(std::string_view url) {
    // A scheme is a letter followed by letters, digits, "+", "-" or "." up to the first colon.
    // "mailto:x" gives "mailto", and "a/b:c" gives nothing because the slash comes before the
    // colon. A host with a port and no scheme, such as "localhost:80", counts as having the scheme
    // "localhost" and is refused later. Callers should pass text that CleanUrl has been through,
    // as a leading space already makes the result empty.
    if (url.empty() || !IsAlphaAscii(url[0])) {
        return {};
    }
    for (size_t i = 1; i < url.size(); ++i) {
        char c = url[i];
        if (c == ':') {
            return LowerCopy(url.substr(0, i));
        }
        if (!(IsAlphaAscii(c) || IsDigitAscii(c) || c == '+' || c == '-' || c == '.')) {
            return {};
        }
    }
    return {};
}

// Tells IsAllowedScheme where a URL will be used, since the same scheme can be acceptable in one
// place and not in another. UseOf picks the value for an attribute.
enum class UrlUse {
    Link,      // href and other references the user may follow
    Image,     // something an image element shows: data:image is harmless there
    Frame,     // an iframe's document: http and https only
    Resource,  // media, tracks and the like
};

// Expects scheme to be what SchemeOf found in url, in lower case. Anything not listed is refused,
// so a new scheme has to be added here by name. Frame is decided first, so that neither an empty
// scheme nor "res" gets through for an iframe.
bool IsAllowedScheme(const std::string& scheme, std::string_view url, UrlUse use) {
    if (use == UrlUse::Frame) {
        return scheme == "http" || scheme == "https";
    }
    // An empty scheme means a relative reference, which remains when there was no usable base or
    // the resolution failed.
    if (scheme.empty() || scheme == "http" || scheme == "https" || scheme == "res") {
        return true;
    }
    if (scheme == "data") {
        // data:image/... as an image cannot run script; as a document or a link it can.
        return use == UrlUse::Image && StartsWithNoCase(url, "data:image/");
    }
    if (use == UrlUse::Link) {
        return scheme == "mailto" || scheme == "ftp" || scheme == "news" || scheme == "nntp" ||
               scheme == "tel";
    }
    return false;
}

// A base URL is used only when it is an absolute http(s) URL: a feed could name anything.
std::string UsableBase(const char16_t* baseUrl) {
    std::string base = CleanUrl(ToUtf8(baseUrl));
    std::string scheme = SchemeOf(base);
    if (scheme != "http" && scheme != "https") {
        return {};
    }
    return base;
}

// A URL with its own scheme, or any URL when there is no base, is returned unchanged. Everything
// else is joined to the base, including a bare fragment: "#note1" becomes the base URL followed by
// "#note1", so it points into the original article and not into our page.
std::string ResolveUrl(const std::string& url, const std::string& base) {
    if (base.empty() || !SchemeOf(url).empty()) {
        return url;
    }
    GError* error = nullptr;
    // The ENCODED flag keeps percent escapes as they were written instead of decoding them. The
    // string returned is allocated by GLib, so it is copied and then freed with g_free.
    gchar* resolved = g_uri_resolve_relative(
        base.c_str(), url.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_PARSE_RELAXED),
        &error);
    if (!resolved) {
        g_clear_error(&error);
        return url;  // stays relative to our own page, where it can do no harm
    }
    std::string result(resolved);
    g_free(resolved);
    return result;
}

// The URL as it may be written back, or nothing when it must not appear at all.
bool CheckUrl(std::string_view raw, const std::string& base, UrlUse use, std::string* out) {
    // The order counts: cleaning exposes the scheme, resolving may supply one, and the test must
    // see the final form because that is what gets written. On refusal *out is left untouched, so
    // callers must look at the result first.
    std::string url = ResolveUrl(CleanUrl(raw), base);
    std::string scheme = SchemeOf(url);
    if (!IsAllowedScheme(scheme, url, use)) {
        return false;
    }
    if (use == UrlUse::Frame && scheme.empty()) {
        return false;
    }
    *out = std::move(url);
    return true;
}

// srcset: candidates of a URL and an optional descriptor, separated by commas. Each URL
// is checked on its own; candidates that fail are left out.
bool CheckSrcset(std::string_view value, const std::string& base, std::string* out) {
    std::string result;
    size_t i = 0;
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
    while (i < value.size()) {
        // Skips separators before a candidate, including the comma that ended the previous
        // descriptor and any empty candidates between commas.
        while (i < value.size() && (isSpace(value[i]) || value[i] == ',')) {
            ++i;
        }
        if (i >= value.size()) {
            break;
        }
        size_t urlStart = i;
        // A URL runs to the next white space, not to the next comma, because commas may be part of
        // a URL. In "a.png 1x, b.png 2x" the first URL is "a.png" and its descriptor "1x". In
        // "a.png, b.png 2x" the first token is "a.png,", whose trailing comma ends the candidate,
        // so it has no descriptor.
        while (i < value.size() && !isSpace(value[i])) {
            ++i;
        }
        std::string_view url = value.substr(urlStart, i - urlStart);
        std::string descriptor;
        if (!url.empty() && url.back() == ',') {
            while (!url.empty() && url.back() == ',') {
                url.remove_suffix(1);
            }
        } else {
            // Commas inside parentheses belong to the descriptor, so only one at depth 0 ends the
            // candidate. An unclosed parenthesis runs to the end of the value. The position has
            // moved past the whole candidate before any check below, so skipping a refused one
            // cannot stall the loop.
            int depth = 0;
            size_t descStart = i;
            while (i < value.size() && (value[i] != ',' || depth > 0)) {
                if (value[i] == '(') {
                    ++depth;
                } else if (value[i] == ')' && depth > 0) {
                    --depth;
                }
                ++i;
            }
            std::string_view desc = value.substr(descStart, i - descStart);
            while (!desc.empty() && isSpace(desc.front())) {
                desc.remove_prefix(1);
            }
            while (!desc.empty() && isSpace(desc.back())) {
                desc.remove_suffix(1);
            }
            descriptor = desc;
        }
        std::string checked;
        if (url.empty() || !CheckUrl(url, base, UrlUse::Image, &checked)) {
            continue;
        }
        // A URL that now holds a comma or space would split differently when read again.
        if (checked.find_first_of(", \t\n\r\f") != std::string::npos) {
            continue;
        }
        if (!result.empty()) {
            result += ", ";
        }
        result += checked;
        if (!descriptor.empty()) {
            result += ' ';
            result += descriptor;
        }
    }
    // With no candidate left the caller drops the attribute instead of writing an empty one.
    if (result.empty()) {
        return false;
    }
    *out = std::move(result);
    return true;
}

// ---------------------------------------------------------------------------------------
// The tree walk

enum class Verdict { Keep, Drop, Unwrap };

// What Classify decided. Drop removes the element with everything inside it, Unwrap removes only
// its tags and still walks the children, and Keep writes it under name. The name is meant for Keep
// alone; it can be empty for the other two.
struct ElementInfo {
    Verdict verdict = Verdict::Keep;
    std::string name;
};

// Elements written without an end tag and without a walk of their children. The other void
// elements of HTML, such as embed, link, meta, base and param, never get this far because Classify
// drops them; one that is allowed there later must be added here too, or it would get an end tag.
bool IsVoid(GumboTag tag) {
    switch (tag) {
        case GUMBO_TAG_AREA:
        case GUMBO_TAG_BR:
        case GUMBO_TAG_COL:
        case GUMBO_TAG_HR:
        case GUMBO_TAG_IMG:
        case GUMBO_TAG_INPUT:
        case GUMBO_TAG_SOURCE:
        case GUMBO_TAG_TRACK:
        case GUMBO_TAG_WBR:
            return true;
        default:
            return false;
    }
}

std::string ElementName(const GumboElement& element) {
    if (element.tag != GUMBO_TAG_UNKNOWN) {
        return gumbo_normalized_tagname(element.tag);
    }
    // Gumbo has no name of its own for an unknown tag, so the name is cut out of the source text.
    // gumbo_tag_from_original_text narrows the piece from the whole tag to the name, still in the
    // case the feed used. The piece points into the parsed text and is not a copy.
    GumboStringPiece piece = element.original_tag;
    gumbo_tag_from_original_text(&piece);
    return LowerCopy(std::string_view(piece.data ? piece.data : "", piece.length));
}

// CSS as the style engine reads it: comments gone, escapes decoded, lower case. Enough to
// find the constructs that fetch or bind something.
std::string NormalizedCss(std::string_view css) {
    std::string out;
    for (size_t i = 0; i < css.size(); ++i) {
        if (css[i] == '/' && i + 1 < css.size() && css[i + 1] == '*') {
            size_t end = css.find("*/", i + 2);
            i = end == std::string_view::npos ? css.size() : end + 1;
            continue;
        }
        if (css[i] == '\\' && i + 1 < css.size()) {
            size_t j = i + 1;
            unsigned code = 0;
            int digits = 0;
            // An escape has up to six hex digits and may be ended by one white space character,
            // which belongs to it. "\65 xpression(" reads 0x65, which is "e", swallows the space
            // and gives "expression(". Codes outside ASCII become "?", as none of the words
            // searched for contains such a character.
            while (j < css.size() && digits < 6 && g_ascii_isxdigit(css[j])) {
                code = code * 16 + static_cast<unsigned>(g_ascii_xdigit_value(css[j]));
                ++j;
                ++digits;
            }
            if (digits > 0) {
                if (j < css.size() && (css[j] == ' ' || css[j] == '\t' || css[j] == '\n')) {
                    ++j;
                }
                out += code > 0 && code < 0x80 ? LowerAscii(static_cast<char>(code)) : '?';
                i = j - 1;
            } else {
                out += LowerAscii(css[i + 1]);
                ++i;
            }
            continue;
        }
        out += LowerAscii(css[i]);
    }
    return out;
}

// Styles stay, but not the parts that load further style sheets or point at script.
bool CssReachesOut(std::string_view css) {
    std::string text = NormalizedCss(css);
    // White space and control characters are removed before the search, so "behavior :" is found
    // as "behavior:". The result serves only for this test; the style itself is written as it
    // came. A match anywhere counts, even within a longer word, and costs the whole attribute or
    // style element.
    std::string compact;
    for (char c : text) {
        if (static_cast<unsigned char>(c) > 0x20) {
            compact += c;
        }
    }
    static constexpr std::string_view kBad[] = {"@import",   "javascript:",  "vbscript:",  "expression(",
                                                "behavior:", "-moz-binding", "livescript:"};
    for (std::string_view bad : kBad) {
        if (compact.find(bad) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Style text is written back raw, without references, because a browser does not decode them
// there. A "<" could then start an end tag and turn the rest into markup, so one such character is
// enough to refuse the element. An empty style element passes.
bool StyleTextHoldsMarkup(const GumboElement& element) {
    for (unsigned i = 0; i < element.children.length; ++i) {
        const auto* child = static_cast<const GumboNode*>(element.children.data[i]);
        if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_WHITESPACE ||
            child->type == GUMBO_NODE_CDATA) {
            if (std::strchr(child->v.text.text, '<') || CssReachesOut(child->v.text.text)) {
                return true;
            }
        } else {
            return true;  // a style element holds text only; anything else is suspect
        }
    }
    return false;
}

// Decides the fate of one element from its tag, not from its attributes, which StartTag handles.
// The node must be an element or a template, since v.element is read. The namespace test comes
// before the tag test: Dropping the svg or math root also removes HTML nested inside it, as the
// walk never enters a dropped element.
ElementInfo Classify(const GumboNode* node) {
    ElementInfo info;
    if (node->type == GUMBO_NODE_TEMPLATE) {
        info.verdict = Verdict::Drop;
        return info;
    }
    const GumboElement& element = node->v.element;
    if (element.tag_namespace != GUMBO_NAMESPACE_HTML) {
        info.verdict = Verdict::Drop;  // svg, math and everything inside them
        return info;
    }
    switch (element.tag) {
        case GUMBO_TAG_SCRIPT:
        case GUMBO_TAG_TEMPLATE:
        case GUMBO_TAG_NOSCRIPT:
        case GUMBO_TAG_XMP:
        case GUMBO_TAG_NOEMBED:
        case GUMBO_TAG_NOFRAMES:
        case GUMBO_TAG_PLAINTEXT:
        case GUMBO_TAG_OBJECT:
        case GUMBO_TAG_EMBED:
        case GUMBO_TAG_APPLET:
        case GUMBO_TAG_PARAM:
        case GUMBO_TAG_BASE:
        case GUMBO_TAG_META:
        case GUMBO_TAG_LINK:
        case GUMBO_TAG_TITLE:
        case GUMBO_TAG_HEAD:
        case GUMBO_TAG_FRAME:
        case GUMBO_TAG_FRAMESET:
        case GUMBO_TAG_SVG:
        case GUMBO_TAG_MATH:
        case GUMBO_TAG_BGSOUND:
        case GUMBO_TAG_BASEFONT:
        case GUMBO_TAG_KEYGEN:
        case GUMBO_TAG_MENUITEM:
        case GUMBO_TAG_ISINDEX:
            info.verdict = Verdict::Drop;
            return info;
        case GUMBO_TAG_STYLE:
            // Decided here and not during the walk, because by the time the text is reached the
            // start tag would already be in the output.
            info.verdict = StyleTextHoldsMarkup(element) ? Verdict::Drop : Verdict::Keep;
            info.name = "style";
            return info;
        case GUMBO_TAG_FORM:
        case GUMBO_TAG_HTML:
        case GUMBO_TAG_BODY:
            info.verdict = Verdict::Unwrap;
            return info;
        default:
            break;
    }
    info.name = ElementName(element);
    // Attributes may hold a colon, elements may not: "o:p" loses its tags and keeps its content.
    if (!IsPlainName(info.name) || info.name.find(':') != std::string::npos) {
        info.verdict = Verdict::Unwrap;
    }
    return info;
}

// Element ids and names the pages' own scripts and handlers look up: feed markup must not
// shadow them.
bool IsReservedId(std::string_view value) {
    // Compared without regard to case. With the prefixes below, "Text_12" is refused just like
    // "text_12", whereas "context_1" stays. Only the id or name attribute is dropped, not its
    // element. A new id that page scripts look up needs an entry here.
    static constexpr std::string_view kExact[] = {"NewFeed",     "Search",  "AutoCheck", "FontSize",
                                                  "Frame",       "Main",    "Content",   "TitleMarquee",
                                                  "TextMarquee", "favicon", "external"};
    for (std::string_view reserved : kExact) {
        if (EqualsNoCase(value, reserved)) {
            return true;
        }
    }
    static constexpr std::string_view kPrefixes[] = {"text_", "short_", "link_", "toggle_"};
    for (std::string_view prefix : kPrefixes) {
        if (StartsWithNoCase(value, prefix)) {
            return true;
        }
    }
    return false;
}

// Expects the name in lower case, as StartTag passes it. Names listed here go through CheckUrl and
// become absolute; srcset and imagesrcset hold several URLs and are handled by CheckSrcset
// instead.
bool IsUrlAttribute(std::string_view name) {
    static constexpr std::string_view kNames[] = {
        "href",   "src",      "cite", "background", "poster",  "longdesc", "lowsrc",   "dynsrc",
        "action", "codebase", "data", "classid",    "archive", "icon",     "manifest", "profile"};
    for (std::string_view url : kNames) {
        if (name == url) {
            return true;
        }
    }
    return false;
}

// The src attribute depends on its element: on iframe it is a Frame, on img and input an Image,
// and on video a Resource. The last means that data URLs are refused there, while the poster of
// the same video may be a data:image URL.
UrlUse UseOf(GumboTag tag, std::string_view attribute) {
    if (tag == GUMBO_TAG_IFRAME && attribute == "src") {
        return UrlUse::Frame;
    }
    if (attribute == "href" || attribute == "cite" || attribute == "longdesc") {
        return UrlUse::Link;
    }
    if ((attribute == "src" && (tag == GUMBO_TAG_IMG || tag == GUMBO_TAG_INPUT)) || attribute == "poster" ||
        attribute == "background" || attribute == "lowsrc" || attribute == "dynsrc") {
        return UrlUse::Image;
    }
    return UrlUse::Resource;
}

// Walks a parsed fragment in document order and builds the cleaned markup in out_. One object
// serves one Run, which moves out_ away at the end. The tree is only read, never changed.
class Serializer {
public:
    explicit Serializer(std::string base) : base_(std::move(base)) {}

    std::string Run(const GumboNode* root) {
        // An explicit stack: feed markup may nest deeper than the thread's stack allows.
        struct Frame {
            const GumboVector* children;
            unsigned next;
            std::string closeTag;
            bool rawText;
        };
        std::vector<Frame> stack;
        // Starts with the children of the root: in a fragment parse the root is an html element
        // supplied by the parser, and it must not appear in the output.
        stack.push_back({&root->v.element.children, 0, {}, false});
        while (!stack.empty()) {
            Frame& frame = stack.back();
            // All children are done, so the end tag goes out now, after everything nested inside.
            // For the root and for unwrapped elements it is empty.
            if (frame.next >= frame.children->length) {
                out_ += frame.closeTag;
                stack.pop_back();
                continue;
            }
            const auto* node = static_cast<const GumboNode*>(frame.children->data[frame.next++]);
            // Copied, and next already advanced, before anything is pushed: push_back may move the
            // frames and leave the reference dangling. After a push, frame must not be used again
            // in this round.
            bool rawText = frame.rawText;
            switch (node->type) {
                case GUMBO_NODE_TEXT:
                case GUMBO_NODE_WHITESPACE:
                    if (rawText) {
                        out_ += node->v.text.text;
                    } else {
                        AppendEscapedText(out_, node->v.text.text);
                    }
                    break;
                case GUMBO_NODE_CDATA:
                    AppendEscapedText(out_, node->v.text.text);
                    break;
                case GUMBO_NODE_ELEMENT:
                case GUMBO_NODE_TEMPLATE: {
                    ElementInfo info = Classify(node);
                    if (info.verdict == Verdict::Drop) {
                        break;
                    }
                    if (info.verdict == Verdict::Unwrap) {
                        // The children are walked as if they stood in the parent, so each still
                        // gets its own verdict. In "form" around "script", the form's tags go and
                        // the script goes completely.
                        stack.push_back({&node->v.element.children, 0, {}, rawText});
                        break;
                    }
                    const GumboElement& element = node->v.element;
                    std::string startTag;
                    // The tag is built in its own string, so that a refused iframe leaves nothing
                    // half written in out_.
                    if (!StartTag(element, info.name, &startTag)) {
                        break;
                    }
                    out_ += startTag;
                    if (IsVoid(element.tag)) {
                        break;
                    }
                    if (element.tag == GUMBO_TAG_IFRAME) {
                        out_ += "</iframe>";  // fallback text is never shown
                        break;
                    }
                    // The parser eats one line break after these start tags.
                    if ((element.tag == GUMBO_TAG_PRE || element.tag == GUMBO_TAG_TEXTAREA ||
                         element.tag == GUMBO_TAG_LISTING) &&
                        element.children.length > 0) {
                        const auto* first = static_cast<const GumboNode*>(element.children.data[0]);
                        // If the text still begins with a line feed, the source had two and the
                        // parser took the first. Writing "pre" with the text "\nx" alone would
                        // lose the line feed on the next parse; with one added, the browser eats
                        // that one and the text comes back unchanged. It would also keep the
                        // passes in SanitizeFeedHtml from agreeing.
                        if ((first->type == GUMBO_NODE_TEXT || first->type == GUMBO_NODE_WHITESPACE) &&
                            first->v.text.text[0] == '\n') {
                            out_ += '\n';
                        }
                    }
                    stack.push_back(
                        {&element.children, 0, "</" + info.name + ">", element.tag == GUMBO_TAG_STYLE});
                    break;
                }
                case GUMBO_NODE_COMMENT:
                case GUMBO_NODE_DOCUMENT:
                    break;
            }
        }
        return std::move(out_);
    }

private:
    // Writes the start tag with the attributes that may stay; false drops the element.
    bool StartTag(const GumboElement& element, const std::string& name, std::string* tag) {
        *tag = "<" + name;
        bool isFrame = element.tag == GUMBO_TAG_IFRAME;
        bool frameHasSource = false;
        for (unsigned i = 0; i < element.attributes.length; ++i) {
            const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
            std::string attrName = LowerCopy(attribute->name);
            std::string_view value = attribute->value;
            // Attributes with a namespace, such as xlink ones, are left out, and so are names that
            // could be read back differently.
            if (attribute->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE || !IsPlainName(attrName)) {
                continue;
            }
            // Matches every name that begins with "on", so event handlers need no list and new
            // ones are covered.
            if (StartsWithNoCase(attrName, "on") || attrName == "srcdoc" || attrName == "formaction" ||
                attrName == "ping" || attrName == "form" || StartsWithNoCase(attrName, "data-nimbo")) {
                continue;
            }
            if ((attrName == "id" || attrName == "name") && IsReservedId(value)) {
                continue;
            }
            if (isFrame && (attrName == "sandbox" || attrName == "allow")) {
                continue;  // ours is added below
            }
            // Whatever the attribute, a value that reads as a script URL goes: the list of
            // attributes a browser follows is longer than any list of ours.
            std::string scheme = SchemeOf(CleanUrl(value));
            if (scheme == "javascript" || scheme == "vbscript" || scheme == "livescript") {
                continue;
            }
            if (attrName == "style" && CssReachesOut(value)) {
                continue;
            }
            // Must live until the value is written below, because value becomes a view into this
            // string once a URL has been checked.
            std::string checked;
            if (attrName == "srcset" || attrName == "imagesrcset") {
                if (!CheckSrcset(value, base_, &checked)) {
                    continue;
                }
                value = checked;
            } else if (IsUrlAttribute(attrName)) {
                // The attribute is written with the resolved URL, not the one from the feed. If it
                // is refused only the attribute goes: an img then stays without its src.
                if (!CheckUrl(value, base_, UseOf(element.tag, attrName), &checked)) {
                    continue;
                }
                value = checked;
                if (isFrame && attrName == "src") {
                    frameHasSource = true;
                }
            }
            *tag += ' ';
            *tag += attrName;
            *tag += "=\"";
            // Gumbo has already decoded the references in the value, so escaping here does not
            // double them, and a quote inside cannot end the attribute.
            AppendEscapedAttribute(*tag, value);
            *tag += '"';
        }
        if (isFrame) {
            // Set only once src has passed CheckUrl, so a missing source and a refused one, such
            // as a data URL, both remove the iframe.
            if (!frameHasSource) {
                return false;
            }
            // A unique origin: the frame's script cannot reach the page or its bridge.
            *tag += " sandbox=\"allow-scripts allow-popups\"";
        }
        *tag += '>';
        return true;
    }

    // Expected to come from UsableBase; when empty, relative URLs stay relative.
    std::string base_;
    std::string out_;
};

struct OutputDeleter {
    // The default options fit here because ParseFragment changes only the fragment fields of its
    // copy, so memory is released by the same allocator that supplied it.
    void operator()(GumboOutput* output) const { gumbo_destroy_output(&kGumboDefaultOptions, output); }
};

// Parses text as the content of a body element: what a value inserted into a page becomes.
std::unique_ptr<GumboOutput, OutputDeleter> ParseFragment(const std::string& html) {
    GumboOptions options = kGumboDefaultOptions;
    options.fragment_context = GUMBO_TAG_BODY;
    options.fragment_namespace = GUMBO_NAMESPACE_HTML;
    return std::unique_ptr<GumboOutput, OutputDeleter>(
        gumbo_parse_with_options(&options, html.data(), html.size()));
}

// The parser's scope checks walk the stack of open elements, so thousands of unclosed
// elements make a parse take seconds to minutes. A quick count of what stays open (elements
// that close themselves or close implicitly do not count) finds such values beforehand.
constexpr int kMaxOpenElements = 1000;

// Scans the text without parsing it, in one pass. The depth is the sum of the counts per name, and
// a closing tag without an open partner changes nothing, so it cannot go below zero. In
// "<div><b></div>" it rises to 2 and falls to 1, the b still being open. The result is an
// estimate: text that looks like a tag inside a comment or an attribute value counts as well.
bool NestsTooDeep(std::string_view html) {
    static constexpr std::string_view kSelfClosing[] = {
        "area",   "br",       "col",     "embed",    "hr",       "img",   "input", "link",  "meta",
        "param",  "source",   "track",   "wbr",      "p",        "li",    "dt",    "dd",    "tr",
        "td",     "th",       "option",  "optgroup", "rb",       "rt",    "rp",    "rtc",   "image",
        "keygen", "basefont", "bgsound", "frame",    "colgroup", "tbody", "thead", "tfoot", "caption"};
    std::unordered_map<std::string, int> open;
    int depth = 0;
    for (size_t i = 0; i + 1 < html.size(); ++i) {
        if (html[i] != '<') {
            continue;
        }
        bool closing = html[i + 1] == '/';
        size_t start = i + (closing ? 2 : 1);
        size_t end = start;
        while (end < html.size() &&
               (IsAlphaAscii(html[end]) || IsDigitAscii(html[end]) || html[end] == '-')) {
            ++end;
        }
        // Skips a "<" that starts no tag name, as in "a < b", "<3" or the opening of a comment.
        if (end == start || !IsAlphaAscii(html[start])) {
            continue;
        }
        std::string name = LowerCopy(html.substr(start, end - start));
        bool selfClosing = false;
        for (std::string_view known : kSelfClosing) {
            selfClosing = selfClosing || name == known;
        }
        if (selfClosing) {
            continue;
        }
        int& count = open[name];
        if (closing) {
            if (count > 0) {
                --count;
                --depth;
            }
        } else {
            ++count;
            // 1000 open elements still pass; the 1001st stops the scan, however much text follows.
            if (++depth > kMaxOpenElements) {
                return true;
            }
        }
        // Continues right after the name; the loop's own increment supplies the last step.
        i = end - 1;
    }
    return false;
}

// One parse and one walk. An input without a usable tree gives an empty string, the same as an
// empty input. The output is destroyed on return, after Run has built its own string.
std::string SanitizeUtf8(const std::string& html, const std::string& base) {
    if (html.empty()) {
        return {};
    }
    auto output = ParseFragment(html);
    if (!output || !output->root || output->root->type != GUMBO_NODE_ELEMENT) {
        return {};
    }
    return Serializer(base).Run(output->root);
}

// Character references decoded as the browser reads an attribute value.
std::string DecodeAttributeValue(const std::string& raw) {
    // Builds a small element around the value and lets the parser decode it, so the rules for
    // references are the parser's own and not a second version of them. Quotes are replaced first,
    // or the value would end early; a ">" needs no such care inside a quoted value.
    std::string markup = "<a x=\"";
    for (char c : raw) {
        if (c == '"') {
            markup += "&quot;";
        } else {
            markup += c;
        }
    }
    markup += "\">";
    auto output = ParseFragment(markup);
    if (!output || !output->root) {
        return {};
    }
    const GumboVector& children = output->root->v.element.children;
    for (unsigned i = 0; i < children.length; ++i) {
        const auto* child = static_cast<const GumboNode*>(children.data[i]);
        if (child->type == GUMBO_NODE_ELEMENT && child->v.element.tag == GUMBO_TAG_A) {
            GumboAttribute* attribute = gumbo_get_attribute(&child->v.element.attributes, "x");
            return attribute ? attribute->value : std::string();
        }
    }
    return {};
}

}  // namespace

WideString SanitizeFeedHtmlSinglePass(const char16_t* html, const char16_t* baseUrl) {
    std::string input = ToUtf8(html);
    // Tested before the parse, since the parse is the slow part. The markup is then shown
    // literally, tags included.
    if (NestsTooDeep(input)) {
        std::string text;
        AppendEscapedText(text, input);
        return FromUtf8(text);
    }
    return FromUtf8(SanitizeUtf8(input, UsableBase(baseUrl)));
}

WideString SanitizeFeedHtml(const char16_t* html, const char16_t* baseUrl) {
    std::string base = UsableBase(baseUrl);
    std::string input = ToUtf8(html);
    if (NestsTooDeep(input)) {
        std::string text;
        AppendEscapedText(text, input);
        return FromUtf8(text);
    }
    std::string first = SanitizeUtf8(input, base);
    // The second pass reads the first result as a browser would. Equal strings mean that writing
    // and parsing agree, so the first can be returned. The open elements are counted only once, on
    // the input.
    std::string second = SanitizeUtf8(first, base);
    if (second == first) {
        return FromUtf8(first);
    }
    // What a browser would read back differs from what was checked; one more pass usually
    // settles it, otherwise the value is shown as plain text.
    std::string third = SanitizeUtf8(second, base);
    if (third == second) {
        return FromUtf8(second);
    }
    // Three passes without agreement: the original input is escaped, not one of the results, so
    // the reader sees the text as the feed sent it.
    std::string text;
    AppendEscapedText(text, input);
    return FromUtf8(text);
}

WideString SanitizeFeedUrl(const char16_t* url, const char16_t* baseUrl) {
    std::string raw = ToUtf8(url);
    if (raw.empty()) {
        return {};
    }
    std::string checked;
    // Decoding comes before the check, so that a scheme with some letters written as character
    // references is recognised. The checked URL is then escaped once more for its place between
    // the quotes, which is why the result must not be escaped again by the caller.
    if (!CheckUrl(DecodeAttributeValue(raw), UsableBase(baseUrl), UrlUse::Link, &checked)) {
        return {};
    }
    std::string out;
    AppendEscapedAttribute(out, checked);
    return FromUtf8(out);
}

WideString EscapeAttributeText(const char16_t* text) {
    WideString result;
    if (!text) {
        return result;
    }
    // Works on 16-bit units without a detour through UTF-8. The four characters are ASCII and
    // cannot be half of a surrogate pair, so all other units are copied as they are. Unlike
    // AppendEscaped, it leaves carriage returns and U+00A0 alone. Null gives an empty text.
    for (const char16_t* p = text; *p; ++p) {
        switch (*p) {
            case u'&':
                result.Append(u"&amp;");
                break;
            case u'"':
                result.Append(u"&quot;");
                break;
            case u'<':
                result.Append(u"&lt;");
                break;
            case u'>':
                result.Append(u"&gt;");
                break;
            default:
                result.AppendChar(*p);
        }
    }
    return result;
}

}  // namespace nimbo
