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

// UTF-8 text made safe inside markup and double-quoted attributes: & < > " as character
// references (and ' too when asked).
std::string EscapeHtml(std::string_view text, bool apostrophe = false);

// A value placed between the single quotes of a script call inside a double-quoted attribute
// (onclick="F('...')"): backslashes doubled, ' as \', and " & < > as character references, so
// that the attribute hands the script exactly the text; "@" as a reference too, so that no later
// substitution step finds a placeholder in it; line breaks as \r, \n, \u2028, \u2029.
WideString ScriptStringAttributeValue(const char16_t* text);

}  // namespace nimbo
