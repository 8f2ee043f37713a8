#pragma once

#include <cstdint>
#include <memory>

#include "foundation/WideString.h"
#include "model/ShownPost.h"

namespace nimbo {

// One item or entry of a feed document. Once it is in a list a post never changes: the
// feed and the pseudo-feeds share it through PostEntry.
struct Post {
    uint32_t crc = 0;  // identity for read tracking; 0 only when date and text were all empty
    WideString title;
    WideString text;
    WideString link;
    WideString dateText;
    uint64_t date = 0;  // 100-ns units since 1601-01-01 UTC; only sorts the aggregate
    WideString enclosureUrl;
    // The pages' forms; none for a post made without the check (the pages then clean the
    // raw values as they build). A post made with them keeps no raw text: the cleaned one
    // stands for it (search, mail), so the largest value is held once.
    std::shared_ptr<const ShownPost> shown;

    const WideString& Body() const { return shown ? shown->text : text; }
};

}  // namespace nimbo
