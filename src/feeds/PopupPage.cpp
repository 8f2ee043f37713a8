#include "feeds/PopupPage.h"

#include <atomic>

#include "app/TaskbarInfoPage.h"
#include "foundation/Escaping.h"

namespace nimbo {

namespace {

std::atomic<FeedHtmlSanitizer> g_sanitizer{nullptr};

}  // namespace

void InstallFeedHtmlSanitizer(FeedHtmlSanitizer sanitizer) {
    g_sanitizer.store(sanitizer);
}

WideString SanitizeFeedValue(const WideString& value) {
    FeedHtmlSanitizer sanitizer = g_sanitizer.load();
    return sanitizer ? sanitizer(value) : value;
}

WideString EscapeForScriptAttribute(const WideString& value) {
    return ScriptStringAttributeValue(value.Text());
}

void AddPopupCell(const WideString& cellTemplate, WideString& popupCells, const Post& post) {
    WideString title = post.shown ? post.shown->popupTitle : SanitizeFeedValue(post.title);
    if (!popupCells.IsEmpty()) {
        WideString separated(kPopupCellSeparator);
        separated.Append(title);
        title = std::move(separated);
    }
    WideString cell(cellTemplate);
    cell.Replace(u"@NIMBO_TASKBARINFO_TITLE@", title.Text());
    popupCells.Append(cell);
}

namespace {

WideString FillPopupPage(const WideString& pageTemplate, const Feed& feed, const WideString& popupCells,
                         const FeedValueCleaner& clean) {
    WideString page(pageTemplate);
    page.Replace(u"@NIMBO_TASKBARINFO_URL@", EscapeForScriptAttribute(feed.url).Text());
    page.Replace(u"@NIMBO_TASKBARINFO_FEED@",
                 (clean ? clean(feed.title) : SanitizeFeedValue(feed.title)).Text());
    page.Replace(u"@NIMBO_TASKBARINFO_ENTRIES@", popupCells.Text());
    return page;
}

}  // namespace

WideString BuildPopupPage(const WideString& pageTemplate, const Feed& feed, const WideString& popupCells) {
    return FillPopupPage(pageTemplate, feed, popupCells, {});
}

void BuildPopupPage(const WideString& pageTemplate, const Feed& feed, const WideString& popupCells,
                    TaskbarInfoPageList& pages, const FeedValueCleaner& clean) {
    pages.Add(FillPopupPage(pageTemplate, feed, popupCells, clean));
}

}  // namespace nimbo
