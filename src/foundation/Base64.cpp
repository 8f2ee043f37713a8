/*
 * Turns bytes into base64 text and back. Encoding sizes the result up front and fills it group by
 * group, three bytes to four characters. Decoding runs the characters through one loop that
 * gathers four positions and then flushes them as bytes; the input mode decides what happens to
 * foreign characters, padding and a short last group.
 */
#include "foundation/Base64.h"

#include <algorithm>
#include <utility>

namespace nimbo {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int AlphabetValue(char16_t c) {
    if (c >= u'A' && c <= u'Z')
        return c - u'A';
    if (c >= u'a' && c <= u'z')
        return c - u'a' + 26;
    if (c >= u'0' && c <= u'9')
        return c - u'0' + 52;
    if (c == u'+')
        return 62;
    if (c == u'/')
        return 63;
    return -1;
}

bool IsAsciiSpace(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
}

}  // namespace

void EncodeBase64Group(const unsigned char* in, size_t n, char* out) {
    // The bytes sit left-aligned in 24 bits, so a missing byte reads as zero bits: the single byte
    // 0x4D gives indexes 19 and 16, then two pads, "TQ==".
    unsigned v = static_cast<unsigned>(in[0]) << 16;
    if (n > 1)
        v |= static_cast<unsigned>(in[1]) << 8;
    if (n > 2)
        v |= in[2];
    out[0] = kAlphabet[(v >> 18) & 0x3F];
    out[1] = kAlphabet[(v >> 12) & 0x3F];
    out[2] = n > 1 ? kAlphabet[(v >> 6) & 0x3F] : '=';
    out[3] = n > 2 ? kAlphabet[v & 0x3F] : '=';
}

std::string EncodeBase64(const void* data, size_t size) {
    const auto* in = static_cast<const unsigned char*>(data);
    std::string out((size + 2) / 3 * 4, '\0');
    for (size_t i = 0; i < size; i += 3)
        EncodeBase64Group(in + i, std::min<size_t>(3, size - i), out.data() + i / 3 * 4);
    return out;
}

bool DecodeBase64(std::u16string_view text, Base64Input input, std::vector<uint8_t>& out) {
    const bool checked = input == Base64Input::kChecked;
    // Collected apart from out, so that a refusal halfway leaves it untouched.
    std::vector<uint8_t> bytes;
    uint32_t bits = 0;
    int characters = 0;   // alphabet characters in the group
    int positions = 0;    // alphabet characters and "=" in the group
    bool padded[4] = {};  // which positions held "="
    auto flush = [&] {
        if (checked) {
            bytes.push_back(static_cast<uint8_t>(bits >> 16));
            if (!padded[2])
                bytes.push_back(static_cast<uint8_t>(bits >> 8));
            if (!padded[3])
                bytes.push_back(static_cast<uint8_t>(bits));
        } else {
            // With "QUI=" three characters carry 18 bits; shifted up by 6 they give 18 / 8 = 2
            // whole bytes, 0x41 and 0x42, and the last 2 bits are dropped.
            uint32_t value = bits << (6 * (4 - characters));  // left-align the group's 24 bits
            for (int i = 0; i < characters * 6 / 8; ++i)
                bytes.push_back(static_cast<uint8_t>(value >> (16 - 8 * i)));
        }
        bits = 0;
        characters = 0;
        positions = 0;
    };
    for (char16_t c : text) {
        int v = AlphabetValue(c);
        if (c == u'=') {
            padded[positions++] = true;
            // Zero bits for the pad keep the group at 24 bits, which the fixed shifts in the
            // checked flush rely on.
            if (checked)
                bits <<= 6;
        } else if (v >= 0) {
            padded[positions++] = false;
            bits = (bits << 6) | static_cast<uint32_t>(v);
            ++characters;
        } else if (checked && !IsAsciiSpace(c)) {
            return false;
        }
        if (positions == 4)
            flush();
    }
    if (positions > 0 && !checked)
        flush();
    out = std::move(bytes);
    return true;
}

}  // namespace nimbo
