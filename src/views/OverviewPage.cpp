/*
 * Builds the page that lists the feeds, with its labels, options and status row, and loads it into
 * the overview's browser host. One filler carries the values through the whole build: labels and
 * settings are set first, the feed rows and small fragments are filled with it, and the page's own
 * template is filled last. Text typed into the shown page is read before the build and written
 * back after a load, since loading replaces the inputs. The feed list is locked only while the
 * rows are made, and the details page can be rebuilt at the end.
 */
#include "views/OverviewPage.h"

#include <unicode/uloc.h>

#include "foundation/LocalizedStrings.h"
#include "foundation/Resources.h"
#include "model/AppState.h"
#include "model/ColorLabels.h"
#include "model/Feed.h"
#include "model/FeedList.h"
#include "views/DetailsPage.h"
#include "views/FeedOutcomeText.h"
#include "views/PageTemplate.h"
#include "views/PageValue.h"

namespace nimbo {

namespace {

constexpr int kStringRefresh = 6;
constexpr int kStringFeeds = 12;

// One string can serve several placeholders through its insert: string 18 is formatted with 5, 10,
// 15 and 30 for the four minute choices. As 0 means no insert, the number 0 itself cannot be
// inserted.
struct LabelStep {
    const char16_t* placeholder;
    int stringId;
    unsigned insert;  // 0: the string as it is; else the number for its "%1!u!"
};

// The label placeholders in the order they are filled.
constexpr LabelStep kLabelSteps[] = {
    {u"@NIMBO_OVERVIEW_FEEDS@", kStringFeeds, 0}, {u"@NIMBO_OVERVIEW_ADD_URL@", 13, 0},
    {u"@NIMBO_OVERVIEW_ADD_URL_INFO@", 41, 0},    {u"@NIMBO_OVERVIEW_SEARCH_NAME@", 28, 0},
    {u"@NIMBO_OVERVIEW_SEARCH@", 29, 0},          {u"@NIMBO_OVERVIEW_STATUS_NAME@", 14, 0},
    {u"@NIMBO_OVERVIEW_OPTIONS_NAME@", 24, 0},    {u"@NIMBO_OVERVIEW_CHECK_FOR_NEW@", 15, 0},
    {u"@NIMBO_OVERVIEW_CHECK_NEVER@", 16, 0},     {u"@NIMBO_OVERVIEW_CHECK_SEC_15@", 45, 15},
    {u"@NIMBO_OVERVIEW_CHECK_SEC_30@", 45, 30},   {u"@NIMBO_OVERVIEW_CHECK_MIN_1@", 17, 0},
    {u"@NIMBO_OVERVIEW_CHECK_MIN_5@", 18, 5},     {u"@NIMBO_OVERVIEW_CHECK_MIN_10@", 18, 10},
    {u"@NIMBO_OVERVIEW_CHECK_MIN_15@", 18, 15},   {u"@NIMBO_OVERVIEW_CHECK_MIN_30@", 18, 30},
    {u"@NIMBO_OVERVIEW_CHECK_HR_1@", 19, 0},      {u"@NIMBO_OVERVIEW_CHECK_HR_2@", 20, 2},
    {u"@NIMBO_OVERVIEW_CHECK_HR_4@", 20, 4},      {u"@NIMBO_OVERVIEW_CHECK_HR_8@", 20, 8},
    {u"@NIMBO_OVERVIEW_CHECK_DAY@", 21, 0},       {u"@NIMBO_OVERVIEW_FONT_SIZE_TEXT@", 22, 0},
    {u"@NIMBO_OVERVIEW_LANGUAGE@", 23, 0},        {u"@NIMBO_OVERVIEW_EXPORT@", 35, 0},
    {u"@NIMBO_OVERVIEW_EXPORT_ALT@", 36, 0},      {u"@NIMBO_OVERVIEW_MORE_OPTIONS@", 46, 0},
};

// The current text of a text input of the shown page; empty when there is none.
WideString ReadInput(BrowserHost* host, const char16_t* id) {
    WideString text;
    if (host) {
        if (ElementRef element = host->FindElement(id))
            element->GetValue(text);
    }
    return text;
}

// An empty text leaves the input as the page's template made it. Unlike ReadInput this needs a
// host, which the caller has checked.
void WriteInput(BrowserHost* host, const char16_t* id, const WideString& text) {
    if (text.IsEmpty())
        return;
    if (ElementRef element = host->FindElement(id))
        element->SetValue(text.Text());
}

// Does nothing when the page has no element with this id; the host must not be null.
void SelectOption(BrowserHost* host, const char16_t* id, int index) {
    if (ElementRef element = host->FindElement(id))
        element->SetSelectedIndex(index);
}

}  // namespace

// The position of an interval in kCheckIntervals, used as the index in the page's AutoCheck list,
// so both must keep the same order. The search starts at 1 because 0 is also the answer for an
// interval that is not in the table.
int CheckIntervalIndex(int32_t checkInterval) {
    for (size_t i = 1; i < std::size(kCheckIntervals); ++i) {
        if (kCheckIntervals[i] == checkInterval)
            return static_cast<int>(i);
    }
    return 0;
}

// The English name of a Windows language id, found by turning the id into an ICU locale and asking
// ICU for that locale's language. 2057 gives "English"; an id that ICU cannot name is shown in
// hexadecimal, which would be 0x809 for 2057.
WideString LanguageName(uint16_t language) {
    char locale[ULOC_FULLNAME_CAPACITY] = {};
    UErrorCode status = U_ZERO_ERROR;
    int32_t localeLength = uloc_getLocaleForLCID(language, locale, sizeof(locale), &status);
    // ICU reports a full buffer without a terminator as a warning, which U_SUCCESS accepts. It is
    // tested apart because the next call reads the locale up to its terminator.
    if (U_SUCCESS(status) && status != U_STRING_NOT_TERMINATED_WARNING && localeLength > 0) {
        UChar name[128] = {};
        // Cleared so that a warning left by the first call is not taken for one of the second.
        status = U_ZERO_ERROR;
        int32_t length = uloc_getDisplayLanguage(locale, "en", name, 128, &status);
        // ICU answers an unknown language with its code; a real name starts with a capital.
        if (U_SUCCESS(status) && status != U_STRING_NOT_TERMINATED_WARNING &&
            status != U_USING_DEFAULT_WARNING && length > 0 && name[0] >= u'A' && name[0] <= u'Z') {
            WideString result(reinterpret_cast<const char16_t*>(name), length);
            // Only the first word is kept, so "Norwegian Bokmål" becomes "Norwegian".
            int blank = result.FindChar(u' ');
            if (blank > 0)
                result.Truncate(blank);
            return result;
        }
    }
    WideString fallback;
    fallback.Format(u"0x%X", static_cast<unsigned>(language));
    return fallback;
}

namespace {

// The dots of a feed's labels, to go beside its name ("" without labels), named for screen
// readers by their colours. The dot of the label filter in force clears the filter, and the
// click stops there: it does not select the feed as well. Carries @NIMBO_IMAGE_SCALE_12@.
WideString LabelDotsFragment(uint32_t colors, int32_t filter) {
    WideString dots;
    for (int label = 0; label < kColorLabelCount; ++label) {
        // Label n is bit n of the mask, while the pictures count from 1: label 2 is bit value 4
        // and picture IDR_COLOR_3. The picture number is a single character, so this numbering
        // works for up to nine labels.
        const uint32_t bit = 1u << label;
        if (!(colors & bit))
            continue;
        const char16_t* name = kColorLabelNames[label];
        dots.Append(u"<img border=\"0\" src=\"res://Nimbo.exe/IDR_COLOR_");
        dots.AppendChar(static_cast<char16_t>(u'1' + label));
        dots.Append(u"\" height=\"@NIMBO_IMAGE_SCALE_12@\"");
        for (const char16_t* attribute : {u" alt=\"", u" title=\"", u" aria-label=\""}) {
            dots.Append(attribute);
            dots.Append(name);
            dots.AppendChar(u'"');
        }
        // No filter is -1, which has every bit set; without the first test each dot would become a
        // button that clears a filter.
        if (filter != -1 && (static_cast<uint32_t>(filter) & bit) != 0) {
            dots.Append(
                u" role=\"button\" style=\"vertical-align:middle;cursor:pointer\" "
                u"onclick=\"event.stopPropagation();window.external.FilterColor(-1)\">");
        } else {
            dots.Append(u" style=\"vertical-align:middle\">");
        }
    }
    if (dots.IsEmpty())
        return dots;
    // The wrapper is put around the dots only now that there is at least one, so a feed without
    // labels gets no stray blank.
    dots.Insert(0, u"<span style=\"white-space:nowrap\">&nbsp;");
    dots.Append(u"</span>");
    return dots;
}

// One row of template 104 for feed, filled with the page's filler.
void FillOverviewEntry(const WideString& entryTemplate, const Feed& feed, const AppState& state,
                       const WideString& problem, PageFiller& fill, WideString& out) {
    // The filler is shared by all rows of a page and keeps its values between them. Both branches
    // below therefore set the same placeholders, or a row would show what the row before it left
    // behind.
    fill.Set(u"@NIMBO_OVERVIEW_ENTRY_PROBLEM@", PageTextValue(problem.Text()));
    const FeedChannel channel = feed.Channel();  // a check may rewrite it meanwhile
    // This may point into channel, so the copy has to live until the name has been made from it.
    const char16_t* base = channel.link.IsEmpty() ? feed.Url().Text() : channel.link.Text();
    if (feed.loaded) {
        WideString favicon;
        if (!channel.iconUrl.IsEmpty())
            favicon = fill.Fill(FaviconFragment(channel.iconUrl.Text()));
        fill.Set(u"@NIMBO_OVERVIEW_ENTRY_FAVICON@", std::move(favicon));
        fill.Set(u"@NIMBO_OVERVIEW_ENTRY_NAME@", PageHtmlValue(channel.title.Text(), base));
        fill.SetNumber(u"@NIMBO_OVERVIEW_ENTRY_COUNT@", feed.unreadCount);
        fill.Set(u"@NIMBO_OVERVIEW_ENTRY_BOLD_COUNT@", feed.unreadCount != 0 ? u"bold" : u"normal");
    } else {
        // A feed that is not loaded is listed by its URL, with the question mark fragment in place
        // of an unread count.
        fill.Set(u"@NIMBO_OVERVIEW_ENTRY_FAVICON@", u"");
        fill.Set(u"@NIMBO_OVERVIEW_ENTRY_NAME@", PageTextValue(feed.Url().Text()));
        fill.Set(u"@NIMBO_OVERVIEW_ENTRY_COUNT@", kQuestionMarkCountFragment);
        fill.Set(u"@NIMBO_OVERVIEW_ENTRY_BOLD_COUNT@", u"bold");
    }
    const bool selected = feed.Url() == state.selectedUrl;
    fill.Set(u"@NIMBO_OVERVIEW_ENTRY_BOLD_NAME@", selected ? u"bold" : u"normal");
    fill.Set(u"@NIMBO_OVERVIEW_ENTRY_SELECTED@", selected ? u"true" : u"false");
    // Bits outside the label mask are dropped before the dots are made.
    WideString dots = LabelDotsFragment(feed.colors & kColorLabelMask, state.filterColor);
    // The dots carry an image scale placeholder, so they are filled before they become a value
    // themselves.
    fill.Set(u"@NIMBO_OVERVIEW_ENTRY_LABELS@", dots.IsEmpty() ? dots : fill.Fill(dots));
    // The URL is prepared as a script string here, but as page text where it stands in for the
    // name; the two places need different escaping.
    fill.Set(u"@NIMBO_OVERVIEW_ENTRY_URL@", PageScriptStringValue(feed.Url().Text()));
    fill.FillInto(entryTemplate, out);
}

}  // namespace

WideString BuildOverviewEntry(const WideString& entryTemplate, const Feed& feed, const AppState& state,
                              const WideString& problem) {
    PageFiller fill;
    fill.SetOverviewFontSizes(static_cast<unsigned>(state.fontSize));
    fill.SetImageScales(1.0);
    WideString row;
    FillOverviewEntry(entryTemplate, feed, state, problem, fill, row);
    return row;
}

// Without feeds, state, strings or one of the two templates the build ends early, and then the
// details page is not rebuilt either, even with alsoDetails set.
void BuildOverviewPage(PageContext& context, bool alsoDetails) {
    if (!context.feeds || !context.state || !context.strings)
        return;
    FeedList& feeds = *context.feeds;
    AppState& state = *context.state;
    LocalizedStrings& strings = *context.strings;
    BrowserHost* host = context.overviewHost;

    // Read before anything is loaded, because LoadHtml below replaces the page that holds these
    // inputs. Without a host both texts stay empty.
    WideString typedSearch = ReadInput(host, u"Search");
    WideString typedNewFeed = ReadInput(host, u"NewFeed");

    WideString page;
    WideString entryTemplate;
    if (!LoadPageTemplate(kTemplateOverviewPage, page) ||
        !LoadPageTemplate(kTemplateOverviewEntry, entryTemplate))
        return;

    // One filler for the whole page: rows and fragments first, the page's template last.
    PageFiller fill;
    WideString text;
    for (const LabelStep& step : kLabelSteps) {
        if (step.insert != 0)
            strings.FormatResourceString(text, step.stringId, step.insert);
        else
            strings.LoadResourceString(step.stringId, text);
        fill.Set(step.placeholder, text);
    }

    int32_t filter = state.filterColor;
    fill.Set(u"@NIMBO_OVERVIEW_FEEDS_STYLE@",
             filter == -1 ? u"font-weight:bold;" : u"font-weight:bold;color:#A0A0A0;");
    // No filter is passed as 0, since -1 as an unsigned number would mark every colour.
    fill.SetColorDots(u"@NIMBO_OVERVIEW_COLOR_", filter == -1 ? 0u : static_cast<uint32_t>(filter));

    // The flag's alt text names the language the flag shows: a language we do not carry
    // shows the English flag, so it is named English too.
    uint16_t language = state.language;
    const char16_t* flag = LanguageFlagImage(language);
    // 2057 is British English and stays in place for each language whose flag is IDR_EN; 2052 is
    // named through 1028. The flag is compared as a string view because comparing the bare
    // pointers would compare addresses, not characters.
    uint16_t nameId = 2057;
    if (language == 2052)
        nameId = 1028;
    else if (std::u16string_view(flag) != u"IDR_EN")
        nameId = language;
    fill.Set(u"@NIMBO_OVERVIEW_LANGUAGE_PIC@", flag);
    fill.Set(u"@NIMBO_OVERVIEW_LANGUAGE_PIC_LANGUAGE@", LanguageName(nameId));

    unsigned fontSize = static_cast<unsigned>(state.fontSize);
    fill.SetOverviewFontSizes(fontSize);
    fill.SetImageScales(DpiScale(context.pixelsPerInch));

    WideString entries;
    {
        // The block ends the lock once the rows are made, so it is not held while the page is
        // loaded or while BuildDetailsPage takes its own lock on the list.
        SharedLock lock(feeds);
        for (Feed* feed = feeds.First(); feed; feed = FeedList::Next(feed)) {
            if (FeedList::IsVisible(*feed, state))
                FillOverviewEntry(entryTemplate, *feed, state, FeedOutcomeText(feed->Outcome(), strings),
                                  fill, entries);
        }
    }
    fill.Set(u"@NIMBO_OVERVIEW_ENTRIES@", std::move(entries));

    bool checking = state.HasFlag(AppState::StateChecking);
    strings.LoadResourceString(kStringRefresh, text);
    // Set ahead of the status row, so the text is available when that fragment is filled on the
    // next line.
    fill.Set(u"@NIMBO_OVERVIEW_STATUS_TEXT@", state.StatusText());
    fill.Set(u"@NIMBO_OVERVIEW_STATUS@", fill.Fill(StatusRowFragment(checking, fontSize, text.Text())));

    bool collapsed = state.HasFlag(AppState::FlagCollapsed);
    strings.LoadResourceString(42, text);
    fill.Set(u"@NIMBO_OVERVIEW_TOGGLE_VIEW_MODE@", text);
    fill.Set(u"@NIMBO_OVERVIEW_TOGGLE_VIEW_MODE_PIC@", collapsed ? u"IDR_COLLAPSE" : u"IDR_EXPAND");
    strings.LoadResourceString(collapsed ? 43 : 44, text);
    fill.Set(u"@NIMBO_OVERVIEW_TOGGLE_VIEW_MODE_NAME@", text);
    // Filled last, when the rows, the status row and the labels have all become values of the
    // filler.
    page = fill.Fill(page);

    // When Replace answers false the shown page stays, and with it the typed text and the chosen
    // options, so nothing needs restoring.
    if (host && context.overviewShown.Replace(host, page)) {
        host->LoadHtml(page);
        if (context.repaintMainWindow)
            context.repaintMainWindow();
        // These calls look for elements of the new page and so have to follow LoadHtml.
        SelectOption(host, u"AutoCheck", CheckIntervalIndex(state.checkInterval));
        // The list of sizes starts at 7, so font size 9 selects index 2.
        SelectOption(host, u"FontSize", state.fontSize - 7);
        WriteInput(host, u"Search", typedSearch);
        WriteInput(host, u"NewFeed", typedNewFeed);
    }

    // Done whether or not the overview itself was loaded again.
    if (alsoDetails)
        BuildDetailsPage(context, DetailsMode::Pane);

    // The focus goes to the details pane after each completed build, but only while the main
    // window is visible; without a callback to ask, it is left alone.
    if (context.detailsHost && context.isMainWindowVisible && context.isMainWindowVisible())
        context.detailsHost->FocusContent();
}

}  // namespace nimbo
