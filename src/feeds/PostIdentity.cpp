/*
 * Turns a post's date text, or its content when it has no date, into a checksum that can be
 * compared between checks. The document overload wraps XML lookups in a reader, the reader
 * overload chooses the text, and IdentityOfText hashes it. Changing the bytes that are hashed
 * changes the identity of posts already known.
 */
#include "feeds/PostIdentity.h"

#include <zlib.h>

#include <vector>

#include "foundation/XmlDocument.h"

namespace nimbo {

namespace {

constexpr std::u16string_view kGmt = u" GMT";
constexpr std::u16string_view kUtcOffset = u" +0000";

void AppendLittleEndian(std::vector<unsigned char>& bytes, std::u16string_view units) {
    for (char16_t unit : units) {
        bytes.push_back(static_cast<unsigned char>(unit & 0xFF));
        bytes.push_back(static_cast<unsigned char>(unit >> 8));
    }
}

}  // namespace

uint32_t IdentityOfText(std::u16string_view text) {
    if (text.empty()) {
        return 0;
    }
    std::vector<unsigned char> bytes;
    // A replacement adds two units, so the 8 spare bytes hold two of them before the vector has to
    // grow.
    bytes.reserve(text.size() * 2 + 8);
    size_t from = 0;
    // "10:00 GMT" is hashed as "10:00" followed by " +0000", the same bytes as "10:00 +0000".
    for (size_t at = text.find(kGmt); at != std::u16string_view::npos; at = text.find(kGmt, from)) {
        AppendLittleEndian(bytes, text.substr(from, at - from));
        AppendLittleEndian(bytes, kUtcOffset);
        from = at + kGmt.size();
    }
    AppendLittleEndian(bytes, text.substr(from));
    uLong crc = crc32_z(0L, Z_NULL, 0);
    crc = crc32_z(crc, bytes.data(), bytes.size());
    return static_cast<uint32_t>(crc);
}

WideString PostDateText(const ItemValueReader& getValue) {
    for (const char16_t* path : kPostDatePaths) {
        WideString value = getValue(path);
        if (!value.IsEmpty()) {
            return value;
        }
    }
    return WideString();
}

uint32_t PostIdentity(const ItemValueReader& getValue) {
    WideString text = PostDateText(getValue);
    if (text.IsEmpty()) {
        // Undated items are told apart by their content.
        text = getValue(u"#text");
    }
    return IdentityOfText(text.View());
}

uint32_t PostIdentity(XmlDocument& document, const XmlNode& item) {
    return PostIdentity([&document, &item](const char16_t* path) {
        WideString value;
        document.GetValue(path, &value, item);
        return value;
    });
}

}  // namespace nimbo
