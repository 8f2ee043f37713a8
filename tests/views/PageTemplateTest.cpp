/*
 * Checks the page templates, the functions that fill them and the small fragments that go into
 * them, without a pane or a feed list. A test loads a template or writes a short page itself,
 * fills its placeholders one at a time with ReplacePlaceholder or together with PageFiller, and
 * parses the result with Gumbo. The assertions then mostly look at elements and attributes, so
 * they do not depend on how the markup is spelled. Further tests cover how values are cleaned,
 * escaped and shortened before they go in, and which scripts and handlers the page's content
 * policy admits.
 */
#include "views/PageTemplate.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <gumbo.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/TestUtil.h"
#include "views/PageResources.h"

namespace nimbo {
namespace {

using test::U16;

// A parsed page; elements are found by id or by a predicate, as a browser would see them.
class Html {
public:
    explicit Html(const WideString& text) : source_(text.Utf8()) {
        output_ = gumbo_parse_with_options(&kGumboDefaultOptions, source_.data(), source_.size());
    }
    // Frees the whole tree, so a node found through this object must not be used after it is gone.
    ~Html() { gumbo_destroy_output(&kGumboDefaultOptions, output_); }
    // A copy would hold the same tree and free it a second time.
    Html(const Html&) = delete;
    Html& operator=(const Html&) = delete;

    const GumboNode* ById(const char* id) const {
        return Find([id](const GumboNode* n) { return Attr(n, "id") == id; });
    }
    // Gives the first match in document order, or null without a match. Attr accepts that null,
    // Tag and Text do not.
    const GumboNode* Find(const std::function<bool(const GumboNode*)>& match) const {
        std::vector<const GumboNode*> all = FindAll(match);
        return all.empty() ? nullptr : all.front();
    }
    std::vector<const GumboNode*> FindAll(const std::function<bool(const GumboNode*)>& match) const {
        std::vector<const GumboNode*> found;
        // Gumbo adds html, head and body even to a bare fragment, so there is a root to start from
        // in either case.
        Walk(output_->root, match, found);
        return found;
    }

    // Returns a marker that starts with byte 1 when the node is null, is not an element or lacks
    // the attribute. An attribute that is present but empty gives an empty text, so the two cases
    // stay apart, and a failed search shows up as a failed comparison.
    static std::string Attr(const GumboNode* node, const char* name) {
        if (!node || node->type != GUMBO_NODE_ELEMENT)
            return "\x01missing";
        const GumboAttribute* a = gumbo_get_attribute(&node->v.element.attributes, name);
        return a ? a->value : "\x01missing";
    }
    static bool HasAttr(const GumboNode* node, const char* name) { return Attr(node, name) != "\x01missing"; }
    static GumboTag Tag(const GumboNode* node) {
        return node->type == GUMBO_NODE_ELEMENT ? node->v.element.tag : GUMBO_TAG_UNKNOWN;
    }
    // Joins the text below a node in document order, blanks included. The code of a script element
    // is a text child, so the tests read scripts with this too. Comments add nothing.
    static std::string Text(const GumboNode* node) {
        if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE)
            return node->v.text.text;
        std::string out;
        if (node->type == GUMBO_NODE_ELEMENT) {
            const GumboVector& children = node->v.element.children;
            for (unsigned i = 0; i < children.length; ++i)
                out += Text(static_cast<const GumboNode*>(children.data[i]));
        }
        return out;
    }
    // Leaves out text and comments, so blanks between tags do not shift the index of a cell or an
    // option.
    static std::vector<const GumboNode*> Children(const GumboNode* node) {
        std::vector<const GumboNode*> out;
        const GumboVector& children = node->v.element.children;
        for (unsigned i = 0; i < children.length; ++i) {
            auto* child = static_cast<const GumboNode*>(children.data[i]);
            if (child->type == GUMBO_NODE_ELEMENT)
                out.push_back(child);
        }
        return out;
    }

private:
    static void Walk(const GumboNode* node, const std::function<bool(const GumboNode*)>& match,
                     std::vector<const GumboNode*>& found) {
        // Text and comment nodes have no elements below them, so the walk ends there. A template
        // element is a node type of its own and is walked like the others.
        if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE)
            return;
        // The node is added before its children, which puts the results in document order.
        if (match(node))
            found.push_back(node);
        const GumboVector& children = node->v.element.children;
        for (unsigned i = 0; i < children.length; ++i)
            Walk(static_cast<const GumboNode*>(children.data[i]), match, found);
    }

    // Kept for as long as the tree, because Gumbo's nodes can refer back into the buffer they were
    // parsed from. It also stands before output_, though the constructor body parses only after
    // both members exist.
    std::string source_;
    GumboOutput* output_;
};

WideString Template(int id) {
    WideString text;
    // The load has to report exactly 1. The expectation does not end the test, so the caller goes
    // on with what the text then holds, and the message names the template.
    EXPECT_EQ(LoadPageTemplate(id, text), 1) << "template " << id;
    return text;
}

std::string Utf8(const WideString& text) {
    return text.Utf8();
}

auto ClickCalls(const std::string& call) {
    // The call is captured by value because the returned predicate is used after this function has
    // ended. It compares the whole handler, not a part of it.
    return [call](const GumboNode* n) { return Html::Attr(n, "onclick") == call; };
}

// --- Templates --------------------------------------------------------------------

struct AttributeCase {
    int templateId;
    const char* elementId;
    const char* attribute;
    const char* value;
};

// The templates are parsed as stored, before any filling, so the expected ids and attributes still
// contain placeholder names.
TEST(PageTemplateTest, TemplatesCarryTheirElementsAndHandlers) {
    const AttributeCase cases[] = {
        {106, "toggle_@NIMBO_DETAILS_ENTRY_ITEM@", "onclick", "toggle('@NIMBO_DETAILS_ENTRY_ITEM@');"},
        {106, "toggle_@NIMBO_DETAILS_ENTRY_ITEM@", "ondblclick", "toggle('@NIMBO_DETAILS_ENTRY_ITEM@');"},
        {106, "toggle_@NIMBO_DETAILS_ENTRY_ITEM@", "src", "res://Nimbo.exe/IDR_EXPAND"},
        {106, "toggle_@NIMBO_DETAILS_ENTRY_ITEM@", "height", "@NIMBO_IMAGE_SCALE_16@"},
        {106, "link_@NIMBO_DETAILS_ENTRY_ITEM@", "href", "@NIMBO_DETAILS_ENTRY_LINK@"},
        {107, "NewFeed", "type", "text"},
        {107, "Search", "type", "text"},
        {107, "AutoCheck", "name", "AutoCheck"},
        {107, "AutoCheck", "aria-label", "@NIMBO_OVERVIEW_CHECK_FOR_NEW@"},
        {107, "AutoCheck", "onchange", "window.external.AutoCheckChanged(AutoCheck.value)"},
        {107, "FontSize", "name", "FontSize"},
        {107, "FontSize", "aria-label", "@NIMBO_OVERVIEW_FONT_SIZE_TEXT@"},
        {107, "FontSize", "onchange", "window.external.SwitchFontSize(FontSize.value)"},
        {108, "TextMarquee", "onmouseenter", "StopTimer(TextTimerId);"},
        {108, "TextMarquee", "onmouseleave", "StartTimer(Text);"},
        {108, "Content", "onclick", "window.external.ShowDetails('@NIMBO_TASKBARINFO_URL@')"},
        {108, "Content", "cellpadding", "6"},
        {108, "Main", "width", "100%"},
    };
    for (const AttributeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.templateId << " #" << c.elementId << " " << c.attribute);
        Html html(Template(c.templateId));
        const GumboNode* node = html.ById(c.elementId);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(Html::Attr(node, c.attribute), c.value);
    }
}

TEST(PageTemplateTest, OverviewListsOfferTheIntervalsAndSizesInOrder) {
    Html html(Template(kTemplateOverviewPage));
    auto options = [&html](const char* id) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const GumboNode* option : Html::Children(html.ById(id)))
            out.emplace_back(Html::Attr(option, "value"), Html::Text(option));
        return out;
    };
    // The order counts as much as the values, because the overview selects an interval by its
    // place in the list: 300 has to stay at place 4 and 86400 at place 12.
    const char* const kValues[] = {"0",    "15",   "30",   "60",    "300",   "600",  "900",
                                   "1800", "3600", "7200", "14400", "28800", "86400"};
    const char* const kLabels[] = {"NEVER",  "SEC_15", "SEC_30", "MIN_1", "MIN_5", "MIN_10", "MIN_15",
                                   "MIN_30", "HR_1",   "HR_2",   "HR_4",  "HR_8",  "DAY"};
    auto intervals = options("AutoCheck");
    ASSERT_EQ(intervals.size(), 13u);
    for (size_t i = 0; i < 13; ++i) {
        EXPECT_EQ(intervals[i].first, kValues[i]);
        EXPECT_EQ(intervals[i].second, std::string("@NIMBO_OVERVIEW_CHECK_") + kLabels[i] + "@");
    }
    auto sizes = options("FontSize");
    ASSERT_EQ(sizes.size(), 12u);
    for (int i = 0; i < 12; ++i) {
        // The sizes run from 7 to 18 without a gap, so a size is found at its value minus 7.
        EXPECT_EQ(sizes[i].first, std::to_string(7 + i));
        EXPECT_EQ(sizes[i].second, std::to_string(7 + i));
    }
}

TEST(PageTemplateTest, OverviewCommandsAreWired) {
    Html html(Template(kTemplateOverviewPage));
    for (const char* call :
         {"window.external.FilterColor(-1)", "window.external.AddFeed(NewFeed.value)",
          "window.external.Search(Search.value)", "window.external.ToggleViewMode()",
          "window.external.SwitchLanguage()", "window.external.Export()", "window.external.MoreOptions()"}) {
        SCOPED_TRACE(call);
        EXPECT_NE(html.Find(ClickCalls(call)), nullptr);
    }
    // Colour dot n filters with n - 1 and takes the pale suffix from its own placeholder.
    for (int n = 1; n <= 9; ++n) {
        SCOPED_TRACE(n);
        const GumboNode* dot =
            html.Find(ClickCalls("window.external.FilterColor(" + std::to_string(n - 1) + ")"));
        ASSERT_NE(dot, nullptr);
        EXPECT_EQ(Html::Attr(dot, "src"), "res://Nimbo.exe/IDR_COLOR_" + std::to_string(n) +
                                              "@NIMBO_OVERVIEW_COLOR_" + std::to_string(n) + "@");
        EXPECT_EQ(Html::Attr(dot, "height"), "@NIMBO_IMAGE_SCALE_14@");
    }
    // The call and the picture are looked up separately, since the handler need not stand on the
    // image itself.
    const GumboNode* flag = html.Find(ClickCalls("window.external.SwitchLanguage()"));
    const GumboNode* picture = html.Find([](const GumboNode* n) {
        return Html::Attr(n, "src") == "res://Nimbo.exe/@NIMBO_OVERVIEW_LANGUAGE_PIC@";
    });
    ASSERT_NE(picture, nullptr);
    EXPECT_NE(flag, nullptr);
    EXPECT_EQ(Html::Attr(picture, "alt"), "@NIMBO_OVERVIEW_LANGUAGE_PIC_LANGUAGE@");
    EXPECT_EQ(Html::Attr(picture, "height"), "@NIMBO_IMAGE_SCALE_12@");
}

TEST(PageTemplateTest, OverviewRowCarriesCheckImageBetweenItsFirstCells) {
    Html html(Template(kTemplateOverviewEntry));
    const GumboNode* table =
        html.Find(ClickCalls("window.external.ShowDetails('@NIMBO_OVERVIEW_ENTRY_URL@')"));
    ASSERT_NE(table, nullptr);
    const GumboNode* row = html.Find([](const GumboNode* n) { return Html::Tag(n) == GUMBO_TAG_TR; });
    ASSERT_NE(row, nullptr);
    // The children of the row are the icon cell, a script, the name cell and the count cell. An
    // HTML parser leaves a script where it stands between cells, while most other elements there
    // would be moved out of the table.
    std::vector<const GumboNode*> cells = Html::Children(row);
    ASSERT_EQ(cells.size(), 4u);
    EXPECT_EQ(Html::Tag(cells[0]), GUMBO_TAG_TD);
    EXPECT_EQ(Html::Attr(cells[0], "width"), "16");
    EXPECT_EQ(Html::Text(cells[0]), "@NIMBO_OVERVIEW_ENTRY_FAVICON@");
    EXPECT_EQ(Html::Tag(cells[1]), GUMBO_TAG_SCRIPT);
    EXPECT_NE(Html::Text(cells[1]).find("function checkImage(image)"), std::string::npos);
    EXPECT_NE(Html::Text(cells[1]).find("window.external.FavIconFailed(image)"), std::string::npos);
    // The two placeholders touch, so a feed without labels leaves nothing behind its name.
    EXPECT_EQ(Html::Text(cells[2]), "@NIMBO_OVERVIEW_ENTRY_NAME@@NIMBO_OVERVIEW_ENTRY_LABELS@");
    EXPECT_EQ(Html::Attr(cells[3], "align"), "right");
    EXPECT_EQ(Html::Text(cells[3]), "@NIMBO_OVERVIEW_ENTRY_COUNT@");
}

int CountColourDots(const Html& html) {
    // Counts a dot only if it shows a label's colour and also toggles a label, so a coloured
    // picture without that call does not add to the sum.
    return static_cast<int>(
        html.FindAll([](const GumboNode* n) {
                return Html::Attr(n, "src").rfind("res://Nimbo.exe/IDR_COLOR_", 0) == 0 &&
                       Html::Attr(n, "onclick").rfind("window.external.ToggleColor(", 0) == 0;
            })
            .size());
}

TEST(PageTemplateTest, DetailsBarsCarryTheirControls) {
    WideString page = Template(kTemplateDetailsPage);
    // The bar consists of table cells and rows. Parsed on its own it would lose those tags, since
    // the parser ignores them outside a table.
    WideString bottom = Template(kTemplateDetailsBottom);
    // The bottom bar is a row of the page's table: put it in place as the page builder does.
    ReplacePlaceholder(page, u"@NIMBO_DETAILS_BOTTOM@", bottom);
    // Loaded a second time on purpose: page already contains the bottom bar, and the counts for
    // the upper bar need the template without it.
    Html top(Template(kTemplateDetailsPage));
    Html both(page);
    EXPECT_EQ(CountColourDots(top), 9);
    // The bottom bar adds six dots to the nine above, which makes 15.
    EXPECT_EQ(CountColourDots(both), 9 + 6);
    for (const char* call :
         {"window.external.@NIMBO_DETAILS_SHOW_FUNCTION@()", "window.external.MarkAsRead()",
          "window.external.SaveFeed()", "window.external.DeleteFeed()"}) {
        SCOPED_TRACE(call);
        EXPECT_EQ(top.FindAll(ClickCalls(call)).size(), 2u) << "image and label";
        // Image and label in each of the two bars make four elements for one call.
        EXPECT_EQ(both.FindAll(ClickCalls(call)).size(), 4u);
    }
    // The bottom bar's script stays inside the page table, after the entries.
    const GumboNode* script = both.Find([](const GumboNode* n) { return Html::Tag(n) == GUMBO_TAG_SCRIPT; });
    ASSERT_NE(script, nullptr);
    std::string code = Html::Text(script);
    EXPECT_NE(code.find("function toggle(id)"), std::string::npos);
    // The "<" can stand as it is, because the content of a script element is not read as markup.
    EXPECT_NE(code.find("id < @NIMBO_DETAILS_ENTRY_ITEM_COUNT@"), std::string::npos);
    EXPECT_NE(Utf8(page).find("td[id^=\"text_\"] img"), std::string::npos);
}

TEST(PageTemplateTest, EntryCellsAreNumberedByTheItem) {
    WideString entry = Template(kTemplateDetailsEntry);
    // This one replacement numbers the whole entry, from the element ids to the arguments of the
    // calls checked below.
    ReplacePlaceholder(entry, u"@NIMBO_DETAILS_ENTRY_ITEM@", u"3");
    Html html(entry);
    for (const char* id : {"toggle_3", "text_3", "short_3", "link_3"}) {
        SCOPED_TRACE(id);
        EXPECT_NE(html.ById(id), nullptr);
    }
    // The short text starts out hidden.
    EXPECT_NE(Html::Attr(html.ById("short_3"), "style").find("display:none"), std::string::npos);
    EXPECT_EQ(Html::Text(html.ById("text_3")), "@NIMBO_DETAILS_ENTRY_TEXT@");
    for (const char* call :
         {"window.external.Print(3)", "window.external.Mail(3)", "window.external.MarkPostAsRead(3)"}) {
        SCOPED_TRACE(call);
        const GumboNode* image = html.Find(ClickCalls(call));
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(Html::Attr(image, "height"), "@NIMBO_IMAGE_SCALE_18@");
    }
    // Whether the control for marking a post can be seen is a placeholder of its own, so the
    // template alone does not decide it.
    EXPECT_NE(Html::Attr(html.Find(ClickCalls("window.external.MarkPostAsRead(3)")), "style")
                  .find("display:@NIMBO_DETAILS_MARK_POST_AS_READ_CONTROL@"),
              std::string::npos);
}

TEST(PageTemplateTest, PopupPageHoldsTheMarquee) {
    Html html(Template(108));
    const GumboNode* body = html.Find([](const GumboNode* n) { return Html::Tag(n) == GUMBO_TAG_BODY; });
    EXPECT_EQ(Html::Attr(body, "onload"), "init();");
    const GumboNode* frame = html.ById("Frame");
    ASSERT_NE(frame, nullptr);
    for (const char* id : {"Main", "TitleMarquee", "TextMarquee", "Content"})
        EXPECT_NE(html.ById(id), nullptr) << id;
    EXPECT_NE(html.Find(ClickCalls("window.external.Close()")), nullptr);
    const GumboNode* script = html.Find([](const GumboNode* n) { return Html::Tag(n) == GUMBO_TAG_SCRIPT; });
    ASSERT_NE(script, nullptr);
    std::string code = Html::Text(script);
    EXPECT_NE(code.find("window.external.ShowNext(@NIMBO_TASKBARINFO_NEXT@)"), std::string::npos);
    EXPECT_NE(code.find("}, 1);"), std::string::npos);
    EXPECT_NE(code.find("}, 20);"), std::string::npos);

    // A cell stands in the row of the page's "Content" table.
    WideString row(u"<table><tr>");
    // The cell needs the table and row around it; without them the parser would drop the td tag
    // and the search below would find nothing.
    row.Append(Template(109));
    row.Append(u"</tr></table>");
    Html cell(row);
    const GumboNode* td = cell.Find([](const GumboNode* n) { return Html::Tag(n) == GUMBO_TAG_TD; });
    ASSERT_NE(td, nullptr);
    EXPECT_TRUE(Html::HasAttr(td, "nowrap"));
    EXPECT_EQ(Html::Text(td), "@NIMBO_TASKBARINFO_TITLE@");
}

// --- Substitution -----------------------------------------------------------------

TEST(PageTemplateTest, ValuesAreNeverReadForPlaceholders) {
    PageFiller fill;
    // The value names another placeholder and also itself. Both have to come out as plain text,
    // while the date that stands in the page outside the value is replaced by "5 May".
    fill.Set(u"@NIMBO_DETAILS_ENTRY_TITLE@",
             u"Due @NIMBO_DETAILS_ENTRY_DATE@, see @NIMBO_DETAILS_ENTRY_TITLE@");
    fill.Set(u"@NIMBO_DETAILS_ENTRY_DATE@", u"5 May");
    // A style text that a removed placeholder would join into "@import".
    fill.Set(u"@NIMBO_DETAILS_ENTRY_TEXT@", u"<i>@imp@NIMBO_DETAILS_ENTRY_DOTS@ort url(x)</i>");
    fill.Set(u"@NIMBO_DETAILS_ENTRY_DOTS@", u"");
    // Besides the known names the page holds a name without a value and the bare prefix, and both
    // are left as they are. In the last item the first of two at signs closes the placeholder, so
    // the second one remains after "5 May".
    WideString page = fill.Fill(
        u"<b>@NIMBO_DETAILS_ENTRY_TITLE@</b> <i>@NIMBO_DETAILS_ENTRY_DATE@</i>@NIMBO_DETAILS_ENTRY_TEXT@"
        u"@NIMBO_DETAILS_ENTRY_DOTS@ @NIMBO_MISSING@ @NIMBO_@ @NIMBO_DETAILS_ENTRY_DATE@@");
    EXPECT_EQ(page.View(),
              u"<b>Due @NIMBO_DETAILS_ENTRY_DATE@, see @NIMBO_DETAILS_ENTRY_TITLE@</b> <i>5 May</i>"
              u"<i>@imp@NIMBO_DETAILS_ENTRY_DOTS@ort url(x)</i> @NIMBO_MISSING@ @NIMBO_@ 5 May@");

    // Cleaned feed values hold no "@" inside their tags: not even a later replacement over the
    // whole page (the popup's, made when it shows) can put anything into their attributes.
    WideString entry(u"<p>@NIMBO_DETAILS_ENTRY_TITLE@</p><img height=\"@NIMBO_IMAGE_SCALE_9@\">");
    PageFiller clean;
    clean.Set(u"@NIMBO_DETAILS_ENTRY_TITLE@",
              FeedHtmlValue(u"<img src=\"http://a.example/x.gif\" alt=\"@NIMBO_IMAGE_SCALE_9@\">T "
                            u"@NIMBO_IMAGE_SCALE_9@ a@b"));
    WideString filled = clean.Fill(entry);
    // Plays a later step that goes over the finished page. Its value would close an attribute and
    // add a handler if it were put into the feed's alt.
    ReplacePlaceholder(filled, u"@NIMBO_IMAGE_SCALE_9@", u"\" onerror=\"alert(1)");
    EXPECT_EQ(filled.Find(u"@NIMBO_IMAGE_SCALE_9@"), -1) << "our own placeholder is filled";
    Html html(filled);
    // Only the feed's image has an alt; the one from the entry has just a height, so this finds
    // the right one.
    const GumboNode* image =
        html.Find([](const GumboNode* n) { return Html::Attr(n, "alt") != "\x01missing"; });
    ASSERT_NE(image, nullptr);
    // The parsed value still reads as the name, although the search in the page text no longer
    // finds it: the at signs are written there as character references, which a text replacement
    // does not match.
    EXPECT_EQ(Html::Attr(image, "alt"), "@NIMBO_IMAGE_SCALE_9@");
    EXPECT_FALSE(Html::HasAttr(image, "onerror"));
}

// SHA-256 of the text, in base64: what a policy names a handler by.
std::string HandlerHash(const std::string& text) {
    GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(checksum, reinterpret_cast<const guchar*>(text.data()),
                      static_cast<gssize>(text.size()));
    guint8 digest[32];
    // Goes in as the size of the buffer and comes out as the number of bytes written, which is 32
    // for SHA-256.
    gsize length = sizeof digest;
    g_checksum_get_digest(checksum, digest, &length);
    g_checksum_free(checksum);
    gchar* encoded = g_base64_encode(digest, length);
    // Copied before g_free releases the buffer that GLib allocated.
    std::string out = encoded;
    g_free(encoded);
    return out;
}

TEST(PageTemplateTest, FillerAllowsOnlyTheTemplatesOwnScriptsAndHandlers) {
    // The page has one handler in double quotes, one in single quotes and a script, and the filler
    // has to recognise all three. The "<" in the title and in the script's condition must not be
    // taken for the start of a tag.
    const WideString page(
        u"<!DOCTYPE html><html><head><title>a < b</title></head><body>"
        u"<b onclick=\"window.external.Open('@NIMBO_DETAILS_LINK@')\" title=\"t\">@NIMBO_DETAILS_TITLE@</b>"
        u"<i ondblclick='toggle(@NIMBO_DETAILS_ENTRY_ITEM@);'>i</i>"
        u"<script>for (var id = 0; id < @NIMBO_DETAILS_ENTRY_ITEM_COUNT@; id++) toggle(id);</script>"
        u"</body></html>");
    PageFiller fill;
    fill.Set(u"@NIMBO_DETAILS_LINK@", ScriptStringValue(u"http://a.example/?a=1&b='2'"));
    // A value with markup of its own (as a faulty cleaning could leave it): its handler and
    // script are not the template's, so the policy allows neither.
    fill.Set(u"@NIMBO_DETAILS_TITLE@", u"<u onclick=\"alert(1)\">x</u><script>alert(2)</script>");
    fill.SetNumber(u"@NIMBO_DETAILS_ENTRY_ITEM@", 3);
    fill.SetNumber(u"@NIMBO_DETAILS_ENTRY_ITEM_COUNT@", 2);
    WideString filled = fill.Fill(page);
    // Filling again must neither add to the policy nor change the nonce, so that equal content
    // gives an equal page.
    EXPECT_EQ(fill.Fill(page), filled) << "the same page gives the same text";

    Html html(filled);
    const GumboNode* meta = html.Find([](const GumboNode* n) { return Html::Tag(n) == GUMBO_TAG_META; });
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(Html::Attr(meta, "http-equiv"), "Content-Security-Policy");
    const GumboNode* head = html.Find([](const GumboNode* n) { return Html::Tag(n) == GUMBO_TAG_HEAD; });
    // A policy in a meta element governs only what comes after it, so it has to stand first in the
    // head.
    EXPECT_EQ(Html::Children(head).front(), meta) << "before anything else of the head";
    std::string policy = Html::Attr(meta, "content");
    const std::string nonce = PageScriptNonce().Utf8();
    // The nonce covers script elements. Hashes apply to handler attributes only together with
    // 'unsafe-hashes', so that keyword has to be there.
    EXPECT_NE(policy.find("script-src 'nonce-" + nonce + "' 'unsafe-hashes' "), std::string::npos) << policy;
    // The hash is taken over the handler as the browser runs it: after filling, with the link's
    // quotes escaped by backslashes and with character references turned back into characters.
    EXPECT_NE(policy.find("'sha256-" +
                          HandlerHash("window.external.Open('http://a.example/?a=1&b=\\'2\\'')") + "'"),
              std::string::npos)
        << policy;
    EXPECT_NE(policy.find("'sha256-" + HandlerHash("toggle(3);") + "'"), std::string::npos);
    // The handler that came in with the value has no hash in the policy, so a browser that follows
    // the policy does not run it.
    EXPECT_EQ(policy.find("'sha256-" + HandlerHash("alert(1)") + "'"), std::string::npos);
    for (const char* directive :
         {"default-src 'none'", "style-src 'unsafe-inline'", "img-src * data: res:", "base-uri 'none'"})
        EXPECT_NE(policy.find(directive), std::string::npos) << directive;

    std::vector<const GumboNode*> scripts =
        html.FindAll([](const GumboNode* n) { return Html::Tag(n) == GUMBO_TAG_SCRIPT; });
    // The title stands before the template's script in the body, so the script that came with it
    // is the first of the two.
    ASSERT_EQ(scripts.size(), 2u);
    EXPECT_EQ(Html::Attr(scripts[0], "nonce"), "\x01missing") << "the value's script";
    EXPECT_EQ(Html::Attr(scripts[1], "nonce"), nonce);
    EXPECT_NE(Html::Text(scripts[1]).find("id < 2;"), std::string::npos);
    EXPECT_EQ(Html::Text(html.Find([](const GumboNode* n) { return Html::Tag(n) == GUMBO_TAG_TITLE; })),
              "a < b");

    // A fragment without a head gets no policy of its own; its handlers join the page's.
    PageFiller page2;
    WideString fragment = page2.Fill(FaviconFragment(u"http://a.example/f.ico"));
    EXPECT_EQ(fragment.Find(u"Content-Security-Policy"), -1);
    EXPECT_NE(page2.PolicyElement().Utf8().find(HandlerHash("window.external.FavIconFailed(this);")),
              std::string::npos);
}

TEST(PageTemplateTest, FeedValuesLoseActiveContent) {
    Html html(FeedHtmlValue(u"<p onclick=\"alert(1)\">Hello<script>alert(2)</script> world</p>"));
    const GumboNode* p = html.Find([](const GumboNode* n) { return Html::Tag(n) == GUMBO_TAG_P; });
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(Html::HasAttr(p, "onclick"));
    // The script goes together with its content, and the text on both sides of it joins up with
    // its blank kept.
    EXPECT_EQ(Html::Text(p), "Hello world");
    EXPECT_TRUE(FeedUrlAttributeValue(u"javascript:alert(1)").IsEmpty());
    // Browsers skip leading blanks and tabs inside a scheme and ignore its case, so this spelling
    // has to be refused like the plain one.
    EXPECT_TRUE(FeedUrlAttributeValue(u" JaVa\tScript:alert(1)").IsEmpty());
    // An accepted URL is kept and only written for an attribute: the ampersand and the double
    // quotes become character references.
    EXPECT_EQ(FeedUrlAttributeValue(u"http://a.example/x?a=1&b=\"2\""),
              WideString(u"http://a.example/x?a=1&amp;b=&quot;2&quot;"));
}

TEST(PageTemplateTest, ColourDotsAndFontSizes) {
    WideString page = Template(kTemplateOverviewPage);
    // Bit 3 belongs to dot n = 4, the only one without the suffix in the loop below.
    ReplaceColorDots(page, u"@NIMBO_OVERVIEW_COLOR_", 1u << 3);
    ReplaceOverviewFontSizes(page, 10);
    Html html(page);
    for (int n = 1; n <= 9; ++n) {
        SCOPED_TRACE(n);
        const GumboNode* dot =
            html.Find(ClickCalls("window.external.FilterColor(" + std::to_string(n - 1) + ")"));
        std::string src = Html::Attr(dot, "src");
        EXPECT_EQ(src, "res://Nimbo.exe/IDR_COLOR_" + std::to_string(n) + (n == 4 ? "" : "_i"));
        // The pale name the page writes is an image that the "res" scheme serves.
        EXPECT_TRUE(ResourceUrlLookup(ResourceNameFromUrl(src)));
    }
    // Find gives -1 when there is no match and the position otherwise. No size placeholder may
    // remain, and a size of 10 has to appear as 9pt.
    EXPECT_EQ(page.Find(u"@NIMBO_OVERVIEW_ENTRY_FONT_SIZE"), -1);
    EXPECT_GE(page.Find(u"font:9pt tahoma"), 0);

    WideString sizes(u"@NIMBO_FONT_SIZE_LARGE@ @NIMBO_FONT_SIZE_SMALL@ @NIMBO_DETAILS_ENTRY_FONT_SIZE@");
    // From a size of 10 the large text gets one point more, the small one a point less, and the
    // entry keeps 10.
    ReplaceDetailsFontSizes(sizes, 10);
    EXPECT_EQ(sizes, WideString(u"11pt 9pt 10pt"));
    EXPECT_EQ(FontSizeValue(18), WideString(u"18pt"));
}

TEST(PageTemplateTest, ImageScales) {
    // The scale is the number of pixels per inch divided by 96. Zero and negative numbers count as
    // 96.
    EXPECT_EQ(DpiScale(96), 1.0);
    EXPECT_EQ(DpiScale(192), 2.0);
    EXPECT_EQ(DpiScale(0), 1.0) << "no device context";
    EXPECT_EQ(DpiScale(-5), 1.0);
    // Sizes are rounded to the nearest whole pixel. At 120 the scale is 1.25, so 9 gives 11.25 and
    // becomes 11, and 16 gives exactly 20. At 144 the scale is 1.5, so 13 gives 19.5 and becomes
    // 20.
    struct Case {
        int ppi;
        int n;
        const char16_t* value;
    } cases[] = {{96, 9, u"9"},   {96, 14, u"14"},  {120, 9, u"11"},  {120, 16, u"20"},
                 {192, 9, u"18"}, {192, 14, u"28"}, {144, 13, u"20"}, {0, 18, u"18"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ppi << " ppi, " << c.n);
        EXPECT_EQ(ImageScaleValue(c.n, DpiScale(c.ppi)), WideString(c.value));
    }

    // The overview at 96 and at 192 pixels per inch: the refresh arrow and the colour dots.
    for (int ppi : {96, 192}) {
        SCOPED_TRACE(ppi);
        WideString page = Template(kTemplateOverviewPage);
        // Put in before the scaling, because the row brings a scale placeholder for its arrow that
        // the next step has to find.
        ReplacePlaceholder(page, u"@NIMBO_OVERVIEW_STATUS@", StatusRowFragment(false, 10, u"Refresh"));
        ReplaceImageScales(page, DpiScale(ppi));
        Html html(page);
        // 1 or 2, exact because both densities are multiples of 96. The expected heights are then
        // 9 and 14 or 18 and 28.
        int f = ppi / 96;
        const GumboNode* arrow = html.Find(
            [](const GumboNode* n) { return Html::Attr(n, "src") == "res://Nimbo.exe/IDR_REFRESH"; });
        EXPECT_EQ(Html::Attr(arrow, "height"), std::to_string(9 * f));
        EXPECT_EQ(Html::Attr(html.Find(ClickCalls("window.external.FilterColor(0)")), "height"),
                  std::to_string(14 * f));
        EXPECT_EQ(page.Find(u"@NIMBO_IMAGE_SCALE_"), -1);
    }

    WideString popup(
        u"@NIMBO_IMAGE_SCALE_9@ @NIMBO_IMAGE_SCALE_13@ @NIMBO_IMAGE_SCALE_31@ @NIMBO_IMAGE_SCALE_16@");
    // 16 is not one of the sizes that the popup replaces, so its placeholder stays.
    ReplacePopupImageScales(popup, 2.0);
    EXPECT_EQ(popup, WideString(u"18 26 62 @NIMBO_IMAGE_SCALE_16@"));
}

TEST(PageTemplateTest, ShortText) {
    // The limit is 200 characters. A text of 199 comes back unchanged, while one of exactly 200
    // already gets the ellipsis.
    std::u16string a250(250, u'a'), a200(200, u'a');
    // 195 characters and the five of the reference make exactly 200, so the reference is kept
    // whole and "yy" is cut off.
    std::u16string amp = std::u16string(195, u'x') + u"&amp;yy";
    // Tags do not count. A "<" that no ">" closes drops the rest of the text, and a lone ">" is
    // removed, which leaves two blanks in "a > b". After 198 characters "&nbsp;" would end at 204,
    // so it is left out. With 150 characters, a bare "&" and a long word, 49 letters of the word
    // still fit: 150 + 1 + 49 = 200.
    struct Case {
        std::u16string text;
        std::u16string expected;
    } cases[] = {
        {u"<p>Hello</p> <b>world</b>", u"Hello world"},
        {a250, a200 + u"&hellip;"},
        {a200, a200 + u"&hellip;"},
        {std::u16string(199, u'a'), std::u16string(199, u'a')},
        {u"abc<def", u"abc"},
        {u"a > b", u"a  b"},
        {u"line\r\nbreak &lt;tag&gt;", u"line\r\nbreak &lt;tag&gt;"},
        // A reference counts with all its characters and is never cut in the count.
        {amp, std::u16string(195, u'x') + u"&amp;&hellip;"},
        // One that the limit would cut in two is left out whole, never shown half.
        {std::u16string(198, u'x') + u"&nbsp;y", std::u16string(198, u'x') + u"&hellip;"},
        {std::u16string(197, u'x') + u"&#8230;", std::u16string(197, u'x') + u"&hellip;"},
        {u"<p>" + std::u16string(196, u'x') + u"</p><p>&amp;</p>", std::u16string(196, u'x') + u"&hellip;"},
        // A bare "&" before a long word is no reference: the word is cut as usual.
        {std::u16string(150, u'x') + u"&" + std::u16string(60, u'y'),
         std::u16string(150, u'x') + u"&" + std::u16string(49, u'y') + u"&hellip;"},
        {u"", u""},
        // Blocks and line breaks keep their words apart; inline elements do not.
        {u"<p>with contempt</p><p>Donald Trump</p>", u"with contempt Donald Trump"},
        {u"a<br>b<br/>c", u"a b c"},
        {u"<ul><li>one</li><li>two</li></ul>three", u"one two three"},
        {u"<table><tr><td>1</td><td>2</td></tr></table>", u"1 2"},
        {u"in<b>line</b>d <i>x</i>", u"inlined x"},
        {u"end.</p>\n<p>Next", u"end.\nNext"},
        {std::u16string(199, u'x') + u"</p><p>y", std::u16string(199, u'x') + u"&hellip;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(WideString(c.text.c_str()).Utf8().substr(0, 40));
        EXPECT_EQ(MakeShortText(c.text.c_str()).View(), c.expected);
    }
    // Null is treated like an empty text.
    EXPECT_TRUE(MakeShortText(nullptr).IsEmpty());
    // A character outside the basic plane is not split at the limit.
    std::u16string astral = std::u16string(199, u'a') + u"\U0001F600b";
    // The emoji takes two UTF-16 units, the 200th and the 201st. The pair is kept whole although
    // it passes the limit by one, and the "b" after it is dropped.
    EXPECT_EQ(MakeShortText(astral.c_str()).View(), std::u16string(199, u'a') + u"\U0001F600&hellip;");
}

TEST(PageTemplateTest, LinkNames) {
    // The http scheme with its slashes is removed wherever it stands, in the third example also
    // inside the query. The https scheme stays, so the name still shows it.
    EXPECT_EQ(LinkNameValue(u"http://a.example/x"), WideString(u"a.example/x"));
    EXPECT_EQ(LinkNameValue(u"https://a.example/x"), WideString(u"https://a.example/x"));
    EXPECT_EQ(LinkNameValue(u"http://a.example/?u=http://b.example"), WideString(u"a.example/?u=b.example"));
    EXPECT_TRUE(LinkNameValue(u"").IsEmpty());
}

TEST(PageTemplateTest, EscapeBackslashes) {
    // Each backslash is doubled, so the two at the start of a server path become four. Forward
    // slashes are left alone, and null gives an empty text.
    EXPECT_EQ(EscapeBackslashes(u"C:\\feeds\\a.xml"), WideString(u"C:\\\\feeds\\\\a.xml"));
    EXPECT_EQ(EscapeBackslashes(u"\\\\server"), WideString(u"\\\\\\\\server"));
    EXPECT_EQ(EscapeBackslashes(u"/home/a.xml"), WideString(u"/home/a.xml"));
    EXPECT_TRUE(EscapeBackslashes(u"").IsEmpty());
    EXPECT_TRUE(EscapeBackslashes(nullptr).IsEmpty());
}

// Reads a single-quoted script string literal back; false when it ends before the quote
// that closes it (the value broke out).
bool UnquoteScriptString(const std::string& literal, std::string& out) {
    out.clear();
    for (size_t i = 0; i < literal.size(); ++i) {
        char c = literal[i];
        // A bare quote or a bare line break ends a script literal at this point.
        if (c == '\'' || c == '\n' || c == '\r')
            return false;
        if (c != '\\') {
            out += c;
            continue;
        }
        // A backslash at the very end would escape the closing quote, and the string would run on
        // into the code behind it.
        if (++i == literal.size())
            return false;
        switch (literal[i]) {
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 'u':
                // The line and paragraph separators are the only characters accepted in the "u"
                // form.
                if (literal.compare(i, 5, "u2028") == 0)
                    out += "\u2028";
                else if (literal.compare(i, 5, "u2029") == 0)
                    out += "\u2029";
                else
                    return false;
                // i stands on the "u", so this moves it to the last of the four digits, and the
                // loop's own increment goes past it.
                i += 4;
                break;
            // Other escaped characters stand for themselves, such as a quote or a backslash.
            default:
                out += literal[i];
        }
    }
    return true;
}

TEST(PageTemplateTest, ScriptStringsHandTheValueBackUnchanged) {
    EXPECT_EQ(ScriptStringValue(u"C:\\feeds\\a.xml"), WideString(u"C:\\\\feeds\\\\a.xml"));
    const char* const values[] = {
        "C:\\feeds\\a.xml",
        "http://a.example/f?x=1&y=2",
        "it's",
        "a\"b",
        "x&#39;);alert(1);//",
        "x&apos;);alert(1);//",
        "line\nbreak\r",
        "sep\u2028arator",
        "</script><script>alert(1)</script>",
        "\\'",
        "mail@NIMBO_OVERVIEW_STATUS_TEXT@",
    };
    // Each value goes the whole way that a feed URL goes: escaped for the script, put into a
    // handler attribute, parsed as HTML and read back as a script string. It has to come out equal
    // to what went in.
    for (const char* value : values) {
        SCOPED_TRACE(value);
        WideString row(
            u"<table onclick=\"window.external.ShowDetails('@NIMBO_OVERVIEW_ENTRY_URL@')\"></table>");
        ReplacePlaceholder(row, u"@NIMBO_OVERVIEW_ENTRY_URL@", ScriptStringValue(U16(value).c_str()));
        // A later replacement over the same row. One of the values contains this placeholder's
        // name; if it were matched there, the quote in the new text would end the string.
        ReplacePlaceholder(row, u"@NIMBO_OVERVIEW_STATUS_TEXT@", u"')+alert(1)+('");
        Html html(row);
        std::string handler = Html::Attr(
            html.Find([](const GumboNode* n) { return Html::Tag(n) == GUMBO_TAG_TABLE; }), "onclick");
        const std::string prefix = "window.external.ShowDetails('", suffix = "')";
        ASSERT_EQ(handler.rfind(prefix, 0), 0u) << handler;
        // With at least this length prefix and suffix cannot overlap, so the part cut out between
        // them below has a valid length.
        ASSERT_GE(handler.size(), prefix.size() + suffix.size());
        ASSERT_EQ(handler.substr(handler.size() - suffix.size()), suffix) << handler;
        std::string script;
        ASSERT_TRUE(UnquoteScriptString(
            handler.substr(prefix.size(), handler.size() - prefix.size() - suffix.size()), script))
            << handler;
        EXPECT_EQ(script, value);
    }
}

// --- Fragments --------------------------------------------------------------------

TEST(PageTemplateTest, FaviconFragment) {
    Html html(FaviconFragment(u"http://a.example/favicon.ico"));
    const GumboNode* image = html.ById("favicon");
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(Html::Attr(image, "src"), "http://a.example/favicon.ico");
    EXPECT_EQ(Html::Attr(image, "onload"), "checkImage(this);");
    EXPECT_EQ(Html::Attr(image, "onerror"), "window.external.FavIconFailed(this);");
    // The sizes are still placeholders, because the fragment is scaled together with the page it
    // goes into.
    EXPECT_EQ(Html::Attr(image, "style"), "width:@NIMBO_IMAGE_SCALE_16@px;height:@NIMBO_IMAGE_SCALE_16@px");
    // The temporary Html lives until the end of the statement, so the node is still there when
    // Attr copies the value out.
    EXPECT_EQ(Html::Attr(Html(FaviconFragment(u"res://Nimbo.exe/IDR_RSS")).ById("favicon"), "src"),
              "res://Nimbo.exe/IDR_RSS");
    // The value is a script URL followed by a quote that would start a second attribute. The image
    // is still written, but neither part may get through.
    Html hostile(FaviconFragment(u"javascript:alert(1)\" onmouseover=\"alert(2)"));
    const GumboNode* refused = hostile.ById("favicon");
    ASSERT_NE(refused, nullptr);
    EXPECT_FALSE(Html::HasAttr(refused, "onmouseover"));
    EXPECT_EQ(Html::Attr(refused, "src").find("javascript"), std::string::npos);
}

// A status row stands in the status table of the overview page.
WideString InTable(const WideString& rows) {
    // A table row parsed without a table loses its tags, so the row and its handler could not be
    // found.
    WideString out(u"<table>");
    out.Append(rows);
    out.Append(u"</table>");
    return out;
}

TEST(PageTemplateTest, StatusRows) {
    // The text has quotes in it, so the check of the alt below also shows that they do not end the
    // attribute.
    Html idle(InTable(StatusRowFragment(false, 10, u"Refresh \"now\"")));
    const GumboNode* row = idle.Find(ClickCalls("window.external.Refresh()"));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(Html::Tag(row), GUMBO_TAG_TR);
    const GumboNode* arrow = idle.Find([](const GumboNode* n) { return Html::Tag(n) == GUMBO_TAG_IMG; });
    EXPECT_EQ(Html::Attr(arrow, "alt"), "Refresh \"now\"");
    EXPECT_EQ(Html::Attr(arrow, "height"), "@NIMBO_IMAGE_SCALE_9@");
    const GumboNode* text = idle.Find([](const GumboNode* n) { return Html::Tag(n) == GUMBO_TAG_FONT; });
    EXPECT_EQ(Html::Attr(text, "style"), "font:9pt tahoma,verdana");
    // The fragment sets the style but leaves the text to a placeholder that is filled later with
    // the page.
    EXPECT_EQ(Html::Text(text), "@NIMBO_OVERVIEW_STATUS_TEXT@");

    Html checking(InTable(StatusRowFragment(true, 10, u"Refresh")));
    // While a check runs the row has neither a handler nor an arrow, so it offers nothing to start
    // another one with.
    EXPECT_TRUE(checking.FindAll([](const GumboNode* n) { return Html::HasAttr(n, "onclick"); }).empty());
    EXPECT_EQ(checking.Find([](const GumboNode* n) { return Html::Tag(n) == GUMBO_TAG_IMG; }), nullptr);
}

TEST(PageTemplateTest, DetailsTitle) {
    WideString title =
        DetailsTitleFragment(u"News <script>alert(1)</script>& more", u"logo.png", u"http://a.example/blog/");
    // The fragment leaves the link inside its handlers as a placeholder. It stands within a script
    // string, so it is filled with a value escaped for scripts.
    ReplacePlaceholder(title, u"@NIMBO_DETAILS_LINK@", ScriptStringValue(u"http://a.example/blog/"));
    Html html(title);
    std::vector<const GumboNode*> opens =
        html.FindAll(ClickCalls("window.external.Open('http://a.example/blog/')"));
    ASSERT_EQ(opens.size(), 2u) << "name and image";
    // The script is gone with its content, and the single ampersand of the title reads as one
    // character after parsing.
    EXPECT_EQ(Html::Text(opens[0]), "News & more");
    EXPECT_EQ(Html::Attr(opens[1], "class"), "header_image");
    // The image was given as a bare file name and is resolved against the site's address, the
    // third argument.
    EXPECT_EQ(Html::Attr(opens[1], "src"), "http://a.example/blog/logo.png");
    EXPECT_TRUE(html.FindAll([](const GumboNode* n) { return Html::Tag(n) == GUMBO_TAG_SCRIPT; }).empty());

    // Without an image name no image element is written, and the address may then be null.
    Html plain(DetailsTitleFragment(u"Feed", u"", nullptr));
    EXPECT_EQ(plain.Find([](const GumboNode* n) { return Html::Tag(n) == GUMBO_TAG_IMG; }), nullptr);
    // The title for the case without a feed holds a no-break space, so its font element is not
    // empty.
    Html empty{WideString(kDetailsEmptyTitleFragment)};
    EXPECT_EQ(Html::Text(empty.Find([](const GumboNode* n) { return Html::Tag(n) == GUMBO_TAG_FONT; })),
              "\u00A0");
}

}  // namespace
}  // namespace nimbo
