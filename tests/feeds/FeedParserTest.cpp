/*
 * Follows a feed from raw bytes to posts: reading a file or downloading, decoding the charset,
 * parsing with a recovery pass for broken XML, picking out fields, and updating the counts and
 * popup cells. The fixture class owns the state, strings and HTTP client that its RefreshContext
 * points to, and its helpers run one refresh by URL, by fixture file or from bytes in memory.
 * Decoding, iframe and reference repair are also tested directly. The last part refreshes whole
 * folders of public feeds, compares the first post and the channel with the results of other
 * parsers, and holds the counts to fixed floors.
 */
#include "feeds/FeedParser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "feeds/FeedDate.h"
#include "feeds/JsonReader.h"
#include "feeds/MarkupRepair.h"
#include "feeds/PostIdentity.h"
#include "foundation/DateTime.h"
#include "foundation/HttpClient.h"
#include "foundation/LocalizedStrings.h"
#include "foundation/TransferPool.h"
#include "foundation/XmlDocument.h"
#include "model/AppState.h"
#include "support/HttpTestServer.h"
#include "support/TestUtil.h"
#include "views/DetailsPage.h"
#include "views/PopupPage.h"

namespace nimbo {
namespace {

using test::HttpResponse;
using test::HttpTestServer;
using test::U16;

// The source folder comes from a macro that the build has to define, so the fixtures are found
// whatever the working directory is.
std::string FixturePath(const std::string& name) {
    return std::string(NIMBO_SOURCE_DIR) + "/tests/data/feeds/" + name;
}

// Binary mode keeps byte order marks and line ends as they are in the file. A file that cannot be
// opened gives an empty string, which then shows up as a failed expectation in the test.
std::string ReadFixture(const std::string& name) {
    std::ifstream in(FixturePath(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Copies the linked list into a vector so that tests can index posts. The pointers are borrowed:
// they are good only while something still owns the posts, so take them again after another
// refresh of the same feed.
std::vector<const Post*> PostsOf(Feed& feed) {
    std::vector<const Post*> out;
    for (const PostEntry* p = feed.posts.First(); p; p = PostList::Next(p))
        out.push_back(p->post.get());
    return out;
}

// Plants a post that no refresh produced, which lets a test see whether a refresh kept the old
// list or replaced it.
void AddOldPost(Feed& feed, const char16_t* title) {
    auto post = std::make_shared<Post>();
    post->title = title;
    feed.posts.Add(std::move(post));
}

// One refresh with English strings and a popup cell template that shows just the title.
class FeedParserTest : public testing::Test {
protected:
    // The language has to be set before a refresh, because the names given to untitled posts
    // ("Item #3") come from these strings. The context only borrows the members, which live as
    // long as the fixture.
    FeedParserTest() {
        strings_.SetLanguage(1033);
        context_.state = &state_;
        context_.strings = &strings_;
        context_.httpClient = &client_;
    }

    // Clears the popup cells but leaves newCount_ alone, since a refresh adds to that number and a
    // test may want to see the sum.
    RefreshResult Refresh(Feed& feed) {
        cells_ = WideString();
        return RefreshFeed(feed, cells_, &markup_, newCount_, context_);
    }
    // The path of the fixture becomes the feed's URL, so the file goes through the same branch as
    // a feed on the user's disk. This also means that posts without a link get none.
    RefreshResult RefreshFile(Feed& feed, const std::string& fixture) {
        feed.SetUrl(WideString::FromUtf8(FixturePath(fixture)));
        return Refresh(feed);
    }
    // Skips loading and hands over undecoded bytes, because choosing the charset is part of what
    // is tested. The feed's URL still counts as the address of posts without a link, so tests that
    // look at links set it first.
    RefreshResult RefreshText(Feed& feed, const std::string& bytes) {
        cells_ = WideString();
        WideString text;
        text.AssignBytes(bytes.data(), static_cast<int>(bytes.size()));
        return RefreshFeedFromText(feed, text, cells_, &markup_, newCount_, context_);
    }

    AppState state_;
    LocalizedStrings strings_;
    HttpClient client_;
    RefreshContext context_;
    // The brackets mark where each cell begins and ends, so an expected string shows the number of
    // cells as well as their titles.
    TemplatePopupMarkup markup_{WideString(), WideString(u"[@NIMBO_TASKBARINFO_TITLE@]")};
    WideString cells_;
    // Running total that refreshes add to; tests that check it set it to a known value first.
    int32_t newCount_ = 0;
};

TEST_F(FeedParserTest, EachFormatReadsItsChannelAndItems) {
    struct Case {
        const char* fixture;
        FeedFormat format;
        const char* title;
        const char* link;
        const char* image;
        size_t posts;
        const char* firstTitle;
        const char* firstLink;
    };
    const Case cases[] = {
        {"rss2.xml", FeedFormat::Rss, "Grüße aus Köln", "http://example.org/", "http://example.org/logo.png",
         4, "Erster Eintrag – ü", "http://example.org/1"},
        {"rss091-latin1.xml", FeedFormat::Rss, "Café € news", "http://old.example/",
         "http://old.example/i.gif", 2, "“Quoted” … Ÿ", "http://old.example/a"},
        {"rss1-rdf.xml", FeedFormat::Rdf, "RDF Site", "http://rdf.example/", "http://rdf.example/logo.gif", 2,
         "RDF A", "http://rdf.example/a"},
        // Atom has no channel image: the old one stays.
        {"atom.xml", FeedFormat::Atom, "Atom Log", "http://atom.example/", "kept", 2, "Atom one",
         "http://atom.example/1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        Feed feed;
        // The RSS and RDF cases have to overwrite this value, so the same line serves as the check
        // for both replacing and keeping.
        feed.SetImageUrl(u"kept");
        ASSERT_EQ(RefreshFile(feed, c.fixture), RefreshResult::Parsed);
        EXPECT_EQ(feed.Title(), U16(c.title).c_str());
        EXPECT_EQ(feed.Link(), U16(c.link).c_str());
        EXPECT_EQ(feed.ImageUrl(), U16(c.image).c_str());
        EXPECT_EQ(feed.loaded, 1);
        auto posts = PostsOf(feed);
        // An assertion and not an expectation, because the next lines read posts[0].
        ASSERT_EQ(posts.size(), c.posts);
        EXPECT_EQ(posts[0]->title, U16(c.firstTitle).c_str());
        EXPECT_EQ(posts[0]->link, U16(c.firstLink).c_str());

        // The document is loaded a second time because DetectFeedFormat takes an XmlDocument,
        // which a refresh does not hand out.
        XmlDocument document;
        ASSERT_TRUE(document.Create(XmlDocument::NoValidation | XmlDocument::NoExternals));
        ASSERT_TRUE(document.LoadFile(feed.Url().Text()));
        EXPECT_EQ(DetectFeedFormat(document), c.format);
    }
}

TEST_F(FeedParserTest, EncodingsOfFiles) {
    struct Case {
        const char* fixture;
        const char* title;
        const char* postTitle;
    };
    const Case cases[] = {
        {"utf8-bom.xml", "Mit BOM – é", "Ein Eintrag ä"},
        {"windows-1251.xml", "Новости", "Привет, мир"},
        // No declaration: UTF-8.
        {"no-declaration.xml", "Ohne Erklärung", "Tést"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        Feed feed;
        ASSERT_EQ(RefreshFile(feed, c.fixture), RefreshResult::Parsed);
        EXPECT_EQ(feed.Title(), U16(c.title).c_str());
        // Guards the dereference in the next line when a wrongly decoded file leaves no posts.
        ASSERT_NE(feed.posts.First(), nullptr);
        EXPECT_EQ(feed.posts.First()->post->title, U16(c.postTitle).c_str());
    }
}

// UTF-16 bytes of a text, in either order, with or without a byte order mark.
std::string Utf16Bytes(std::u16string_view text, bool bigEndian, bool mark) {
    // The mark is put in as an ordinary unit, so it is swapped along with the text: U+FEFF comes
    // out as FF FE in little-endian order and as FE FF in big-endian order.
    std::u16string units = mark ? std::u16string(1, u'\uFEFF') : std::u16string();
    units += text;
    std::string bytes;
    for (char16_t unit : units) {
        // The Cyrillic letter U+041F has the high byte 04 and the low byte 1F; big-endian writes
        // 04 1F, little-endian 1F 04.
        const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
        bytes += bigEndian ? high : low;
        bytes += bigEndian ? low : high;
    }
    return bytes;
}

// UTF-32BE bytes of a text of the Basic Multilingual Plane.
std::string Utf32BigEndian(std::u16string_view text) {
    std::string bytes;
    for (char16_t unit : text) {
        // Two zero bytes fill the upper half of each code point, so "C" becomes 00 00 00 43. A
        // surrogate pair would come out as two separate values, hence the limit to the basic
        // plane.
        bytes += std::string(2, '\0');
        bytes += static_cast<char>(unit >> 8);
        bytes += static_cast<char>(unit & 0xFF);
    }
    return bytes;
}

TEST_F(FeedParserTest, DocumentsAreDecodedByXmlsRule) {
    // Only the channel title carries the bytes under test. The item title is plain ASCII, so it
    // shows whether the rest of the document survived the decoding.
    auto rss = [](const std::string& head, const std::string& title) {
        return head + "<rss><channel><title>" + title +
               "</title><item><title>i</title></item></channel></rss>";
    };
    const std::string utf8Decl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
    struct Case {
        const char* name;
        std::string bytes;
        const char* contentType;
        const char* title;
    };
    // In these literals a hex escape takes in every hex digit that follows it: "\xE9a" would be a
    // single escape, so split the literal when a digit or a letter from a to f comes next. The
    // cases set the order of precedence: byte order mark, then the document's own declaration,
    // then the server's charset, then UTF-8.
    const Case cases[] = {
        {"no declaration", rss("", "Caf\xC3\xA9"), "", "Café"},
        {"declaration without encoding", rss("<?xml version=\"1.0\"?>\n", "Caf\xC3\xA9"), "", "Café"},
        {"no declaration, served as UTF-8", rss("", "Caf\xC3\xA9"), "text/xml; charset=utf-8", "Café"},
        // The server's charset counts where the document names none ...
        {"served as KOI8-R", rss("<?xml version='1.0'?>", "\xF0\xD2\xC9\xD7\xC5\xD4"),
         "application/rss+xml; Charset=\"KOI8-R\"", "Привет"},
        // ... and the document's own declaration wins over it.
        {"declared over served", rss("<?xml version=\"1.0\" encoding=\"windows-1251\"?>", "\xCF\xF0\xE8"),
         "text/xml; charset=utf-8", "При"},
        {"declared with blanks", rss("<?xml version=\"1.0\" encoding = 'koi8-r' ?>", "\xF0\xD2\xC9"), "",
         "При"},
        // One byte code page 1252 leaves undefined costs that byte alone.
        {"windows-1252 with 0x81",
         rss("<?xml version=\"1.0\" encoding=\"windows-1252\"?>", "\x80 \x93q\x94 \x81"), "", "€ “q” \uFFFD"},
        {"iso-8859-1 read as 1252", rss("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", "\x85 \xE9"), "",
         "… é"},
        {"shift_jis", rss("<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>", "\x93\xFA\x96\x7B"), "", "日本"},
        {"x-sjis", rss("<?xml version=\"1.0\" encoding=\"x-sjis\"?>", "\x93\xFA\x96\x7B"), "", "日本"},
        {"euc-jp", rss("<?xml version=\"1.0\" encoding=\"EUC-JP\"?>", "\xC6\xFC\xCB\xDC"), "", "日本"},
        {"gb2312", rss("<?xml version=\"1.0\" encoding=\"gb2312\"?>", "\xD6\xD0\xCE\xC4"), "", "中文"},
        {"gbk", rss("<?xml version=\"1.0\" encoding=\"GBK\"?>", "\x81\x40"), "", "丂"},
        {"big5", rss("<?xml version=\"1.0\" encoding=\"big5\"?>", "\xA4\xA4\xA4\xE5"), "", "中文"},
        // A byte order mark decides over the declaration and the server.
        {"UTF-8 mark over a declaration",
         "\xEF\xBB\xBF" + rss("<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>", "\xC3\xA9"),
         "text/xml; charset=iso-8859-1", "é"},
        {"UTF-16LE with mark",
         Utf16Bytes(U16(rss("<?xml version=\"1.0\" encoding=\"UTF-16\"?>", "Привет \xE0\xAC\x85")), false,
                    true),
         "", "Привет ଅ"},
        {"UTF-16BE with mark", Utf16Bytes(U16(rss("<?xml version=\"1.0\"?>", "日本")), true, true), "",
         "日本"},
        {"UTF-16LE without mark", Utf16Bytes(U16(rss("<?xml version=\"1.0\"?>", "A\vB")), false, false), "",
         "AB"},
        // UTF-32 the parser reads by itself.
        {"UTF-32BE", Utf32BigEndian(U16(rss("<?xml version=\"1.0\"?>", "Caf\xC3\xA9"))), "", "Café"},
        // Said to be UTF-8 and none: an 8-bit text, read as code page 1252.
        {"Latin-1 without declaration", rss("", "Caf\xE9 \x80"), "", "Café €"},
        {"UTF-8 with one stray byte", rss(utf8Decl, "Gr\xC3\xBC\xC3\x9F \xFC \xC3\xA4"), "", "Grüß \uFFFD ä"},
        {"UTF-16 declared in 8-bit text", rss("<?xml version=\"1.0\" encoding=\"utf-16\"?>", "Caf\xC3\xA9"),
         "", "Café"},
        // A charset not known here: the server's, else UTF-8.
        {"unknown declared charset", rss("<?xml version=\"1.0\" encoding=\"x-no-such\"?>", "Caf\xC3\xA9"), "",
         "Café"},
        {"unknown served charset", rss("", "Caf\xC3\xA9"), "text/xml; charset=bogus", "Café"},
    };
    // The letter U+0B05 in the first UTF-16 case contains the byte 0B, the value of a vertical
    // tab. It must come through whole, while the real tab in "A\vB" disappears, so tabs can be
    // removed only after the bytes have become characters.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WideString text;
        // The length is passed explicitly because the UTF-16 and UTF-32 inputs are full of zero
        // bytes, which would end a C string early.
        text.AssignBytes(c.bytes.data(), static_cast<int>(c.bytes.size()));
        // The empty fourth argument means that no PostShower is used; the last one is the
        // Content-Type as a server would send it, empty for a feed that came without one.
        ParsedFeed parsed = ParseFeedText(std::move(text), u"http://x.example/", strings_, {}, c.contentType);
        ASSERT_EQ(parsed.result, RefreshResult::Parsed) << parsed.errorText;
        // Bad UTF-8 has two outcomes. The undeclared "Caf\xE9 \x80" is read as code page 1252 and
        // gives "Café €", while the declared text with valid sequences around one stray FC keeps
        // them and loses just that byte to U+FFFD.
        EXPECT_EQ(parsed.title, U16(c.title).c_str());
        ASSERT_EQ(parsed.posts.size(), 1u);
        EXPECT_EQ(parsed.posts[0]->title, u"i");
    }
}

TEST_F(FeedParserTest, TheServersCharsetComesWithTheAnswer) {
    // An undeclared KOI8-R feed and an undeclared UTF-8 one, as a real server sends them.
    const std::string koi8 = "<rss><channel><title>\xF0\xD2\xC9\xD7\xC5\xD4</title><item/></channel></rss>";
    const std::string utf8 = "<rss><channel><title>Caf\xC3\xA9</title><item/></channel></rss>";
    HttpTestServer server;
    ASSERT_TRUE(server.Running());
    // The two answers spell the parameter differently, one with a blank and no quotes, the other
    // quoted and without a blank, and both spellings have to be understood.
    server.Route("GET", "/koi8", HttpResponse::Text(200, koi8, "application/rss+xml; charset=KOI8-R"));
    server.Route("GET", "/utf8", HttpResponse::Text(200, utf8, "text/xml;charset=\"utf-8\""));
    TransferPool pool;
    for (const auto& [path, title] : {std::pair{"/koi8", u"Привет"}, std::pair{"/utf8", u"Café"}}) {
        SCOPED_TRACE(path);
        TransferRequest request;
        request.url = server.Url(path);
        // Fetches through the pool and then parses by hand, which checks that the body arrives
        // undecoded and that the content type travels with it.
        TransferResult answer = pool.Fetch(request);
        ASSERT_EQ(answer.error, TransferError::None) << answer.errorText;
        WideString text;
        text.AssignBytes(answer.body.data(), static_cast<int>(answer.body.size()));
        // Without the content type the KOI8-R bytes, which are not valid UTF-8, would be taken for
        // code page 1252 and the title would be wrong.
        ParsedFeed parsed = ParseFeedText(std::move(text), WideString(u"http://x.example/"), strings_, {},
                                          answer.contentType);
        ASSERT_EQ(parsed.result, RefreshResult::Parsed);
        EXPECT_EQ(parsed.title, title);
    }
}

TEST_F(FeedParserTest, ByteOrderMarkAndVerticalTabsAreRemoved) {
    Feed feed;
    feed.SetUrl(u"http://x.example/");
    // The mark stands in front of the XML declaration, and XML 1.0 does not allow the vertical tab
    // at all, so a parser would reject this text if the characters were left in.
    std::string text =
        "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<rss><channel><title>A\vB</title>"
        "<item><title>\vone\v</title></item></channel></rss>";
    ASSERT_EQ(RefreshText(feed, text), RefreshResult::Parsed);
    EXPECT_EQ(feed.Title(), u"AB");
    EXPECT_EQ(feed.posts.First()->post->title, u"one");
}

TEST_F(FeedParserTest, ItemFieldsAndTheirFallbacks) {
    Feed feed;
    ASSERT_EQ(RefreshFile(feed, "rss2.xml"), RefreshResult::Parsed);
    auto posts = PostsOf(feed);
    // The indexes used below run up to 3, so a shorter list has to end the test here.
    ASSERT_EQ(posts.size(), 4u);

    // content:encoded wins over description.
    EXPECT_EQ(posts[0]->text, u"<p>full text</p>");
    EXPECT_EQ(posts[0]->dateText, u"Tue, 10 Jun 2003 04:00:00 GMT");
    EXPECT_EQ(posts[0]->date, ParseFeedDate(u"Tue, 10 Jun 2003 04:00:00 GMT"));
    // Without this line the comparison above would also hold if both dates failed to parse and
    // came back as 0.
    EXPECT_NE(posts[0]->date, 0u);
    // The identity is taken from the date in one fixed spelling, "+0000" at the end where the feed
    // wrote "GMT", and not from the text as it stands in dateText.
    EXPECT_EQ(posts[0]->crc, IdentityOfText(u"Tue, 10 Jun 2003 04:00:00 +0000"));

    // Only the iframe's own style is defused.
    EXPECT_EQ(posts[1]->text,
              u"<iframe style=\"position_:absolute\" src=\"http://v.example/\"></iframe>"
              u"<p style=\"position:absolute\">keep</p>");

    // The third item has no title: its position names it.
    EXPECT_EQ(posts[2]->title, u"Item #3");

    // No link in a file's feed: none (a path is no web address). An enclosure and no text:
    // the pages write the link alone, with the URL written as markup.
    EXPECT_TRUE(posts[3]->link.IsEmpty());
    // The stored URL has its plain ampersand; escaping happens only when it is written into
    // markup, as the next check shows.
    EXPECT_EQ(posts[3]->enclosureUrl, u"http://example.org/a.mp3?x=1&y=2");
    EXPECT_TRUE(posts[3]->text.IsEmpty());
    // The font size placeholder is still in the result, so this function leaves it to be filled in
    // later.
    EXPECT_EQ(PostTextWithEnclosure(*posts[3]),
              u"<a href=\"http://example.org/a.mp3?x=1&amp;y=2\" style=\"text-decoration: none\">"
              u"<font color=\"#588FBC\" style=\"font:@NIMBO_DETAILS_ENTRY_FONT_SIZE@ tahoma,verdana\">"
              u"http://example.org/a.mp3?x=1&amp;y=2</font></a>");
}

TEST_F(FeedParserTest, APostWithoutALinkLeadsToItsFeedOnlyOnTheWeb) {
    // The channel has a link of its own, which differs from the feed's URL. The first case expects
    // feed.xml at the end, which shows that the feed's URL fills the gap and not the channel link.
    const std::string document =
        "<rss><channel><link>http://site.example/</link><item><title>t</title></item></channel></rss>";
    // Called while the feed is parsed, with the base the parser chose for links. Building the
    // shown form from it lets the test check that the post and its display copy lead to the same
    // place.
    const PostShower show = [](const Post& post, const char16_t* feedBase) {
        return std::make_shared<const ShownPost>(MakeShownPost(post, feedBase));
    };
    struct Case {
        const char16_t* url;
        const char16_t* link;
    };
    const Case cases[] = {
        {u"http://site.example/feed.xml", u"http://site.example/feed.xml"},
        // A file's path was read as a path on the feed's site: an address nobody made.
        {u"/home/a/feeds/site.xml", u""},
        {u"C:\\feeds\\site.xml", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(WideString(c.url).Utf8());
        WideString text;
        text.AssignBytes(document.data(), static_cast<int>(document.size()));
        ParsedFeed parsed = ParseFeedText(std::move(text), c.url, strings_, show);
        ASSERT_EQ(parsed.posts.size(), 1u);
        EXPECT_EQ(parsed.posts[0]->link, c.link);
        // The shown form has to exist before its link can be read; it is there because a
        // PostShower was passed in.
        ASSERT_NE(parsed.posts[0]->shown, nullptr);
        EXPECT_EQ(parsed.posts[0]->shown->link, c.link);
    }
}

TEST_F(FeedParserTest, AtomEntries) {
    Feed feed;
    ASSERT_EQ(RefreshFile(feed, "atom.xml"), RefreshResult::Parsed);
    auto posts = PostsOf(feed);
    ASSERT_EQ(posts.size(), 2u);
    // content comes before summary.
    EXPECT_EQ(posts[0]->text, u"<b>the content</b>");
    EXPECT_EQ(posts[0]->dateText, u"2005-07-31T12:29:29+02:00");
    // The offset is taken off: 12:29:29+02:00 is 10:29:29 in UTC, so the two spellings must give
    // the same value.
    EXPECT_EQ(posts[0]->date, ParseFeedDate(u"2005-07-31T10:29:29Z"));
    // An empty link element with an href; no title, no date.
    EXPECT_EQ(posts[1]->link, u"http://atom.example/2");
    // The number is the position of the entry in the document, counted from 1, and not a count of
    // untitled entries.
    EXPECT_EQ(posts[1]->title, u"Item #2");
    EXPECT_EQ(posts[1]->text, u"only a summary");
    EXPECT_EQ(posts[1]->date, 0u);
    EXPECT_NE(posts[1]->crc, 0u);  // told apart by its text
}

TEST_F(FeedParserTest, EnclosureAfterTextGetsABreak) {
    Feed feed;
    feed.SetUrl(u"http://x.example/");
    ASSERT_EQ(RefreshText(feed,
                          "<rss><channel><item><description>words</description>"
                          "<enclosure url=\"http://x.example/a&quot;b.mp3\"/></item></channel></rss>"),
              RefreshResult::Parsed);
    ASSERT_NE(feed.posts.First(), nullptr);
    const Post* post = feed.posts.First()->post.get();
    const WideString text = PostTextWithEnclosure(*post);
    // The 22 units are "words" (5), two line breaks (8) and the opening of the link up to its
    // quote (9).
    EXPECT_EQ(text.View().substr(0, 22), std::u16string_view(u"words<br><br><a href=\""));
    // A quote in the URL cannot end the attribute.
    EXPECT_NE(text.Find(u"a&quot;b.mp3\" style="), -1);
}

TEST(DefuseIframePositions, OnlyLowerCaseBlocksWithTheStyle) {
    struct Case {
        const char16_t* text;
        const char16_t* expected;
    };
    // The underscore turns the property into a name that CSS does not know, so a browser ignores
    // it. The change needs a closed block, and within such a block it covers each occurrence, as
    // the frame with two of them shows.
    const Case cases[] = {
        {u"<iframe style=\"position:absolute\"></iframe>", u"<iframe style=\"position_:absolute\"></iframe>"},
        // Written in capitals: searched for in lower case, left as it is.
        {u"<IFRAME style=\"position:absolute\"></IFRAME>", u"<IFRAME style=\"position:absolute\"></IFRAME>"},
        // Two equal frames are both changed; a second different one too.
        {u"<iframe a position:absolute></iframe>x<iframe a position:absolute></iframe>"
         u"<iframe b position:absolute position:absolute></iframe>",
         u"<iframe a position_:absolute></iframe>x<iframe a position_:absolute></iframe>"
         u"<iframe b position_:absolute position_:absolute></iframe>"},
        {u"<iframe style=\"position:absolute\">", u"<iframe style=\"position:absolute\">"},  // never closed
        {u"position:absolute<iframe></iframe>", u"position:absolute<iframe></iframe>"},
        {u"", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(WideString(c.text).Utf8());
        WideString text(c.text);
        // Works on the string in place, so each case starts from its own copy.
        DefuseIframePositions(text);
        EXPECT_EQ(text, c.expected);
    }
}

TEST_F(FeedParserTest, ReadMarkAndNewPostsCounts) {
    // The marks are crc values, which are awkward to write by hand. One refresh of the same file
    // supplies them, and they hold for the cases because the file does not change between
    // refreshes.
    Feed probe;
    ASSERT_EQ(RefreshFile(probe, "rss2.xml"), RefreshResult::Parsed);
    auto posts = PostsOf(probe);
    const uint32_t first = posts[0]->crc, third = posts[2]->crc;

    // Posts are listed newest first, and both counts stop at a mark. With readCrc at the third
    // post, the two before it are unread; with newestCrc at the first post, none are new. A mark
    // of 0 matches no dated post, so all 4 count.
    struct Case {
        const char* name;
        uint32_t readCrc;
        uint32_t newestCrc;
        int32_t popupSeconds;
        int32_t unread;
        int32_t newPosts;
        const char16_t* cells;
    };
    const Case cases[] = {
        // First check: every dated post is new and unread.
        {"first check", 0, 0, 300, 4, 4, u"[Erster Eintrag – ü][+Second][+Item #3][+Fourth]"},
        {"read at the third", third, 0, 300, 2, 4, u"[Erster Eintrag – ü][+Second][+Item #3][+Fourth]"},
        {"nothing new", third, first, 300, 2, 0, u""},
        // popupSeconds 0: the popup lists the unread posts instead of the new ones.
        {"unread in popup", third, first, 0, 2, 0, u"[Erster Eintrag – ü][+Second]"},
        {"marked at the newest", first, first, 0, 0, 0, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new feed for each case, since a refresh moves newestCrc and would otherwise carry over
        // into the next case.
        Feed feed;
        feed.readCrc = c.readCrc;
        feed.newestCrc = c.newestCrc;
        state_.popupSeconds = c.popupSeconds;
        newCount_ = 10;  // shared with the other feeds of the cycle: only added to
        ASSERT_EQ(RefreshFile(feed, "rss2.xml"), RefreshResult::Parsed);
        EXPECT_EQ(feed.unreadCount, c.unread);
        EXPECT_EQ(newCount_, 10 + c.newPosts);
        // The mark moves to the newest post whatever it was before, so a second check of the same
        // file finds nothing new.
        EXPECT_EQ(feed.newestCrc, first);
        // Swaps the separator for a plus sign to keep the expected strings readable. It stands
        // between cells only, so a single cell has none.
        cells_.Replace(kPopupCellSeparator, u"+");
        EXPECT_EQ(cells_, c.cells);
    }
}

TEST_F(FeedParserTest, FailuresKeepOrClearWhatTheyShould) {
    struct Case {
        const char* name;
        std::string bytes;
        RefreshResult result;
        bool keepsPosts;
    };
    // A body that is empty, or that holds nothing but a byte order mark, brings no data and the
    // old posts stay. Text that did arrive clears them, whether it fails to parse or parses
    // without any items.
    const Case cases[] = {
        {"empty body", "", RefreshResult::NoData, true},
        {"html error page", ReadFixture("not-a-feed.html"), RefreshResult::NotParsed, false},
        {"none of the formats", ReadFixture("unknown-format.xml"), RefreshResult::Parsed, false},
        {"no items", "<rss><channel><title>T</title></channel></rss>", RefreshResult::Parsed, false},
        {"only a byte order mark", "\xEF\xBB\xBF", RefreshResult::NoData, true},
        {"no markup at all", "Service Unavailable & down", RefreshResult::NotParsed, false},
        {"a root that is no feed's, broken", "<config><a>1</b></config>", RefreshResult::NotParsed, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Feed feed;
        feed.SetUrl(u"http://x.example/");
        feed.SetTitle(u"Old title");
        feed.SetLink(u"http://old.example/");
        feed.SetImageUrl(u"http://old.example/i.png");
        feed.newestCrc = 0x1234;
        feed.unreadCount = 7;
        feed.loaded = 1;
        AddOldPost(feed, u"old");
        newCount_ = 0;
        // The feed starts out as a loaded one with unread posts, so each zero checked below was
        // written by this refresh.
        EXPECT_EQ(RefreshText(feed, c.bytes), c.result);
        EXPECT_EQ(feed.unreadCount, 0);
        EXPECT_EQ(feed.loaded, 0);
        // The mark outlives the failure. Posts that were already known therefore do not count as
        // new at the next good check.
        EXPECT_EQ(feed.newestCrc, 0x1234u);
        EXPECT_EQ(newCount_, 0);
        EXPECT_EQ(feed.posts.Count(), c.keepsPosts ? 1 : 0);
        // A document that parses may bring its own title, like the "T" above, so only the failed
        // refreshes have to leave the old title and image.
        if (c.result != RefreshResult::Parsed) {
            EXPECT_EQ(feed.Title(), u"Old title");
            EXPECT_EQ(feed.ImageUrl(), u"http://old.example/i.png");
        }
    }
}

// A document that is not well-formed is read again in recovery mode: HTML's entities become
// their characters, stray ampersands stay text, elements left open are closed.
// The outcome says it was recovered and where the first fault was.
TEST_F(FeedParserTest, BrokenFeedsStillRead) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::u16string> titles;
        // Line of the first fault, counted from 1; 0 means that the case does not check it.
        int faultLine;
    };
    const Case cases[] = {
        {"an HTML entity XML does not know",
         "<rss><channel><title>T</title>\n<item><title>Caf&eacute;&nbsp;Menu</title></item></channel></rss>",
         {u"Caf\u00e9\u00a0Menu"},
         2},
        {"an ampersand that starts no reference",
         "<rss><channel><title>Q&A</title><item><title>Q&A: R&D & more</title>"
         "<link>http://x.example/?a=1&b=2</link></item></channel></rss>",
         {u"Q&A: R&D & more"},
         1},
        {"elements left open at the end",
         "<rss><channel><title>T</title><item><title>One</title></item><item><title>Two</title></item>",
         {u"One", u"Two"},
         1},
        {"a document cut short", ReadFixture("rss2.xml").substr(0, 400), {}, 0},
        {"entities inside character data stay as written",
         "<rss><channel><title>T</title><item><title><![CDATA[a &nbsp; b]]></title><description>&copy;"
         "</description></item></channel></rss>",
         {u"a &nbsp; b"},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Feed feed;
        feed.SetUrl(u"http://x.example/");
        ASSERT_EQ(RefreshText(feed, c.bytes), RefreshResult::Parsed);
        const FeedOutcome outcome = feed.Outcome();
        EXPECT_EQ(outcome.kind, FeedOutcomeKind::Loaded);
        EXPECT_TRUE(outcome.recovered);
        // The text of the detail comes from the XML parser, so only its presence is checked.
        EXPECT_FALSE(outcome.detail.empty());
        if (c.faultLine != 0) {
            EXPECT_EQ(outcome.line, c.faultLine) << outcome.detail;
        }
        auto posts = PostsOf(feed);
        // No titles listed means that some post has to survive, without saying which. The first
        // 400 bytes of rss2.xml must therefore reach into an item; keep that in mind when editing
        // the top of that fixture.
        if (c.titles.empty()) {
            EXPECT_FALSE(posts.empty());
            continue;
        }
        ASSERT_EQ(posts.size(), c.titles.size());
        for (size_t i = 0; i < posts.size(); ++i)
            EXPECT_EQ(posts[i]->title.View(), c.titles[i]);
    }
    // The ampersand in the link stays part of the address.
    Feed feed;
    feed.SetUrl(u"http://x.example/");
    ASSERT_EQ(RefreshText(feed,
                          "<rss><channel><item><title>x & y</title><link>http://x.example/?a=1&b=2</link>"
                          "</item></channel></rss>"),
              RefreshResult::Parsed);
    // at() throws on an empty list, where an index would read past its end.
    EXPECT_EQ(PostsOf(feed).at(0)->link, u"http://x.example/?a=1&b=2");

    // A well-formed document is read as before and says nothing of recovery.
    Feed good;
    good.SetUrl(u"http://x.example/");
    ASSERT_EQ(RefreshText(good, "<rss><channel><item><title>x &amp; y</title></item></channel></rss>"),
              RefreshResult::Parsed);
    EXPECT_FALSE(good.Outcome().recovered);
}

TEST(RepairReferences, OnlyWhatXmlCannotRead) {
    struct Case {
        const char16_t* text;
        const char16_t* repaired;
    };
    // "D;" in "R&D;" looks like an entity but is neither predefined, nor an HTML name, nor
    // declared, so its ampersand is escaped. "own" has the same shape and stays because the text
    // declares it. A reference without its semicolon or its digits is plain text, and comments and
    // CDATA sections are skipped.
    const Case cases[] = {
        {u"a &nbsp; b &hellip;", u"a &#160; b &#8230;"},
        {u"&amp; &lt; &gt; &quot; &apos; &#38; &#x26;", u"&amp; &lt; &gt; &quot; &apos; &#38; &#x26;"},
        {u"Q&A & R&D;", u"Q&amp;A &amp; R&amp;D;"},
        {u"&#; &#x; &#12 &", u"&amp;#; &amp;#x; &amp;#12 &amp;"},
        {u"<!-- & --><![CDATA[ &nbsp; ]]>&nbsp", u"<!-- & --><![CDATA[ &nbsp; ]]>&amp;nbsp"},
        {u"<!ENTITY own \"x\">&own; &nbsp;", u"<!ENTITY own \"x\">&own; &#160;"},
    };
    for (const Case& c : cases) {
        WideString text(c.text);
        // Repairs the string in place; the table keeps the original text for the failure message.
        RepairReferences(text);
        EXPECT_EQ(text, c.repaired) << WideString(c.text).Utf8();
    }
}

TEST_F(FeedParserTest, HostileItemsNeverFail) {
    Feed feed;
    feed.SetUrl(u"http://x.example/");
    // Three items with nothing usable in them: an empty one, one whose date is nonsense in every
    // part, and one at the far end of the calendar. For the last only survival is checked, not the
    // value of its date.
    std::string text =
        "<rss><channel><item/><item><title></title><pubDate>Mon, 99 Foo 99999 99:99:99 +9999"
        "</pubDate></item><item><pubDate>Sun, 31 Dec 30828 23:59:59 -1400</pubDate></item>";
    // Atom entries inside an RSS channel are taken as posts too, which brings the total to 3 +
    // 2000 = 2003.
    for (int i = 0; i < 2000; ++i)
        text += "<entry><link href=\"\"/></entry>";
    text += "</channel></rss>";
    ASSERT_EQ(RefreshText(feed, text), RefreshResult::Parsed);
    auto posts = PostsOf(feed);
    ASSERT_EQ(posts.size(), 2003u);
    EXPECT_EQ(posts[0]->title, u"Item #1");
    // The post names no link, and the feed's address is on the web, so that address stands in.
    EXPECT_EQ(posts[0]->link, u"http://x.example/");
    // With neither a date nor a text there is nothing to compute an identity from, and the crc
    // stays 0.
    EXPECT_EQ(posts[0]->crc, 0u);
    // A date that cannot be read becomes 0 and does not spoil the rest of the feed.
    EXPECT_EQ(posts[1]->date, 0u);
    EXPECT_EQ(posts[2002]->title, u"Item #2003");
    // Posts with crc 0 against a read mark of 0: the first one is the mark.
    EXPECT_EQ(feed.unreadCount, 0);
}

TEST_F(FeedParserTest, LocalLocations) {
    struct Case {
        const char16_t* location;
        bool local;
    };
    // A location needs a leading slash or a drive letter to count as local. "a.example/rss" has
    // neither, so it is left to be fetched over HTTP although it names no scheme.
    const Case cases[] = {
        {u"/home/a/f.xml", true},
        {u"C:\\feeds\\a.xml", true},
        {u"http://a.example/f", false},
        {u"a.example/rss", false},
        {u"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(WideString(c.location).Utf8());
        EXPECT_EQ(IsLocalFeedLocation(c.location), c.local);
    }
    // A drive path is a file that does not exist here: nothing is fetched, the posts stay.
    Feed feed;
    feed.SetUrl(u"C:\\feeds\\a.xml");
    AddOldPost(feed, u"old");
    EXPECT_EQ(Refresh(feed), RefreshResult::NoData);
    EXPECT_EQ(feed.posts.Count(), 1);
    // Neither is a folder or a missing file read.
    test::TempDir dir;
    feed.SetUrl(WideString::FromUtf8(dir.Path().string()));
    EXPECT_EQ(Refresh(feed), RefreshResult::NoData);
    feed.SetUrl(WideString::FromUtf8(dir / "missing.xml"));
    EXPECT_EQ(Refresh(feed), RefreshResult::NoData);
    // Still the post planted before the first of these three refreshes, so none of them touched
    // the list.
    EXPECT_EQ(feed.posts.Count(), 1);
}

TEST_F(FeedParserTest, DownloadsOverHttp) {
    HttpTestServer server;
    ASSERT_TRUE(server.Running());
    server.Route("GET", "/feed", HttpResponse::Text(200, ReadFixture("rss2.xml"), "application/rss+xml"));
    server.Route("GET", "/bom", HttpResponse::Text(200, ReadFixture("utf8-bom.xml"), "text/xml"));
    server.Route("GET", "/gone", HttpResponse::Text(404, ""));
    server.Route("GET", "/error", HttpResponse::Text(500, ReadFixture("not-a-feed.html"), "text/html"));
    server.Route("GET", "/xml-error", HttpResponse::Text(503, ReadFixture("atom.xml"), "text/xml"));
    HttpResponse cut = HttpResponse::Text(200, ReadFixture("rss2.xml"), "text/xml");
    // Ends the answer after 300 bytes. BrokenFeedsStillRead recovers posts from a shortened text,
    // but an incomplete transfer is refused before parsing, so a dropped connection does not
    // replace a full list with half of one.
    cut.closeAfter = 300;
    server.Route("GET", "/cut", cut);

    Feed feed;
    // The query has to reach the server unchanged, which the recorded request target shows; the
    // route itself is matched by its path.
    feed.SetUrl(WideString::FromUtf8(server.Url("/feed?x=1&y=2")));
    ASSERT_EQ(Refresh(feed), RefreshResult::Parsed);
    EXPECT_EQ(feed.posts.Count(), 4);
    auto requests = server.Requests();
    // One refresh makes one request. This is checked before the loop below adds more.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/feed?x=1&y=2");
    EXPECT_EQ(requests[0].Header("User-Agent"), "Nimbo RSS Reader");

    struct Case {
        const char* path;
        RefreshResult result;
        int posts;  // after a refresh that started with the 4 posts of /feed
    };
    const Case cases[] = {
        {"/bom", RefreshResult::Parsed, 1},
        {"/gone", RefreshResult::NoData, 4},       // error without a body: old posts stay
        {"/error", RefreshResult::NoData, 4},      // an error page is no document: old posts stay
        {"/xml-error", RefreshResult::NoData, 4},  // not even one that parses
        {"/cut", RefreshResult::NoData, 4},        // cut short: treated as no data
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Every round starts from a good refresh, because a case such as /bom leaves a different
        // number of posts behind.
        feed.SetUrl(WideString::FromUtf8(server.Url("/feed")));
        ASSERT_EQ(Refresh(feed), RefreshResult::Parsed);
        feed.SetUrl(WideString::FromUtf8(server.Url(c.path)));
        EXPECT_EQ(Refresh(feed), c.result);
        EXPECT_EQ(feed.posts.Count(), c.posts);
    }

    // A URL without a scheme is http.
    feed.SetUrl(WideString::FromUtf8(server.Url("/feed").substr(7)));
    EXPECT_EQ(Refresh(feed), RefreshResult::Parsed);
}

TEST_F(FeedParserTest, StopRequestAbortsTheDownload) {
    HttpTestServer server;
    HttpResponse slow = HttpResponse::Text(200, ReadFixture("rss2.xml"), "text/xml");
    slow.chunkSize = 64;
    slow.chunkDelayMs = 200;
    server.Route("GET", "/slow", slow);
    // Already set when the refresh begins, so the result does not depend on timing. The context
    // holds just a pointer to the flag, which has to exist for as long as a refresh can run.
    std::atomic<bool> stop{true};
    context_.stopFlag = &stop;
    Feed feed;
    feed.SetUrl(WideString::FromUtf8(server.Url("/slow")));
    AddOldPost(feed, u"old");
    feed.unreadCount = 1;
    feed.loaded = 1;
    feed.newestCrc = 0x1234;
    // The result is the same as for an empty body, but the effect on the feed is not: there
    // unreadCount and loaded drop to 0, here they keep their values. The result alone does not
    // tell a caller which of the two happened.
    EXPECT_EQ(Refresh(feed), RefreshResult::NoData);
    EXPECT_EQ(feed.posts.Count(), 1);
    // The feed was not refreshed, so it still shows what the last good check found.
    EXPECT_EQ(feed.unreadCount, 1);
    EXPECT_EQ(feed.loaded, 1);
    EXPECT_EQ(feed.newestCrc, 0x1234u);
    EXPECT_EQ(newCount_, 0);
}

TEST_F(FeedParserTest, FaviconDiscoveryRunsOnTheLoadedDocument) {
    int calls = 0;
    // Receives the icon named by the document, if it has one, and may change the feed. The counter
    // is captured by reference and is read after each refresh.
    context_.discoverFavicon = [&calls](Feed& feed, const WideString& documentIcon) {
        ++calls;
        feed.SetIconUrl(documentIcon);
    };
    Feed feed;
    ASSERT_EQ(RefreshFile(feed, "atom.xml"), RefreshResult::Parsed);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(feed.IconUrl(), u"http://atom.example/icon.png");
    // This text gives no feed document, so the callback is not run and the count stays at 1.
    ASSERT_EQ(RefreshText(feed, "<html><body><br></body></html>"), RefreshResult::NotParsed);
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace nimbo

namespace nimbo {
namespace {

namespace fs = std::filesystem;
using test::JsonValue;

// Text made up of blanks alone gives an empty string. Otherwise both ends exist: for " a b" and a
// line break, start is 1 and end is 3, so three characters remain.
std::string Trimmed(std::string text) {
    const char* space = " \t\r\n";
    size_t start = text.find_first_not_of(space);
    if (start == std::string::npos)
        return "";
    size_t end = text.find_last_not_of(space);
    return text.substr(start, end - start + 1);
}

// Writes a date as 19 characters, such as 2003-06-10T04:00:00, the length to which the expected
// dates are cut. A date of 0 means none and gives an empty string.
std::string UtcText(uint64_t date) {
    SystemTime fields{};
    if (date == 0 || !FileTimeToFields(date, &fields))
        return "";
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u", fields.year, fields.month, fields.day,
                  fields.hour, fields.minute, fields.second);
    return text;
}

// Agreement with another parser's expectations, counted per field.
struct Agreement {
    int agree = 0;
    int total = 0;
    // An empty expectation is not counted, since the other parser then has nothing to say. An
    // empty value of ours against a real expectation does count, as a miss. Blanks at either end
    // make no difference.
    void Compare(const std::string& expected, const std::string& ours) {
        if (expected.empty())
            return;
        ++total;
        if (Trimmed(expected) == Trimmed(ours))
            ++agree;
    }
};

// Covers the channel and its first post only. A field left empty means that there is no
// expectation for it.
struct Expected {
    std::string title, link, postTitle, postLink, postDate;  // date as YYYY-MM-DDTHH:MM:SS
};

// The verdict is ParseJson's alone; a file that cannot be opened reaches it as empty text.
bool ReadJsonFile(const fs::path& path, JsonValue& out) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return test::ParseJson(text, out);
}

// The expectation beside a corpus document, when its project gives one in a form we read.
bool ExpectationFor(const fs::path& document, Expected& out) {
    // The project is recognised by its folder names in the path, so the layout of the corpora
    // folder matters: a renamed folder would quietly take its expectations out of the comparison.
    const std::string path = document.string();
    JsonValue root;
    if (path.find("/gofeed/testdata/translator/") != std::string::npos) {
        if (!ReadJsonFile(fs::path(document).replace_extension(".json"), root))
            return false;
        out.title = root.Str("title");
        out.link = root.Str("link");
        const JsonValue* items = root.Get("items");
        if (items && !items->items.empty()) {
            out.postTitle = items->items[0].Str("title");
            out.postLink = items->items[0].Str("link");
            // Drops fractions and the zone after the seconds. No offset is applied, so the date
            // can agree only where the other parser gives it in UTC. An empty string passes
            // through substr(0, 19) unharmed.
            out.postDate = items->items[0].Str("publishedParsed").substr(0, 19);
        }
        return true;
    }
    if (path.find("/feed-rs/fixture/") != std::string::npos) {
        // The expectation lies beside the document: feed.xml is paired with feed.serde.json.
        fs::path json = document.parent_path() / (document.stem().string() + ".serde.json");
        if (!ReadJsonFile(json, root))
            return false;
        if (const JsonValue* title = root.Get("title"))
            out.title = title->Str("content");
        const JsonValue* links = root.Get("links");
        // Only the first link counts, here and for the entry below, so a document that lists
        // another kind of link first may differ from ours without a fault.
        if (links && !links->items.empty())
            out.link = links->items[0].Str("href");
        const JsonValue* entries = root.Get("entries");
        if (entries && !entries->items.empty()) {
            const JsonValue& entry = entries->items[0];
            if (const JsonValue* title = entry.Get("title"))
                out.postTitle = title->Str("content");
            const JsonValue* entryLinks = entry.Get("links");
            if (entryLinks && !entryLinks->items.empty())
                out.postLink = entryLinks->items[0].Str("href");
            out.postDate = entry.Str("published").substr(0, 19);
        }
        return true;
    }
    if (path.find("/rss-parser/test/input/") != std::string::npos) {
        // Input and output are sibling folders: test/input/feed.xml is paired with
        // test/output/feed.json.
        fs::path json =
            document.parent_path().parent_path() / "output" / (document.stem().string() + ".json");
        if (!ReadJsonFile(json, root) || !root.Get("feed"))
            return false;
        const JsonValue& feed = *root.Get("feed");
        out.title = feed.Str("title");
        out.link = feed.Str("link");
        const JsonValue* items = feed.Get("items");
        if (items && !items->items.empty()) {
            out.postTitle = items->items[0].Str("title");
            out.postLink = items->items[0].Str("link");
            out.postDate = items->items[0].Str("isoDate").substr(0, 19);
        }
        return true;
    }
    // Documents of the two remaining projects end here; they count towards parsing and loading but
    // are not compared.
    return false;
}

TEST(FeedParserConformance, PublicCorporaParseWithoutFaults) {
    const fs::path corpora = test::CorporaDir();
    // The corpora are optional. Without them the test is skipped and not failed, so a run without
    // the folder says nothing about the floors.
    if (corpora.empty())
        GTEST_SKIP() << "corpora folder absent";
    LocalizedStrings strings;
    strings.SetLanguage(1033);
    AppState state;
    // No HTTP client is set, because every location below is the path of a file.
    RefreshContext context;
    context.state = &state;
    context.strings = &strings;
    const TemplatePopupMarkup markup{WideString(), WideString(u"@NIMBO_TASKBARINFO_TITLE@")};

    int documents = 0, parsed = 0, loaded = 0, compared = 0;
    int illFormedDocuments = 0, recovered = 0, recoveredWithPosts = 0;
    Agreement title, link, postTitle, postLink, postDate;
    for (const char* project : {"feedparser", "feedvalidator", "gofeed", "rss-parser", "feed-rs"}) {
        const fs::path folder = corpora / project;
        // A project folder that is absent is passed over here, but its documents are then lacking
        // in the counts that the floors check.
        if (!fs::is_directory(folder))
            continue;
        std::vector<fs::path> files;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            const std::string ext = entry.path().extension().string();
            if (entry.is_regular_file() &&
                (ext == ".xml" || ext == ".rss" || ext == ".atom" || ext == ".rdf" || ext == ".html"))
                files.push_back(entry.path());
        }
        // The order of a directory walk is unspecified; sorting makes the failures of two runs
        // easy to compare.
        std::sort(files.begin(), files.end());
        for (const fs::path& file : files) {
            SCOPED_TRACE(file.string());
            // A new feed for each document keeps both marks at their starting value, which the
            // checks on the counts below rely on.
            Feed feed;
            feed.SetUrl(WideString::FromUtf8(file.string()));
            WideString cells;
            int32_t newCount = 0;
            ++documents;
            RefreshResult result = RefreshFeed(feed, cells, &markup, newCount, context);
            parsed += result == RefreshResult::Parsed;
            // loaded can be added up because it is 0 or 1, as the check on the number of posts
            // below confirms.
            loaded += feed.loaded;
            const FeedOutcome outcome = feed.Outcome();
            // A document counts as ill-formed both when recovery managed to read it and when
            // parsing ended in an XML error.
            const bool illFormed = outcome.recovered || outcome.kind == FeedOutcomeKind::XmlError;
            illFormedDocuments += illFormed;
            recovered += outcome.recovered;
            recoveredWithPosts += outcome.recovered && feed.loaded;
            // A first check of a new feed: nothing is read and everything is new, except
            // posts that carry neither date nor text (their crc is 0, the marks' value).
            EXPECT_LE(feed.unreadCount, feed.posts.Count());
            // Both marks start out equal, so the two counts stop at the same post.
            EXPECT_EQ(newCount, feed.unreadCount);
            EXPECT_EQ(feed.loaded, feed.posts.Count() > 0 ? 1 : 0);
            if (result == RefreshResult::Parsed) {
                // Demanded of every parsed document, whether or not its channel names a title and
                // a link.
                EXPECT_FALSE(feed.Title().IsEmpty());
                EXPECT_FALSE(feed.Link().IsEmpty());
            }
            Expected expected;
            // A document that fails to parse does not enter the agreement figures; it shows only
            // in the parsed count.
            if (!ExpectationFor(file, expected) || result != RefreshResult::Parsed)
                continue;
            ++compared;
            title.Compare(expected.title, feed.Title().Utf8());
            link.Compare(expected.link, feed.Link().Utf8());
            // Null when the feed has no posts. The empty strings passed below then count as misses
            // wherever a value was expected.
            const Post* first = feed.posts.First() ? feed.posts.First()->post.get() : nullptr;
            postTitle.Compare(expected.postTitle, first ? first->title.Utf8() : "");
            postLink.Compare(expected.postLink, first ? first->link.Utf8() : "");
            postDate.Compare(expected.postDate, first ? UtcText(first->date) : "");
        }
    }
    std::printf("corpora: %d documents, %d parsed, %d with posts; %d with expectations\n", documents, parsed,
                loaded, compared);
    std::printf("ill-formed: %d, read in recovery mode %d, of them with posts %d\n", illFormedDocuments,
                recovered, recoveredWithPosts);
    std::printf(
        "agree: feed title %d/%d, feed link %d/%d, first title %d/%d, first link %d/%d, first date %d/%d\n",
        title.agree, title.total, link.agree, link.total, postTitle.agree, postTitle.total, postLink.agree,
        postLink.total, postDate.agree, postDate.total);
    // Catches the case where the folder exists but holds no documents, or nothing in it could be
    // read.
    EXPECT_GT(parsed, 0);
    // Floors at what the parser reaches today: a change that reads fewer of these fails.
    EXPECT_GE(parsed, 4156);
    EXPECT_GE(loaded, 2607);
    EXPECT_GE(recovered, 18);
    EXPECT_GE(recoveredWithPosts, 18);
    // These floors are absolute numbers and not shares, so adding documents with expectations
    // raises the totals printed above without failing the test.
    EXPECT_GE(title.agree, 90);
    EXPECT_GE(link.agree, 66);
    EXPECT_GE(postTitle.agree, 89);
    EXPECT_GE(postLink.agree, 80);
    EXPECT_GE(postDate.agree, 50);
}

}  // namespace
}  // namespace nimbo
