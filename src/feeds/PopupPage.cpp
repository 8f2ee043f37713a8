#include "feeds/PopupPage.h"

#include <atomic>

#include "app/TaskbarInfoPage.h"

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
    WideString out(value.Length() + 16);
    for (char16_t unit : value.View()) {
        switch (unit) {
            case u'\\':
                out.Append(u"\\\\");
                break;
            case u'\'':
                out.Append(u"\\'");
                break;
            case u'"':
                out.Append(u"&quot;");
                break;
            case u'&':
                out.Append(u"&amp;");
                break;
            // A later substitution step must not find a placeholder inside the script string,
            // and markup or a raw line break must not end the attribute or the script.
            case u'@':
                out.Append(u"&#64;");
                break;
            case u'<':
                out.Append(u"&lt;");
                break;
            case u'>':
                out.Append(u"&gt;");
                break;
            case u'\r':
                out.Append(u"\\r");
                break;
            case u'\n':
                out.Append(u"\\n");
                break;
            case 0x2028:
                out.Append(u"\\u2028");
                break;
            case 0x2029:
                out.Append(u"\\u2029");
                break;
            default:
                out.AppendChar(unit);
                break;
        }
    }
    return out;
}

void AddPopupCell(const WideString& cellTemplate, WideString& popupCells, const Post& post) {
    WideString title = SanitizeFeedValue(post.title);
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
