#pragma once

#include "foundation/WideString.h"
#include "views/PageContext.h"

namespace nimbo {

struct Feed;
struct Post;
struct ShownPost;

// The forms the details page inserts a post's values in. feedBase is what relative URLs
// resolve against when the post's own link is no web address (the feed's site, else the
// feed itself). The check makes them once per post; the pages use them as they are.
ShownPost MakeShownPost(const Post& post, const char16_t* feedBase);

// A post's text with the link to its enclosure below it (the text alone without one), before
// it is cleaned: the URL is written markup-safe for the attribute value and the link text.
WideString PostTextWithEnclosure(const Post& post);

enum class DetailsMode {
    Pane,  // controls shown; the page goes into the details pane
    Text,  // controls hidden; the page text goes to the caller (saving)
};

// BuildDetailsEntries' selection: every post (stopping at the read mark unless all posts
// are shown), or one post by its position.
constexpr int kAllEntries = -1;

// Room reserved in the entries text per post, so a long feed is assembled without regrowth.
constexpr int kEntryReservePerPost = 5000;

// Builds the page of the selected feed. Pane mode loads it into the details pane; text mode
// stores it in *pageText and the feed's title in *title (empty without a selected feed).
// A missing template ends the build silently: the pane keeps its page, nothing is stored.
void BuildDetailsPage(PageContext& context, DetailsMode mode, WideString* pageText = nullptr,
                      WideString* title = nullptr);

// Appends one filled entryTemplate per selected post of feed to output and returns how many
// it wrote (also in *count). Walks the posts under their shared lock.
int BuildDetailsEntries(DetailsMode mode, const WideString& entryTemplate, WideString& output, Feed& feed,
                        int selection, const AppState& state, LocalizedStrings& strings,
                        int* count = nullptr);

// Grows entries to hold kEntryReservePerPost characters for each post of feed (no change for
// a feed too long to reserve for at once).
void ReserveDetailsEntries(WideString& entries, Feed& feed, int entryTemplateLength = 0);

}  // namespace nimbo
