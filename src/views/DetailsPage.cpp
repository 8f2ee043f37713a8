#include "views/DetailsPage.h"

#include <climits>

#include "app/AppState.h"
#include "app/Feed.h"
#include "app/FeedList.h"
#include "foundation/LocalizedStrings.h"
#include "views/FeedOutcomeText.h"
#include "views/PageTemplate.h"
#include "views/PageValue.h"

namespace nimbo {

namespace {

// The line that says why a feed's last check went wrong. No placeholders: it is inserted
// after the page's own were filled.
constexpr const char16_t* kDetailsProblemLineOpen =
    u"<div style=\"padding:6px;color:#9B3B3B;font-size:smaller;font-family:tahoma,verdana\">";

}  // namespace

namespace {

constexpr int kStringShowOnlyNew = 7;
constexpr int kStringShowAll = 8;
constexpr int kStringMark = 10;
constexpr int kStringDelete = 11;
constexpr int kStringPrintPost = 26;
constexpr int kStringMailPost = 27;
constexpr int kStringSave = 32;

// What relative URLs in a post resolve against: its link, else the feed's site, else the feed.
const char16_t* FeedBase(const Feed& feed, const FeedChannel& channel) {
    return channel.link.IsEmpty() ? feed.url.Text() : channel.link.Text();
}

void ReplaceBarLabels(WideString& page, LocalizedStrings& strings) {
    WideString text;
    ReplacePlaceholder(page, u"@NIMBO_DETAILS_MARK@", strings.LoadResourceString(kStringMark, text));
    ReplacePlaceholder(page, u"@NIMBO_DETAILS_DELETE@", strings.LoadResourceString(kStringDelete, text));
    ReplacePlaceholder(page, u"@NIMBO_DETAILS_SAVE_FEED@", strings.LoadResourceString(kStringSave, text));
}

class BusyIndication {
public:
    explicit BusyIndication(const PageContext& context) : context_(context) {
        if (context_.setBusyCursor)
            context_.setBusyCursor(true);
    }
    ~BusyIndication() {
        if (context_.setBusyCursor)
            context_.setBusyCursor(false);
    }
    BusyIndication(const BusyIndication&) = delete;
    BusyIndication& operator=(const BusyIndication&) = delete;

private:
    const PageContext& context_;
};

}  // namespace

namespace {

bool IsWebUrl(const WideString& url) {
    return url.CompareNoCase(u"http://", 7) == 0 || url.CompareNoCase(u"https://", 8) == 0;
}

}  // namespace

ShownPost MakeShownPost(const Post& post, const char16_t* feedBase) {
    // A post's own link is its base when it is a web address; otherwise the feed's.
    const char16_t* base = IsWebUrl(post.link) ? post.link.Text() : feedBase;
    ShownPost shown;
    shown.title = PageHtmlValue(post.title.Text(), base);
    shown.text = PageHtmlValue(post.text.Text(), base);
    shown.shortText = MakeShortText(shown.text.Text());
    shown.link = PageUrlValue(post.link.Text(), feedBase);
    shown.linkName = LinkNameValue(shown.link.Text());
    shown.dateText = PageHtmlValue(post.dateText.Text(), base);
    shown.popupTitle = PageHtmlValue(post.title.Text(), nullptr);
    for (WideString* text : {&shown.title, &shown.text, &shown.shortText, &shown.link, &shown.linkName,
                             &shown.dateText, &shown.popupTitle})
        text->ShrinkToFit();
    return shown;
}

void ReserveDetailsEntries(WideString& entries, Feed& feed) {
    int posts = feed.posts.Count();
    if (posts <= 0 || posts > INT_MAX / kEntryReservePerPost - 1)
        return;
    int wanted = posts * kEntryReservePerPost;
    if (entries.Capacity() < wanted)
        entries.Reserve(wanted);
}

int BuildDetailsEntries(DetailsMode mode, const WideString& entryTemplate, WideString& output, Feed& feed,
                        int selection, const AppState& state, LocalizedStrings& strings, int* count) {
    const bool pane = mode == DetailsMode::Pane;
    const bool stopAtReadMark = selection == kAllEntries && !state.HasFlag(AppState::FlagShowAll);
    const bool markPostControl = pane && !feed.IsPseudoFeed();
    const unsigned fontSize = static_cast<unsigned>(state.fontSize);
    const FeedChannel channel = feed.Channel();  // a check may rewrite it meanwhile
    WideString printAlt;
    WideString mailAlt;
    strings.LoadResourceString(kStringPrintPost, printAlt);
    strings.LoadResourceString(kStringMailPost, mailAlt);

    int written = 0;
    int remaining = selection;
    // The shown form of each feed's source line, cleaned once per build.
    const WideString* lastSourceLine = nullptr;
    WideString shownSourceLine;
    SharedLock lock(feed.posts);
    for (PostEntry* item = feed.posts.First(); item; item = PostList::Next(item)) {
        const Post& post = *item->post;
        if (stopAtReadMark && feed.readCrc != 0 && post.crc == feed.readCrc)
            break;
        if (selection != kAllEntries && remaining > 0) {
            --remaining;
            continue;
        }
        const ShownPost shown = post.shown ? *post.shown : MakeShownPost(post, FeedBase(feed, channel));
        WideString date = shown.dateText;
        if (item->sourceLine) {
            if (item->sourceLine.get() != lastSourceLine) {
                lastSourceLine = item->sourceLine.get();
                shownSourceLine = PageHtmlValue(lastSourceLine->Text(), nullptr);
            }
            date.Append(shownSourceLine);
        }
        WideString entry(entryTemplate);
        ReplacePlaceholder(entry, u"@NIMBO_DETAILS_ENTRY_TITLE@", shown.title);
        ReplacePlaceholder(entry, u"@NIMBO_DETAILS_ENTRY_TEXT@", shown.text);
        ReplacePlaceholder(entry, u"@NIMBO_DETAILS_ENTRY_SHORT@", shown.shortText);
        ReplacePlaceholder(entry, u"@NIMBO_DETAILS_ENTRY_LINK@", shown.link);
        ReplacePlaceholder(entry, u"@NIMBO_DETAILS_ENTRY_LINK_NAME@", shown.linkName);
        ReplacePlaceholder(entry, u"@NIMBO_DETAILS_ENTRY_DATE@", date);
        ReplacePlaceholder(entry, u"@NIMBO_DETAILS_ENTRY_DOTS@",
                           post.dateText.IsEmpty() && !item->sourceLine ? u"" : kDateSeparatorFragment);
        ReplacePlaceholder(entry, u"@NIMBO_DETAILS_ENTRY_COLOR@", written % 2 == 0 ? u"#EBEBEB" : u"#F0F0F0");
        ReplacePlaceholderNumber(entry, u"@NIMBO_DETAILS_ENTRY_ITEM@", written);
        ReplaceDetailsFontSizes(entry, fontSize);
        ReplacePlaceholder(entry, u"@NIMBO_DETAILS_ENTRY_PRINT@", printAlt);
        ReplacePlaceholder(entry, u"@NIMBO_DETAILS_ENTRY_MAIL@", mailAlt);
        ReplacePlaceholder(entry, u"@NIMBO_DETAILS_CONTROLS@", pane ? u"inline" : u"none");
        ReplacePlaceholder(entry, u"@NIMBO_DETAILS_MARK_POST_AS_READ_CONTROL@",
                           markPostControl ? u"inline" : u"none");
        output.Append(entry);
        ++written;
        if (selection != kAllEntries)
            break;
    }
    if (count)
        *count = written;
    return written;
}

void BuildDetailsPage(PageContext& context, DetailsMode mode, WideString* pageText, WideString* title) {
    if (!context.feeds || !context.state || !context.strings)
        return;
    FeedList& feeds = *context.feeds;
    const AppState& state = *context.state;
    LocalizedStrings& strings = *context.strings;
    BusyIndication busy(context);

    WideString page;
    if (!LoadPageTemplate(kTemplateDetailsPage, page))
        return;
    ReplaceBarLabels(page, strings);
    WideString entryTemplate;
    WideString bottom;
    if (!LoadPageTemplate(kTemplateDetailsEntry, entryTemplate) ||
        !LoadPageTemplate(kTemplateDetailsBottom, bottom))
        return;
    ReplaceBarLabels(bottom, strings);

    SharedLock lock(feeds);
    Feed* feed = state.selectedUrl.IsEmpty() ? nullptr : feeds.FindFeed(state.selectedUrl.Text());

    WideString entries;
    int written = 0;
    if (feed && feed->loaded) {
        ReserveDetailsEntries(entries, *feed);
        written = BuildDetailsEntries(mode, entryTemplate, entries, *feed, kAllEntries, state, strings);
    }

    ReplacePlaceholder(page, u"@NIMBO_DETAILS_BOTTOM@", entries.IsEmpty() ? WideString() : bottom);
    if (feed && !feed->IsPseudoFeed()) {
        // Why the last check of the feed found nothing new, in one line above its posts.
        WideString problem = FeedOutcomeText(feed->Outcome(), strings);
        if (!problem.IsEmpty()) {
            WideString line(kDetailsProblemLineOpen);
            line.Append(PageTextValue(problem.Text()));
            line.Append(u"</div>");
            line.Append(entries);
            entries = std::move(line);
        }
    }

    WideString text;
    bool showAll = state.HasFlag(AppState::FlagShowAll);
    ReplacePlaceholder(page, u"@NIMBO_DETAILS_SHOW_FUNCTION@", showAll ? u"ShowNew" : u"ShowAll");
    ReplacePlaceholder(page, u"@NIMBO_DETAILS_SHOW_NAME@",
                       strings.LoadResourceString(showAll ? kStringShowOnlyNew : kStringShowAll, text));
    ReplacePlaceholder(page, u"@NIMBO_DETAILS_SHOW_PICTURE@", showAll ? u"IDR_SHOW_NEW" : u"IDR_SHOW_ALL");

    uint32_t colors = 0;
    if (feed) {
        const FeedChannel channel = feed->Channel();
        if (title)
            *title = channel.title;
        WideString displayName =
            channel.title.IsEmpty() ? PageTextValue(feed->url.Text()) : WideString(channel.title);
        WideString heading =
            DetailsTitleFragment(displayName.Text(), channel.imageUrl.Text(), FeedBase(*feed, channel));
        ReplacePlaceholder(heading, u"@NIMBO_DETAILS_LINK@", PageScriptStringValue(FeedBase(*feed, channel)));
        ReplacePlaceholder(page, u"@NIMBO_DETAILS_TITLE@", heading);
        colors = feed->colors;
    } else {
        if (title)
            *title = WideString();
        ReplacePlaceholder(page, u"@NIMBO_DETAILS_TITLE@", kDetailsEmptyTitleFragment);
    }

    ReplaceDetailsFontSizes(page, static_cast<unsigned>(state.fontSize));
    ReplacePlaceholder(page, u"@NIMBO_DETAILS_CONTROLS@", mode == DetailsMode::Pane ? u"inline" : u"none");
    ReplacePlaceholderNumber(page, u"@NIMBO_DETAILS_ENTRY_ITEM_COUNT@",
                             state.HasFlag(AppState::FlagCollapsed) ? written : -1);
    ReplaceColorDots(page, u"@NIMBO_DETAILS_COLOR_", colors);
    ReplacePlaceholder(page, u"@NIMBO_DETAILS_ENTRY@", entries);
    ReplaceImageScales(page, DpiScale(context.pixelsPerInch));
    lock.Release();

    if (mode == DetailsMode::Text) {
        if (pageText)
            *pageText = std::move(page);
    } else if (context.detailsHost && context.detailsShown.Replace(context.detailsHost, page)) {
        context.detailsHost->LoadHtml(page);
    }
}

}  // namespace nimbo
