#include "views/PopupPage.h"

#include <gtest/gtest.h>

#include "model/AppState.h"
#include "model/TaskbarInfoPage.h"
#include "support/TestUtil.h"

namespace nimbo {
namespace {

Post PostTitled(const char16_t* title) {
    Post post;
    post.title = title;
    return post;
}

TEST(AddPopupCell, SeparatorBeforeEveryCellButTheFirst) {
    const WideString cellTemplate(u"<td>@NIMBO_TASKBARINFO_TITLE@</td>");
    WideString cells;
    AddPopupCell(cellTemplate, cells, PostTitled(u"One"));
    AddPopupCell(cellTemplate, cells, PostTitled(u"Two"));
    AddPopupCell(cellTemplate, cells, PostTitled(u""));
    WideString expected(u"<td>One</td><td>");
    expected.Append(kPopupCellSeparator);
    expected.Append(u"Two</td><td>");
    expected.Append(kPopupCellSeparator);
    expected.Append(u"</td>");
    EXPECT_EQ(cells, expected);

    // A template that could not be loaded gives empty cells, so no page is built.
    WideString none;
    AddPopupCell(WideString(), none, PostTitled(u"One"));
    EXPECT_TRUE(none.IsEmpty());
}

TEST(BuildPopupPage, FillsUrlTitleAndEntries) {
    const WideString pageTemplate(
        u"<div "
        u"onclick=\"window.external.ShowDetails('@NIMBO_TASKBARINFO_URL@')\">@NIMBO_TASKBARINFO_FEED@</div>"
        u"<tr>@NIMBO_TASKBARINFO_ENTRIES@</tr>@NIMBO_TASKBARINFO_NEW_POSTS@ @NIMBO_TASKBARINFO_NEXT@");
    Feed feed;
    feed.SetUrl(u"C:\\feeds\\a'b\".xml?x=1&#39;y");
    feed.SetTitle(u"Feed <b>name</b>");
    WideString page = BuildPopupPage(pageTemplate, feed, WideString(u"<td>cells</td>"));
    // The url cannot leave the script string, not even through a character reference that
    // the attribute decoding would turn into a quote.
    EXPECT_EQ(page,
              u"<div onclick=\"window.external.ShowDetails('C:\\\\feeds\\\\a\\'b&quot;.xml?x=1&amp;#39;y')\">"
              u"Feed <b>name</b></div><tr><td>cells</td></tr>@NIMBO_TASKBARINFO_NEW_POSTS@ "
              u"@NIMBO_TASKBARINFO_NEXT@");

    // A placeholder inside the url is not filled by the later steps, so the feed title (or
    // the cells) can never land inside the script string; line breaks cannot end it either.
    feed.SetUrl(u"http://x/@NIMBO_TASKBARINFO_FEED@\n<");
    feed.SetTitle(u"');alert(1);('");
    page = BuildPopupPage(pageTemplate, feed, WideString());
    EXPECT_NE(page.Find(u"ShowDetails('http://x/&#64;NIMBO_TASKBARINFO_FEED&#64;\\n&lt;')"), -1);
    EXPECT_EQ(page.Find(u"ShowDetails('http://x/');alert"), -1);

    TaskbarInfoPageList pages;
    BuildPopupPage(pageTemplate, feed, WideString(u"x"), pages);
    BuildPopupPage(pageTemplate, feed, WideString(u"y"), pages);
    ASSERT_EQ(pages.Count(), 2);
    EXPECT_NE(pages.First()->html.Find(u"<tr>x</tr>"), -1);
    EXPECT_NE(pages.Last()->html.Find(u"<tr>y</tr>"), -1);
}

// The check writes its popup pages through the markup: feed titles and posts made without
// their shown forms are cleaned like every other page's values, the url only escaped.
TEST(TemplatePopupMarkup, CleansWhatTheFeedSupplied) {
    const TemplatePopupMarkup markup(
        WideString(u"@NIMBO_TASKBARINFO_URL@|@NIMBO_TASKBARINFO_FEED@|@NIMBO_TASKBARINFO_ENTRIES@"),
        WideString(u"(@NIMBO_TASKBARINFO_TITLE@)"));
    WideString cells;
    markup.AddCell(cells, PostTitled(u"<b onclick=\"a()\">t</b>"));
    Feed feed;
    feed.SetUrl(u"http://x/?a=1&b=2");
    feed.SetTitle(u"<img src=x onerror=alert(1)>f");
    WideString page = markup.Page(feed, cells);
    EXPECT_EQ(page.Find(u"onclick"), -1);
    EXPECT_EQ(page.Find(u"onerror"), -1);
    EXPECT_NE(page.Find(u"(<b>t</b>)"), -1);
    // The url is no markup: it is only escaped for its script string (cleaning it as HTML
    // would encode its "&" twice).
    EXPECT_EQ(page.Find(u"http://x/?a=1&amp;b=2|"), 0);

    // The templates of a language that has none are empty, and so are the cells and pages.
    std::unique_ptr<const PopupMarkup> none = TemplatePopupMarkup::ForLanguage(0x7fff);
    WideString noCells;
    none->AddCell(noCells, PostTitled(u"t"));
    EXPECT_TRUE(noCells.IsEmpty());
    EXPECT_TRUE(none->Page(feed, cells).IsEmpty());
}

}  // namespace
}  // namespace nimbo
