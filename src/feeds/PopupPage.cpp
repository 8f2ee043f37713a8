/*
 * Fills the popup templates by replacing placeholders: AddPopupCell builds up the cells post by
 * post, and BuildPopupPage then puts them into a copy of the page template. Titles go through the
 * installed sanitizer, while the url, which lands in a script string, goes through the script
 * escaping.
 */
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
    // Loaded once, so the null test and the call see the same pointer.
    FeedHtmlSanitizer sanitizer = g_sanitizer.load();
    return sanitizer ? sanitizer(value) : value;
}

WideString EscapeForScriptAttribute(const WideString& value) {
    return ScriptStringAttributeValue(value.Text());
}

void AddPopupCell(const WideString& cellTemplate, WideString& popupCells, const Post& post) {
    WideString title = SanitizeFeedValue(post.title);
    // Joined after sanitizing, so the separator's own image markup does not pass through the
    // sanitizer.
    if (!popupCells.IsEmpty()) {
        WideString separated(kPopupCellSeparator);
        separated.Append(title);
        title = std::move(separated);
    }
    WideString cell(cellTemplate);
    cell.Replace(u"@NIMBO_TASKBARINFO_TITLE@", title.Text());
    popupCells.Append(cell);
}

WideString BuildPopupPage(const WideString& pageTemplate, const Feed& feed, const WideString& popupCells) {
    WideString page(pageTemplate);
    page.Replace(u"@NIMBO_TASKBARINFO_URL@", EscapeForScriptAttribute(feed.url).Text());
    page.Replace(u"@NIMBO_TASKBARINFO_FEED@", SanitizeFeedValue(feed.title).Text());
    page.Replace(u"@NIMBO_TASKBARINFO_ENTRIES@", popupCells.Text());
    return page;
}

void BuildPopupPage(const WideString& pageTemplate, const Feed& feed, const WideString& popupCells,
                    TaskbarInfoPageList& pages) {
    pages.Add(BuildPopupPage(pageTemplate, feed, popupCells));
}

}  // namespace nimbo
