#pragma once

#include <memory>

#include "foundation/SyncList.h"
#include "foundation/WideString.h"
#include "model/Post.h"

namespace nimbo {

// A post's place in one feed's list. The aggregate and the search results hold entries of
// the same posts their feeds hold, plus the line that names the source feed.
struct PostEntry : ListElement {
    PostEntry() = default;
    explicit PostEntry(std::shared_ptr<const Post> shared, std::shared_ptr<const WideString> source = nullptr)
        : post(std::move(shared)), sourceLine(std::move(source)) {}

    std::shared_ptr<const Post> post;  // never null in a list
    // Pseudo-feeds only: the (shortened) title of the post's feed, which the pages show
    // beside its date.
    std::shared_ptr<const WideString> sourceLine;
};

// The posts of one feed, newest first as the document lists them.
class PostList : public TypedList<PostEntry> {
public:
    // Appends a post; the list owns the entry.
    void Add(std::shared_ptr<const Post> post) { Append(new PostEntry(std::move(post))); }
};

}  // namespace nimbo
