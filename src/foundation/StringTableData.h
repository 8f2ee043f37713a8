#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace nimbo {

// The numbered user-interface strings are ids 1 to kStringCount.
constexpr int kStringCount = 78;

// One language's texts as the translators wrote them.
struct LanguageTexts {
    uint16_t language;
    const char16_t* strings[kStringCount];  // strings[0] is id 1
    const char16_t* menuShow;               // tray menu item 40001
    const char16_t* menuExit;               // tray menu item 40002
    const char16_t* menuCheckNow;           // tray menu item 40003
    const char16_t* menuMarkAllRead;        // tray menu item 40004
};

std::span<const LanguageTexts> BuiltInLanguageTexts();

// A resource compiled into the program, in the form the resource table stores.
struct BuiltInResource {
    int type;
    int name;
    uint16_t language;
    std::vector<uint8_t> bytes;
};

// The string-table blocks and menus of every carried language, encoded.
std::vector<BuiltInResource> BuiltInTextResources();

}  // namespace nimbo
