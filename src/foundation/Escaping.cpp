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
                out += "&quot;";
                break;
            case '\'':
                out += apostrophe ? "&apos;" : "'";
                break;
            default:
                out += c;
        }
    }
    return out;
}

WideString ScriptStringAttributeValue(const char16_t* text) {
    WideString out(TextLength(text) + 16);
    for (const char16_t* p = text ? text : u""; *p; ++p) {
        switch (*p) {
            case u'\\':
                out.Append(u"\\\\");
                break;
            case u'\'':
                out.Append(u"\\'");
                break;
            case u'"':
                out.Append(u"&quot;");
                break;
            case u'&':
                out.Append(u"&amp;");
                break;
            case u'<':
                out.Append(u"&lt;");
                break;
            case u'>':
                out.Append(u"&gt;");
                break;
            case u'@':
                out.Append(u"&#64;");
                break;
            case u'\r':
                out.Append(u"\\r");
                break;
            case u'\n':
                out.Append(u"\\n");
                break;
            case 0x2028:
                out.Append(u"\\u2028");
                break;
            case 0x2029:
                out.Append(u"\\u2029");
                break;
            default:
                out.AppendChar(*p);
        }
    }
    return out;
}

}  // namespace nimbo
