#include "feeds/PopupPage.h"

#include <atomic>

#include "foundation/Escaping.h"
#include "model/TaskbarInfoPage.h"
#include "views/PageTemplate.h"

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
    WideString title = post.shown ? post.shown->popupTitle : SanitizeFeedValue(post.title);
    if (!popupCells.IsEmpty()) {
        WideString separated(kPopupCellSeparator);
        separated.Append(title);
        title = std::move(separated);
    }
    // One pass: the title's text is never read for placeholders.
    PageFiller fill;
    fill.SetView(u"@NIMBO_TASKBARINFO_TITLE@", title.View());
    fill.FillInto(cellTemplate, popupCells);
}

namespace {

WideString FillPopupPage(const WideString& pageTemplate, const Feed& feed, const WideString& popupCells,
                         const FeedValueCleaner& clean) {
    // One pass, with the page's script nonce and handlers in its policy. What the popup fills
    // in when it shows the page (the next page's number, the image scales) stays for then.
    PageFiller fill;
    fill.Set(u"@NIMBO_TASKBARINFO_URL@", EscapeForScriptAttribute(feed.url));
    fill.Set(u"@NIMBO_TASKBARINFO_FEED@", clean ? clean(feed.title) : SanitizeFeedValue(feed.title));
    fill.SetView(u"@NIMBO_TASKBARINFO_ENTRIES@", popupCells.View());
    return fill.Fill(pageTemplate);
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
