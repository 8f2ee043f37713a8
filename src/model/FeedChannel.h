#pragma once

#include "foundation/WideString.h"

namespace nimbo {

// The texts a check rewrites besides the counts, taken together.
struct FeedChannel {
    WideString title;
    WideString link;
    WideString imageUrl;
    WideString iconUrl;
};

}  // namespace nimbo
