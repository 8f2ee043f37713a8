/*
 * Turns a user's or an import's text into a subscription. The text is normalized first, because
 * the OPML test and the duplicate lookup both work on the plain location. An OPML name goes to
 * ImportOpml; another text becomes a new Feed unless the list already has it.
 */
#include "feeds/AddFeed.h"

#include <memory>
#include <string>

#include "feeds/Opml.h"
#include "foundation/Ascii.h"
#include "foundation/Escaping.h"

namespace nimbo {

namespace {

// "%XX" escapes decoded as UTF-8 bytes ("%00" stays as written).
void PercentDecodeUtf8(WideString& text) {
    if (text.FindChar(u'%') < 0)
        return;
    WideString result;
    // When AssignUtf8 refuses the decoded bytes, the text keeps its escapes.
    if (result.AssignUtf8(PercentDecodeBytes(text.Utf8())))
        text = std::move(result);
}

}  // namespace

void NormalizeFeedText(WideString& text) {
    if (text.Length() < 7 || text.CompareNoCase(u"file://", 7) != 0)
        return;
    text.DropLeft(7);
    PercentDecodeUtf8(text);
}

bool IsOpmlText(const char16_t* text) {
    if (!text)
        return false;
    const char16_t* extension = ExtensionPart(text);
    if (std::u16string_view(extension) == u".opml")
        return true;
    const char16_t* name = text;
    // Both separators count, so "C:\a\subscriptions.xml" leaves "subscriptions.xml"; a trailing
    // separator leaves an empty name, which never matches.
    for (const char16_t* p = text; *p; ++p) {
        if (*p == u'/' || *p == u'\\')
            name = p + 1;
    }
    return std::u16string_view(name) == u"subscriptions.xml";
}

bool IsLocalLocation(const char16_t* text) {
    if (!text)
        return false;
    std::u16string_view view(text);
    return view.starts_with(u'/') || view.find(u":\\") != std::u16string_view::npos;
}

int AddFeedText(FeedAddContext& context, const char16_t* text, int append, uint32_t colors) {
    WideString location(text);
    NormalizeFeedText(location);
    if (IsOpmlText(location.Text())) {
        int added = ImportOpml(context, location.Text());
        // A negative import result is reported as nothing added.
        return added > 0 ? added : 0;
    }
    if (location.IsEmpty())
        return 0;
    {
        SharedLock lock(context.feedList);
        if (context.feedList.FindFeed(location.Text()))
            return 0;  // already subscribed: its labels stay as they are
    }
    auto feed = std::make_unique<Feed>();
    feed->SetUrl(std::move(location));
    feed->colors = colors;
    if (append) {
        // release() hands the raw pointer over to the list.
        context.feedList.Append(feed.release());
        return 1;
    }
    // The feed goes in before the rebuild and the save, so both include it.
    context.feedList.Prepend(feed.release());
    context.host.RebuildPages();
    context.host.SaveAll();
    return 1;
}

}  // namespace nimbo
