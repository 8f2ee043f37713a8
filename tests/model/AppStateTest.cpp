/*
 * Checks the flag value that option bits and state bits share, first on one thread and then with
 * two threads changing it at once. It also checks how a list of popup pages reports into that
 * state: filling in the placeholder leaves the stale bit clear, and emptying the list sets it.
 * Each test builds its own AppState, so none depends on another.
 */
#include "model/AppState.h"

#include <gtest/gtest.h>

#include <thread>

#include "model/TaskbarInfoPage.h"
#include "support/TestUtil.h"

namespace nimbo {
namespace {

TEST(AppStateTest, StartsWithTheDefaults) {
    AppState state;
    EXPECT_EQ(state.fontSize, 10);
    EXPECT_EQ(state.filterColor, -1);
    EXPECT_EQ(state.popupSeconds, 300);
    EXPECT_EQ(state.Flags(), 0u);
    EXPECT_TRUE(state.StatusText().IsEmpty());
}

TEST(AppStateTest, StoredFlagsReplaceOnlyTheOptionBits) {
    AppState state;
    state.SetFlags(AppState::FlagShowAll | AppState::StateChecking | AppState::StatePopupStale);
    // Option bits are replaced as a group, so FlagShowAll goes because the new value lacks it. The
    // high bits passed in are dropped, and both state bits survive.
    state.ReplaceOptionFlags(0xFFFF0000u | AppState::FlagCollapsed | AppState::FlagWebDav);
    EXPECT_EQ(state.Flags(), AppState::FlagCollapsed | AppState::FlagWebDav | AppState::StateChecking |
                                 AppState::StatePopupStale);
    EXPECT_EQ(state.OptionFlags(), AppState::FlagCollapsed | AppState::FlagWebDav);
    state.ToggleFlags(AppState::FlagCollapsed);
    EXPECT_FALSE(state.HasFlag(AppState::FlagCollapsed));
}

// The check worker changes state bits while the main thread flips options: neither may
// undo the other's change.
TEST(AppStateTest, BitsChangedOnTwoThreadsAreNotLost) {
    AppState state;
    constexpr int kRounds = 20000;
    std::thread worker([&] {
        for (int i = 0; i < kRounds; ++i) {
            state.SetFlags(AppState::StateChecking);
            state.ClearFlags(AppState::StateChecking);
            state.SetStatusText(i % 2 ? u"Checking Feeds..." : u"Idle");
        }
        // Set once and not repeated, so a toggle that wrote back an old value would lose it for
        // good.
        state.SetFlags(AppState::StateUnread);
    });
    for (int i = 0; i < kRounds; ++i) {
        state.ToggleFlags(AppState::FlagShowAll);
        WideString status = state.StatusText();
        // Empty is possible until the worker's first write; after that each read must give one
        // whole text.
        ASSERT_TRUE(status.IsEmpty() || status == u"Idle" || status == u"Checking Feeds...");
    }
    worker.join();
    EXPECT_EQ(state.Flags(), AppState::StateUnread);  // an even number of toggles
}

TEST(TaskbarInfoPageTest, EmptyingMarksStaleAndCompletingClearsIt) {
    AppState state;
    TaskbarInfoPageList pages;
    pages.Add(u"<b>@NIMBO_TASKBARINFO_NEW_POSTS@</b> a");
    pages.Add(u"<b>@NIMBO_TASKBARINFO_NEW_POSTS@</b> b");

    pages.Complete(u"@NIMBO_TASKBARINFO_NEW_POSTS@", u"5 New Posts", state);
    EXPECT_FALSE(state.HasFlag(AppState::StatePopupStale));
    ASSERT_EQ(pages.Count(), 2);
    EXPECT_EQ(pages.First()->html.View(), u"<b>5 New Posts</b> a");
    EXPECT_EQ(pages.Last()->html.View(), u"<b>5 New Posts</b> b");

    pages.Empty(state);
    EXPECT_EQ(pages.Count(), 0);
    EXPECT_TRUE(state.HasFlag(AppState::StatePopupStale));
}

}  // namespace
}  // namespace nimbo
