/*
 * Checks how a feed item gets the 32-bit number that tells it from other items, and which text
 * that number is computed from. IdentityOfText turns a text into the number; PostIdentity picks
 * the text, taking the first non-empty one of pubDate, modified and published and falling back to
 * #text; PostDateText returns the picked date without that fallback. The picking is tried first on
 * FakeItem, which answers paths from a map and logs them, then on a parsed XmlDocument walked by
 * ItemIdentities. Most expected values come from IdentityOfText itself, so the fixed checksums in
 * the first test are what pins the numbers down.
 */
#include "feeds/PostIdentity.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "foundation/XmlDocument.h"
#include "support/TestUtil.h"

namespace nimbo {
namespace {

using test::U16;

TEST(IdentityOfText, ChecksumOfLittleEndianUnits) {
    struct Case {
        std::u16string text;
        uint32_t expected;
    };
    // The second row depends on byte order: hashing 4E 2D instead of 2D 4E would give another
    // number. Empty text gives 0, which the later tests rely on for items without any text.
    const Case cases[] = {
        {u"abc", 0xAD957AB0u},     // 61 00 62 00 63 00
        {u"\u4E2D", 0xF0972487u},  // 2D 4E: low byte first
        {u"", 0u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.text.size() << " units");
        EXPECT_EQ(IdentityOfText(c.text), c.expected);
    }
}

TEST(IdentityOfText, GmtAndZeroOffsetNameTheSamePost) {
    // Both spellings must be brought to one form before hashing, since the checksum itself sees
    // different characters in " GMT" and " +0000".
    EXPECT_EQ(IdentityOfText(u"Tue, 10 Jun 2003 04:00:00 GMT"),
              IdentityOfText(u"Tue, 10 Jun 2003 04:00:00 +0000"));
    // Every occurrence, one after another.
    EXPECT_EQ(IdentityOfText(u" GMT GMT"), IdentityOfText(u" +0000 +0000"));
    // Only blank + "GMT", in capitals.
    EXPECT_NE(IdentityOfText(u"Tue, 10 Jun 2003 04:00:00 gmt"),
              IdentityOfText(u"Tue, 10 Jun 2003 04:00:00 +0000"));
    // Without the blank in front nothing is replaced, so the two texts keep different characters
    // and get different numbers.
    EXPECT_NE(IdentityOfText(u"04:00:00GMT"), IdentityOfText(u"04:00:00+0000"));
    EXPECT_NE(IdentityOfText(u"Tue, 10 Jun 2003 04:00:00 GMT"),
              IdentityOfText(u"Tue, 10 Jun 2003 04:00:01 GMT"));
}

// An item's values by path, recording which paths were asked for.
struct FakeItem {
    std::map<std::u16string, std::u16string> values;
    // Grows over the life of the item, across readers, so its length shows how many lookups were
    // made in total.
    std::vector<std::u16string> asked;

    // The returned reader keeps a pointer to this item, so the item must outlive it and must not
    // be moved while the reader is in use.
    ItemValueReader Reader() {
        return [this](const char16_t* path) {
            asked.emplace_back(path);
            auto it = values.find(path);
            // A missing path and a path with an empty value both give an empty string, so code
            // under test cannot tell them apart and has to skip both in the same way.
            return it == values.end() ? WideString() : WideString(it->second.c_str());
        };
    }
};

TEST(PostIdentity, TakesTheFirstDateElementThenTheWholeText) {
    struct Case {
        const char* name;
        std::map<std::u16string, std::u16string> values;
        std::u16string identityText;
        std::u16string dateText;
    };
    const std::u16string date = u"Tue, 10 Jun 2003 04:00:00 GMT";
    // Rows hold several candidates at once to fix the order. With pubDate empty, modified "m" wins
    // over published "p"; with a title and #text only, the identity comes from #text while the
    // date text stays empty.
    const Case cases[] = {
        {"pubDate first",
         {{u"pubDate", date}, {u"modified", u"x"}, {u"published", u"y"}, {u"#text", u"t"}},
         date,
         date},
        {"empty pubDate skipped", {{u"pubDate", u""}, {u"modified", u"m"}, {u"published", u"p"}}, u"m", u"m"},
        {"published last", {{u"published", u"p"}, {u"#text", u"t"}}, u"p", u"p"},
        {"undated item by its text",
         {{u"title", u"T"}, {u"#text", u"Title and body"}},
         u"Title and body",
         u""},
        {"nothing at all", {}, u"", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeItem item{c.values, {}};
        EXPECT_EQ(PostIdentity(item.Reader()), IdentityOfText(c.identityText));
        EXPECT_EQ(PostDateText(item.Reader()).View(), c.dateText);
    }
    FakeItem none;
    // No candidate has text, so the result is the checksum of an empty text, 0.
    EXPECT_EQ(PostIdentity(none.Reader()), 0u);
}

TEST(PostIdentity, DateTextStaysAsDeliveredWhileTheIdentityUsesTheOffset) {
    FakeItem gmt{{{u"pubDate", u"Tue, 10 Jun 2003 04:00:00 GMT"}}, {}};
    FakeItem zero{{{u"pubDate", u"Tue, 10 Jun 2003 04:00:00 +0000"}}, {}};
    EXPECT_EQ(PostIdentity(gmt.Reader()), PostIdentity(zero.Reader()));
    EXPECT_EQ(PostDateText(gmt.Reader()).View(), u"Tue, 10 Jun 2003 04:00:00 GMT");
    // A dated item never needs its whole text.
    EXPECT_EQ(gmt.asked, (std::vector<std::u16string>{u"pubDate", u"pubDate"}));
}

TEST(PostIdentity, EditingAnUndatedItemMakesANewPost) {
    FakeItem before{{{u"#text", U16("Ein Beitrag ohne Datum")}}, {}};
    FakeItem after{{{u"#text", U16("Ein Beitrag ohne Datum, überarbeitet")}}, {}};
    EXPECT_NE(PostIdentity(before.Reader()), PostIdentity(after.Reader()));
    // Rules out that the fallback found nothing: two items without usable text would both give 0.
    EXPECT_NE(PostIdentity(before.Reader()), 0u);
}

// Identities of the items of a real document, in document order.
std::vector<uint32_t> ItemIdentities(const char* xml) {
    XmlDocument document;
    std::vector<uint32_t> out;
    if (!document.Create(XmlDocument::NoValidation | XmlDocument::NoExternals)) {
        return out;
    }
    WideString text;
    text.AssignUtf8(xml);
    if (!document.LoadText(text)) {
        return out;
    }
    struct Context {
        std::vector<uint32_t>* out;
    } context{&out};
    // The callback captures nothing and reaches the output list through the void pointer, which
    // refers to a local of this function; the list is complete once Enumerate returns. The
    // channel's own title is passed over by the name check.
    document.Enumerate(
        u"rss\\channel",
        [](int isAttribute, const XmlNode& node, const WideString& name, const WideString&, void* c,
           XmlDocument& doc) {
            if (!isAttribute && name.CompareNoCase(u"item") == 0) {
                static_cast<Context*>(c)->out->push_back(PostIdentity(doc, node));
            }
            return 0;
        },
        &context);
    return out;
}

TEST(PostIdentity, ItemsOfADocument) {
    const std::vector<uint32_t> ids = ItemIdentities(
        "<rss><channel><title>c</title>"
        "<item><title>a</title><pubDate>Tue, 10 Jun 2003 04:00:00 GMT</pubDate></item>"
        "<item><title>b</title><pubDate>Tue, 10 Jun 2003 04:00:00 +0000</pubDate></item>"
        "<item><title>c</title><published>2003-06-10T04:00:00Z</published></item>"
        "<item><title>undated</title><description>body</description></item>"
        "<item><title>undated</title><description>body, edited</description></item>"
        "<item></item>"
        "</channel></rss>");
    // Must be a fatal check, because the lines below index up to ids[5].
    ASSERT_EQ(ids.size(), 6u);
    EXPECT_EQ(ids[0], IdentityOfText(u"Tue, 10 Jun 2003 04:00:00 +0000"));
    EXPECT_EQ(ids[0], ids[1]);
    // This date has no " GMT" in it, so it is hashed exactly as delivered.
    EXPECT_EQ(ids[2], IdentityOfText(u"2003-06-10T04:00:00Z"));
    // Title and description are joined with nothing between them: "undated" and "body" give
    // "undatedbody".
    EXPECT_EQ(ids[3], IdentityOfText(u"undatedbody"));  // all of the item's text
    EXPECT_NE(ids[3], ids[4]);
    EXPECT_EQ(ids[5], 0u);
}

}  // namespace
}  // namespace nimbo
