/*
 * Carries out the popup's commands and puts one prepared page at a time into its browser. A
 * command's id and arguments are checked before it acts, and each page shown carries the number of
 * the next, so ShowNext walks the list until a number finds no page.
 */
#include "views/PopupCommands.h"

#include "model/AppState.h"
#include "model/Feed.h"
#include "model/FeedList.h"
#include "model/TaskbarInfoPage.h"
#include "views/Commands.h"
#include "views/PageTemplate.h"

namespace nimbo {

namespace {

// A copy of page i, or 0 when the list has none (or is being rebuilt).
int CopyPage(TaskbarInfoPageList& pages, const AppState& state, int i, WideString& out) {
    // The page is copied out under the lock, so the caller can fill it in and load it after the
    // lock is gone. The stale flag is read under the same lock as the list.
    SharedLock lock(pages);
    if (state.HasFlag(AppState::StatePopupStale) || i < 0)
        return 0;
    const TaskbarInfoPage* page = pages.First();
    for (int n = 0; page && n < i; ++n)
        page = TaskbarInfoPageList::Next(page);
    if (!page)
        return 0;
    out = page->html;
    return 1;
}

bool Ready(const PopupContext& context) {
    return context.feeds && context.state && context.pages && context.host;
}

void Close(PopupContext& context) {
    context.host->SlideClose(false);
    // With a nonzero popupSeconds, closing changes no read state. Otherwise the feeds are marked
    // and the unread flag cleared before SaveAll, so that what is saved already counts as read.
    if (context.state->popupSeconds != 0)
        return;
    // A popup that stays until closed stands for "seen": everything counts as read.
    {
        SharedLock lock(*context.feeds);
        for (Feed* feed = context.feeds->First(); feed; feed = FeedList::Next(feed))
            MarkFeedRead(*feed);
    }
    context.state->ClearFlags(AppState::StateUnread);
    context.host->SaveAll();
    context.host->HideMainWindowToTray();
}

}  // namespace

int ShowPopupPage(PopupContext& context, int i) {
    if (!Ready(context))
        return 0;
    WideString page;
    // With three pages and popupSeconds 0, i = 3 finds nothing, page 0 is copied instead and i
    // becomes 0, so the next number is 1. An empty or stale list fails the second copy too and
    // closes the popup.
    if (!CopyPage(*context.pages, *context.state, i, page)) {
        // Pages that stay until closed start again at the first one.
        if (context.state->popupSeconds > 0 || !CopyPage(*context.pages, *context.state, 0, page)) {
            context.host->SlideClose(false);
            return 0;
        }
        i = 0;
    }
    // The last page also gets i + 1, a number with no page behind it; asking for that one is what
    // closes the popup or starts it again.
    ReplacePlaceholderNumber(page, u"@NIMBO_TASKBARINFO_NEXT@", static_cast<int64_t>(i) + 1);
    ReplacePopupImageScales(page, DpiScale(context.host->PopupPixelsPerInch()));
    if (BrowserHost* browser = context.host->PopupBrowser())
        browser->LoadHtml(page);
    return 1;
}

int InvokePopupCommand(int id, const BridgeArguments& arguments, void* context) {
    return context ? InvokePopupCommand(id, arguments, *static_cast<PopupContext*>(context)) : 0;
}

int InvokePopupCommand(int id, const BridgeArguments& arguments, PopupContext& context) {
    const BridgeCommand* command = FindBridgeCommand(kPopupCommands, id);
    // The argument check comes before the switch because the cases index arguments[0] without
    // looking at its size.
    if (!command || !ArgumentsMatch(*command, arguments) || !Ready(context))
        return 0;
    switch (id) {
        case kCmdShowDetails:
            // The selection is set before the main window is shown, since showing it rebuilds the
            // panes.
            context.state->selectedUrl = arguments[0].text;
            context.host->SlideClose(false);
            context.host->ShowMainWindow();
            break;
        case kCmdClose:
            Close(context);
            break;
        case kCmdShowNext:
            ShowPopupPage(context, arguments[0].integer);
            break;
        default:
            return 0;
    }
    return 1;
}

}  // namespace nimbo
