#include "foundation/Escaping.h"

#include "foundation/Ascii.h"

namespace nimbo {

std::string PercentDecodeBytes(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = HexDigitValue(static_cast<unsigned char>(text[i + 1]));
            int lo = HexDigitValue(static_cast<unsigned char>(text[i + 2]));
            // A malformed escape or "%00" falls through and its '%' is copied literally, so
            // decoding never introduces a NUL byte; "%41" gives 4 * 16 + 1 = 65, 'A'.
            if (hi >= 0 && lo >= 0 && (hi | lo) != 0) {
                decoded.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        decoded.push_back(text[i]);
    }
    return decoded;
}

std::string PercentEncodeQueryValue(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (char c : bytes) {
        auto byte = static_cast<unsigned char>(c);
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0xF]);
        }
    }
    return out;
}

std::string EscapeHtml(std::string_view text, bool apostrophe) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (const char* reference = HtmlReference(static_cast<unsigned char>(c), {.apostrophe = apostrophe}))
            out += reference;
        else
            out += c;
    }
    return out;
}

void AppendHtmlEscaped(WideString& out, char16_t unit, const HtmlEscapeOptions& options) {
    const char* reference = HtmlReference(unit, options);
    if (!reference) {
        out.AppendChar(unit);
        return;
    }
    for (; *reference; ++reference)
        out.AppendChar(static_cast<char16_t>(*reference));
}

WideString ScriptStringAttributeValue(const char16_t* text) {
    static constexpr struct {
        char16_t unit;
        const char16_t* escape;
    } kScriptEscapes[] = {{u'\\', u"\\\\"}, {u'\'', u"\\'"},      {u'\r', u"\\r"},
                          {u'\n', u"\\n"},  {0x2028, u"\\u2028"}, {0x2029, u"\\u2029"}};
    WideString out(TextLength(text) + 16);
    for (const char16_t* p = text ? text : u""; *p; ++p) {
        const char16_t* escape = nullptr;
        for (const auto& script : kScriptEscapes) {
            if (script.unit == *p)
                escape = script.escape;
        }
        if (escape)
            out.Append(escape);
        else
            AppendHtmlEscaped(out, *p, {.at = true});
    }
    return out;
}

}  // namespace nimbo
