#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "foundation/WideString.h"

namespace nimbo {

class XmlDocument;
class XmlNode;

// Reads a value relative to the item node ("" when the path is absent).
using ItemValueReader = std::function<WideString(const char16_t* path)>;

// The date elements of an item, in the order they are looked at.
inline constexpr const char16_t* kPostDatePaths[] = {u"pubDate", u"modified", u"published"};

// The first non-empty of the item's date elements, as delivered ("" when there is none).
WideString PostDateText(const ItemValueReader& getValue);

// A post's identity from one check to the next: the checksum of its date text, or of the
// item's whole text when it has no date. 0 when both are empty.
uint32_t PostIdentity(const ItemValueReader& getValue);
// The same, with the values read relative to an item node of a loaded document.
uint32_t PostIdentity(XmlDocument& document, const XmlNode& item);

// The identity of one text: CRC-32 of its UTF-16LE bytes after every " GMT" became " +0000",
// so the two spellings of UTC name the same post. 0 for an empty text.
uint32_t IdentityOfText(std::u16string_view text);

}  // namespace nimbo
