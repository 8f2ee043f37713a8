#pragma once

#include <string>
#include <string_view>

#include "foundation/WideString.h"

namespace nimbo {

// "%XX" escapes of 8-bit text decoded to their bytes. "%00" stays as written: a decoded zero
// would cut a path or file name short and make it name another file.
std::string PercentDecodeBytes(std::string_view text);

// Bytes made safe for one field of a URL's query, such as a mailto URL's subject or body: every
// byte but the unreserved characters (ASCII letters, digits, "-", ".", "_" and "~") becomes
// "%XX" with upper-case digits. UTF-8 text thus goes out as the escapes of its bytes.
std::string PercentEncodeQueryValue(std::string_view bytes);

// Which characters the escapers of markup write as character references, beyond & < and >.
struct HtmlEscapeOptions {
    bool quote = true;            // " as &quot;
    bool apostrophe = false;      // ' as &apos;
    bool at = false;              // @ as &#64;
    bool carriageReturn = false;  // CR as &#13;
};

// The character reference for c under the options, or nullptr where c stays as it is.
constexpr const char* HtmlReference(char32_t c, const HtmlEscapeOptions& options = {}) {
    switch (c) {
        case U'&':
            return "&amp;";
        case U'<':
            return "&lt;";
        case U'>':
            return "&gt;";
        case U'"':
            return options.quote ? "&quot;" : nullptr;
        case U'\'':
            return options.apostrophe ? "&apos;" : nullptr;
        case U'@':
            return options.at ? "&#64;" : nullptr;
        case U'\r':
            return options.carriageReturn ? "&#13;" : nullptr;
        default:
            return nullptr;
    }
}

// Appends the unit to UTF-16 text, as its reference where the options ask for one.
void AppendHtmlEscaped(WideString& out, char16_t unit, const HtmlEscapeOptions& options = {});

// UTF-8 text made safe inside markup and double-quoted attributes: & < > " as character
// references (and ' too when asked).
std::string EscapeHtml(std::string_view text, bool apostrophe = false);

// A value placed between the single quotes of a script call inside a double-quoted attribute
// (onclick="F('...')"): backslashes doubled, ' as \', and " & < > as character references, so
// that the attribute hands the script exactly the text; "@" as a reference too, so that no later
// substitution step finds a placeholder in it; line breaks as \r, \n, \u2028, \u2029.
WideString ScriptStringAttributeValue(const char16_t* text);

}  // namespace nimbo
