#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nimbo {

// Standard base64 (the "+/" alphabet, "=" padding, no line breaks).

// One group of up to three bytes (n of 1 to 3) as its four characters, padded with "=".
void EncodeBase64Group(const unsigned char* in, size_t n, char* out);

std::string EncodeBase64(const void* data, size_t size);

// How the decoder takes text that is not plain base64.
enum class Base64Input {
    // Characters outside the alphabet are skipped; "=" only fills a position; each group of
    // four positions gives one byte per complete 8 bits its alphabet characters carried, so
    // a short group (the last one too) gives fewer bytes.
    kLenient,
    // Only the alphabet, "=" and ASCII white space (skipped) are allowed, else the text is
    // refused. "=" counts as a character of no bits; each complete group of four gives three
    // bytes less one for each "=" in its last two places; an incomplete last group gives none.
    kChecked,
};

// Replaces out with the decoded bytes. Returns false, with out untouched, only when a kChecked
// text is refused.
[[nodiscard]] bool DecodeBase64(std::u16string_view text, Base64Input input, std::vector<uint8_t>& out);

}  // namespace nimbo
