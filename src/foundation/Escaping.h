#pragma once

#include <string>
#include <string_view>

namespace nimbo {

// "%XX" escapes of 8-bit text decoded to their bytes. "%00" stays as written: a decoded zero
// would cut a path or file name short and make it name another file.
std::string PercentDecodeBytes(std::string_view text);

// UTF-8 text made safe inside markup and double-quoted attributes: & < > " as character
// references (and ' too when asked).
std::string EscapeHtml(std::string_view text, bool apostrophe = false);

}  // namespace nimbo
