/*
 * Exercises the XmlDocument wrapper through its public calls: loading text and files, reading and
 * writing values by backslash-separated paths, walking nodes with a callback, editing the tree,
 * and saving. The helpers turn UTF-8 literals into either decoded text or one-unit-per-byte text,
 * because LoadText treats the two differently. Most tests go through a fixture that owns one
 * document; Create must come before a load or an edit, and a later load replaces the tree in
 * place. Calls report success as 1 and failure as 0, while reads also fill an output string or
 * fall back to a caller's default. Node handles are plain values whose validity is checked at each
 * use, so several tests keep old ones on purpose and expect calls on them to fail.
 */
#include "foundation/XmlDocument.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/TestUtil.h"

namespace nimbo {
namespace {

using test::U16;

// Gives decoded text: each character becomes its UTF-16 units, so "é" is the single unit 0xE9,
// whereas Bytes makes two units, 0xC3 and 0xA9, of the same literal.
WideString Wide(std::string_view utf8) {
    std::u16string units = U16(utf8);
    return WideString(units.c_str(), static_cast<int>(units.size()));
}

// Byte text: one unit per byte, as downloads arrive.
WideString Bytes(std::string_view bytes) {
    WideString text;
    // The loop variable must be unsigned: where char is signed, byte 0xCF would widen to 0xFFCF
    // instead of 0x00CF and the text would no longer look like bytes.
    for (unsigned char b : bytes)
        text.AppendChar(b);
    return text;
}

// Copies the units into an owned string, so the result stays valid after the WideString changes or
// goes away.
std::u16string Str(const WideString& text) {
    return std::u16string(text.View());
}

// A file that cannot be opened reads as an empty string, the same as an empty file, so compare
// with "" only where the file is known to exist.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces any earlier content. The stream closes on return, so the bytes can be loaded by the
// next statement.
void WriteAll(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

class XmlDocumentTest : public ::testing::Test {
protected:
    // Loads decoded UTF-16 text.
    bool Load(std::string_view utf8) {
        // Starts from a fresh document each time, so a test can call Load repeatedly without the
        // previous tree or a failed load showing through.
        doc_.Create(XmlDocument::NoValidation | XmlDocument::NoExternals);
        return doc_.LoadText(Wide(utf8)) == 1;
    }
    // Reads a path as a string; a null start node means the search begins at the document. The
    // output starts as "unset", so a GetValue that left it untouched would show up as that word,
    // while a path that is not found is expected to give "".
    std::u16string Value(const char16_t* path, const XmlNode& start = XmlNode()) {
        WideString out(u"unset");
        doc_.GetValue(path, &out, start);
        return Str(out);
    }

    XmlDocument doc_;
};

// The item title keeps its spaces and the encoded content sits in CDATA, so reads can show that
// values are neither trimmed nor stripped of markup characters.
const char kRss[] =
    "<?xml version=\"1.0\"?>\n"
    "<rss version=\"2.0\" xmlns:content=\"http://purl.org/rss/1.0/modules/content/\">\n"
    "  <channel>\n"
    "    <title>A</title>\n"
    "    <item><title>  one  </title><content:encoded><![CDATA[<p>x</p>]]></content:encoded></item>\n"
    "  </channel>\n"
    "</rss>\n";

// The prefixed root and attribute beside a default namespace show that lookups compare names as
// written, prefix included, rather than by namespace URI.
const char kRdf[] =
    "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" xmlns=\"http://purl.org/rss/1.0/\">"
    "<channel><image rdf:resource=\"http://e.example/i.png\"/></channel></rdf:RDF>";

TEST_F(XmlDocumentTest, PathsFindNodesAsWritten) {
    // Each row gives a document, a path, whether it is found, and the value. Names match without
    // regard to case, extra backslashes are skipped, and a last step may name an attribute or a
    // namespace declaration. In the row reading "tuv", the value joins t, the u inside b, and the
    // CDATA v, leaving out the comment and the processing instruction.
    struct Case {
        const char* document;
        const char16_t* path;
        int found;
        const char* value;
    } cases[] = {
        {kRss, u"rss\\channel\\title", 1, "A"},
        {kRss, u"RSS\\Channel\\Title", 1, "A"},
        {kRss, u"\\\\rss\\\\channel\\title\\", 1, "A"},
        {kRss, u"rss\\channel\\title\\#text", 1, "A"},
        {kRss, u"rss\\channel\\title\\#TEXT", 1, "A"},  // an ordinary name, matching the text child
        {kRss, u"rss\\version", 1, "2.0"},
        {kRss, u"rss\\xmlns:content", 1, "http://purl.org/rss/1.0/modules/content/"},
        {kRss, u"rss\\channel\\item\\title", 1, "  one  "},  // not trimmed
        {kRss, u"rss\\channel\\item\\CONTENT:Encoded", 1, "<p>x</p>"},
        {kRss, u"rss\\channel\\item\\encoded", 0, ""},  // the prefix is part of the name
        {kRss, u"channel\\title", 0, ""},               // the first name must be the root's
        {kRss, u"rss\\channel\\missing", 0, ""},
        {kRss, u"rss\\channel\\title\\nothing", 0, ""},
        {kRss, u"rdf:rdf\\xmlns", 0, ""},
        {kRss, u"", 0, ""},
        {kRdf, u"rdf:rdf\\xmlns", 1, "http://purl.org/rss/1.0/"},
        {kRdf, u"rdf:rdf\\channel\\image\\rdf:resource", 1, "http://e.example/i.png"},
        {kRdf, u"rdf:rdf\\channel\\image\\resource", 0, ""},
        // An attribute wins over a child element of the same name.
        {"<a><b x=\"attr\"><x>child</x></b></a>", u"a\\b\\x", 1, "attr"},
        // Values: text and CDATA of all descendants, entity references expanded, no comments.
        {"<r>t<b>u<!--c--></b><![CDATA[v]]><?pi w?></r>", u"r", 1, "tuv"},
        {"<!DOCTYPE r [<!ENTITY e \"v<b>w</b>\">]><r>a&e;b</r>", u"r", 1, "avwb"},
        {"<!DOCTYPE r [<!ENTITY e \"2\">]><r x=\"1&e;3\"/>", u"r\\x", 1, "123"},
        {"<r>&lt;&amp;&#x41;</r>", u"r", 1, "<&A"},
        {"<r>\n  <a/>\n</r>", u"r", 1, "\n  \n"},
        {"<r><!--note--></r>", u"r\\#comment", 1, "note"},
        {"<r><![CDATA[c]]></r>", u"r\\#cdata-section", 1, "c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.document) + " / " + WideString(c.path).Utf8());
        ASSERT_TRUE(Load(c.document));
        // Prefilled so that the rows expecting "" also prove that a failed lookup clears the
        // output.
        WideString out(u"unset");
        EXPECT_EQ(doc_.GetValue(c.path, &out), c.found);
        EXPECT_EQ(Str(out), U16(c.value));
        // A null output turns GetValue into a plain existence check with the same result.
        EXPECT_EQ(doc_.GetValue(c.path, nullptr), c.found);
    }
}

TEST_F(XmlDocumentTest, StartNodeAndTextStep) {
    ASSERT_TRUE(
        Load("<feed><entry><link href=\"u1\"/><link href=\"u2\"/><title>T<i>i</i></title></entry></feed>"));
    // FindOrCreate serves as a lookup here, since both steps already exist in the loaded tree.
    XmlNode entry = doc_.FindOrCreate(u"feed\\entry");
    ASSERT_FALSE(entry.IsNull());
    // Two links match this name; the first in document order is the one read.
    EXPECT_EQ(Value(u"link\\href", entry), u"u1");
    // The entry has no text child of its own, yet this gives "Ti": the lower-case "#text" step
    // reads the element's whole content, with the text of its descendants, instead of picking one
    // text node.
    EXPECT_EQ(Value(u"#text", entry), u"Ti");
    EXPECT_EQ(Value(u"title\\#text", entry), u"Ti");
    EXPECT_EQ(Value(u"", entry), u"Ti");    // an empty path reads the start node itself
    EXPECT_EQ(Value(u"feed", entry), u"");  // relative, not from the root
}

// Owns copies of the strings handed to the callback, so they can be checked after the walk has
// ended or the nodes are gone.
struct Visit {
    int isAttribute;
    std::u16string name;
    std::u16string value;
};

// A configurable callback target: it logs each visit, can stop the walk at a chosen one, and can
// remove one node during the first. Set the fields before calling Enumerate, because the callback
// reads them from the first visit on.
struct Recorder {
    std::vector<Visit> visits;
    // The default can never match, because the index compared with it is the number of visits so
    // far minus one.
    size_t stopAt = SIZE_MAX;  // the visit that answers 1
    int answer = 0;            // every other visit's answer
    XmlNode removeNext;        // removed by the first visit
    XmlNode parent;

    // Static so that it fits a plain function pointer; the Recorder itself travels through the
    // context argument.
    static int Callback(int isAttribute, const XmlNode&, const WideString& name, const WideString& value,
                        void* context, XmlDocument& document) {
        auto* self = static_cast<Recorder*>(context);
        self->visits.push_back({isAttribute, Str(name), Str(value)});
        if (!self->removeNext.IsNull()) {
            // This has to be an EXPECT, because the ASSERT macros return without a value and
            // cannot be used in a function returning int.
            EXPECT_EQ(document.RemoveChild(self->parent, self->removeNext), 1);
            // Clearing the handle makes the removal happen once; later visits would otherwise try
            // to remove a node that is already gone.
            self->removeNext = XmlNode();
        }
        // The visit was pushed above, so its index is size minus one. An answer of 1 ends the
        // walk; other answers let it go on.
        return self->visits.size() - 1 == self->stopAt ? 1 : self->answer;
    }
};

// The line breaks matter: one follows the opening body tag and one follows the second outline,
// which makes two text nodes among the six children. The comment touches both of its neighbours,
// so no text node appears there.
const char kOpml[] =
    "<opml version=\"1.0\"><head/><body>\n"
    "<outline text=\"a\"/><!--c--><outline text=\"b\"/>\n"
    "<outline text=\"c\"/></body></opml>";

// Enumerate returns the last answer its callback gave, and 0 when nothing was visited, whether the
// path is missing or the element is empty.
TEST_F(XmlDocumentTest, EnumerateVisitsChildrenInOrderAndStops) {
    ASSERT_TRUE(Load(kOpml));
    Recorder all;
    all.answer = 5;
    EXPECT_EQ(doc_.Enumerate(u"opml\\body", Recorder::Callback, &all), 5);  // the last answer
    std::vector<std::u16string> names;
    for (const Visit& v : all.visits)
        names.push_back(v.name);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"#text", u"outline", u"#comment", u"outline", u"#text",
                                                  u"outline"}));
    // Index 2 is the comment, whose value is its own text, although comments add nothing to an
    // element's value.
    EXPECT_EQ(all.visits[2].value, u"c");

    Recorder stop;
    // The index counts from 0, so the walk stops in the second visit and two visits are recorded.
    stop.stopAt = 1;
    EXPECT_EQ(doc_.Enumerate(u"opml\\body", Recorder::Callback, &stop), 1);
    EXPECT_EQ(stop.visits.size(), 2u);

    Recorder missing;
    EXPECT_EQ(doc_.Enumerate(u"opml\\nothing", Recorder::Callback, &missing), 0);
    EXPECT_TRUE(missing.visits.empty());

    Recorder root;
    root.answer = 3;
    // With an empty path and no start node the walk covers the document's own children, here just
    // the root element.
    EXPECT_EQ(doc_.Enumerate(u"", Recorder::Callback, &root), 3);
    ASSERT_EQ(root.visits.size(), 1u);
    EXPECT_EQ(root.visits[0].name, u"opml");

    Recorder empty;
    ASSERT_TRUE(Load("<r/>"));
    EXPECT_EQ(doc_.Enumerate(u"r", Recorder::Callback, &empty), 0);
    EXPECT_TRUE(empty.visits.empty());
}

TEST_F(XmlDocumentTest, EnumerateListsDeclarationsThenAttributesThenChildren) {
    // The declarations are deliberately mixed with the attributes, and p is used before it is
    // declared. The walk still gives both declarations first, then a and p:b, each group in its
    // written order.
    ASSERT_TRUE(Load("<e a=\"1\" xmlns=\"d\" p:b=\"2\" xmlns:p=\"q\"><p:c>t</p:c></e>"));
    Recorder r;
    doc_.Enumerate(u"e", Recorder::Callback, &r);
    // Checked with ASSERT because the loop below indexes five entries.
    ASSERT_EQ(r.visits.size(), 5u);
    const Visit expected[] = {
        {1, u"xmlns", u"d"}, {1, u"xmlns:p", u"q"}, {1, u"a", u"1"}, {1, u"p:b", u"2"}, {0, u"p:c", u"t"}};
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r.visits[i].isAttribute, expected[i].isAttribute);
        EXPECT_EQ(r.visits[i].name, expected[i].name);
        EXPECT_EQ(r.visits[i].value, expected[i].value);
    }
}

// A callback may change the tree under the walk. These two cases fix what happens when it removes
// the following sibling and when it removes the node it was given.
TEST_F(XmlDocumentTest, EnumerateSurvivesCallbacksThatRemoveNodes) {
    ASSERT_TRUE(Load("<r><a/><b/><c/></r>"));
    XmlNode root = doc_.FindOrCreate(u"r");
    // Removing the node about to be visited next ends the walk; nothing is touched after it.
    Recorder r;
    r.parent = root;
    // Both handles must be taken before the walk, since the first visit, to a, uses them to remove
    // b.
    r.removeNext = doc_.FindOrCreate(u"r\\b");
    doc_.Enumerate(u"r", Recorder::Callback, &r);
    ASSERT_EQ(r.visits.size(), 1u);
    EXPECT_EQ(r.visits[0].name, u"a");
    // Removing the node being visited goes on with its sibling.
    struct RemoveSelf {
        static int Callback(int, const XmlNode& node, const WideString&, const WideString&, void* context,
                            XmlDocument& document) {
            ++*static_cast<int*>(context);
            XmlNode parent = document.FindOrCreate(u"r");
            // Turns a successful removal into 0, to carry on, and a failed one into 1, so a
            // failure ends the walk and shows in Enumerate's result.
            return document.RemoveChild(parent, node) == 1 ? 0 : 1;
        }
    };
    int visited = 0;
    EXPECT_EQ(doc_.Enumerate(u"r", RemoveSelf::Callback, &visited), 0);
    // The first walk already removed b, so only a and c are left to visit.
    EXPECT_EQ(visited, 2);
    EXPECT_EQ(doc_.GetValue(u"r\\a", nullptr), 0);
    EXPECT_EQ(doc_.GetValue(u"r\\c", nullptr), 0);
}

// Handles are kept across every kind of change that can end a node's life: replaced content, a
// removed subtree, a reload, a close, and the loss of the owning document. Calls on a stale handle
// must fail without touching whatever tree is current.
TEST_F(XmlDocumentTest, StaleHandlesFailInsteadOfDangling) {
    ASSERT_TRUE(Load("<r><a x=\"1\"><b>t</b></a><keep/></r>"));
    XmlNode root = doc_.FindOrCreate(u"r");
    XmlNode a = doc_.FindOrCreate(u"r\\a");
    XmlNode b = doc_.FindOrCreate(u"r\\a\\b");
    XmlNode x = doc_.FindOrCreate(u"r\\a\\x");
    // A copy refers to the same node as its source, so it must go stale together with it; the copy
    // is what gets read after the content of a is replaced.
    XmlNode copy = b;
    EXPECT_TRUE(copy == b);
    EXPECT_EQ(doc_.FindOrCreate(u"r\\a\\b"), b);  // one record per node

    // Replacing an element's content makes handles to its old children stale.
    XmlNode keep = doc_.FindOrCreate(u"r\\keep");
    EXPECT_EQ(doc_.SetText(a, u"new"), 1);
    EXPECT_EQ(doc_.SetText(b, u"z"), 0);
    EXPECT_EQ(doc_.GetValue(u"#text", nullptr, copy), 0);
    // SetText replaces an element's children but leaves its attributes alone, so x is still
    // readable.
    EXPECT_EQ(Value(u"x", a), u"1");

    // Removing a subtree makes every handle into it stale, attributes included.
    EXPECT_EQ(doc_.RemoveChild(root, a), 1);
    EXPECT_EQ(doc_.RemoveChild(root, a), 0);
    EXPECT_EQ(doc_.SetAttribute(a, u"y", u"2"), 0);
    EXPECT_EQ(doc_.SetText(x, u"2"), 0);
    EXPECT_EQ(doc_.AppendElement(a, u"c"), 0);
    EXPECT_EQ(Value(u"", keep), u"");
    // The value of keep is empty, which looks the same as a failed read. This return code is what
    // proves that the handle still works after its sibling was removed.
    EXPECT_EQ(doc_.GetValue(u"", nullptr, keep), 1);

    // A reload, a close and a second document: the old handles never act on the new tree
    // and are never taken for the document itself.
    WideString reload = Wide("<r><keep>k</keep></r>");
    ASSERT_EQ(doc_.LoadText(reload), 1);
    EXPECT_EQ(doc_.GetValue(u"#text", nullptr, keep), 0);
    EXPECT_EQ(doc_.AppendElement(root, u"c"), 0);
    XmlNode fresh = doc_.FindOrCreate(u"r\\keep");
    doc_.CloseDocument();
    // The document is empty again, so appending a root is possible. If a stale handle were
    // mistaken for a null one, which stands for the document, the append through fresh would
    // succeed; only the null handle two lines on may do that.
    ASSERT_EQ(doc_.Create(3), 1);
    EXPECT_EQ(doc_.AppendElement(fresh, u"c"), 0);
    EXPECT_EQ(doc_.SetValue(u"k", u"v", fresh), 0);
    EXPECT_EQ(doc_.AppendElement(XmlNode(), u"new"), 1);

    XmlDocument other;
    ASSERT_EQ(other.Create(3), 1);
    ASSERT_EQ(other.LoadText(Wide("<r/>")), 1);
    // Comes from a live tree in another document, so rejecting it requires checking which document
    // a handle belongs to, beyond whether its node still exists.
    XmlNode foreign = other.FindOrCreate(u"r");
    EXPECT_EQ(doc_.AppendElement(foreign, u"c"), 0);
    EXPECT_EQ(doc_.GetValue(u"", nullptr, foreign), 0);
    other.CloseDocument();
    EXPECT_EQ(other.SetText(foreign, u"t"), 0);  // outlives its document safely
}

TEST_F(XmlDocumentTest, FindOrCreateAndSetValueBuildTheTree) {
    // Starts with no root, so the first SetValue has to create settings, main and width in turn.
    ASSERT_EQ(doc_.Create(3), 1);
    EXPECT_EQ(doc_.SetValue(u"settings\\main\\width", u"640"), 1);
    EXPECT_EQ(doc_.SetValue(u"settings\\main\\title", u"a<b>&\"c\"]]>"), 1);
    EXPECT_EQ(doc_.SetValue(u"settings\\main\\width", u"800"), 1);  // replaces
    // An XML document has exactly one root element, so a path starting with another name cannot be
    // created once settings exists.
    EXPECT_EQ(doc_.SetValue(u"other\\x", u"1"), 0);                 // a second root is refused
    // Creation uses the same case-insensitive matching as reading; otherwise this would add a
    // second main element and the width read below would be empty.
    XmlNode main = doc_.FindOrCreate(u"SETTINGS\\Main");
    EXPECT_EQ(Value(u"width", main), u"800");
    EXPECT_EQ(Value(u"settings\\main\\title"), u"a<b>&\"c\"]]>");
    Recorder r;
    doc_.Enumerate(u"settings\\main", Recorder::Callback, &r);
    EXPECT_EQ(r.visits.size(), 2u);  // width was not duplicated

    // Writing through "#text" replaces everything inside main, so the width and title elements
    // disappear with it.
    EXPECT_EQ(doc_.SetValue(u"settings\\main\\#text", u"plain"), 1);  // the element's own content
    EXPECT_EQ(Value(u"settings\\main"), u"plain");
    EXPECT_EQ(doc_.GetValue(u"settings\\main\\width", nullptr), 0);
    EXPECT_EQ(doc_.SetValue(u"settings\\main", u""), 1);
    EXPECT_EQ(Value(u"settings\\main"), u"");
    // Setting an empty value empties the element but keeps it, so it is still found.
    EXPECT_EQ(doc_.GetValue(u"settings\\main", nullptr), 1);
    // An empty path creates nothing: without a start node it gives a null handle, and with one it
    // gives that node back.
    EXPECT_TRUE(doc_.FindOrCreate(u"").IsNull());
    EXPECT_EQ(doc_.FindOrCreate(u"", main), main);
}

TEST_F(XmlDocumentTest, NumbersReadAndWrite) {
    // The default passed below is 99, so 99 in a column means that no number was read. Leading
    // whitespace is skipped and digits are taken up to the first character that does not fit:
    // "42abc" is 42 in decimal but 0x42abc in hex, and "0x1F" is 0 in decimal because reading
    // stops at the x. The largest 64-bit value has twenty digits, too many for 64 bits when read
    // as hex.
    struct Case {
        const char* text;
        uint64_t decimal;
        uint64_t hex;
    } cases[] = {
        {"12345678901234", 12345678901234ull, 0x12345678901234ull},
        {"42abc", 42, 0x42abc},
        {" \n7", 7, 7},
        {"0x1F", 0, 0x1F},
        {"0XfF", 0, 0xFF},
        {"18446744073709551615", 18446744073709551615ull, 99},
        {"18446744073709551616", 99, 99},  // does not fit
        {"ffffffffffffffff", 99, 0xFFFFFFFFFFFFFFFFull},
        {"abc", 99, 0xABC},
        {"g1", 99, 99},
        {"-5", 99, 99},
        {"", 99, 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(Load(std::string("<r><n>") + c.text + "</n></r>"));
        EXPECT_EQ(doc_.GetNumber(u"r\\n", 99), c.decimal);
        EXPECT_EQ(doc_.GetHexNumber(u"r\\n", 99), c.hex);
    }
    EXPECT_EQ(doc_.GetNumber(u"r\\missing", 17), 17u);
    EXPECT_EQ(doc_.GetHexNumber(u"r\\missing", 17), 17u);
    // The loaded tree has no big element, so SetNumber creates it as SetValue would. This is the
    // largest unsigned 64-bit value, which a signed conversion would spoil.
    EXPECT_EQ(doc_.SetNumber(u"r\\big", 18446744073709551615ull), 1);
    EXPECT_EQ(Value(u"r\\big"), u"18446744073709551615");
    EXPECT_EQ(doc_.SetNumber(u"r\\n", 0), 1);
    // A stored zero must be told apart from a missing number, so the result is 0 and not the
    // default.
    EXPECT_EQ(doc_.GetNumber(u"r\\n", 99), 0u);
}

TEST_F(XmlDocumentTest, AppendElementAndSetAttribute) {
    ASSERT_EQ(doc_.Create(3), 1);
    XmlNode root;
    // A null parent stands for the document, so this creates the root; the last argument receives
    // a handle to the new element.
    EXPECT_EQ(doc_.AppendElement(XmlNode(), u"opml", nullptr, &root), 1);
    EXPECT_EQ(doc_.AppendElement(XmlNode(), u"second"), 0);
    // These break XML naming in different ways: empty, with a space, starting with a digit,
    // containing markup, and with two colons. Elements and attributes must refuse the same names.
    for (const char16_t* bad : {u"", u"a b", u"1a", u"a<b", u"a:b:c"}) {
        SCOPED_TRACE(WideString(bad).Utf8());
        EXPECT_EQ(doc_.AppendElement(root, bad), 0);
        EXPECT_EQ(doc_.SetAttribute(root, bad, u"v"), 0);
    }
    EXPECT_EQ(doc_.AppendElement(root, nullptr), 0);
    XmlNode body;
    EXPECT_EQ(doc_.AppendElement(root, u"body", u"", &body), 1);
    EXPECT_EQ(doc_.GetValue(u"opml\\body", nullptr), 1);
    XmlNode outline;
    EXPECT_EQ(doc_.AppendElement(body, u"outline", nullptr, &outline), 1);
    EXPECT_EQ(doc_.SetAttribute(outline, u"text", u"first"), 1);
    // Setting an existing attribute replaces its value; a second attribute of the same name would
    // make the markup ill-formed.
    EXPECT_EQ(doc_.SetAttribute(outline, u"text", u"second"), 1);
    // The declaration comes first so that the nim prefix is bound when nim:id is added on the next
    // line.
    EXPECT_EQ(doc_.SetAttribute(outline, u"xmlns:nim", u"urn:n"), 1);
    EXPECT_EQ(doc_.SetAttribute(outline, u"nim:id", u"7"), 1);
    // No declaration for this prefix exists in the tree, yet the name is accepted and kept as
    // written.
    EXPECT_EQ(doc_.AppendElement(outline, u"content:encoded", u"c"), 1);
    // A path step can end on an attribute, so the handle refers to the text attribute. It accepts
    // a new value but neither attributes nor children of its own.
    XmlNode attribute = doc_.FindOrCreate(u"text", outline);
    EXPECT_EQ(doc_.SetAttribute(attribute, u"a", u"b"), 0);  // only elements have attributes
    EXPECT_EQ(doc_.AppendElement(attribute, u"a"), 0);
    EXPECT_EQ(doc_.SetText(attribute, u"third"), 1);

    Recorder r;
    doc_.Enumerate(u"opml\\body\\outline", Recorder::Callback, &r);
    // Three attributes and one child. The declaration comes first in the walk although text was
    // set before it.
    ASSERT_EQ(r.visits.size(), 4u);
    EXPECT_EQ(r.visits[0].name, u"xmlns:nim");
    EXPECT_EQ(r.visits[1].name, u"text");
    EXPECT_EQ(r.visits[1].value, u"third");
    EXPECT_EQ(r.visits[2].name, u"nim:id");
    EXPECT_EQ(r.visits[3].name, u"content:encoded");

    WideString markup;
    ASSERT_EQ(doc_.Backend()->DocumentText(markup), 1);
    EXPECT_NE(markup.Utf8().find("<outline xmlns:nim=\"urn:n\" text=\"third\" nim:id=\"7\">"
                                 "<content:encoded>c</content:encoded></outline>"),
              std::string::npos)
        << markup.Utf8();
    ASSERT_EQ(doc_.Backend()->NodeText(outline, markup), 1);
    // Searching backwards from position 0 tests for a prefix: the node's text must begin with its
    // own tag, without an XML declaration before it.
    EXPECT_EQ(markup.Utf8().rfind("<outline", 0), 0u);
}

TEST_F(XmlDocumentTest, RemoveChildNeedsTheRealParent) {
    ASSERT_TRUE(Load("<r><a><b/></a><c/></r>"));
    XmlNode r = doc_.FindOrCreate(u"r");
    XmlNode a = doc_.FindOrCreate(u"r\\a");
    XmlNode b = doc_.FindOrCreate(u"r\\a\\b");
    XmlNode c = doc_.FindOrCreate(u"r\\c");
    EXPECT_EQ(doc_.RemoveChild(r, b), 0);  // a grandchild
    // The null parent means the document, whose child is r, so a is refused here as well.
    EXPECT_EQ(doc_.RemoveChild(XmlNode(), a), 0);
    EXPECT_EQ(doc_.RemoveChild(r, XmlNode()), 0);
    EXPECT_EQ(doc_.RemoveChild(r, c), 1);
    EXPECT_EQ(doc_.GetValue(u"r\\c", nullptr), 0);
    EXPECT_EQ(doc_.GetValue(u"r\\a\\b", nullptr), 1);
    // The root itself can go; then a new root can be made.
    EXPECT_EQ(doc_.RemoveChild(XmlNode(), r), 1);
    EXPECT_EQ(doc_.GetValue(u"r", nullptr), 0);
    EXPECT_EQ(doc_.AppendElement(XmlNode(), u"n"), 1);
}

// Load passes text that is already decoded, so an encoding named in the declaration must be
// ignored. Applying it would decode a second time and spoil the titles, or fail on characters such
// as "Ж" that do not fit in a byte.
TEST_F(XmlDocumentTest, DecodedTextReadings) {
    struct Case {
        const char* document;
        const char* title;
    } cases[] = {
        {"<r><t>Привет 😀 é</t></r>", "Привет 😀 é"},
        // The declaration names a byte encoding the decoded text no longer has.
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><r><t>é è</t></r>", "é è"},
        {"<?xml version=\"1.0\" encoding=\"utf-8\"?><r><t>привет</t></r>", "привет"},
        {"<?xml version='1.0' encoding='windows-1251'?><r><t>Привет</t></r>", "Привет"},
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r><t>€ é</t></r>", "€ é"},
        {"<?xml version=\"1.0\" encoding=\"UTF-16\"?><r><t>Ж</t></r>", "Ж"},
        {"\xEF\xBB\xBF<r><t>bom</t></r>", "bom"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document);
        ASSERT_TRUE(Load(c.document));
        EXPECT_EQ(Value(u"r\\t"), U16(c.title));
    }
}

// Here each unit holds one raw byte, so the declared encoding does have to be applied: under
// windows-1251, byte 0xCF becomes "П".
TEST_F(XmlDocumentTest, ByteTextIsDecodedByItsDeclaration) {
    struct Case {
        const char* encoding;
        const char* bytes;
        const char* title;
    } cases[] = {
        {"windows-1251", "\xcf\xf0\xe8\xe2\xe5\xf2", "Привет"},
        {"KOI8-R", "\xf0\xd2\xc9\xd7\xc5\xd4", "Привет"},
        {"Shift_JIS", "\x93\xfa\x96\x7b", "日本"},
        {"GB2312", "\xd6\xd0\xce\xc4", "中文"},
        {"ISO-8859-1", "\xe9\xe8", "éè"},
        {"windows-1252", "\x80", "€"},
        {"UTF-8", "\xc3\xa9\xe2\x82\xac", "é€"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoding);
        std::string document = std::string("<?xml version=\"1.0\" encoding=\"") + c.encoding +
                               "\"?>\n<rss><channel><title>" + c.bytes + "</title></channel></rss>";
        ASSERT_EQ(doc_.Create(3), 1);
        ASSERT_EQ(doc_.LoadText(Bytes(document)), 1);
        EXPECT_EQ(Value(u"rss\\channel\\title"), U16(c.title));
    }
    // Without a declaration byte text is taken one character per byte.
    ASSERT_EQ(doc_.LoadText(Bytes("<r>\xc3\xa9</r>")), 1);
    // The bytes are valid UTF-8 for "é", but without a declaration they stay two characters, 0xC3
    // and 0xA9.
    EXPECT_EQ(Value(u"r"), u"\u00c3\u00a9");
    // A UTF-16 file read as bytes is found by its byte order mark.
    ASSERT_EQ(doc_.LoadText(Bytes(std::string("\xff\xfe<\0r\0/\0>\0", 10))), 1);
    EXPECT_EQ(doc_.GetValue(u"r", nullptr), 1);
}

TEST_F(XmlDocumentTest, MalformedTextFailsQuietly) {
    const char* cases[] = {
        "",
        "not xml",
        "<r>",
        "<r><a></r>",
        "<a/><b/>",
        "<r>&nbsp;</r>",
        "<r a=\"1\" a=\"2\"/>",
        "<?xml version=\"1.0\" encoding=\"no-such-charset\"?><r>\x01</r>",
        "<?xml version=\"1.0\" encoding=\"UTF-8><r/>",
    };
    // The engine must not write its complaints to stderr.
    fflush(stderr);
    test::TempDir dir;
    std::string log = dir / "stderr";
    // Keeps a duplicate of the real stderr so it can be put back after descriptor 2 has been
    // pointed at the log. Working on the descriptor also catches output that bypasses the C
    // stream.
    int saved = dup(2);
    int sink = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(sink, 0);
    dup2(sink, 2);
    close(sink);
    // Results are collected and checked after stderr is restored, so that nothing but the engine's
    // own output can land in the log.
    std::vector<int> results;
    for (const char* c : cases) {
        ASSERT_EQ(doc_.Create(3), 1);
        results.push_back(doc_.LoadText(Wide(c)));
        results.push_back(doc_.GetValue(u"r", nullptr));
        // After a failed load even adding a root is refused, so callers cannot build on the
        // remains of a broken document.
        results.push_back(doc_.AppendElement(XmlNode(), u"x"));
    }
    // Pushes buffered output into the log before the descriptor is switched back; otherwise it
    // would reach the real stderr and escape the check.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    for (size_t i = 0; i < results.size(); ++i)
        EXPECT_EQ(results[i], 0) << cases[i / 3];
    EXPECT_EQ(ReadAll(log), "");
}

TEST_F(XmlDocumentTest, DoctypesAreReadButNothingExternalIs) {
    // A DOCTYPE naming an external DTD is accepted; its entities are simply unknown.
    ASSERT_TRUE(
        Load("<?xml version=\"1.0\"?><!DOCTYPE rss PUBLIC \"-//Netscape Communications//DTD RSS 0.91//EN\" "
             "\"http://my.netscape.com/publish/formats/rss-0.91.dtd\"><rss><t>a&nbsp;b</t></rss>"));
    // The unknown entity adds nothing to the value. Without a DOCTYPE the same reference makes the
    // text malformed, as MalformedTextFailsQuietly expects.
    EXPECT_EQ(Value(u"rss\\t"), u"ab");

    // External entities, local or remote, never load; a listening socket sees no connection.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t length = sizeof address;
    // The port was left at zero for the system to choose; this reads back the chosen one so that
    // the URLs can name it.
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x";
    std::string documents[] = {
        "<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><r>a&x;b</r>",
        "<!DOCTYPE r [<!ENTITY % p SYSTEM \"file:///etc/passwd\"> %p;]><r>ab</r>",
        "<!DOCTYPE r SYSTEM \"file:///etc/passwd\"><r>ab</r>",
        "<!DOCTYPE r [<!ENTITY x SYSTEM \"" + url + "\">]><r>a&x;b</r>",
        "<!DOCTYPE r SYSTEM \"" + url + "\"><r>ab</r>",
        "<!DOCTYPE r [<!ENTITY % p SYSTEM \"" + url + "\"> %p;]><r>ab</r>",
        "<r xmlns:xi=\"http://www.w3.org/2001/XInclude\">a<xi:include href=\"file:///etc/passwd\" "
        "parse=\"text\"/>b</r>",
    };
    for (const std::string& d : documents) {
        SCOPED_TRACE(d);
        doc_.Create(3);
        // A refusal to load is acceptable too. If the document does load, its text must be just
        // "ab", with nothing put in place of the reference.
        if (doc_.LoadText(Wide(d)) == 1) {
            EXPECT_EQ(Value(u"r"), u"ab");
            WideString markup;
            doc_.Backend()->DocumentText(markup);
            EXPECT_EQ(markup.Utf8().find("root:"), std::string::npos);
        }
    }
    // The kernel queues connections to a listening socket by itself, so any attempt made during
    // the loop would still be waiting here and accept would succeed.
    EXPECT_LT(accept(listener, nullptr, nullptr), 0);
    close(listener);
}

TEST_F(XmlDocumentTest, EntityExpansionIsBounded) {
    std::string laughs = "<!DOCTYPE l [<!ENTITY a \"lol\">";
    char previous = 'a';
    // Each entity names the previous one ten times. With a as "lol", b holds 10 copies, c holds
    // 100 and j holds 1,000,000,000, about three billion characters from a very short document.
    for (char name = 'b'; name <= 'j'; ++name, ++previous) {
        laughs += std::string("<!ENTITY ") + name + " \"";
        for (int i = 0; i < 10; ++i)
            laughs += std::string("&") + previous + ";";
        laughs += "\">";
    }
    laughs += "]><l>&j;</l>";
    ASSERT_EQ(doc_.Create(3), 1);
    EXPECT_EQ(doc_.LoadText(Wide(laughs)), 0);

    // One large entity named many times, in text or in attribute values: eighty kilobytes of
    // document that every read would expand to half a gigabyte.
    const std::string declaration = "<!DOCTYPE r [<!ENTITY e \"" + std::string(50000, 'x') + "\">]>";
    std::string references;
    for (int i = 0; i < 10000; ++i)
        references += "&e;";
    test::TempDir dir;
    // The third form splits the 10,000 references between two elements, 4,000 and 6,000, so
    // spreading the expansion over several nodes does not get it accepted. Text, bytes and files
    // must all enforce the limit.
    for (const std::string& wide :
         {declaration + "<r>" + references + "</r>", declaration + "<r a=\"" + references + "\"/>",
          declaration + "<r><i>" + references.substr(0, 3 * 4000) + "</i><i>" + references.substr(3 * 4000) +
              "</i></r>"}) {
        SCOPED_TRACE(wide.size());
        EXPECT_EQ(doc_.LoadText(Wide(wide)), 0);
        EXPECT_EQ(doc_.LoadText(Bytes(wide)), 0);
        EXPECT_EQ(doc_.GetValue(u"r", nullptr), 0);
        std::string path = dir / "wide.xml";
        WriteAll(path, wide);
        EXPECT_EQ(doc_.LoadFile(U16(path).c_str()), 0);
    }
    // The same entity named a few times reads in full.
    ASSERT_TRUE(Load(declaration + "<r a=\"&e;\">&e;&e;</r>"));
    // The attribute's expansion is not part of the element's value: two references of 50,000
    // characters are counted here, and the third is read below.
    EXPECT_EQ(Value(u"r").size(), 100000u);
    EXPECT_EQ(Value(u"r\\a").size(), 50000u);

    // A modest, legitimate use of nested entities still reads in full.
    ASSERT_TRUE(Load("<!DOCTYPE r [<!ENTITY a \"xy\"><!ENTITY b \"&a;&a;&a;\">]><r>&b;&b;</r>"));
    // The entity b expands to "xyxyxy" and is named twice, giving twelve characters.
    EXPECT_EQ(Value(u"r"), u"xyxyxyxyxyxy");
}

TEST_F(XmlDocumentTest, TextThatXmlCannotCarryIsReplaced) {
    test::TempDir dir;
    std::string path = dir / "out.xml";
    ASSERT_EQ(doc_.Create(3), 1);
    // Mixes characters XML allows with ones it does not: a control character, 0xFFFE, and a high
    // surrogate followed by "b" instead of its partner. Each of those becomes 0xFFFD, while the
    // complete surrogate pair at the end is kept. The final zero ends the string.
    const char16_t text[] = {u'a', 0x01, u'\t', u'\n', u'\r', 0xFFFE, 0xD800, u'b', 0xD83D, 0xDE00, 0};
    XmlNode root;
    ASSERT_EQ(doc_.AppendElement(XmlNode(), u"r", text, &root), 1);
    ASSERT_EQ(doc_.SetAttribute(root, u"v", text), 1);
    ASSERT_EQ(doc_.SaveFile(U16(path).c_str()), 1);
    ASSERT_EQ(doc_.LoadFile(U16(path).c_str()), 1);
    const std::u16string expected = {u'a', 0xFFFD, u'\t', u'\n', u'\r', 0xFFFD, 0xFFFD, u'b', 0xD83D, 0xDE00};
    // The carriage return has to survive too. A parser turns a literal one into a line feed, and
    // turns literal tabs and line breaks in attributes into spaces, so the saved file must carry
    // them as character references.
    EXPECT_EQ(Value(u"r\\#text"), expected);
    EXPECT_EQ(Value(u"r\\v"), expected);
}

// The serialiser copies namespace URIs into the file unescaped; whatever is saved must load
// again with the same values.
TEST_F(XmlDocumentTest, NamespaceUrisNeedingEscapesSurviveASaveAndLoad) {
    test::TempDir dir;
    std::u16string path = U16(dir / "Nimbo.xml");
    // Each declaration is loaded, saved over the same file and loaded again, and the value must
    // match both times. The rows cover angle brackets, ampersands, both kinds of quote, and the
    // whitespace that attribute reading would otherwise turn into spaces.
    struct Case {
        const char* declaration;  // as written in the file
        const char16_t* name;     // the declaration's attribute name
        std::u16string value;     // what reading it gives
    } cases[] = {
        {"xmlns:a=\"urn:&lt;x&gt;\"", u"xmlns:a", u"urn:<x>"},
        {"xmlns:a=\"urn:x&amp;y&#38;z\"", u"xmlns:a", u"urn:x&y&z"},
        {"xmlns=\"a&quot;b'c\"", u"xmlns", u"a\"b'c"},
        {"xmlns:a='say \"&lt;hi&gt;\"'", u"xmlns:a", u"say \"<hi>\""},
        {"xmlns:a=\"tab&#9;lf&#10;cr&#13;end\"", u"xmlns:a", u"tab\tlf\ncr\rend"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.declaration);
        WriteAll(dir / "Nimbo.xml", std::string("<Nimbo ") + c.declaration +
                                        "><Items><URL>https://a.example/</URL></Items></Nimbo>");
        ASSERT_EQ(doc_.Create(3), 1);
        ASSERT_EQ(doc_.LoadFile(path.c_str()), 1);
        EXPECT_EQ(Value((u"Nimbo\\" + std::u16string(c.name)).c_str()), c.value);
        ASSERT_EQ(doc_.SaveFile(path.c_str()), 1);
        XmlDocument again;
        ASSERT_EQ(again.Create(3), 1);
        ASSERT_EQ(again.LoadFile(path.c_str()), 1) << ReadAll(dir / "Nimbo.xml");
        WideString value;
        again.GetValue((u"Nimbo\\" + std::u16string(c.name)).c_str(), &value);
        EXPECT_EQ(Str(value), c.value);
        // An ordinary value further down is read as well, to show that the rest of the document
        // came through with the declaration.
        again.GetValue(u"Nimbo\\Items\\URL", &value);
        EXPECT_EQ(Str(value), u"https://a.example/");
    }

    // A declaration the program writes itself is held to the same rule, also as node text.
    ASSERT_EQ(doc_.Create(3), 1);
    XmlNode root;
    ASSERT_EQ(doc_.AppendElement(XmlNode(), u"r", u"", &root), 1);
    ASSERT_EQ(doc_.SetAttribute(root, u"xmlns:b", u"x<&\"y"), 1);
    EXPECT_EQ(Value(u"r\\xmlns:b"), u"x<&\"y");
    ASSERT_EQ(doc_.SaveFile(path.c_str()), 1);
    ASSERT_EQ(doc_.LoadFile(path.c_str()), 1) << ReadAll(dir / "Nimbo.xml");
    EXPECT_EQ(Value(u"r\\xmlns:b"), u"x<&\"y");
    WideString markup;
    // A null node asks for the whole document's text, which must be well-formed enough to load by
    // itself.
    ASSERT_EQ(doc_.Backend()->NodeText(XmlNode(), markup), 1);
    XmlDocument fromText;
    ASSERT_EQ(fromText.Create(3), 1);
    ASSERT_EQ(fromText.LoadText(markup), 1) << markup.Utf8();
}

TEST_F(XmlDocumentTest, FilesLoadAndSaveAtomically) {
    test::TempDir dir;
    std::u16string source = U16(dir / "in.xml");
    std::u16string target = U16(dir / "Nimbo.xml");
    ASSERT_EQ(doc_.Create(3), 1);
    EXPECT_EQ(doc_.LoadFile(source.c_str()), 0);  // missing
    WriteAll(dir / "empty.xml", "");
    EXPECT_EQ(doc_.LoadFile(U16(dir / "empty.xml").c_str()), 0);
    EXPECT_EQ(doc_.LoadFile(U16(dir.Path().string()).c_str()), 0);  // a folder
    WriteAll(dir / "in.xml", "<?xml version=\"1.0\" encoding=\"windows-1251\"?><r><t>\xcf\xf0\xe8</t></r>");
    ASSERT_EQ(doc_.LoadFile(source.c_str()), 1);
    // These windows-1251 bytes read correctly only if a file is decoded by its own declaration.
    EXPECT_EQ(Value(u"r\\t"), u"При");

    // Round trip, UTF-8 on disk whatever the source encoding.
    ASSERT_EQ(doc_.SetValue(u"r\\n", u"ü"), 1);
    ASSERT_EQ(doc_.SaveFile(target.c_str()), 1);
    std::string saved = ReadAll(dir / "Nimbo.xml");
    EXPECT_EQ(saved.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u) << saved;
    EXPECT_NE(saved.find("<t>При</t><n>ü</n>"), std::string::npos) << saved;
    XmlDocument again;
    ASSERT_EQ(again.Create(3), 1);
    ASSERT_EQ(again.LoadFile(target.c_str()), 1);
    // The element exists but holds no digits, so the default comes back.
    EXPECT_EQ(again.GetNumber(u"r\\t", 5), 5u);
    WideString t;
    again.GetValue(u"r\\n", &t);
    EXPECT_EQ(Str(t), u"ü");

    // Replacing keeps the old file's mode and leaves no temporary file behind.
    chmod((dir / "Nimbo.xml").c_str(), 0600);
    ASSERT_EQ(doc_.SetValue(u"r\\n", u"2"), 1);
    ASSERT_EQ(doc_.SaveFile(target.c_str()), 1);
    struct stat info;
    ASSERT_EQ(stat((dir / "Nimbo.xml").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The three entries are empty.xml, in.xml and Nimbo.xml; a leftover temporary file would make
    // four.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 3);
    ASSERT_EQ(doc_.SaveFile(U16(dir / "private.xml").c_str(), 0600), 1);
    ASSERT_EQ(stat((dir / "private.xml").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Removed so that the later count of directory entries is again three.
    std::filesystem::remove(dir / "private.xml");

    // A write that fails half way leaves the old file as it was.
    std::string before = ReadAll(dir / "Nimbo.xml");
    // Far larger than the 4096-byte limit set below, so the save is certain to fail part of the
    // way through.
    std::u16string big(200000, u'x');
    ASSERT_EQ(doc_.SetValue(u"r\\big", big.c_str()), 1);
    rlimit saved_limit;
    getrlimit(RLIMIT_FSIZE, &saved_limit);
    // Going over the file size limit raises this signal, which would end the process by default.
    // Ignored, it lets the write fail with an error that SaveFile can report.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved_limit;
    // Only the soft limit is lowered, because an unprivileged process could not raise the hard one
    // again. The limit covers the whole process, so it is restored before any check runs.
    small.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &small);
    int result = doc_.SaveFile(target.c_str());
    setrlimit(RLIMIT_FSIZE, &saved_limit);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ReadAll(dir / "Nimbo.xml"), before);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 3);
    EXPECT_EQ(doc_.SaveFile(U16(dir / "no/such/folder.xml").c_str()), 0);
}

TEST_F(XmlDocumentTest, WithoutABackendNothingHappens) {
    XmlDocument unbound;
    // Not empty, so the check below shows that GetValue clears its output even without a backend.
    WideString out(u"x");
    EXPECT_FALSE(unbound.IsBound());
    EXPECT_EQ(unbound.LoadText(Wide("<r/>")), 0);
    EXPECT_EQ(unbound.GetValue(u"r", &out), 0);
    EXPECT_EQ(Str(out), u"");
    EXPECT_EQ(unbound.GetNumber(u"r", 3), 3u);
    EXPECT_EQ(unbound.SetValue(u"r", u"v"), 0);
    EXPECT_TRUE(unbound.FindOrCreate(u"r").IsNull());
    EXPECT_EQ(unbound.AppendElement(XmlNode(), u"r"), 0);
    EXPECT_EQ(unbound.SaveFile(u"/tmp/never-written.xml"), 0);
    ASSERT_EQ(unbound.Create(3), 1);
    EXPECT_TRUE(unbound.IsBound());
    // Closing takes the document back to the state before Create, where edits fail.
    unbound.CloseDocument();
    EXPECT_EQ(unbound.AppendElement(XmlNode(), u"r"), 0);
    // A failed load leaves the document bound but empty.
    ASSERT_EQ(unbound.Create(3), 1);
    EXPECT_EQ(unbound.LoadText(Wide("<r>")), 0);
    EXPECT_TRUE(unbound.IsBound());
    // The document has no root at this point, but the failed load still blocks adding one until
    // Create is called again.
    EXPECT_EQ(unbound.AppendElement(XmlNode(), u"r"), 0);
}

// The root is added first and the instructions afterwards, yet they must come out before it.
TEST_F(XmlDocumentTest, ProcessingInstructionsGoBeforeTheRoot) {
    ASSERT_EQ(doc_.Create(3), 1);
    ASSERT_EQ(doc_.AppendElement(XmlNode(), u"r"), 1);
    XmlBackend* backend = doc_.Backend();
    EXPECT_EQ(backend->AddProcessingInstruction(u"xml", u"version=\"1.0\""), 1);
    EXPECT_EQ(backend->AddProcessingInstruction(u"xml-stylesheet", u"href=\"s.xsl\""), 1);
    EXPECT_EQ(backend->AddProcessingInstruction(u"bad name", u""), 0);
    // The characters "?>" would end the instruction early, so data containing them is refused.
    EXPECT_EQ(backend->AddProcessingInstruction(u"p", u"a?>b"), 0);
    WideString markup;
    ASSERT_EQ(backend->DocumentText(markup), 1);
    // Adding an instruction named xml succeeds but does not produce a second declaration: the
    // output has a single one, with the encoding filled in.
    EXPECT_EQ(markup.Utf8(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<?xml-stylesheet href=\"s.xsl\"?>\n<r/>\n");
}

// Each thread uses its own documents, so what is tested is state the engine might share between
// them. The failing load in each round runs error handling alongside other threads' parsing.
TEST_F(XmlDocumentTest, DocumentsOnSeveralThreads) {
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is copied because the loop variable moves on while the threads run.
        // Numbers such as 2007, for thread 2 in round 7, are unique, so a value leaking from
        // another thread would be noticed.
        threads.emplace_back([t, &good] {
            for (int i = 0; i < 50; ++i) {
                XmlDocument doc;
                doc.Create(3);
                std::string text = "<r><n>" + std::to_string(t * 1000 + i) + "</n></r>";
                if (doc.LoadText(Bytes(text)) == 1 && doc.GetNumber(u"r\\n", 0) == uint64_t(t * 1000 + i) &&
                    doc.LoadText(Bytes("<r>")) == 0)
                    ++good;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // Four threads with fifty rounds each.
    EXPECT_EQ(good, 200);
}

// Every feed and OPML sample of the corpora: well-formed ones load, and a full walk of each
// tree reads every node's name and value without fault.
TEST_F(XmlDocumentTest, CorpusDocumentsWalkCleanly) {
    std::filesystem::path corpora = test::CorporaDir();
    if (corpora.empty())
        GTEST_SKIP() << "no corpora folder beside the project";
    struct Walker {
        // Recurses by enumerating with an empty path from the visited node, which walks that
        // node's children. The one counter passes through every level as the context; attributes
        // are counted but not entered.
        static int Callback(int isAttribute, const XmlNode& node, const WideString&, const WideString&,
                            void* context, XmlDocument& document) {
            auto* count = static_cast<size_t*>(context);
            ++*count;
            if (!isAttribute)
                document.Enumerate(u"", Callback, context, node);
            return 0;
        }
    };
    size_t files = 0, loaded = 0, nodes = 0;
    for (const char* folder : {"feedparser", "gofeed", "rss-parser", "feed-rs", "opml"}) {
        std::error_code ec;
        // The error-code forms do not throw: a missing folder gives the end iterator at once, and
        // the loop moves on to the next folder.
        for (auto it = std::filesystem::recursive_directory_iterator(corpora / folder, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            std::string ext = it->path().extension().string();
            if (!it->is_regular_file() ||
                (ext != ".xml" && ext != ".opml" && ext != ".rss" && ext != ".atom"))
                continue;
            ++files;
            XmlDocument doc;
            doc.Create(3);
            std::u16string path = U16(it->path().string());
            if (doc.LoadFile(path.c_str()) != 1)
                continue;
            ++loaded;
            doc.Enumerate(u"", Walker::Callback, &nodes);
        }
    }
    // Guards against passing without testing anything, for example when the folders are present
    // but nearly empty.
    ASSERT_GT(files, 100u);
    EXPECT_GT(loaded, files / 2);
    EXPECT_GT(nodes, loaded);
}

}  // namespace
}  // namespace nimbo
