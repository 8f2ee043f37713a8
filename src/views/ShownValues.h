#pragma once

namespace nimbo {

struct Feed;

// Rewrites every value a feed document supplied into the form the pages insert it in:
// titles, texts and dates as cleaned markup (relative URLs made absolute against the post's
// link, else the feed's), links and image URLs as the attribute values the pages write.
// For the feed inspector ("nimbo --inspect-feed ... --as-shown"); the feed is not a list member.
void ApplyShownForm(Feed& feed);

}  // namespace nimbo
