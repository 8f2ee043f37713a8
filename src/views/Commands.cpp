/*
 * Carries out the commands the main panes send, and handles dropped items and the links a pane
 * tries to follow. InvokeCommand looks the id up in the command table, checks the arguments and
 * hands over to one handler, which changes the shared feed list or application state and, where
 * that shows, rebuilds the overview page. Changes to the selected feed run through
 * ChangeSelectedFeed, typed and dropped texts meet in AddFeedFromUser, and outgoing links end in
 * OpenExternal. Handlers here that lock the list release it before they show a message box, save
 * or download.
 */
#include "views/Commands.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <string_view>

#include "feeds/AddFeed.h"
#include "feeds/CheckCycle.h"
#include "feeds/IconCache.h"
#include "feeds/Opml.h"
#include "foundation/Ascii.h"
#include "foundation/DateTime.h"
#include "foundation/HttpClient.h"
#include "foundation/LocalizedStrings.h"
#include "foundation/Resources.h"
#include "foundation/Shell.h"
#include "model/AppState.h"
#include "model/Feed.h"
#include "model/FeedList.h"
#include "views/OverviewPage.h"
#include "views/PostExport.h"

namespace nimbo {

namespace {

// Labels are numbered 0 to 8; label n is bit n of a feed's colors and of the filter.
constexpr int kLabelCount = 9;

// Adding a text rebuilds and saves through this: the pages are ours, saving is the
// controller's.
class AddingHost : public FeedListHost {
public:
    explicit AddingHost(CommandContext& context) : context_(context) {}
    void RebuildPages() override { BuildOverviewPage(*context_.pages, true); }
    void SaveAll() override { context_.host->SaveAll(); }
    void* OwnerWindow() override { return context_.pages->mainWindow; }

private:
    CommandContext& context_;
};

void Rebuild(CommandContext& context) {
    BuildOverviewPage(*context.pages, true);
}

// The feed still belongs to the list, so a caller keeps the list locked for as long as it uses the
// pointer.
Feed* SelectedFeed(FeedList& feeds, const AppState& state) {
    return state.selectedUrl.IsEmpty() ? nullptr : feeds.FindFeed(state.selectedUrl.Text());
}

// The labels of a new feed: the filter's, when a single label is the filter.
uint32_t InitialColors(const AppState& state) {
    // Filter and colors share one bit layout: a filter on label 2 is the value 4, and the new feed
    // gets colors 4. The -1 of "no filter" has to become 0, because cast as it is it would set
    // every bit.
    return state.filterColor == -1 ? 0u : static_cast<uint32_t>(state.filterColor);
}

// A label argument: the low 16 bits as a signed number.
int LabelArgument(int32_t value) {
    // 0xFFFF becomes -1, which FilterColor takes as "no filter"; 0x10002 becomes 2, as the high
    // half is dropped.
    return static_cast<int16_t>(static_cast<uint16_t>(value & 0xFFFF));
}

// Reads the first argument without a check and returns a reference into arguments. InvokeCommand
// calls it only after ArgumentsMatch has accepted them.
const WideString& TextArgument(const BridgeArguments& arguments) {
    return arguments[0].text;
}

// Runs change on the selected feed (nullptr when none is) under a lock of the list, and keeps
// the same visible position selected afterwards.
template <typename Lock, typename Change>
void ChangeSelectedFeed(CommandContext& context, Change change) {
    FeedList& feeds = *context.pages->feeds;
    AppState& state = *context.pages->state;
    // SelectedVisibleIndex takes a shared lock of its own while this one is held, even when this
    // one is exclusive, so the list's locks have to nest on one thread.
    Lock lock(feeds);
    // Counted before change runs, because change may hide or delete the feed. When the feed at
    // position 2 is deleted, the next visible one moves up to position 2 and is selected below.
    int i = SelectedVisibleIndex(feeds, state);
    change(SelectedFeed(feeds, state));
    SelectVisibleFeed(feeds, state, i);
}

// After a change to what is read or which feeds exist.
void SaveAndRebuildAll(CommandContext& context) {
    // The callers get here after ChangeSelectedFeed has released the list. The page is built last
    // so that it shows the rebuilt aggregate.
    context.host->SaveAll();
    context.pages->feeds->RebuildAllFeeds(*context.pages->state, *context.pages->strings);
    Rebuild(context);
}

void MarkAsRead(CommandContext& context) {
    FeedList& feeds = *context.pages->feeds;
    ChangeSelectedFeed<SharedLock>(context, [&](Feed* selected) {
        if (!selected)
            return;
        if (selected->isAllFeeds) {
            // Every feed but the aggregate: real feeds and search results alike.
            for (Feed* feed = feeds.First(); feed; feed = FeedList::Next(feed)) {
                if (!feed->isAllFeeds)
                    MarkFeedRead(*feed);
            }
        } else {
            MarkFeedRead(*selected);
        }
        feeds.UpdateUnreadState(*context.pages->state);
    });
    SaveAndRebuildAll(context);
}

void MarkPostAsRead(CommandContext& context, int entry) {
    ChangeSelectedFeed<SharedLock>(context, [&](Feed* selected) {
        // A feed that is not loaded, like a missing selection, is left alone; the save and rebuild
        // below still run.
        if (selected && selected->loaded) {
            FeedList::MarkPostRead(*selected, entry);
            context.pages->feeds->UpdateUnreadState(*context.pages->state);
        }
    });
    SaveAndRebuildAll(context);
}

// What the delete question calls the selected feed: its title as text, else its address;
// empty when no feed is selected.
WideString SelectedFeedName(CommandContext& context) {
    FeedList& feeds = *context.pages->feeds;
    // The name is returned as a copy, so the lock ends here and is not held while the question is
    // on screen.
    SharedLock lock(feeds);
    Feed* selected = SelectedFeed(feeds, *context.pages->state);
    if (!selected)
        return WideString();
    // A title that holds nothing but blanks once its markup is gone comes out empty, and then the
    // address stands in for it.
    WideString name = PlainTextOfHtml(selected->Title().Text());
    name.Trim();
    return name.IsEmpty() ? WideString(selected->Url()) : name;
}

void DeleteFeed(CommandContext& context) {
    LocalizedStrings& strings = *context.pages->strings;
    WideString question;
    const WideString name = SelectedFeedName(context);
    if (name.IsEmpty())
        strings.LoadResourceString(kStringDeleteFeedQuestion, question);
    else
        strings.FormatResourceString(question, kStringDeleteNamedFeedQuestion, name.Text());
    // Asked before the check is stopped, so answering No leaves a running check undisturbed.
    if (context.host->MessageBox(question.Text(), kProgramCaption, MessageBoxKind::YesNoQuestion) != 1)
        return;
    // No cycle may walk the list while a feed goes.
    context.host->StopCheckAndWait();
    WideString deleted;
    ChangeSelectedFeed<ExclusiveLock>(context, [&](Feed* selected) {
        if (!selected)
            return;
        // The address has to be copied while the feed still exists. For the aggregate or a search
        // result it stays empty, and the host is not told of a deletion.
        if (!selected->IsPseudoFeed())
            deleted = selected->Url();
        // Remove only takes the feed out of the list; freeing it is up to this handler, and
        // nothing may touch selected after that.
        context.pages->feeds->Remove(selected);
        delete selected;
    });
    if (!deleted.IsEmpty())
        context.host->FeedDeleted(deleted);
    SaveAndRebuildAll(context);
}

// The next visible feed after the selected one (from the top when none is selected, around
// the end) that is loaded and has unread posts becomes selected, as a click on its row
// selects it. The aggregate and search results are not feeds of their own: they are passed.
void NextUnreadFeed(CommandContext& context) {
    FeedList& feeds = *context.pages->feeds;
    AppState& state = *context.pages->state;
    WideString next;
    {
        // Only the address found leaves this block, never a feed pointer, so the rebuild below
        // runs without the lock.
        SharedLock lock(feeds);
        Feed* selected = SelectedFeed(feeds, state);
        auto fits = [&](const Feed* feed) {
            return feed != selected && !feed->IsPseudoFeed() && feed->loaded && feed->unreadCount > 0 &&
                   FeedList::IsVisible(*feed, state);
        };
        // Two passes make the circle. With feeds A, B, C, D and C selected, the first pass tries D
        // and the second A, B and C, where fits turns C down.
        Feed* start = selected ? FeedList::Next(selected) : feeds.First();
        for (Feed* feed = start; feed && next.IsEmpty(); feed = FeedList::Next(feed)) {
            if (fits(feed))
                next = feed->Url();
        }
        // Stops at start, where the first pass began. With the last feed selected start is null
        // and this pass walks the whole list; with none selected start is the first feed and this
        // pass ends at once.
        for (Feed* feed = feeds.First(); feed && feed != start && next.IsEmpty();
             feed = FeedList::Next(feed)) {
            if (fits(feed))
                next = feed->Url();
        }
    }
    if (next.IsEmpty())
        return;
    state.selectedUrl = next;
    Rebuild(context);
}

// Ctrl+F in either pane: the overview's search box gets the keyboard.
void FocusSearch(CommandContext& context) {
    BrowserHost* overview = context.pages->overviewHost;
    if (!overview)
        return;
    if (ElementRef search = overview->FindElement(u"Search")) {
        // The pane takes the focus first, then the box inside it.
        overview->FocusContent();
        search->Focus();
    }
}

// A key for the posts that was pressed in the overview: the posts pane takes the keyboard
// and the key, as if it had been pressed there.
void PostKey(CommandContext& context, const WideString& key) {
    // Compared exactly, so an upper-case "J" is not passed on.
    static constexpr std::u16string_view kPostKeys[] = {u"j", u"k", u"o", u"m", u" ", u"Enter"};
    BrowserHost* details = context.pages->detailsHost;
    if (!details || std::find(std::begin(kPostKeys), std::end(kPostKeys), key.View()) == std::end(kPostKeys))
        return;
    details->FocusContent();
    details->DispatchPageKey(key.Text());
}

void Search(CommandContext& context, const WideString& text) {
    FeedList& feeds = *context.pages->feeds;
    AppState& state = *context.pages->state;
    LocalizedStrings& strings = *context.pages->strings;
    // A null result means nothing was found: the user gets a message, and both the list and the
    // page stay as they are.
    std::unique_ptr<Feed> results = feeds.BuildSearchResults(text.Text(), state, strings);
    if (!results) {
        WideString message;
        strings.FormatResourceString(message, kStringNothingFound, text.Text());
        context.host->MessageBox(message.Text(), kProgramCaption, MessageBoxKind::Ok);
        return;
    }
    // Ownership of the results passes to the list here; results is empty afterwards.
    feeds.AddSearchResults(std::move(results), state);
    Rebuild(context);
}

void ToggleColor(CommandContext& context, int label) {
    ChangeSelectedFeed<SharedLock>(context, [label](Feed* selected) {
        // Only the nine labels exist; another number would shift past the word.
        if (selected && label >= 0 && label < kLabelCount)
            selected->colors ^= 1u << label;
    });
    Rebuild(context);
}

void FilterColor(CommandContext& context, int label) {
    AppState& state = *context.pages->state;
    if (label == -1) {
        state.filterColor = -1;
    } else if (label >= 0 && label < kLabelCount) {
        // The filter is kept as a bit, not as a number: label 3 is stored as 8.
        state.filterColor = 1 << label;
    } else {
        return;  // no such label: the filter stays
    }
    // The filter has changed, so the aggregate is rebuilt before the page that shows it.
    context.pages->feeds->RebuildAllFeeds(state, *context.pages->strings);
    Rebuild(context);
}

// The status line before the first check.
constexpr int kStringIdleStatus = 9;  // "Idle"

// The "Last Update:" line of a check that ended at unixSeconds, as the check writes it.
WideString LastUpdateLine(int64_t unixSeconds, LocalizedStrings& strings) {
    WideString line;
    FileTime local = 0;
    SystemTime fields{};
    // A time that cannot be converted gives an empty line, which SwitchLanguage takes as a reason
    // to leave the status text alone.
    if (!UtcToLocal(UnixTimeToFileTime(unixSeconds), &local) || !FileTimeToFields(local, &fields))
        return line;
    WideString date;
    WideString time;
    FormatDate(date, kDateShortDate, &fields, false);
    FormatTime(time, kTimeNoSeconds, &fields, false);
    strings.FormatResourceString(line, kStringLastUpdate, date.Text(), time.Text());
    return line;
}

void SwitchLanguage(CommandContext& context) {
    AppState& state = *context.pages->state;
    LocalizedStrings& strings = *context.pages->strings;
    // What the status line may read in the old language, to tell which line it is.
    WideString oldIdle;
    WideString oldChecking;
    // Both texts have to be loaded before SetLanguage below; afterwards the table gives the new
    // wording and the comparison with the current status would fail.
    strings.LoadResourceString(kStringIdleStatus, oldIdle);
    strings.LoadResourceString(kStringCheckingFeeds, oldChecking);

    state.language = NextLanguage(state.language);
    strings.SetLanguage(state.language);
    // Called once the string table has switched, so the host can already load texts in the new
    // language.
    context.host->LanguageChanged();

    // Everything named in the old language is named again at once, not at the next check.
    context.pages->feeds->RenamePseudoFeeds(state, strings);
    const WideString status = state.StatusText();
    WideString restated;
    // The status is known only by its wording. A text that is neither of the two is taken for the
    // line of the last check and is written anew from lastUpdate; without a last check it stays as
    // it is.
    if (status == oldIdle)
        strings.LoadResourceString(kStringIdleStatus, restated);
    else if (status == oldChecking)
        strings.LoadResourceString(kStringCheckingFeeds, restated);
    else if (state.lastUpdate != 0)
        restated = LastUpdateLine(state.lastUpdate, strings);
    // Both the text read above and its replacement are handed over, so the state can tell which
    // text is meant to go.
    if (!restated.IsEmpty())
        state.ReplaceStatusText(status, restated);
    Rebuild(context);
}

// Covers what the handlers use without asking. The icon cache and the two browser hosts are not
// part of it, so FavIconFailed, FocusSearch and PostKey test those themselves.
bool Ready(const CommandContext& context) {
    const PageContext* pages = context.pages;
    return pages && pages->feeds && pages->state && pages->strings && context.host;
}

}  // namespace

int CommandHost::SaveFileDialog(const char16_t* title, const char16_t* filterList, WideString& inOutPath) {
    return nimbo::SaveFileDialog(filterList, inOutPath, nullptr, title);
}

int CommandHost::OpenUrl(const char16_t* url) {
    // The qualifier matters: a plain OpenUrl would be this member again and call itself without
    // end.
    return nimbo::OpenUrl(url);
}

// Counts the visible feeds ahead of the selected one: with a visible feed, a hidden one and then
// the selected one, the result is 1. A result of 0 can mean the first place, a hidden selection or
// none at all.
int SelectedVisibleIndex(FeedList& feeds, const AppState& state) {
    SharedLock lock(feeds);
    int index = 0;
    for (const Feed* feed = feeds.First(); feed; feed = FeedList::Next(feed)) {
        bool visible = FeedList::IsVisible(*feed, state);
        if (feed->Url() == state.selectedUrl)
            return visible ? index : 0;
        if (visible)
            ++index;
    }
    return 0;
}

int MarkFeedRead(Feed& feed) {
    return FeedList::MarkFeedRead(feed);
}

bool IsExternalUrl(const char16_t* url) {
    if (!url || !*url)
        return false;
    std::u16string_view text(url);
    for (char16_t unit : text) {
        // Tabs, line breaks and the delete character refuse the whole URL, wherever they stand.
        if (unit < 0x20 || unit == 0x7F)
            return false;
    }
    size_t colon = text.find(u':');
    if (colon == std::u16string_view::npos)
        return false;
    // Just the part before the first colon is compared, so "C:\x" has the scheme "C" and is
    // refused, and so is an address with a leading blank.
    WideString scheme(url, static_cast<int>(colon));
    return scheme.CompareNoCase(u"http") == 0 || scheme.CompareNoCase(u"https") == 0 ||
           scheme.CompareNoCase(u"mailto") == 0;
}

int OpenExternal(CommandHost& host, const char16_t* url) {
    if (!IsExternalUrl(url))
        return 0;
    return host.OpenUrl(url) ? 1 : 0;
}

namespace {

// "feed:https://x/" and "feed://x/" (any case) are the web addresses they wrap.
WideString UnwrapFeedScheme(const char16_t* text) {
    WideString location(text);
    location.Trim();
    std::u16string_view view = location.View();
    if (!StartsWithNoCase(view, u"feed:"))
        return location;
    // Skips the five characters of "feed:". The view points into location, which has to stay
    // unchanged until the text is appended below.
    std::u16string_view rest = view.substr(5);
    WideString wrapped(StartsWithNoCase(rest, u"//") ? u"http:" : u"");
    wrapped.Append(rest.data(), static_cast<int>(rest.size()));
    return wrapped;
}

// The location to add for what the user gave, or false when nothing is to be added (no feed
// was found, which the user is told, or the user picked none).
bool LocationToAdd(CommandContext& context, WideString& location) {
    // Without discovery, and for OPML text or anything that is not a web page address, the text
    // goes on untouched to AddFeedText.
    if (!context.discoverFeeds || !IsWebPageAddress(location) || IsOpmlText(location.Text()))
        return true;
    {
        // The lock covers just this lookup and is gone before DiscoverFeeds goes to the network,
        // which may take as long as the timeout allows.
        SharedLock lock(*context.pages->feeds);
        if (context.pages->feeds->FindFeed(location.Text()))
            return true;  // already subscribed: adding it does nothing
    }
    FetchOptions options;
    options.client = context.httpClient;
    options.ownerWindow = context.pages->mainWindow;
    options.timeoutMs = context.discoveryTimeoutMs;
    Discovery discovery = DiscoverFeeds(location, options);
    switch (discovery.kind) {
        case DiscoveryKind::IsFeed:
        case DiscoveryKind::Unreachable:
            return true;
        case DiscoveryKind::Found: {
            // A single feed is taken without asking. The index from the host is checked against
            // the list, so -1 or a number past the end adds nothing.
            int chosen = discovery.feeds.size() == 1 ? 0 : context.host->PickFeed(discovery.feeds);
            if (chosen < 0 || chosen >= static_cast<int>(discovery.feeds.size()))
                return false;
            location = discovery.feeds[static_cast<size_t>(chosen)].url;
            return true;
        }
        case DiscoveryKind::NotFound: {
            WideString text;
            context.pages->strings->LoadResourceString(kStringNoFeedFound, text);
            context.host->MessageBox(text.Text(), kProgramCaption, MessageBoxKind::Ok);
            return false;
        }
    }
    return true;
}

}  // namespace

int AddFeedFromUser(CommandContext& context, const char16_t* text) {
    if (!Ready(context))
        return 0;
    WideString location = UnwrapFeedScheme(text);
    if (!LocationToAdd(context, location))
        return 0;
    // Both live on the stack and refer to context, which is enough because AddFeedText returns
    // before they go.
    AddingHost adding(context);
    FeedAddContext add(*context.pages->feeds, adding, context.httpClient);
    return AddFeedText(add, location.Text(), 0, InitialColors(*context.pages->state));
}

int FavIconFailed(CommandContext& context, BrowserElement& element) {
    if (!context.pages || !context.pages->iconCache)
        return 0;
    // The comparison is exact: only an element whose tag name reads "img" in lower case gets a
    // painter.
    if (element.TagName().Compare(u"img") != 0)
        return 0;
    WideString source;
    if (!element.GetSource(source) || source.IsEmpty())
        return 0;
    IconEntry* entry = context.pages->iconCache->Get(source.Text());
    if (!entry)
        return 0;
    return element.AttachIconPainter(*entry) ? 1 : 0;
}

// Stops at the first character that is no digit: "30 min" gives 30, while "-5" and " 5" give 0 and
// leave value alone.
int ReadDecimal(const char16_t* text, int32_t& value) {
    if (!text || *text < u'0' || *text > u'9')
        return 0;
    int64_t number = 0;
    for (const char16_t* p = text; *p >= u'0' && *p <= u'9'; ++p) {
        // Needs 64 bits: the largest clipped value times ten plus nine is 21474836479, too big for
        // an int32 but far inside an int64.
        number = number * 10 + (*p - u'0');
        if (number > INT32_MAX)
            number = INT32_MAX;  // clipped, and it stays clipped
    }
    value = static_cast<int32_t>(number);
    return 1;
}

int InvokeCommand(int id, const BridgeArguments& arguments, void* context) {
    return context ? InvokeCommand(id, arguments, *static_cast<CommandContext*>(context)) : 0;
}

int InvokeCommand(int id, const BridgeArguments& arguments, CommandContext& context) {
    const BridgeCommand* command = FindBridgeCommand(kMainCommands, id);
    // All checks come before the first change. The cases below rely on them when they read
    // arguments[0] and use the list, state, strings and host without asking.
    if (!command || !ArgumentsMatch(*command, arguments) || !Ready(context))
        return 0;
    PageContext& pages = *context.pages;
    FeedList& feeds = *pages.feeds;
    AppState& state = *pages.state;
    CommandHost& host = *context.host;

    switch (id) {
        case kCmdShowDetails:
            state.selectedUrl = TextArgument(arguments);
            Rebuild(context);
            break;
        case kCmdShowAll:
        case kCmdShowNew:
            if (id == kCmdShowAll)
                state.SetFlags(AppState::FlagShowAll);
            else
                state.ClearFlags(AppState::FlagShowAll);
            feeds.RebuildAllFeeds(state, *pages.strings);
            Rebuild(context);
            break;
        case kCmdMarkAsRead:
            MarkAsRead(context);
            break;
        case kCmdMarkPostAsRead:
            MarkPostAsRead(context, arguments[0].integer);
            break;
        case kCmdRefresh:
            host.StartCheck(1);
            break;
        case kCmdDeleteFeed:
            DeleteFeed(context);
            break;
        case kCmdAddFeed:
            // The returned count is not used: the first visible feed is selected and a check
            // without popup starts even when nothing was added.
            AddFeedFromUser(context, TextArgument(arguments).Text());
            SelectVisibleFeed(feeds, state, 0);
            host.StartCheck(0);
            break;
        case kCmdAutoCheckChanged:
            // A text without a leading digit keeps the interval, but the countdown starts over
            // from it all the same.
            ReadDecimal(TextArgument(arguments).Text(), state.checkInterval);
            state.checkCountdown = state.checkInterval;
            break;
        case kCmdSwitchFontSize:
            ReadDecimal(TextArgument(arguments).Text(), state.fontSize);
            Rebuild(context);
            break;
        case kCmdSwitchLanguage:
            SwitchLanguage(context);
            break;
        case kCmdSearch:
            Search(context, TextArgument(arguments));
            break;
        case kCmdOpen:
            OpenExternal(host, TextArgument(arguments).Text());
            break;
        case kCmdToggleColor:
            ToggleColor(context, LabelArgument(arguments[0].integer));
            break;
        case kCmdFilterColor:
            FilterColor(context, LabelArgument(arguments[0].integer));
            break;
        case kCmdExport:
            ExportOpml(feeds, *pages.strings);
            break;
        case kCmdToggleViewMode:
            state.ToggleFlags(AppState::FlagCollapsed);
            Rebuild(context);
            break;
        case kCmdFavIconFailed:
            FavIconFailed(context, *arguments[0].element);
            break;
        case kCmdMoreOptions:
            host.ShowMoreOptions();
            break;
        case kCmdNextUnreadFeed:
            NextUnreadFeed(context);
            break;
        case kCmdFocusSearch:
            FocusSearch(context);
            break;
        case kCmdPostKey:
            PostKey(context, TextArgument(arguments));
            break;
        case kCmdPrint:
            Print(context, arguments[0].integer);
            break;
        case kCmdMail:
            Mail(context, arguments[0].integer);
            break;
        case kCmdSaveFeed:
            SaveFeed(context);
            break;
        // An id that is in the table but has no case here is reported as not handled.
        default:
            return 0;
    }
    // Says that the command was known and its arguments fitted, not that it changed anything;
    // deleting after a No also ends here.
    return 1;
}

void OnDropItem(const char16_t* item, void* context) {
    auto* commands = static_cast<CommandContext*>(context);
    if (!commands || !Ready(*commands))
        return;
    if (item) {
        AddFeedFromUser(*commands, item);
        return;
    }
    // Reached once per drop, at the closing call, so several dropped items share one check.
    SelectVisibleFeed(*commands->pages->feeds, *commands->pages->state, 0);
    commands->host->StartCheck(0);
}

int OnBeforeNavigate(const char16_t* url, const char16_t* /*frame*/, const char16_t* /*headers*/,
                     void* context) {
    WideString target(url);
    if (target.CompareNoCase(u"about:blank") == 0)
        return 1;
    auto* commands = static_cast<CommandContext*>(context);
    // Without a context or host the link goes nowhere, but the navigation is cancelled just the
    // same.
    if (commands && commands->host)
        OpenExternal(*commands->host, url);
    return 0;
}

}  // namespace nimbo
