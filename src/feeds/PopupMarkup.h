#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/WideString.h"
#include "model/Feed.h"

namespace nimbo {

// How the popup's pages are written. The check walks a feed's posts and collects the title
// cells of those the popup lists; once the feed is applied it asks for the feed's page. The
// markup belongs to the pages, so the check sees only this. Used on the check worker.
class PopupMarkup {
public:
    virtual ~PopupMarkup() = default;
    // Appends the post's title cell to a feed's cells.
    virtual void AddCell(WideString& cells, const Post& post) const = 0;
    // The popup page of one feed with its cells.
    virtual WideString Page(const Feed& feed, const WideString& cells) const = 0;
};

// Makes the popup markup of a cycle, in the language in force when the cycle starts.
using PopupMarkupMaker = std::function<std::unique_ptr<const PopupMarkup>(uint16_t language)>;

}  // namespace nimbo
