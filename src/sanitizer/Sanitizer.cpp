#include "sanitizer/Sanitizer.h"

#include <gio/gio.h>
#include <glib.h>
#include <gumbo.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/Ascii.h"
#include "foundation/Escaping.h"

namespace nimbo {
namespace {

// ---------------------------------------------------------------------------------------
// Small text helpers (ASCII only: HTML names and URL schemes are ASCII)

char LowerAscii(char c) {
    return FoldAscii(c);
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

// Names we write back must re-tokenise to the same name in every parser, so anything
// beyond the plain alphabet of HTML names is refused.
bool IsPlainName(std::string_view name) {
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

// Code points the HTML parser replaces by U+FFFD when it meets them in its input: written
// as that replacement at once, so that reading the result again changes nothing.
bool ParserReplaces(uint32_t cp) {
    return cp == 0 || (cp >= 0x01 && cp <= 0x08) || cp == 0x0B || (cp >= 0x0E && cp <= 0x1F) ||
           (cp >= 0x7F && cp <= 0x9F) || (cp >= 0xD800 && cp <= 0xDFFF) || (cp >= 0xFDD0 && cp <= 0xFDEF) ||
           (cp & 0xFFFE) == 0xFFFE || cp > 0x10FFFF;
}

// The length of the UTF-8 sequence at text[i] and its code point; a byte that starts no
// well-formed sequence counts alone, with a code point beyond Unicode.
constexpr uint32_t kNoCodePoint = 0xFFFFFFFF;

size_t DecodeUtf8At(std::string_view text, size_t i, uint32_t* cp) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    *cp = kNoCodePoint;
    if (lead < 0x80) {
        *cp = lead;
        return 1;
    }
    size_t length = lead >= 0xF8 ? 0 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (length == 0 || i + length > text.size()) {
        return 1;
    }
    uint32_t value = lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
        unsigned char next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) {
            return 1;
        }
        value = (value << 6) | (next & 0x3F);
    }
    static constexpr uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kShortest[length]) {
        return 1;
    }
    *cp = value;
    return length;
}

// Text as markup: & < > as references (and " too inside an attribute value); a raw CR as
// &#13;, since a re-parse would turn it into a line feed; U+00A0 as &nbsp; so that it
// survives any later trimming. Inside an attribute value "@" is &#64; as well, so that no
// text replacement made on a page afterwards can find a placeholder name there and put
// markup into the attribute.
void AppendEscaped(std::string& out, std::string_view text, bool attribute, bool escapeAt = true) {
    const HtmlEscapeOptions escapes{.quote = attribute, .at = attribute && escapeAt, .carriageReturn = true};
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        unsigned char u = static_cast<unsigned char>(c);
        if (const char* reference = HtmlReference(u, escapes)) {
            out += reference;
            continue;
        }
        if (u >= 0x20 && u < 0x7F) {
            out += c;
            continue;
        }
        uint32_t cp = 0;
        size_t length = DecodeUtf8At(text, i, &cp);
        if (cp == 0xA0) {
            out += "&nbsp;";
        } else if (ParserReplaces(cp)) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(text.substr(i, length));
        }
        i += length - 1;
    }
}

void AppendEscapedText(std::string& out, std::string_view text) {
    AppendEscaped(out, text, false);
}
void AppendEscapedAttribute(std::string& out, std::string_view text) {
    AppendEscaped(out, text, true);
}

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
    while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) {
        ++begin;
    }
    while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) {
        --end;
    }
    std::string result;
    result.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) {
        if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') {
            result += raw[i];
        }
    }
    return result;
}

// The scheme in lower case, or empty for a relative reference.
std::string SchemeOf(std::string_view url) {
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

enum class UrlUse {
    Link,      // href and other references the user may follow
    Image,     // something an image element shows: data:image is harmless there
    Frame,     // an iframe's document: http and https only
    Resource,  // media, tracks and the like
};

bool IsAllowedScheme(const std::string& scheme, std::string_view url, UrlUse use) {
    if (use == UrlUse::Frame) {
        return scheme == "http" || scheme == "https";
    }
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

std::string ResolveUrl(const std::string& url, const std::string& base) {
    if (base.empty() || !SchemeOf(url).empty()) {
        return url;
    }
    GError* error = nullptr;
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
        while (i < value.size() && (isSpace(value[i]) || value[i] == ',')) {
            ++i;
        }
        if (i >= value.size()) {
            break;
        }
        size_t urlStart = i;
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
    if (result.empty()) {
        return false;
    }
    *out = std::move(result);
    return true;
}

// ---------------------------------------------------------------------------------------
// Style attributes
//
// A style attribute is read with a tokenizer that follows the CSS syntax rules (comments,
// strings, escapes and url() exactly as the style engine reads them), and what stays is
// written back from the tokens in one plain form. So nothing of what is written can hide in
// a string or a comment, and what the engine reads is what was checked.

namespace css {

enum class Tok {
    Ident,
    Function,
    AtKeyword,
    Hash,
    String,
    BadString,
    Url,
    BadUrl,
    Delim,
    Number,
    Percentage,
    Dimension,
    Whitespace,
    Cdo,
    Cdc,
    Colon,
    Semicolon,
    Comma,
    OpenSquare,
    CloseSquare,
    OpenParen,
    CloseParen,
    OpenCurly,
    CloseCurly,
};

// The tokens of one character: read and written through the same table.
struct Punctuation {
    char c;
    Tok type;
};
constexpr Punctuation kPunctuation[] = {
    {':', Tok::Colon},      {';', Tok::Semicolon},   {',', Tok::Comma},
    {'[', Tok::OpenSquare}, {']', Tok::CloseSquare}, {'(', Tok::OpenParen},
    {')', Tok::CloseParen}, {'{', Tok::OpenCurly},   {'}', Tok::CloseCurly},
};

struct Token {
    Tok type;
    std::string value;  // name, text, URL or unit
    std::string repr;   // a number as it was written
    char delim = 0;
};

bool IsNewline(char c) {
    return c == '\n';
}
bool IsWhitespace(char c) {
    return c == '\n' || c == '\t' || c == ' ';
}
bool IsIdentStart(char c) {
    return IsAlphaAscii(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
bool IsIdentChar(char c) {
    return IsIdentStart(c) || IsDigitAscii(c) || c == '-';
}
bool IsNonPrintable(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u <= 0x08 || u == 0x0B || (u >= 0x0E && u <= 0x1F) || u == 0x7F;
}

void AppendCodePoint(std::string& out, uint32_t cp) {
    if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
        cp = 0xFFFD;
    }
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

class Tokenizer {
public:
    // Line breaks and form feeds are one newline, as the engine's preprocessing makes them.
    explicit Tokenizer(std::string_view text) {
        in_.reserve(text.size());
        for (size_t i = 0; i < text.size(); ++i) {
            char c = text[i];
            if (c == '\r') {
                in_ += '\n';
                if (i + 1 < text.size() && text[i + 1] == '\n') {
                    ++i;
                }
            } else if (c == '\f') {
                in_ += '\n';
            } else if (c == '\0') {
                in_ += "\xEF\xBF\xBD";
            } else {
                in_ += c;
            }
        }
    }

    std::vector<Token> All() {
        std::vector<Token> tokens;
        Token token;
        while (Next(token)) {
            // A comment between two runs of blanks leaves one blank.
            if (token.type == Tok::Whitespace && !tokens.empty() && tokens.back().type == Tok::Whitespace) {
                continue;
            }
            tokens.push_back(std::move(token));
        }
        return tokens;
    }

private:
    char At(size_t offset) const { return pos_ + offset < in_.size() ? in_[pos_ + offset] : '\0'; }
    bool AtEnd(size_t offset = 0) const { return pos_ + offset >= in_.size(); }

    bool ValidEscapeAt(size_t offset) const {
        return !AtEnd(offset) && At(offset) == '\\' && (AtEnd(offset + 1) || !IsNewline(At(offset + 1)));
    }
    bool StartsIdentAt(size_t offset) const {
        if (AtEnd(offset)) {
            return false;
        }
        char c = At(offset);
        if (c == '-') {
            return (!AtEnd(offset + 1) && (IsIdentStart(At(offset + 1)) || At(offset + 1) == '-')) ||
                   ValidEscapeAt(offset + 1);
        }
        if (IsIdentStart(c)) {
            return true;
        }
        return c == '\\' && ValidEscapeAt(offset);
    }
    bool StartsNumberAt(size_t offset) const {
        if (AtEnd(offset)) {
            return false;
        }
        char c = At(offset);
        if (c == '+' || c == '-') {
            if (!AtEnd(offset + 1) && IsDigitAscii(At(offset + 1))) {
                return true;
            }
            return !AtEnd(offset + 2) && At(offset + 1) == '.' && IsDigitAscii(At(offset + 2));
        }
        if (c == '.') {
            return !AtEnd(offset + 1) && IsDigitAscii(At(offset + 1));
        }
        return IsDigitAscii(c);
    }

    // After the backslash.
    void ConsumeEscape(std::string& out) {
        if (AtEnd()) {
            AppendCodePoint(out, 0xFFFD);
            return;
        }
        if (g_ascii_isxdigit(At(0))) {
            uint32_t cp = 0;
            int digits = 0;
            while (!AtEnd() && digits < 6 && g_ascii_isxdigit(At(0))) {
                cp = cp * 16 + static_cast<uint32_t>(g_ascii_xdigit_value(At(0)));
                ++pos_;
                ++digits;
            }
            if (!AtEnd() && IsWhitespace(At(0))) {
                ++pos_;
            }
            AppendCodePoint(out, cp);
            return;
        }
        // One whole character, however many bytes it takes.
        out += in_[pos_++];
        while (!AtEnd() && (static_cast<unsigned char>(At(0)) & 0xC0) == 0x80) {
            out += in_[pos_++];
        }
    }

    std::string ConsumeName() {
        std::string name;
        for (;;) {
            if (!AtEnd() && IsIdentChar(At(0))) {
                name += in_[pos_++];
            } else if (ValidEscapeAt(0)) {
                ++pos_;
                ConsumeEscape(name);
            } else {
                return name;
            }
        }
    }

    void ConsumeNumber(Token& token) {
        std::string repr;
        if (At(0) == '+' || At(0) == '-') {
            repr += in_[pos_++];
        }
        while (!AtEnd() && IsDigitAscii(At(0))) {
            repr += in_[pos_++];
        }
        if (At(0) == '.' && !AtEnd(1) && IsDigitAscii(At(1))) {
            repr += in_[pos_++];
            while (!AtEnd() && IsDigitAscii(At(0))) {
                repr += in_[pos_++];
            }
        }
        if ((At(0) == 'e' || At(0) == 'E') &&
            ((!AtEnd(1) && IsDigitAscii(At(1))) ||
             ((At(1) == '+' || At(1) == '-') && !AtEnd(2) && IsDigitAscii(At(2))))) {
            repr += in_[pos_++];
            if (At(0) == '+' || At(0) == '-') {
                repr += in_[pos_++];
            }
            while (!AtEnd() && IsDigitAscii(At(0))) {
                repr += in_[pos_++];
            }
        }
        token.repr = std::move(repr);
        if (StartsIdentAt(0)) {
            token.type = Tok::Dimension;
            token.value = ConsumeName();
        } else if (At(0) == '%' && !AtEnd()) {
            ++pos_;
            token.type = Tok::Percentage;
        } else {
            token.type = Tok::Number;
        }
    }

    void ConsumeString(char quote, Token& token) {
        token.type = Tok::String;
        for (;;) {
            if (AtEnd()) {
                return;
            }
            char c = in_[pos_];
            if (c == quote) {
                ++pos_;
                return;
            }
            if (IsNewline(c)) {
                token.type = Tok::BadString;  // the newline is the next token's
                return;
            }
            if (c == '\\') {
                ++pos_;
                if (AtEnd()) {
                    continue;
                }
                if (IsNewline(At(0))) {
                    ++pos_;
                    continue;
                }
                ConsumeEscape(token.value);
                continue;
            }
            token.value += c;
            ++pos_;
        }
    }

    void ConsumeBadUrlRemnants() {
        while (!AtEnd()) {
            if (At(0) == ')') {
                ++pos_;
                return;
            }
            if (ValidEscapeAt(0)) {
                ++pos_;
                std::string ignored;
                ConsumeEscape(ignored);
            } else {
                ++pos_;
            }
        }
    }

    void ConsumeUrl(Token& token) {
        token.type = Tok::Url;
        while (!AtEnd() && IsWhitespace(At(0))) {
            ++pos_;
        }
        for (;;) {
            if (AtEnd()) {
                return;
            }
            char c = in_[pos_];
            if (c == ')') {
                ++pos_;
                return;
            }
            if (IsWhitespace(c)) {
                while (!AtEnd() && IsWhitespace(At(0))) {
                    ++pos_;
                }
                if (AtEnd() || At(0) == ')') {
                    if (!AtEnd()) {
                        ++pos_;
                    }
                    return;
                }
                ConsumeBadUrlRemnants();
                token.type = Tok::BadUrl;
                return;
            }
            if (c == '"' || c == '\'' || c == '(' || IsNonPrintable(c)) {
                ConsumeBadUrlRemnants();
                token.type = Tok::BadUrl;
                return;
            }
            if (c == '\\') {
                if (ValidEscapeAt(0)) {
                    ++pos_;
                    ConsumeEscape(token.value);
                    continue;
                }
                ConsumeBadUrlRemnants();
                token.type = Tok::BadUrl;
                return;
            }
            token.value += c;
            ++pos_;
        }
    }

    void ConsumeIdentLike(Token& token) {
        std::string name = ConsumeName();
        if (EqualsNoCase(name, "url") && At(0) == '(' && !AtEnd()) {
            ++pos_;
            while (!AtEnd(1) && IsWhitespace(At(0)) && IsWhitespace(At(1))) {
                ++pos_;
            }
            char next = At(0);
            bool quoted = !AtEnd() && (next == '"' || next == '\'' ||
                                       (IsWhitespace(next) && !AtEnd(1) && (At(1) == '"' || At(1) == '\'')));
            if (quoted) {
                token.type = Tok::Function;
                token.value = std::move(name);
                return;
            }
            ConsumeUrl(token);
            return;
        }
        if (At(0) == '(' && !AtEnd()) {
            ++pos_;
            token.type = Tok::Function;
            token.value = std::move(name);
            return;
        }
        token.type = Tok::Ident;
        token.value = std::move(name);
    }

    bool Next(Token& token) {
        // Comments are no tokens.
        while (At(0) == '/' && At(1) == '*' && !AtEnd(1)) {
            size_t end = in_.find("*/", pos_ + 2);
            pos_ = end == std::string::npos ? in_.size() : end + 2;
        }
        if (AtEnd()) {
            return false;
        }
        token = Token{};
        char c = in_[pos_];
        if (IsWhitespace(c)) {
            while (!AtEnd() && IsWhitespace(At(0))) {
                ++pos_;
            }
            token.type = Tok::Whitespace;
            return true;
        }
        if (c == '"' || c == '\'') {
            ++pos_;
            ConsumeString(c, token);
            return true;
        }
        if (c == '#') {
            if ((!AtEnd(1) && IsIdentChar(At(1))) || ValidEscapeAt(1)) {
                ++pos_;
                token.type = Tok::Hash;
                token.value = ConsumeName();
                return true;
            }
        }
        if ((c == '+' || c == '.') && StartsNumberAt(0)) {
            ConsumeNumber(token);
            return true;
        }
        if (c == '-') {
            if (StartsNumberAt(0)) {
                ConsumeNumber(token);
                return true;
            }
            if (At(1) == '-' && At(2) == '>' && !AtEnd(2)) {
                pos_ += 3;
                token.type = Tok::Cdc;
                return true;
            }
            if (StartsIdentAt(0)) {
                ConsumeIdentLike(token);
                return true;
            }
        }
        if (c == '<' && in_.compare(pos_, 4, "<!--") == 0) {
            pos_ += 4;
            token.type = Tok::Cdo;
            return true;
        }
        if (c == '@' && StartsIdentAt(1)) {
            ++pos_;
            token.type = Tok::AtKeyword;
            token.value = ConsumeName();
            return true;
        }
        if (c == '\\' && ValidEscapeAt(0)) {
            ConsumeIdentLike(token);
            return true;
        }
        if (IsDigitAscii(c)) {
            ConsumeNumber(token);
            return true;
        }
        if (IsIdentStart(c)) {
            ConsumeIdentLike(token);
            return true;
        }
        ++pos_;
        for (const Punctuation& punctuation : kPunctuation) {
            if (punctuation.c == c) {
                token.type = punctuation.type;
                return true;
            }
        }
        token.type = Tok::Delim;
        token.delim = c;
        return true;
    }

    std::string in_;
    size_t pos_ = 0;
};

// --- Writing tokens back

void AppendHexEscape(std::string& out, unsigned char c) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\%x ", c);
    out += buffer;
}

// An identifier that the tokenizer reads back as the same identifier.
void AppendIdent(std::string& out, std::string_view name, bool asName = false) {
    if (name == "-" && !asName) {
        out += "\\-";
        return;
    }
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        unsigned char u = static_cast<unsigned char>(c);
        bool leadingDigit = !asName && IsDigitAscii(c) && (i == 0 || (i == 1 && name[0] == '-'));
        if (u < 0x20 || u == 0x7F || leadingDigit) {
            AppendHexEscape(out, u);
        } else if (IsIdentChar(c)) {
            out += c;
        } else {
            out += '\\';
            out += c;
        }
    }
}

void AppendString(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7F) {
            AppendHexEscape(out, u);
        } else {
            out += c;
        }
    }
    out += '"';
}

void AppendToken(std::string& out, const Token& token) {
    switch (token.type) {
        case Tok::Ident:
            AppendIdent(out, token.value);
            break;
        case Tok::Function:
            AppendIdent(out, token.value);
            out += '(';
            break;
        case Tok::Hash:
            out += '#';
            AppendIdent(out, token.value, true);
            break;
        case Tok::String:
            AppendString(out, token.value);
            break;
        case Tok::Url:
            out += "url(";
            AppendString(out, token.value);
            out += ')';
            break;
        case Tok::Number:
            out += token.repr;
            break;
        case Tok::Percentage:
            out += token.repr;
            out += '%';
            break;
        case Tok::Dimension: {
            out += token.repr;
            // A unit such as "e3" would be read as the number's exponent.
            std::string_view unit = token.value;
            if (unit.size() > 1 && (unit[0] == 'e' || unit[0] == 'E') &&
                (IsDigitAscii(unit[1]) ||
                 ((unit[1] == '+' || unit[1] == '-') && unit.size() > 2 && IsDigitAscii(unit[2])))) {
                AppendHexEscape(out, static_cast<unsigned char>(unit[0]));
                AppendIdent(out, unit.substr(1), true);
            } else {
                AppendIdent(out, unit);
            }
            break;
        }
        case Tok::Whitespace:
            out += ' ';
            break;
        case Tok::Delim:
            out += token.delim;
            break;
        default:
            // Of the rest only the punctuation is ever kept (never ";", "{" or "}").
            for (const Punctuation& punctuation : kPunctuation) {
                if (punctuation.type == token.type) {
                    out += punctuation.c;
                }
            }
            break;
    }
}

bool IsDelim(const Token& token, char c) {
    return token.type == Tok::Delim && token.delim == c;
}

// Two tokens written side by side that the tokenizer would read as something else get an
// empty comment between them (the pairs the CSS syntax names for this).
bool NeedsComment(const Token& a, const Token& b) {
    auto identLike = [&b] {
        return b.type == Tok::Ident || b.type == Tok::Function || b.type == Tok::Url || b.type == Tok::BadUrl;
    };
    auto numeric = [&b] {
        return b.type == Tok::Number || b.type == Tok::Percentage || b.type == Tok::Dimension;
    };
    switch (a.type) {
        case Tok::Ident:
            return identLike() || numeric() || IsDelim(b, '-') || b.type == Tok::Cdc ||
                   b.type == Tok::OpenParen;
        case Tok::AtKeyword:
        case Tok::Hash:
        case Tok::Dimension:
            return identLike() || numeric() || IsDelim(b, '-') || b.type == Tok::Cdc;
        case Tok::Number:
            return identLike() || numeric() || IsDelim(b, '%') || IsDelim(b, '-');
        case Tok::Delim:
            switch (a.delim) {
                case '#':
                    return identLike() || numeric() || IsDelim(b, '-');
                case '-':
                    return identLike() || numeric();
                case '@':
                    return identLike() || IsDelim(b, '-');
                case '.':
                case '+':
                    return numeric();
                case '/':
                    return IsDelim(b, '*');
                default:
                    return false;
            }
        default:
            return false;
    }
}

struct Declaration {
    std::string name;
    std::vector<Token> value;
    bool important = false;
};

bool Opens(Tok type) {
    return type == Tok::Function || type == Tok::OpenParen || type == Tok::OpenSquare ||
           type == Tok::OpenCurly;
}
Tok CloserOf(Tok type) {
    return type == Tok::OpenSquare  ? Tok::CloseSquare
           : type == Tok::OpenCurly ? Tok::CloseCurly
                                    : Tok::CloseParen;
}

// The end of the component values from begin up to a semicolon outside any block.
size_t EndOfDeclaration(const std::vector<Token>& tokens, size_t begin) {
    std::vector<Tok> closers;
    size_t i = begin;
    for (; i < tokens.size(); ++i) {
        Tok type = tokens[i].type;
        if (closers.empty() && type == Tok::Semicolon) {
            break;
        }
        if (Opens(type)) {
            closers.push_back(CloserOf(type));
        } else if (!closers.empty() && type == closers.back()) {
            closers.pop_back();
        }
    }
    return i;
}

// What a style attribute declares, read as the style engine reads a declaration list.
std::vector<Declaration> ParseDeclarations(const std::vector<Token>& tokens) {
    std::vector<Declaration> declarations;
    size_t i = 0;
    while (i < tokens.size()) {
        Tok type = tokens[i].type;
        if (type == Tok::Whitespace || type == Tok::Semicolon) {
            ++i;
            continue;
        }
        size_t end = EndOfDeclaration(tokens, i);
        if (type == Tok::Ident) {
            size_t k = i + 1;
            while (k < end && tokens[k].type == Tok::Whitespace) {
                ++k;
            }
            if (k < end && tokens[k].type == Tok::Colon) {
                Declaration declaration;
                declaration.name = tokens[i].value;
                declaration.value.assign(tokens.begin() + static_cast<std::ptrdiff_t>(k + 1),
                                         tokens.begin() + static_cast<std::ptrdiff_t>(end));
                auto trim = [](std::vector<Token>& v) {
                    while (!v.empty() && v.back().type == Tok::Whitespace) {
                        v.pop_back();
                    }
                    size_t lead = 0;
                    while (lead < v.size() && v[lead].type == Tok::Whitespace) {
                        ++lead;
                    }
                    v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(lead));
                };
                trim(declaration.value);
                std::vector<Token>& v = declaration.value;
                if (!v.empty() && v.back().type == Tok::Ident && EqualsNoCase(v.back().value, "important")) {
                    size_t bang = v.size() - 1;
                    while (bang > 0 && v[bang - 1].type == Tok::Whitespace) {
                        --bang;
                    }
                    if (bang > 0 && IsDelim(v[bang - 1], '!')) {
                        v.resize(bang - 1);
                        declaration.important = true;
                        trim(v);
                    }
                }
                declarations.push_back(std::move(declaration));
            }
        }
        // An at-rule or anything else that starts no declaration is passed over.
        i = end;
    }
    return declarations;
}

}  // namespace css

// Properties that bind behaviour or script to an element in some engine.
bool IsBindingProperty(const std::string& lowerName) {
    return lowerName == "behavior" || lowerName == "-ms-behavior" || lowerName == "-moz-binding" ||
           lowerName == "-webkit-binding" || lowerName == "binding";
}

// Positions that keep an element inside the box its post has: fixed and absolute ones take
// it out, over the page's own controls.
bool IsContainedPosition(const std::vector<css::Token>& value) {
    if (value.size() != 1 || value[0].type != css::Tok::Ident) {
        return false;
    }
    std::string position = LowerCopy(value[0].value);
    return position == "static" || position == "relative" || position == "sticky" ||
           position == "-webkit-sticky";
}

// The declarations of a style attribute that may stay, written back in one plain form;
// empty when none may. Each value is checked token by token: at-rules, bad strings and URLs,
// blocks and stray markup characters void it, expression() and src() too; URLs are checked
// (and made absolute) like image sources, strings inside image-set() likewise.
std::string SanitizeStyle(std::string_view style, const std::string& base) {
    using css::Tok;
    std::vector<css::Declaration> declarations = css::ParseDeclarations(css::Tokenizer(style).All());
    // An image URL is checked and made absolute in place.
    auto checkImage = [&base](css::Token& token) {
        std::string checked;
        if (!CheckUrl(token.value, base, UrlUse::Image, &checked)) {
            return false;
        }
        token.value = std::move(checked);
        return true;
    };
    std::string out;
    for (css::Declaration& declaration : declarations) {
        std::string name = LowerCopy(declaration.name);
        if (IsBindingProperty(name) || (name == "position" && !IsContainedPosition(declaration.value))) {
            continue;
        }
        std::vector<css::Token>& value = declaration.value;
        if (value.empty()) {
            continue;
        }
        bool keep = true;
        // For each open function, whether its strings are image URLs.
        std::vector<bool> imageSets;
        for (size_t i = 0; keep && i < value.size(); ++i) {
            css::Token& token = value[i];
            switch (token.type) {
                case Tok::Function: {
                    std::string function = LowerCopy(token.value);
                    if (function == "expression" || function == "src") {
                        keep = false;
                    } else if (function == "url") {
                        // url("...") with its string: one URL like the unquoted form.
                        size_t k = i + 1;
                        while (k < value.size() && value[k].type == Tok::Whitespace) {
                            ++k;
                        }
                        size_t stringAt = k++;
                        while (k < value.size() && value[k].type == Tok::Whitespace) {
                            ++k;
                        }
                        if (stringAt >= value.size() || value[stringAt].type != Tok::String ||
                            k >= value.size() || value[k].type != Tok::CloseParen) {
                            keep = false;
                            break;
                        }
                        css::Token url;
                        url.type = Tok::Url;
                        url.value = value[stringAt].value;
                        value.erase(value.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                    value.begin() + static_cast<std::ptrdiff_t>(k) + 1);
                        value[i] = std::move(url);
                        --i;  // checked as a URL token next
                    } else {
                        imageSets.push_back(function == "image-set" || function == "-webkit-image-set");
                    }
                    break;
                }
                case Tok::OpenParen:
                case Tok::OpenSquare:
                    imageSets.push_back(false);
                    break;
                case Tok::CloseParen:
                case Tok::CloseSquare:
                    if (!imageSets.empty()) {
                        imageSets.pop_back();
                    }
                    break;
                case Tok::Url:
                    keep = checkImage(token);
                    break;
                case Tok::String:
                    if (!imageSets.empty() && imageSets.back()) {
                        keep = checkImage(token);
                    }
                    break;
                case Tok::Delim:
                    keep = std::strchr("/+-*.%#=", token.delim) != nullptr && token.delim != '\0';
                    break;
                case Tok::Ident:
                case Tok::Hash:
                case Tok::Number:
                case Tok::Percentage:
                case Tok::Dimension:
                case Tok::Whitespace:
                case Tok::Colon:
                case Tok::Comma:
                    break;
                default:
                    keep = false;  // at-keywords, bad strings and URLs, CDO, CDC, {, }, ;
            }
        }
        if (!keep) {
            continue;
        }
        if (!out.empty()) {
            out += ';';
        }
        css::AppendIdent(out, declaration.name);
        out += ':';
        for (size_t i = 0; i < value.size(); ++i) {
            if (i > 0 && css::NeedsComment(value[i - 1], value[i])) {
                out += "/**/";
            }
            css::AppendToken(out, value[i]);
        }
        if (declaration.important) {
            out += "!important";
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// The tree walk

enum class Verdict { Keep, Drop, Unwrap };

struct ElementInfo {
    Verdict verdict = Verdict::Keep;
    std::string name;
};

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
    GumboStringPiece piece = element.original_tag;
    gumbo_tag_from_original_text(&piece);
    return LowerCopy(std::string_view(piece.data ? piece.data : "", piece.length));
}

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
        // A style sheet applies to the whole page, our own markup included: whatever its
        // selectors, it could style the page's controls or read their attributes out.
        case GUMBO_TAG_STYLE:
            info.verdict = Verdict::Drop;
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
    // A dialog is laid out over the page, outside its post's box.
    if (!IsPlainName(info.name) || info.name.find(':') != std::string::npos || info.name == "dialog") {
        info.verdict = Verdict::Unwrap;
    }
    return info;
}

// Feed ids and names get this prefix, so that none can stand for a member of document or
// window (an image named "getElementById" would hide document.getElementById from every
// script of the page, one named "window" would hide window from the handlers) nor for one
// of the page's own elements. The hyphen keeps every prefixed name out of script syntax.
constexpr std::string_view kFeedIdPrefix = "feed-";

void AppendFeedId(std::string& out, std::string_view id) {
    if (!StartsWithNoCase(id, kFeedIdPrefix)) {
        out += kFeedIdPrefix;
    }
    out += id;
}

// Attributes that name other elements by their ids, as a list of ids.
bool IsIdListAttribute(std::string_view name) {
    static constexpr std::string_view kNames[] = {"for",
                                                  "headers",
                                                  "list",
                                                  "aria-labelledby",
                                                  "aria-describedby",
                                                  "aria-controls",
                                                  "aria-owns",
                                                  "aria-flowto",
                                                  "aria-details",
                                                  "aria-errormessage",
                                                  "aria-activedescendant"};
    for (std::string_view known : kNames) {
        if (name == known) {
            return true;
        }
    }
    return false;
}

std::string PrefixedIdList(std::string_view value) {
    std::string out;
    size_t i = 0;
    while (i < value.size()) {
        size_t end = value.find_first_of(" \t\n\f\r", i);
        if (end == std::string_view::npos) {
            end = value.size();
        }
        if (end > i) {
            if (!out.empty()) {
                out += ' ';
            }
            AppendFeedId(out, value.substr(i, end - i));
        }
        i = end + 1;
    }
    return out;
}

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

// Attributes that put an element into the page's top layer or open one there: a popover or
// a command target is shown over everything else.
bool IsTopLayerAttribute(std::string_view name) {
    return name == "popover" || name == "popovertarget" || name == "popovertargetaction" ||
           name == "commandfor" || name == "command" || name == "interestfor";
}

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

class Serializer {
public:
    explicit Serializer(std::string base) : base_(std::move(base)) {}

    std::string Run(const GumboNode* root) {
        // An explicit stack: feed markup may nest deeper than the thread's stack allows.
        struct Frame {
            const GumboVector* children;
            unsigned next;
            std::string closeTag;
        };
        std::vector<Frame> stack;
        stack.push_back({&root->v.element.children, 0, {}});
        while (!stack.empty()) {
            Frame& frame = stack.back();
            if (frame.next >= frame.children->length) {
                out_ += frame.closeTag;
                stack.pop_back();
                continue;
            }
            const auto* node = static_cast<const GumboNode*>(frame.children->data[frame.next++]);
            switch (node->type) {
                case GUMBO_NODE_TEXT:
                case GUMBO_NODE_WHITESPACE:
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
                        stack.push_back({&node->v.element.children, 0, {}});
                        break;
                    }
                    const GumboElement& element = node->v.element;
                    std::string startTag;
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
                        if ((first->type == GUMBO_NODE_TEXT || first->type == GUMBO_NODE_WHITESPACE) &&
                            first->v.text.text[0] == '\n') {
                            out_ += '\n';
                        }
                    }
                    stack.push_back({&element.children, 0, "</" + info.name + ">"});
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
            if (attribute->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE || !IsPlainName(attrName)) {
                continue;
            }
            if (StartsWithNoCase(attrName, "on") || attrName == "srcdoc" || attrName == "formaction" ||
                attrName == "ping" || attrName == "form" || StartsWithNoCase(attrName, "data-nimbo") ||
                IsTopLayerAttribute(attrName)) {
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
            std::string rewritten;
            if (attrName == "id" || attrName == "name") {
                if (value.empty()) {
                    continue;
                }
                AppendFeedId(rewritten, value);
                value = rewritten;
            } else if (IsIdListAttribute(attrName)) {
                rewritten = PrefixedIdList(value);
                if (rewritten.empty()) {
                    continue;
                }
                value = rewritten;
            } else if (attrName == "usemap") {
                if (value.empty() || value[0] != '#') {
                    continue;
                }
                rewritten = "#";
                AppendFeedId(rewritten, value.substr(1));
                value = rewritten;
            } else if (attrName == "style") {
                rewritten = SanitizeStyle(value, base_);
                if (rewritten.empty()) {
                    continue;
                }
                value = rewritten;
            } else if (attrName == "srcset" || attrName == "imagesrcset") {
                if (!CheckSrcset(value, base_, &rewritten)) {
                    continue;
                }
                value = rewritten;
            } else if (IsUrlAttribute(attrName)) {
                if (!CheckUrl(value, base_, UseOf(element.tag, attrName), &rewritten)) {
                    continue;
                }
                value = rewritten;
                if (isFrame && attrName == "src") {
                    frameHasSource = true;
                }
            }
            *tag += ' ';
            *tag += attrName;
            *tag += "=\"";
            AppendEscapedAttribute(*tag, value);
            *tag += '"';
        }
        if (isFrame) {
            if (!frameHasSource) {
                return false;
            }
            // A unique origin: the frame's script cannot reach the page or its bridge.
            *tag += " sandbox=\"allow-scripts allow-popups\"";
        }
        *tag += '>';
        return true;
    }

    std::string base_;
    std::string out_;
};

// ---------------------------------------------------------------------------------------
// Parsing within bounds

// No value may cost more than a small multiple of its size. The parser's own memory is
// drawn from a budget: a value whose tree would outgrow it (reopened formatting elements
// copied into thousands of paragraphs, say) ends its parse at once and is shown as text.
// The budget is that multiple of the value plus a floor for small values.
constexpr size_t kParseBudgetFactor = 64;
constexpr size_t kParseBudgetFloor = size_t{4} << 20;
// A longer value is cut to this many bytes before it is read.
constexpr size_t kMaxValueBytes = size_t{4} << 20;

class ParseArena {
public:
    explicit ParseArena(size_t inputSize) : limit_(kParseBudgetFloor + kParseBudgetFactor * inputSize) {}
    ~ParseArena() { Release(); }
    ParseArena(const ParseArena&) = delete;
    ParseArena& operator=(const ParseArena&) = delete;

    // Parses with options whose memory comes from this arena; null when the budget ran out.
    GumboOutput* Parse(GumboOptions options, const char* data, size_t size) {
        options.allocator = Allocate;
        options.deallocator = Deallocate;
        options.userdata = this;
        return ParseOrEscape(&options, data, size, this);
    }

    void Release() {
        while (blocks_) {
            Block* next = blocks_->next;
            std::free(blocks_);
            blocks_ = next;
        }
        used_ = 0;
    }

private:
    struct Block {
        Block* prev;
        Block* next;
        size_t size;
        size_t padding;  // keeps what follows aligned for any type
    };

    // Nothing with a destructor may live in this frame: the way out of an exhausted budget
    // jumps from inside the parser straight back here.
    static GumboOutput* ParseOrEscape(const GumboOptions* options, const char* data, size_t size,
                                      ParseArena* arena) {
        if (setjmp(arena->escape_) != 0) {
            return nullptr;
        }
        return gumbo_parse_with_options(options, data, size);
    }

    static void* Allocate(void* userdata, size_t size) {
        auto* arena = static_cast<ParseArena*>(userdata);
        void* memory = nullptr;
        if (arena->used_ + size <= arena->limit_) {
            memory = std::malloc(sizeof(Block) + size);
        }
        if (!memory) {
            std::longjmp(arena->escape_, 1);
        }
        auto* block = static_cast<Block*>(memory);
        block->prev = nullptr;
        block->next = arena->blocks_;
        block->size = size;
        if (arena->blocks_) {
            arena->blocks_->prev = block;
        }
        arena->blocks_ = block;
        arena->used_ += size;
        return block + 1;
    }

    static void Deallocate(void* userdata, void* pointer) {
        if (!pointer) {
            return;
        }
        auto* arena = static_cast<ParseArena*>(userdata);
        Block* block = static_cast<Block*>(pointer) - 1;
        if (block->prev) {
            block->prev->next = block->next;
        } else {
            arena->blocks_ = block->next;
        }
        if (block->next) {
            block->next->prev = block->prev;
        }
        arena->used_ -= block->size;
        std::free(block);
    }

    size_t limit_;
    size_t used_ = 0;
    Block* blocks_ = nullptr;
    std::jmp_buf escape_;
};

// A parsed value and the arena its tree lives in.
class Fragment {
public:
    explicit Fragment(const std::string& html) : arena_(html.size()) {
        GumboOptions options = kGumboDefaultOptions;
        options.fragment_context = GUMBO_TAG_BODY;
        options.fragment_namespace = GUMBO_NAMESPACE_HTML;
        // The parser keeps a copy of its stack of open elements with every error it records:
        // none is needed here.
        options.max_errors = 0;
        output_ = arena_.Parse(options, html.data(), html.size());
    }

    // The fragment's root element, or null when the parse could not be completed.
    const GumboNode* Root() const {
        return output_ && output_->root && output_->root->type == GUMBO_NODE_ELEMENT ? output_->root
                                                                                     : nullptr;
    }

private:
    ParseArena arena_;  // frees the tree with everything else the parse allocated
    GumboOutput* output_ = nullptr;
};

// The parser's scope checks walk the stack of open elements, so thousands of unclosed
// elements make a parse take seconds to minutes. A quick count of what stays open finds such
// values beforehand. Elements that are void or that the next one of their kind closes do not
// count; ruby parts close each other only inside a ruby, option groups only inside a select.
constexpr int kMaxOpenElements = 1000;

bool NestsTooDeep(std::string_view html) {
    static constexpr std::string_view kSelfClosing[] = {
        "area",     "br",      "col",      "embed", "hr",     "img",   "input",  "link",
        "meta",     "param",   "source",   "track", "wbr",    "p",     "li",     "dt",
        "dd",       "tr",      "td",       "th",    "option", "image", "keygen", "frame",
        "basefont", "bgsound", "colgroup", "tbody", "thead",  "tfoot", "caption"};
    static constexpr std::string_view kRubyParts[] = {"rb", "rt", "rp", "rtc"};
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
        if (end == start || !IsAlphaAscii(html[start])) {
            continue;
        }
        std::string name = LowerCopy(html.substr(start, end - start));
        bool selfClosing = false;
        for (std::string_view known : kSelfClosing) {
            selfClosing = selfClosing || name == known;
        }
        for (std::string_view part : kRubyParts) {
            selfClosing = selfClosing || (name == part && open["ruby"] > 0);
        }
        selfClosing = selfClosing || (name == "optgroup" && open["select"] > 0);
        i = end - 1;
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
            if (++depth > kMaxOpenElements) {
                return true;
            }
        }
    }
    return false;
}

// The parser compares each attribute of a tag with the tag's attributes before it, so a
// tag with tens of thousands of them takes minutes. No plain markup has more than a few
// dozen. A tag may start at any "<" before a letter, and once it has started its attributes
// follow from its text alone; so every possible start is followed through the tag states at
// once, keeping for each state the most attributes any of them has counted. That bounds the
// tags the parser will actually meet, in one pass over the value.
constexpr int kMaxAttributes = 256;

bool HasTooManyAttributes(std::string_view html) {
    enum State {
        kTagName,
        kBeforeName,
        kName,
        kAfterName,
        kBeforeValue,
        kDoubleQuoted,
        kSingleQuoted,
        kUnquoted,
        kAfterQuoted,
        kSelfClosing,
        kStates
    };
    int most[kStates];
    int next[kStates];
    for (int& count : most) {
        count = -1;  // no tag in this state
    }
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
    for (size_t i = 0; i < html.size(); ++i) {
        char c = html[i];
        for (int& count : next) {
            count = -1;
        }
        auto go = [&next](int state, int count) {
            if (count > next[state]) {
                next[state] = count;
            }
        };
        // A new attribute begins with this character, in the state it begins in.
        auto beginName = [&](int count) { go(kName, count + 1); };
        for (int state = 0; state < kStates; ++state) {
            int count = most[state];
            if (count < 0) {
                continue;
            }
            if (count > kMaxAttributes) {
                return true;
            }
            switch (state) {
                case kTagName:
                    if (isSpace(c)) {
                        go(kBeforeName, count);
                    } else if (c == '/') {
                        go(kSelfClosing, count);
                    } else if (c != '>') {
                        go(kTagName, count);
                    }
                    break;
                case kBeforeName:
                case kAfterName:
                    if (isSpace(c)) {
                        go(state, count);
                    } else if (c == '/') {
                        go(kSelfClosing, count);
                    } else if (c == '=' && state == kAfterName) {
                        go(kBeforeValue, count);
                    } else if (c != '>') {
                        beginName(count);
                    }
                    break;
                case kName:
                    if (isSpace(c)) {
                        go(kAfterName, count);
                    } else if (c == '/') {
                        go(kSelfClosing, count);
                    } else if (c == '=') {
                        go(kBeforeValue, count);
                    } else if (c != '>') {
                        go(kName, count);
                    }
                    break;
                case kBeforeValue:
                    if (isSpace(c)) {
                        go(kBeforeValue, count);
                    } else if (c == '"') {
                        go(kDoubleQuoted, count);
                    } else if (c == '\'') {
                        go(kSingleQuoted, count);
                    } else if (c != '>') {
                        go(kUnquoted, count);
                    }
                    break;
                case kDoubleQuoted:
                    go(c == '"' ? kAfterQuoted : kDoubleQuoted, count);
                    break;
                case kSingleQuoted:
                    go(c == '\'' ? kAfterQuoted : kSingleQuoted, count);
                    break;
                case kUnquoted:
                    if (isSpace(c)) {
                        go(kBeforeName, count);
                    } else if (c != '>') {
                        go(kUnquoted, count);
                    }
                    break;
                case kAfterQuoted:
                case kSelfClosing:
                    if (isSpace(c)) {
                        go(kBeforeName, count);
                    } else if (c == '/') {
                        go(kSelfClosing, count);
                    } else if (c != '>') {
                        beginName(count);  // read again as the start of a name
                    }
                    break;
                default:
                    break;
            }
        }
        // A start or end tag may open here.
        if (c == '<' && i + 1 < html.size()) {
            size_t letter = i + 1 + (html[i + 1] == '/' ? 1 : 0);
            if (letter < html.size() && IsAlphaAscii(html[letter])) {
                go(kTagName, 0);
            }
        }
        std::memcpy(most, next, sizeof most);
    }
    for (int count : most) {
        if (count > kMaxAttributes) {
            return true;
        }
    }
    return false;
}

// The value cut to the longest value read, at a character boundary.
std::string_view Capped(std::string_view html) {
    if (html.size() <= kMaxValueBytes) {
        return html;
    }
    size_t end = kMaxValueBytes;
    while (end > 0 && (static_cast<unsigned char>(html[end]) & 0xC0) == 0x80) {
        --end;
    }
    return html.substr(0, end);
}

// One pass; false when the value could not be read within its bounds.
bool SanitizeUtf8(const std::string& html, const std::string& base, std::string* out) {
    out->clear();
    if (html.empty()) {
        return true;
    }
    if (NestsTooDeep(html) || HasTooManyAttributes(html)) {
        return false;
    }
    Fragment fragment(html);
    if (!fragment.Root()) {
        return false;
    }
    *out = Serializer(base).Run(fragment.Root());
    return true;
}

// The whole value as text, in the form reading it again gives back unchanged.
std::string AsText(std::string_view html) {
    std::string text;
    AppendEscapedText(text, html);
    return text;
}

// Character references decoded as the browser reads an attribute value.
std::string DecodeAttributeValue(const std::string& raw) {
    std::string markup = "<a x=\"";
    for (char c : raw) {
        if (c == '"') {
            markup += "&quot;";
        } else {
            markup += c;
        }
    }
    markup += "\">";
    Fragment fragment(markup);
    if (!fragment.Root()) {
        return {};
    }
    const GumboVector& children = fragment.Root()->v.element.children;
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
    std::string input(Capped(ToUtf8(html)));
    std::string out;
    if (!SanitizeUtf8(input, UsableBase(baseUrl), &out)) {
        out = AsText(input);
    }
    return FromUtf8(out);
}

WideString SanitizeFeedHtml(const char16_t* html, const char16_t* baseUrl) {
    std::string base = UsableBase(baseUrl);
    std::string input(Capped(ToUtf8(html)));
    std::string first;
    std::string second;
    if (SanitizeUtf8(input, base, &first) && SanitizeUtf8(first, base, &second)) {
        if (second == first) {
            return FromUtf8(first);
        }
        // What a browser would read back differs from what was checked; one more pass
        // usually settles it.
        std::string third;
        if (SanitizeUtf8(second, base, &third) && third == second) {
            return FromUtf8(second);
        }
    }
    // Otherwise the value is shown as plain text, in a form that is settled too; should even
    // that read back differently, nothing is shown.
    std::string text = AsText(input);
    std::string again;
    if (SanitizeUtf8(text, base, &again) && again == text) {
        return FromUtf8(text);
    }
    return WideString();
}

WideString SanitizeFeedUrl(const char16_t* url, const char16_t* baseUrl) {
    std::string raw = ToUtf8(url);
    if (raw.empty()) {
        return {};
    }
    std::string checked;
    if (!CheckUrl(DecodeAttributeValue(raw), UsableBase(baseUrl), UrlUse::Link, &checked)) {
        return {};
    }
    std::string out;
    AppendEscaped(out, checked, true, false);
    return FromUtf8(out);
}

WideString DecodeAttributeText(const char16_t* text) {
    return FromUtf8(DecodeAttributeValue(ToUtf8(text)));
}

WideString EscapeAttributeText(const char16_t* text) {
    WideString result;
    if (!text) {
        return result;
    }
    for (const char16_t* p = text; *p; ++p) {
        AppendHtmlEscaped(result, *p);
    }
    return result;
}

}  // namespace nimbo
