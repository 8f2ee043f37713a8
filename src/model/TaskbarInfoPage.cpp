#include "model/TaskbarInfoPage.h"

#include <memory>

namespace nimbo {

void TaskbarInfoPageList::Empty(AppState& state) {
    // Mark stale under the lock so a reader never sees the emptied list as ready.
    ExclusiveLock hold(*this);
    state.SetFlags(AppState::StatePopupStale);
    Clear();
}

void TaskbarInfoPageList::Complete(const char16_t* placeholder, const char16_t* text, AppState& state) {
    ExclusiveLock hold(*this);
    for (TaskbarInfoPage* page = First(); page; page = Next(page))
        page->html.Replace(placeholder, text);
    state.ClearFlags(AppState::StatePopupStale);
}

void TaskbarInfoPageList::Add(const WideString& html) {
    auto page = std::make_unique<TaskbarInfoPage>();
    page->html = html;
    Append(page.release());
}

}  // namespace nimbo
