#include "views/DetailsPage.h"

#include <algorithm>
#include <climits>

#include "foundation/Escaping.h"
#include "foundation/LocalizedStrings.h"
#include "model/AppState.h"
#include "model/Feed.h"
#include "model/FeedList.h"
#include "views/FeedOutcomeText.h"
#include "views/PageTemplate.h"
#include "views/PageValue.h"
#include "views/PostDate.h"

namespace nimbo {

namespace {

// The line that says why a feed's last check went wrong.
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
constexpr int kStringMarkPostTip = 73;    // the tooltip of a post's mark-as-read control
constexpr int kStringHowToAddFeeds = 76;  // shown while the list has no feed

// What the posts pane says while the list has no feed: how to add one.
constexpr const char16_t* kDetailsHelpOpen =
    u"<div role=\"note\" style=\"padding:16px;color:#546463;font-family:tahoma,verdana\">";

bool HasRealFeeds(FeedList& feeds) {
    for (Feed* feed = feeds.First(); feed; feed = FeedList::Next(feed))
        if (!feed->IsPseudoFeed())
            return true;
    return false;
}
constexpr int kStringSave = 32;

// What relative URLs in a post resolve against: its link, else the feed's site, else the feed.
const char16_t* FeedBase(const Feed& feed, const FeedChannel& channel) {
    return channel.link.IsEmpty() ? feed.Url().Text() : channel.link.Text();
}

void SetBarLabels(PageFiller& fill, LocalizedStrings& strings) {
    WideString text;
    fill.Set(u"@NIMBO_DETAILS_MARK@", strings.LoadResourceString(kStringMark, text));
    fill.Set(u"@NIMBO_DETAILS_DELETE@", strings.LoadResourceString(kStringDelete, text));
    fill.Set(u"@NIMBO_DETAILS_SAVE_FEED@", strings.LoadResourceString(kStringSave, text));
}

// Ties the busy cursor to a scope, so that it is also reset on the early returns of
// BuildDetailsPage. It keeps a reference, so the context must outlive it.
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
    // The lengths 7 and 8 limit the comparison to the prefix, so any address after it matches, in
    // upper or lower case.
    return url.CompareNoCase(u"http://", 7) == 0 || url.CompareNoCase(u"https://", 8) == 0;
}

}  // namespace

WideString PostTextWithEnclosure(const Post& post) {
    if (post.enclosureUrl.IsEmpty())
        return post.text;
    WideString url;
    url.AssignUtf8(EscapeHtml(post.enclosureUrl.Utf8()));
    WideString text(post.text);
    if (!text.IsEmpty())
        text.Append(u"<br><br>");
    text.Append(u"<a href=\"");
    text.Append(url);
    text.Append(
        u"\" style=\"text-decoration: none\"><font color=\"#588FBC\" "
        u"style=\"font:@NIMBO_DETAILS_ENTRY_FONT_SIZE@ tahoma,verdana\">");
    text.Append(url);
    text.Append(u"</font></a>");
    return text;
}

ShownPost MakeShownPost(const Post& post, const char16_t* feedBase) {
    // A post's own link is its base when it is a web address; otherwise the feed's.
    const char16_t* base = IsWebUrl(post.link) ? post.link.Text() : feedBase;
    ShownPost shown;
    shown.title = PageHtmlValue(post.title.Text(), base);
    shown.text = PageHtmlValue(PostTextWithEnclosure(post).Text(), base);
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

void ReserveDetailsEntries(WideString& entries, Feed& feed, int entryTemplateLength) {
    int posts = feed.posts.Count();
    if (posts <= 0 || posts > INT_MAX / kEntryReservePerPost - 1)
        return;
    // What the entries will hold: the template and the shown values of each post, so that a
    // long feed is written into one allocation.
    int64_t wanted = static_cast<int64_t>(posts) * kEntryReservePerPost;
    if (entryTemplateLength > 0) {
        int64_t exact = 0;
        SharedLock hold(feed.posts);
        for (const PostEntry* entry = feed.posts.First(); entry; entry = PostList::Next(entry)) {
            exact += entryTemplateLength + 512;
            if (const ShownPost* shown = entry->post->shown.get())
                exact += shown->title.Length() + shown->text.Length() + shown->shortText.Length() +
                         2 * shown->link.Length() + shown->linkName.Length() + shown->dateText.Length();
            else
                exact += entry->post->text.Length() * 2 + entry->post->title.Length();
        }
        wanted = std::max(wanted, exact);
    }
    if (wanted < INT_MAX && entries.Capacity() < wanted)
        entries.Reserve(static_cast<int>(wanted));
}

namespace {

// The line that names a post's source feed in a pseudo-feed, after its date.
constexpr char16_t kSourceLineStart[] =
    u"\r\n<img border=\"0\" src=\"res://Nimbo.exe/IDR_DOTS\" height=\"@NIMBO_IMAGE_SCALE_9@\" "
    u"style=\"display:@NIMBO_DETAILS_CONTROLS@\">\r\n<font color=\"#999999\" "
    u"style=\"font:@NIMBO_FONT_SIZE_SMALL@ tahoma,verdana\">";

// A post's date as the user reads it, with the feed's own text as its tooltip; a date the
// feed wrote in a form that could not be read shows as the feed wrote it.
WideString ShownDate(const Post& post, const ShownPost& shown, const PostDateFormatter& dates) {
    WideString formatted = dates.Format(post.date);
    if (formatted.IsEmpty())
        return shown.dateText;
    WideString date(u"<span title=\"");
    date.Append(PageTextValue(post.dateText.Text()));
    date.Append(u"\">");
    date.Append(PageTextValue(formatted.Text()));
    date.Append(u"</span>");
    return date;
}

// A pseudo-feed's line naming a post's source feed is our markup around the feed's title: its
// placeholders (sizes, display) are filled first, then the whole is cleaned like a feed value.
WideString ShownSourceLine(const WideString& sourceTitle, PageFiller& page) {
    // Our own markup is filled first; the feed's title joins it only then, so that nothing
    // in it is ever read as a placeholder.
    WideString line = page.Fill(WideString(kSourceLineStart));
    line.Append(sourceTitle);
    line.Append(u"</font>");
    return PageHtmlValue(line.Text(), nullptr);
}

// BuildDetailsEntries with the page's filler: its sizes, scales and controls are the page's,
// and the handlers it fills are allowed by the page's policy.
int FillDetailsEntries(DetailsMode mode, const WideString& entryTemplate, WideString& output, Feed& feed,
                       int selection, const AppState& state, LocalizedStrings& strings, PageFiller& fill) {
    const bool pane = mode == DetailsMode::Pane;
    const bool stopAtReadMark = selection == kAllEntries && !state.HasFlag(AppState::FlagShowAll);
    const bool markPostControl = pane && !feed.IsPseudoFeed();
    const FeedChannel channel = feed.Channel();  // a check may rewrite it meanwhile
    WideString text;
    fill.Set(u"@NIMBO_DETAILS_ENTRY_PRINT@", strings.LoadResourceString(kStringPrintPost, text));
    fill.Set(u"@NIMBO_DETAILS_ENTRY_MAIL@", strings.LoadResourceString(kStringMailPost, text));
    fill.Set(u"@NIMBO_DETAILS_CONTROLS@", pane ? u"inline" : u"none");
    fill.Set(u"@NIMBO_DETAILS_MARK_POST_AS_READ_CONTROL@", markPostControl ? u"inline" : u"none");
    fill.Set(u"@NIMBO_DETAILS_ENTRY_MARK_TIP@",
             PageTextValue(strings.LoadResourceString(kStringMarkPostTip, text)));
    const WideString dots = fill.Fill(WideString(kDateSeparatorFragment));
    const PostDateFormatter dates;
    // With every post shown, those at and below the read mark are drawn as read.
    const bool dimRead =
        !stopAtReadMark && selection == kAllEntries && !feed.IsPseudoFeed() && feed.readCrc != 0;
    bool read = false;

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
        read = read || (dimRead && post.crc == feed.readCrc);
        if (selection != kAllEntries && remaining > 0) {
            --remaining;
            continue;
        }
        ShownPost made;
        if (!post.shown)
            made = MakeShownPost(post, FeedBase(feed, channel));
        const ShownPost& shown = post.shown ? *post.shown : made;
        WideString date = ShownDate(post, shown, dates);
        if (item->sourceLine) {
            if (item->sourceLine.get() != lastSourceLine) {
                lastSourceLine = item->sourceLine.get();
                shownSourceLine = ShownSourceLine(*lastSourceLine, fill);
            }
            date.Append(shownSourceLine);
        }
        fill.SetView(u"@NIMBO_DETAILS_ENTRY_TITLE@", shown.title.View());
        fill.SetView(u"@NIMBO_DETAILS_ENTRY_TEXT@", shown.text.View());
        fill.SetView(u"@NIMBO_DETAILS_ENTRY_SHORT@", shown.shortText.View());
        fill.SetView(u"@NIMBO_DETAILS_ENTRY_LINK@", shown.link.View());
        fill.SetView(u"@NIMBO_DETAILS_ENTRY_LINK_NAME@", shown.linkName.View());
        fill.Set(u"@NIMBO_DETAILS_ENTRY_DATE@", std::move(date));
        fill.SetView(u"@NIMBO_DETAILS_ENTRY_DOTS@",
                     post.dateText.IsEmpty() && !item->sourceLine ? std::u16string_view() : dots.View());
        fill.Set(u"@NIMBO_DETAILS_ENTRY_COLOR@", written % 2 == 0 ? u"#EBEBEB" : u"#F0F0F0");
        fill.Set(u"@NIMBO_DETAILS_ENTRY_OPACITY@", read ? u"0.55" : u"1");
        fill.Set(u"@NIMBO_DETAILS_ENTRY_WEIGHT@", read ? u"normal" : u"bold");
        fill.SetNumber(u"@NIMBO_DETAILS_ENTRY_ITEM@", written);
        fill.FillInto(entryTemplate, output);
        ++written;
        if (selection != kAllEntries)
            break;
    }
    // The views point into posts that are no longer held.
    for (const char16_t* placeholder :
         {u"@NIMBO_DETAILS_ENTRY_TITLE@", u"@NIMBO_DETAILS_ENTRY_TEXT@", u"@NIMBO_DETAILS_ENTRY_SHORT@",
          u"@NIMBO_DETAILS_ENTRY_LINK@", u"@NIMBO_DETAILS_ENTRY_LINK_NAME@", u"@NIMBO_DETAILS_ENTRY_DOTS@"})
        fill.SetView(placeholder, std::u16string_view());
    return written;
}

}  // namespace

int BuildDetailsEntries(DetailsMode mode, const WideString& entryTemplate, WideString& output, Feed& feed,
                        int selection, const AppState& state, LocalizedStrings& strings, int* count) {
    PageFiller fill;
    fill.SetDetailsFontSizes(static_cast<unsigned>(state.fontSize));
    fill.SetImageScales(1.0);
    int written = FillDetailsEntries(mode, entryTemplate, output, feed, selection, state, strings, fill);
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
    WideString entryTemplate;
    WideString bottom;
    if (!LoadPageTemplate(kTemplateDetailsPage, page) ||
        !LoadPageTemplate(kTemplateDetailsEntry, entryTemplate) ||
        !LoadPageTemplate(kTemplateDetailsBottom, bottom))
        return;

    // One filler for the whole page: every template and fragment is filled in one pass, the
    // page's own template last.
    PageFiller fill;
    SetBarLabels(fill, strings);
    WideString text;
    bool showAll = state.HasFlag(AppState::FlagShowAll);
    fill.Set(u"@NIMBO_DETAILS_SHOW_FUNCTION@", showAll ? u"ShowNew" : u"ShowAll");
    fill.Set(u"@NIMBO_DETAILS_SHOW_NAME@",
             strings.LoadResourceString(showAll ? kStringShowOnlyNew : kStringShowAll, text));
    fill.Set(u"@NIMBO_DETAILS_SHOW_PICTURE@", showAll ? u"IDR_SHOW_NEW" : u"IDR_SHOW_ALL");
    fill.SetDetailsFontSizes(static_cast<unsigned>(state.fontSize));
    fill.SetImageScales(DpiScale(context.pixelsPerInch));
    fill.Set(u"@NIMBO_DETAILS_CONTROLS@", mode == DetailsMode::Pane ? u"inline" : u"none");

    SharedLock lock(feeds);
    Feed* feed = state.selectedUrl.IsEmpty() ? nullptr : feeds.FindFeed(state.selectedUrl.Text());

    WideString entries;
    int written = 0;
    if (feed && feed->loaded) {
        ReserveDetailsEntries(entries, *feed, entryTemplate.Length());
        written = FillDetailsEntries(mode, entryTemplate, entries, *feed, kAllEntries, state, strings, fill);
    }
    fill.Set(u"@NIMBO_DETAILS_CONTROLS@", mode == DetailsMode::Pane ? u"inline" : u"none");
    fill.SetNumber(u"@NIMBO_DETAILS_ENTRY_ITEM_COUNT@",
                   state.HasFlag(AppState::FlagCollapsed) ? written : -1);

    uint32_t colors = 0;
    if (feed) {
        const FeedChannel channel = feed->Channel();
        if (title)
            *title = channel.title;
        WideString displayName =
            channel.title.IsEmpty() ? PageTextValue(feed->Url().Text()) : WideString(channel.title);
        fill.Set(u"@NIMBO_DETAILS_LINK@", PageScriptStringValue(FeedBase(*feed, channel)));
        fill.Set(u"@NIMBO_DETAILS_TITLE@",
                 fill.Fill(DetailsTitleFragment(displayName.Text(), channel.imageUrl.Text(),
                                                FeedBase(*feed, channel))));
        colors = feed->colors;
    } else {
        if (title)
            *title = WideString();
        fill.Set(u"@NIMBO_DETAILS_TITLE@", fill.Fill(WideString(kDetailsEmptyTitleFragment)));
    }
    fill.SetColorDots(u"@NIMBO_DETAILS_COLOR_", colors);
    fill.Set(u"@NIMBO_DETAILS_BOTTOM@", entries.IsEmpty() ? WideString() : fill.Fill(bottom));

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
    if (!feed && mode == DetailsMode::Pane && !HasRealFeeds(feeds)) {
        WideString help;
        entries.Assign(kDetailsHelpOpen);
        entries.Append(PageTextValue(strings.LoadResourceString(kStringHowToAddFeeds, help)));
        entries.Append(u"</div>");
    }
    fill.SetView(u"@NIMBO_DETAILS_ENTRY@", entries.View());
    page = fill.Fill(page);
    lock.Release();

    if (mode == DetailsMode::Text) {
        if (pageText)
            *pageText = std::move(page);
    } else if (context.detailsHost && context.detailsShown.Replace(context.detailsHost, page)) {
        context.detailsHost->LoadHtml(page);
    }
}

}  // namespace nimbo
