// What the keyboard and a screen reader find on the two panes' pages: every action a click
// starts is also a control that takes the focus, every control has a name, and the feed list
// and the posts say what they are.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "foundation/LocalizedStrings.h"
#include "model/AppState.h"
#include "model/Feed.h"
#include "model/FeedList.h"
#include "support/FakeBrowserHost.h"
#include "views/DetailsPage.h"
#include "views/OverviewPage.h"
#include "views/PageContext.h"

namespace nimbo {
namespace {

using test::FakeBrowserHost;
using test::HtmlPage;

WideString W(std::string_view utf8) {
    WideString text;
    text.AssignUtf8(utf8);
    return text;
}

std::string Role(const GumboNode* element) {
    return HtmlPage::Attribute(element, "role");
}

// Goes by the written role alone. Plain inputs and lists are not covered, so the check of names
// asks for their tags as well.
bool IsControl(const GumboNode* element) {
    const std::string role = Role(element);
    return role == "button" || role == "link" || role == "option";
}

// With nothing but blanks the first erase starts at 0 and runs to npos, which empties the text.
// The second search then gives npos as well, and npos + 1 wraps to 0, still a valid start.
std::string Trimmed(std::string text) {
    const char* blanks = " \t\r\n";
    text.erase(0, text.find_first_not_of(blanks));
    text.erase(text.find_last_not_of(blanks) + 1);
    return text;
}

// The name a screen reader gives a control, as far as these pages need it.
std::string NameOf(const HtmlPage& page, const GumboNode* element) {
    // The sources are tried in order until one gives a text: aria-label, the element that
    // aria-labelledby refers to, the element's own text, its alt, and last the alt of an image
    // inside it.
    std::string name = HtmlPage::Attribute(element, "aria-label");
    if (name.empty() && HtmlPage::HasAttribute(element, "aria-labelledby")) {
        const GumboNode* label = page.ById(HtmlPage::Attribute(element, "aria-labelledby"));
        // A reference to an id that the page does not have leaves the name empty, so the later
        // sources still get their turn.
        name = label ? HtmlPage::Text(label) : "";
    }
    if (name.empty())
        name = HtmlPage::Text(element);
    if (name.empty())
        name = HtmlPage::Attribute(element, "alt");
    for (const GumboNode* image : page.ByTag("img", element)) {
        if (name.empty())
            name = HtmlPage::Attribute(image, "alt");
    }
    return Trimmed(name);
}

// Runs over the page twice. The first pass notes for each click handler whether some element with
// it can be reached by Tab; the second checks names, tabindex values and aria texts on the single
// elements.
void ExpectKeyboardReachableAndNamed(const HtmlPage& page) {
    // Some element with each click handler takes the focus as a control (a label dot in a row
    // does what the list's own heading does).
    std::map<std::string, bool> actions;
    for (const GumboNode* element : page.Elements()) {
        std::string click = HtmlPage::Attribute(element, "onclick");
        if (click.empty())
            continue;
        const std::string stop = "event.stopPropagation();";
        // Without this prefix the call of a label dot equals the call of the list's heading, so
        // both fall into one entry and the heading's reachability counts for the dot.
        if (click.rfind(stop, 0) == 0)
            click.erase(0, stop.size());
        const bool reachable = IsControl(element) && HtmlPage::Attribute(element, "tabindex") == "0";
        // A new entry starts as false, and once an element is reachable the entry stays true,
        // whatever the order of the elements.
        actions[click] = actions[click] || reachable;
    }
    // Keeps the loop below from passing just because the page had few handlers or none.
    EXPECT_GT(actions.size(), 10u);
    for (const auto& [click, reachable] : actions)
        EXPECT_TRUE(reachable) << click;

    for (const GumboNode* element : page.Elements()) {
        if (IsControl(element) || HtmlPage::TagName(element) == "input" ||
            HtmlPage::TagName(element) == "select") {
            EXPECT_FALSE(NameOf(page, element).empty())
                << HtmlPage::TagName(element) << " " << HtmlPage::Attribute(element, "onclick");
        }
        if (Role(element) != "article") {  // posts take the focus from the keys that move between them
            EXPECT_NE(HtmlPage::Attribute(element, "tabindex"), "-1") << HtmlPage::Attribute(element, "id");
        }
        const GumboVector& attributes = element->v.element.attributes;
        for (unsigned i = 0; i < attributes.length; ++i) {
            const auto* attribute = static_cast<const GumboAttribute*>(attributes.data[i]);
            // A placeholder left in an aria attribute would be read out in place of the text, so
            // none may remain.
            if (std::string(attribute->name).rfind("aria-", 0) == 0) {
                EXPECT_EQ(std::string(attribute->value).find("@NIMBO_"), std::string::npos)
                    << attribute->value;
            }
        }
    }
}

class PageKeyboardAccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        strings.SetLanguage(2057);
        state.language = 2057;
        context.feeds = &feeds;
        context.state = &state;
        context.strings = &strings;
        context.overviewHost = &overview;
        context.detailsHost = &details;
    }

    // Appends a loaded feed whose posts are all unread. The posts count from 0: post 1 has the crc
    // 11, the title "Post 1" and a link that ends in 1, which lets a test find the parts of a post
    // by its number.
    Feed& AddFeed(std::string_view url, int posts, uint32_t colors) {
        auto* feed = new Feed;
        feed->SetUrl(W(url));
        feed->SetTitle(W(std::string("Title of ") + std::string(url)));
        feed->SetLink(W("http://site.example/"));
        feed->loaded = 1;
        feed->colors = colors;
        for (int i = 0; i < posts; ++i) {
            auto post = std::make_shared<Post>();
            post->crc = 10u + static_cast<uint32_t>(i);
            post->title = W("Post " + std::to_string(i));
            post->text = W("<p>body <a href=\"http://x.example/\">inside</a></p>");
            post->link = W("http://site.example/" + std::to_string(i));
            // The pointer is moved into the list, so post is not used after this line.
            feed->posts.Add(std::move(post));
        }
        feed->unreadCount = posts;
        feeds.Append(feed);
        return *feed;
    }

    FeedList feeds;
    AppState state;
    LocalizedStrings strings;
    FakeBrowserHost overview;
    FakeBrowserHost details;
    PageContext context;
};

TEST_F(PageKeyboardAccessTest, FeedListIsAListboxOfOptionsWithItsSelection) {
    AddFeed("http://a", 1, 0x4);
    AddFeed("http://b", 2, 0x4);
    state.selectedUrl = W("http://b");
    // 0x4 is bit 2, named Yellow below. Both feeds carry it, so the filter hides neither of them.
    state.filterColor = 0x4;  // the third label
    BuildOverviewPage(context, false);
    const HtmlPage& page = *overview.Document();
    ExpectKeyboardReachableAndNamed(page);

    std::vector<const GumboNode*> lists = page.WithAttributeContaining("role", "listbox");
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(HtmlPage::Attribute(lists[0], "aria-label"), "All Feeds");
    std::vector<std::string> rows;
    for (const GumboNode* row : page.WithAttributeContaining("role", "option")) {
        EXPECT_NE(HtmlPage::Ancestor(row, "div"), nullptr);
        // Selection and call are joined into one text, so the comparison below checks the number
        // of rows, their order and which one is selected.
        rows.push_back(HtmlPage::Attribute(row, "aria-selected") + " " + HtmlPage::Attribute(row, "onclick"));
    }
    EXPECT_EQ(rows, (std::vector<std::string>{"false window.external.ShowDetails('http://a')",
                                              "true window.external.ShowDetails('http://b')"}));

    // The filter's dots are toggle buttons named by their colours.
    std::vector<std::string> dots;
    // The heading and the dots inside the rows also call FilterColor. Only the dots of the filter
    // bar have aria-pressed, which leaves nine.
    for (const GumboNode* dot : page.WithAttributeContaining("onclick", "window.external.FilterColor("))
        if (HtmlPage::HasAttribute(dot, "aria-pressed"))
            dots.push_back(HtmlPage::Attribute(dot, "aria-label") + "=" +
                           HtmlPage::Attribute(dot, "aria-pressed"));
    EXPECT_EQ(dots, (std::vector<std::string>{"Red=false", "Orange=false", "Yellow=true",
                                              "Yellow-green=false", "Green=false", "Turquoise=false",
                                              "Blue=false", "Pink=false", "Violet=false"}));
    EXPECT_EQ(HtmlPage::Attribute(page.ById("NewFeed"), "aria-label"), "Add Url");
    EXPECT_EQ(HtmlPage::Attribute(page.ById("Search"), "aria-label"), "Search in Feeds");
}

TEST_F(PageKeyboardAccessTest, PostsAreArticlesOfAFeedNamedByTheirTitles) {
    AddFeed("http://a", 2, 0x5);
    state.selectedUrl = W("http://a");
    BuildDetailsPage(context, DetailsMode::Pane);
    const HtmlPage& page = *details.Document();
    ExpectKeyboardReachableAndNamed(page);

    std::vector<const GumboNode*> feedsRole = page.WithAttributeContaining("role", "feed");
    ASSERT_EQ(feedsRole.size(), 1u);
    std::vector<const GumboNode*> articles = page.WithAttributeContaining("role", "article");
    ASSERT_EQ(articles.size(), 2u);
    for (int n = 0; n < 2; ++n) {
        SCOPED_TRACE(n);
        const std::string item = std::to_string(n);
        const GumboNode* article = articles[static_cast<size_t>(n)];
        EXPECT_EQ(HtmlPage::Attribute(article, "id"), "post_" + item);
        EXPECT_EQ(HtmlPage::Attribute(article, "tabindex"), "-1") << "focused by the keys, not a Tab stop";
        // The article has no name of its own but refers to the id of its title, and that title has
        // to be the link to the post.
        const GumboNode* title = page.ById(HtmlPage::Attribute(article, "aria-labelledby"));
        ASSERT_NE(title, nullptr);
        EXPECT_EQ(HtmlPage::TagName(title), "a");
        EXPECT_EQ(HtmlPage::Attribute(title, "href"), "http://site.example/" + item);
        EXPECT_EQ(Trimmed(HtmlPage::Text(title)), "Post " + item);
        // The controls of the post are inside it, so that reaching one makes the post current.
        for (const std::string id : {"toggle_", "mark_", "link_"}) {
            const GumboNode* control = page.ById(id + item);
            ASSERT_NE(control, nullptr) << id;
            // The nearest table around a control is either the article itself or a table nested
            // directly in it. The second case needs one more step upwards.
            EXPECT_EQ(HtmlPage::Ancestor(control, "table") == article ||
                          HtmlPage::Ancestor(HtmlPage::Ancestor(control, "table"), "table") == article,
                      true)
                << id;
        }
        EXPECT_EQ(HtmlPage::Attribute(page.ById("mark_" + item), "aria-label"),
                  "Marks this post and all older ones as read");
        EXPECT_EQ(HtmlPage::Attribute(page.ById("toggle_" + item), "aria-expanded"), "true");
    }
    // Both bars' label dots say which labels the feed has.
    std::vector<std::string> pressed;
    for (const GumboNode* dot : page.WithAttributeContaining("aria-pressed", "true"))
        pressed.push_back(HtmlPage::Attribute(dot, "aria-label"));
    // The colors 0x5 set bits 0 and 2, Red and Yellow. Each name appears twice, once for each bar
    // and in label order.
    EXPECT_EQ(pressed, (std::vector<std::string>{"Red", "Yellow", "Red", "Yellow"}));
}

}  // namespace
}  // namespace nimbo
