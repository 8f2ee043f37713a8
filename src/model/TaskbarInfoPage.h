#pragma once

#include "foundation/SyncList.h"
#include "foundation/WideString.h"
#include "model/AppState.h"

namespace nimbo {

// The complete popup page of one feed with new posts.
struct TaskbarInfoPage : ListElement {
    WideString html;
};

// The popup's pages, in the order the popup shows them. The list has its own lock, apart
// from the feed list's.
class TaskbarInfoPageList : public TypedList<TaskbarInfoPage> {
public:
    // Deletes every page and marks the list stale, so the popup shows nothing until the
    // pages are complete again.
    void Empty(AppState& state);
    // Replaces the placeholder in every page and clears the stale mark: the pages are ready.
    void Complete(const char16_t* placeholder, const char16_t* text, AppState& state);
    // Appends a page with this text.
    void Add(const WideString& html);
};

}  // namespace nimbo
