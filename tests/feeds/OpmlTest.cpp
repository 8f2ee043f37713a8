/*
 * Checks feed list import and export through real files, a local HTTP server and a scripted save
 * dialog. An import test writes or serves a small OPML text, hands its path or URL to AddFeedText
 * or ImportOpml, and compares the resulting FeedList as "url=colors" strings, where colors is a
 * set of label bits from 1 to 256. The FeedAddContext ties the list to a RecordingHost, whose
 * counters show how many files led to a rebuild and a save. Export tests fill a list by hand, let
 * ExportDialogs choose the target and compare the written bytes or import them back. The last
 * tests run sample lists from a corpora folder and are skipped when it is absent.
 */
#include "feeds/Opml.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/BuildConfig.h"
#include "foundation/HttpClient.h"
#include "foundation/LocalizedStrings.h"
#include "foundation/Shell.h"
#include "support/HttpTestServer.h"
#include "support/TestUtil.h"

namespace nimbo {
namespace {

namespace fs = std::filesystem;
using test::HttpResponse;
using test::HttpTestServer;
using test::TempDir;
using test::U16;

// Counts the calls an import makes on its host. A file that was read as a list costs one rebuild
// and one save however many feeds it holds, so the counters tell files apart from feeds.
class RecordingHost : public FeedListHost {
public:
    int rebuilds = 0;
    int saves = 0;
    void RebuildPages() override { ++rebuilds; }
    void SaveAll() override { ++saves; }
};

// The feeds of a list as "url=colors", in list order.
std::vector<std::string> Entries(FeedList& list) {
    std::vector<std::string> entries;
    // Held for the whole walk, because First and Next hand out raw pointers into the list.
    SharedLock lock(list);
    for (Feed* feed = list.First(); feed; feed = FeedList::Next(feed))
        entries.push_back(feed->Url().Utf8() + "=" + std::to_string(feed->colors));
    return entries;
}

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteAll(const std::string& path, const std::string& bytes) {
    // Binary mode keeps the bytes exactly as given, which the encoding cases rely on. The stream
    // closes when the function returns, so the content is on disk before an import opens the file.
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

WideString W(const std::string& utf8) {
    // Converts UTF-8 to the wide text the import functions take. Callers pass W(x).Text() straight
    // into a call: the temporary lives until that full expression ends, so the pointer must not be
    // kept beyond it.
    return WideString(U16(utf8).c_str());
}

std::string Opml(const std::string& bodyContent) {
    // The content goes in unescaped, so callers can nest outlines but must escape markup
    // characters themselves. The declaration names no encoding, so the bytes are read as UTF-8.
    return "<?xml version=\"1.0\"?>\n<opml version=\"1.0\"><head><title>t</title></head><body>" +
           bodyContent + "</body></opml>\n";
}

std::string FeedOutline(const std::string& url) {
    // There is no category attribute, so a feed made here takes whatever label its place among the
    // folders gives it.
    return "<outline text=\"x\" xmlUrl=\"" + url + "\"/>";
}

class OpmlImportTest : public ::testing::Test {
protected:
    // Imports an OPML text through a file, as a dropped file would be.
    int ImportText(const std::string& opml, const std::string& name = "list.opml") {
        std::string path = dir_ / name;
        WriteAll(path, opml);
        // Goes through AddFeedText rather than ImportOpml, so these tests also cover the step that
        // recognises a list by its name. The result is the number of feeds added, and 0 when the
        // file cannot be read as a list.
        return AddFeedText(context_, W(path).Text(), 0, 0);
    }

    TempDir dir_;
    FeedList list_;
    RecordingHost host_;
    // Must stay declared after list_ and host_: members are initialised in declaration order and
    // the context is built from both.
    FeedAddContext context_{list_, host_};
};

// The counter starts at bit 1 and moves on each time a folder ends, not when one starts. Feeds
// before the first folder get 0, while a feed after a folder gets the bit the counter has reached.
// In the nested case f/1 gets 1, the inner folder's end moves the bit to 2 for f/2, and the outer
// folder's end moves it to 4 for f/3.
TEST_F(OpmlImportTest, FolderLabelsFollowTheDocument) {
    auto f = [](int n) { return FeedOutline("http://f/" + std::to_string(n)); };
    auto folder = [](const std::string& content) {
        return "<outline text=\"folder\">" + content + "</outline>";
    };
    // Ten folders are one more than the nine label bits: the ninth feed gets 256 and the tenth
    // starts again at 1.
    std::string tenFolders;
    for (int i = 1; i <= 10; ++i)
        tenFolders += folder(f(i));

    const struct {
        const char* name;
        std::string body;
        std::vector<std::string> expected;
    } cases[] = {
        {"feeds before, in and after a folder",
         f(1) + folder(f(2) + f(3)) + f(4),
         {"http://f/1=0", "http://f/2=1", "http://f/3=1", "http://f/4=2"}},
        {"nested folders share the bit and move it on",
         folder(folder(f(1)) + f(2)) + f(3),
         {"http://f/1=1", "http://f/2=2", "http://f/3=4"}},
        {"ten folders wrap after 256",
         tenFolders,
         {"http://f/1=1", "http://f/2=2", "http://f/3=4", "http://f/4=8", "http://f/5=16", "http://f/6=32",
          "http://f/7=64", "http://f/8=128", "http://f/9=256", "http://f/10=1"}},
        {"an empty folder still takes a bit", folder("") + f(1), {"http://f/1=2"}},
        {"a feed's own children are not visited",
         "<outline xmlUrl=\"http://f/1\">" + f(2) + "</outline>",
         {"http://f/1=0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh list and host for each case: the cases reuse the same URLs, which would
        // otherwise count as known, and the counters must read exactly 1.
        FeedList list;
        RecordingHost host;
        FeedAddContext context(list, host);
        std::string path = dir_ / "labels.opml";
        WriteAll(path, Opml(c.body));
        EXPECT_EQ(ImportOpml(context, W(path).Text()), static_cast<int>(c.expected.size()));
        EXPECT_EQ(Entries(list), c.expected);
        EXPECT_EQ(host.rebuilds, 1);
        EXPECT_EQ(host.saves, 1);
    }
}

TEST_F(OpmlImportTest, NamesInAnyCaseAndTheDeclaredEncoding) {
    std::string fixture = std::string(NIMBO_SOURCE_DIR) + "/tests/data/opml/mixed-case.opml";
    EXPECT_EQ(AddFeedText(context_, W(fixture).Text(), 0, 0), 4);
    // Entries returns UTF-8, so the accented URL matches only if the fixture was decoded by the
    // encoding it declares. The labels 0, 1, 1, 2 show that its folders were recognised as well.
    EXPECT_EQ(Entries(list_),
              (std::vector<std::string>{"http://example.org/one.xml=0", "http://example.org/café.xml=1",
                                        "http://example.org/three.xml=1", "http://example.org/four.xml=2"}));
}

TEST_F(OpmlImportTest, BytesWithoutADeclaredEncodingAreUtf8) {
    const std::string body = "<opml version=\"1.0\"><body>" +
                             FeedOutline("http://example.org/caf\xC3\xA9/\xE2\x82\xAC") + "</body></opml>";
    // Starts with the little-endian byte order mark. The loop then widens each byte to a two-byte
    // unit, low byte first, which is correct for ASCII only.
    std::string utf16 = "\xFF\xFE";
    for (char c : "<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + body) {
        utf16 += c;
        utf16 += '\0';
    }
    // As UTF-16 the non-ASCII characters need units of their own.
    utf16.replace(utf16.find(std::string("\xC3\0\xA9\0", 4)), 4, std::string("\xE9\0", 2));
    // The euro sign is three bytes in UTF-8 and became three units in the loop. It is a single
    // unit, 0x20AC, in UTF-16, stored as AC 20.
    utf16.replace(utf16.find(std::string("\xE2\0\x82\0\xAC\0", 6)), 6, std::string("\xAC\x20", 2));
    const struct {
        const char* name;
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"no declaration", body, "http://example.org/caf\xC3\xA9/\xE2\x82\xAC=0"},
        {"a declaration without encoding", "<?xml version=\"1.0\"?>\n" + body,
         "http://example.org/caf\xC3\xA9/\xE2\x82\xAC=0"},
        {"a byte order mark", "\xEF\xBB\xBF" + body, "http://example.org/caf\xC3\xA9/\xE2\x82\xAC=0"},
        {"declared UTF-8", "<?xml version=\"1.0\" encoding=\"utf-8\"?>" + body,
         "http://example.org/caf\xC3\xA9/\xE2\x82\xAC=0"},
        {"UTF-16 with a byte order mark", utf16, "http://example.org/caf\xC3\xA9/\xE2\x82\xAC=0"},
        // Not UTF-8 and not declared: read one character per byte rather than refused.
        {"undeclared Latin-1", "<opml><body>" + FeedOutline("http://example.org/caf\xE9") + "</body></opml>",
         "http://example.org/caf\xC3\xA9=0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases name the same feed or nearly so. Without clearing, the second one would find
        // its URL already known and add 0 instead of 1.
        list_.Clear();
        EXPECT_EQ(ImportText(c.bytes), 1);
        EXPECT_EQ(Entries(list_), std::vector<std::string>{c.expected});
    }
}

TEST_F(OpmlImportTest, ImportAppendsWhileTypedFeedsGoToTheHead) {
    // Typed feeds go to the head, so typed/2 ends up before typed/1. Imported ones go to the end
    // in document order. The list in between also holds an upper-case spelling of a known URL and
    // an empty one, and neither adds an entry.
    AddFeedText(context_, u"http://typed/1", 0, 0);
    ImportText(Opml(FeedOutline("http://i/1") + FeedOutline("HTTP://TYPED/1") + FeedOutline("") +
                    FeedOutline("http://i/2")));
    AddFeedText(context_, u"http://typed/2", 0, 0);
    EXPECT_EQ(Entries(list_), (std::vector<std::string>{"http://typed/2=0", "http://typed/1=0",
                                                        "http://i/1=0", "http://i/2=0"}));
}

TEST_F(OpmlImportTest, KnownFeedsKeepTheirLabels) {
    // The last argument is the label value for a typed feed, here 32. The import then meets the
    // same URL with its host in another case, inside a folder that would give 1: the feed keeps 32
    // and only f/2 takes the folder's 1.
    AddFeedText(context_, u"http://f/1", 0, 32);
    ImportText(
        Opml("<outline text=\"A\">" + FeedOutline("http://F/1") + FeedOutline("http://f/2") + "</outline>"));
    EXPECT_EQ(Entries(list_), (std::vector<std::string>{"http://f/1=32", "http://f/2=1"}));
}

// Our own categories (what an export writes) give the feed its labels; any other category
// leaves the labels of its folder, as for every list written elsewhere.
TEST_F(OpmlImportTest, OwnCategoriesGiveLabelsOthersLeaveTheFolders) {
    auto feed = [](const std::string& category) {
        return "<outline text=\"x\" xmlUrl=\"http://f/1\" category=\"" + category + "\"/>";
    };
    auto inFolder = [](const std::string& content) {
        return "<outline text=\"Blue\">" + content + "</outline>";
    };
    // Each recognised name adds its bit: Violet 256, Red 1 and Yellow-Green 8 make 265. Names
    // count only behind the Nimbo prefix, so plain "Red,Blue" leaves the folder's 1 in place. If
    // no entry is recognised, the feed is labelled as if it had no category, which outside a
    // folder means 0.
    const struct {
        const char* name;
        std::string body;
        std::string expected;
    } cases[] = {
        {"one label", feed("/Nimbo/Orange"), "http://f/1=2"},
        {"several, any case, blanks and no leading slash",
         feed(" nimbo/VIOLET ,/Nimbo/red,/NIMBO/Yellow-Green"), "http://f/1=265"},
        {"ours mixed with others", feed("/Tourism/New York,/Nimbo/Pink,tag"), "http://f/1=128"},
        {"ours replace the folder's", inFolder(feed("/Nimbo/Turquoise")), "http://f/1=32"},
        {"a tag that is a colour name", inFolder(feed("Red,Blue")), "http://f/1=1"},
        {"another program's path", inFolder(feed("/Other/Red")), "http://f/1=1"},
        {"an unknown name of ours", inFolder(feed("/Nimbo/Mauve,/Nimbo/,/Nimbo/Red/x")), "http://f/1=1"},
        {"empty", feed(""), "http://f/1=0"},
        {"only commas", feed(" , ,"), "http://f/1=0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        list_.Clear();
        EXPECT_EQ(ImportText(Opml(c.body)), 1);
        EXPECT_EQ(Entries(list_), std::vector<std::string>{c.expected});
    }
}

TEST_F(OpmlImportTest, FileUrlOfAnOpmlFileImportsIt) {
    fs::create_directories(dir_.Path() / "my lists");
    WriteAll(dir_ / "my lists/a.opml", Opml(FeedOutline("http://f/1")));
    // The folder on disk has a blank in its name while the URL spells it %20, so the import finds
    // the file only if the escape is decoded.
    std::string url = "file://" + (dir_.Path() / "my%20lists/a.opml").string();
    EXPECT_EQ(AddFeedText(context_, W(url).Text(), 0, 0), 1);
    EXPECT_EQ(Entries(list_), (std::vector<std::string>{"http://f/1=0"}));
}

// Reading a list named inside another starts a new counter at 0 and leaves the outer one
// untouched. So g/1 gets 0 although its file is named within folder A, and f/2 gets 2 because one
// outer folder has ended, whatever the inner file contained. The inner feeds land where the inner
// file is named, between f/1 and f/2.
TEST_F(OpmlImportTest, NestedOpmlFileHasItsOwnLabelCounter) {
    std::string inner = dir_ / "inner.opml";
    WriteAll(inner, Opml(FeedOutline("http://g/1") + "<outline text=\"B\">" + FeedOutline("http://g/2") +
                         "</outline>" + FeedOutline("http://g/3")));
    ImportText(Opml("<outline text=\"A\">" + FeedOutline("http://f/1") + FeedOutline(inner) + "</outline>" +
                    FeedOutline("http://f/2")));
    EXPECT_EQ(Entries(list_), (std::vector<std::string>{"http://f/1=1", "http://g/1=0", "http://g/2=1",
                                                        "http://g/3=2", "http://f/2=2"}));
    EXPECT_EQ(host_.rebuilds, 2);  // each file that was read
}

TEST_F(OpmlImportTest, FilesNamingEachOtherAreReadOnce) {
    std::string a = dir_ / "a.opml";
    std::string b = dir_ / "b.opml";
    // b names a through another spelling of the same path, and itself.
    WriteAll(a, Opml(FeedOutline("http://a/1") + FeedOutline(b) + FeedOutline("http://a/2")));
    WriteAll(
        b, Opml(FeedOutline("http://b/1") + FeedOutline("file://" + (dir_.Path() / "." / "a.opml").string()) +
                FeedOutline(b) + FeedOutline("http://b/2")));
    // Counts the feeds of both files. Reading b happens in the middle of a, so its feeds stand
    // between a/1 and a/2. The references back to a and to b itself are skipped and leave no entry
    // in the list either.
    EXPECT_EQ(AddFeedText(context_, W(a).Text(), 0, 0), 4);
    EXPECT_EQ(Entries(list_),
              (std::vector<std::string>{"http://a/1=0", "http://b/1=0", "http://b/2=0", "http://a/2=0"}));
    EXPECT_EQ(host_.rebuilds, 2);
    // Once that import is over, the file can be imported again (it adds nothing new).
    EXPECT_EQ(ImportOpml(context_, W(a).Text()), 0);
    // Two more rebuilds: both files were read again although all their feeds were already known.
    // The record of files already read must therefore last for one outermost import only, not for
    // the life of the context.
    EXPECT_EQ(host_.rebuilds, 4);
}

TEST_F(OpmlImportTest, BadInputAddsNothingAndSavesNothing) {
    AddFeedText(context_, u"http://kept/1", 0, 16);
    // Sets the counters back to zero after the typed feed above. Assigning in place matters, since
    // context_ was built on this very object and goes on counting in it.
    host_ = RecordingHost();
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"not XML", "just some text, not markup"},
        {"not well-formed", "<opml><body><outline xmlUrl=\"http://x/1\"></body>"},
        {"empty", ""},
        {"no body", "<opml version=\"1.0\"><head/><outline xmlUrl=\"http://x/1\"/></opml>"},
        {"another root", "<rss><body><outline xmlUrl=\"http://x/1\"/></body></rss>"},
        {"an HTML page", "<html><body><outline xmlUrl=\"http://x/1\"/></body></html>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // AddFeedText reports 0 for text that is not a list, while ImportOpml tells that case
        // apart with -1, as the corpora test below expects.
        EXPECT_EQ(ImportText(c.bytes), 0);
    }
    EXPECT_EQ(AddFeedText(context_, W(dir_ / "missing.opml").Text(), 0, 0), 0);
    // None of these texts may end up in the list as a feed of its own, which the comparison of the
    // entries checks after the last one. The loopback address with port 1 covers a server that
    // cannot be reached.
    EXPECT_EQ(AddFeedText(context_, u"C:\\feeds\\subscriptions.xml", 0, 0), 0);
    EXPECT_EQ(AddFeedText(context_, u"ftp://example.org/list.opml", 0, 0), 0);
    EXPECT_EQ(AddFeedText(context_, u"http://127.0.0.1:1/list.opml", 0, 0), 0);
    EXPECT_EQ(Entries(list_), (std::vector<std::string>{"http://kept/1=16"}));
    EXPECT_EQ(host_.rebuilds, 0);
    EXPECT_EQ(host_.saves, 0);
}

TEST_F(OpmlImportTest, ImportFromUrl) {
    HttpTestServer server;
    ASSERT_TRUE(server.Running());
    server.Route(
        "GET", "/lists/all.opml?user=1",
        HttpResponse::Text(200, Opml(FeedOutline("http://f/1") + FeedOutline("http://f/2")), "text/x-opml"));
    // The body counts whatever the status.
    server.Route("GET", "/gone/subscriptions.xml", HttpResponse::Text(404, Opml(FeedOutline("http://f/3"))));

    // ImportOpml reads whatever it is given, so the query does not matter here. AddFeedText
    // decides by the end of the text, so the same URL becomes an ordinary feed further down.
    EXPECT_EQ(ImportOpml(context_, W(server.Url("/lists/all.opml?user=1")).Text()), 2);
    EXPECT_EQ(AddFeedText(context_, W(server.Url("/gone/subscriptions.xml")).Text(), 0, 0), 1);
    EXPECT_EQ(Entries(list_), (std::vector<std::string>{"http://f/1=0", "http://f/2=0", "http://f/3=0"}));
    // With a query the extension is not the end of the text: the URL is added as a feed.
    std::string withQuery = server.Url("/lists/all.opml?user=1");
    EXPECT_EQ(AddFeedText(context_, W(withQuery).Text(), 0, 0), 1);
    // Added like a typed feed, so it stands at the head, before the three imported ones.
    EXPECT_EQ(Entries(list_).front(), withQuery + "=0");

    std::vector<test::RecordedRequest> requests = server.Requests();
    // Only the two imports made requests; adding the URL as a feed fetched nothing. This is an
    // ASSERT because the lines below index into the vector.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/lists/all.opml?user=1");
    EXPECT_EQ(requests[0].Header("User-Agent"), "Nimbo RSS Reader");
}

TEST_F(OpmlImportTest, RemoteFilesNamingEachOtherAreFetchedOnce) {
    HttpTestServer server;
    ASSERT_TRUE(server.Running());
    server.Route(
        "GET", "/a.opml",
        HttpResponse::Text(200, Opml(FeedOutline("http://a/1") + FeedOutline(server.Url("/b.opml")))));
    server.Route(
        "GET", "/b.opml",
        HttpResponse::Text(200, Opml(FeedOutline(server.Url("/a.opml")) + FeedOutline("http://b/1"))));
    HttpClient client;
    // Uses a context with an HttpClient of its own instead of context_, whose constructor call
    // names none. The client is declared first so that it outlives the context.
    FeedAddContext context(list_, host_, &client);
    EXPECT_EQ(AddFeedText(context, W(server.Url("/a.opml")).Text(), 0, 0), 2);
    EXPECT_EQ(Entries(list_), (std::vector<std::string>{"http://a/1=0", "http://b/1=0"}));
    EXPECT_EQ(server.RequestCount(), 2u);
}

// Remembering the files already read does not help when every name is new, so only the nesting
// limit ends this import.
TEST_F(OpmlImportTest, EndlessChainOfNewRemoteNamesStops) {
    HttpTestServer server;
    ASSERT_TRUE(server.Running());
    // Every file names a new one.
    for (int i = 0; i < kMaxOpmlNesting + 4; ++i) {
        std::string next = server.Url("/chain/" + std::to_string(i + 1) + ".opml");
        server.Route(
            "GET", "/chain/" + std::to_string(i) + ".opml",
            HttpResponse::Text(200, Opml(FeedOutline("http://f/" + std::to_string(i)) + FeedOutline(next))));
    }
    // Each file holds one feed and one link, so the number of feeds added equals the number of
    // files read.
    EXPECT_EQ(ImportOpml(context_, W(server.Url("/chain/0.opml")).Text()), kMaxOpmlNesting);
    EXPECT_EQ(server.RequestCount(), static_cast<size_t>(kMaxOpmlNesting));
}

// A list fetched over HTTP names a local list both as a file URL and as a plain path. Both
// outlines are dropped: the local file is not read, and its name is not added as a feed either,
// which leaves only the public one.
TEST_F(OpmlImportTest, RemoteListCannotMakeUsReadLocalLists) {
    std::string local = dir_ / "private.opml";
    WriteAll(local, Opml(FeedOutline("http://private/1")));
    HttpTestServer server;
    ASSERT_TRUE(server.Running());
    server.Route("GET", "/r.opml",
                 HttpResponse::Text(200, Opml(FeedOutline("file://" + local) + FeedOutline(local) +
                                              FeedOutline("http://public/1"))));
    EXPECT_EQ(ImportOpml(context_, W(server.Url("/r.opml")).Text()), 1);
    EXPECT_EQ(Entries(list_), (std::vector<std::string>{"http://public/1=0"}));
    // The same file imported by the user is read.
    EXPECT_EQ(AddFeedText(context_, W(local).Text(), 0, 0), 1);
}

// Plays the save dialog: records what it was asked and answers with a chosen path.
class ExportDialogs : public ShellDialogs {
public:
    int answer = 1;
    std::u16string title;
    std::vector<std::pair<std::u16string, std::u16string>> filters;
    std::u16string proposed;
    std::string chosen;

    int BrowseForFolder(const char16_t*, int, WideString&) override { return 0; }
    int SaveFileDialog(const char16_t* t, const std::vector<FileFilter>& list, WideString& inOutFileName,
                       const char16_t*) override {
        title = t ? t : u"";
        filters.clear();
        for (const FileFilter& f : list)
            filters.emplace_back(f.description.View(), f.pattern.View());
        // Has to be taken before the next line, which overwrites the proposed name with the
        // answer. The parameter carries both.
        proposed = inOutFileName.View();
        inOutFileName = W(chosen);
        // 1 stands for a confirmed dialog and 0 for a cancelled one. The chosen name is filled in
        // either way, so a cancelled export must go by the result and not by the name.
        return answer;
    }
};

class OpmlExportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The dialog title and filter names compared below are the texts of this language.
        strings_.SetLanguage(2057);
        dialogs_.chosen = dir_ / "out.opml";
        SetShellDialogs(&dialogs_);
    }
    // The registered pointer refers to a member of this fixture, so it has to be withdrawn before
    // the fixture is destroyed.
    void TearDown() override { SetShellDialogs(nullptr); }

    void AddFeed(const char16_t* url, const char16_t* title = u"", uint32_t colors = 0) {
        auto feed = std::make_unique<Feed>();
        feed->SetUrl(url);
        feed->SetTitle(title);
        feed->colors = colors;
        // release() gives up ownership here, so the feed is reached only through the list from now
        // on.
        list_.Append(feed.release());
    }
    void AddPseudoFeed(const char16_t* url, int isAllFeeds) {
        auto feed = std::make_unique<Feed>();
        feed->SetUrl(url);
        feed->SetTitle(u"Not a feed");
        feed->isAllFeeds = isAllFeeds;
        // Exactly one of the two flags is set: 1 makes an "all feeds" entry and 0 a search result.
        // The export has to leave out both kinds.
        feed->isSearchResult = !isAllFeeds;
        list_.Append(feed.release());
    }

    TempDir dir_;
    FeedList list_;
    LocalizedStrings strings_;
    ExportDialogs dialogs_;
};

// Pseudo feeds stand at both ends of the list and must not appear in the output. A missing title
// and one made only of blanks both fall back to the URL. Label bits become category names in
// ascending bit order, so 1, 16 and 256 give Red, Green and Violet, and a feed without labels gets
// no category attribute at all.
TEST_F(OpmlExportTest, WritesEveryRealFeedInListOrder) {
    AddPseudoFeed(u"Search results for x", 0);
    AddFeed(u"http://example.org/b.xml", u"Bee & <Co> \"news\"", 1u << 6);
    AddFeed(u"http://example.org/a.xml?x=1&y=\"2\"");  // never read: known by its URL
    AddFeed(u"/home/a/local.xml", u" \t ", (1u << 0) | (1u << 4) | (1u << 8));
    AddPseudoFeed(u"All Feeds", 1);

    ASSERT_EQ(ExportOpml(list_, strings_), 1);
    EXPECT_EQ(dialogs_.title, u"Export Feed List");
    EXPECT_EQ(dialogs_.proposed, u"feeds.opml");
    EXPECT_EQ(dialogs_.filters, (std::vector<std::pair<std::u16string, std::u16string>>{
                                    {u"OPML Files", u"*.opml*"}, {u"All Files", u"*.*"}}));
    EXPECT_EQ(ReadAll(dialogs_.chosen),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<opml version=\"1.0\"><head><title>Exported feeds from Nimbo [" NIMBO_WEBSITE
              "]</title></head><body>"
              "<outline text=\"Bee &amp; &lt;Co&gt; &quot;news&quot;\" title=\"Bee &amp; &lt;Co&gt; "
              "&quot;news&quot;\" xmlUrl=\"http://example.org/b.xml\" type=\"rss\" category=\"/Nimbo/Blue\"/>"
              "<outline text=\"http://example.org/a.xml?x=1&amp;y=&quot;2&quot;\" "
              "title=\"http://example.org/a.xml?x=1&amp;y=&quot;2&quot;\" "
              "xmlUrl=\"http://example.org/a.xml?x=1&amp;y=&quot;2&quot;\" type=\"rss\"/>"
              "<outline text=\"/home/a/local.xml\" title=\"/home/a/local.xml\" xmlUrl=\"/home/a/local.xml\" "
              "type=\"rss\" category=\"/Nimbo/Red,/Nimbo/Green,/Nimbo/Violet\"/>"
              "</body></opml>\n");
}

TEST_F(OpmlExportTest, ExportedListImportsBackWithItsLabels) {
    AddFeed(u"http://example.org/1.xml", u"One", 0);
    AddFeed(u"http://example.org/2.xml", u"", 0x1FF);  // every label
    AddFeed(U16("http://example.org/ünï.xml").c_str(), U16("Ünï").c_str(), (1u << 2) | (1u << 3));
    AddFeed(u"http://example.org/4.xml", u"Four", 1u << 7);
    ASSERT_EQ(ExportOpml(list_, strings_), 1);

    // A label bit beyond the nine is not a label, and does not travel.
    {
        SharedLock lock(list_);
        // This feed had no labels, so its only bit is now one without a name. It must be exported
        // without a category attribute and come back with 0.
        list_.First()->colors = 1u << 12;
    }
    ASSERT_EQ(ExportOpml(list_, strings_), 1);
    EXPECT_EQ(ReadAll(dialogs_.chosen).find("category=\"\""), std::string::npos);

    FeedList imported;
    RecordingHost host;
    FeedAddContext context(imported, host);
    // The second export replaced the first file, so this reads the list with the odd bit. The
    // other labels survive the round trip: 0x1FF returns as 511, bits 2 and 3 as 12, and bit 7 as
    // 128. No feed is in a folder, so these values come from the categories alone.
    EXPECT_EQ(ImportOpml(context, W(dialogs_.chosen).Text()), 4);
    EXPECT_EQ(Entries(imported),
              (std::vector<std::string>{"http://example.org/1.xml=0", "http://example.org/2.xml=511",
                                        "http://example.org/ünï.xml=12", "http://example.org/4.xml=128"}));
}

TEST_F(OpmlExportTest, NothingIsWrittenWhenCancelledOrFailing) {
    AddFeed(u"http://example.org/1.xml");
    dialogs_.answer = 0;
    EXPECT_EQ(ExportOpml(list_, strings_), 0);
    // With no dialogs registered the export gives up with 0, just as it does after a cancel.
    SetShellDialogs(nullptr);
    EXPECT_EQ(ExportOpml(list_, strings_), 0);
    EXPECT_TRUE(fs::is_empty(dir_.Path()));

    // A target in a folder that does not exist fails and leaves nothing behind.
    SetShellDialogs(&dialogs_);
    dialogs_.answer = 1;
    dialogs_.chosen = dir_ / "missing/out.opml";
    EXPECT_EQ(ExportOpml(list_, strings_), 0);
    EXPECT_TRUE(fs::is_empty(dir_.Path()));

    // An existing file is replaced whole; an empty list still writes the tree.
    dialogs_.chosen = dir_ / "old.opml";
    WriteAll(dialogs_.chosen, "old content that is longer than nothing at all");
    list_.Clear();
    ASSERT_EQ(ExportOpml(list_, strings_), 1);
    EXPECT_NE(ReadAll(dialogs_.chosen).find("<body/></opml>"), std::string::npos);
    // Only the replaced file may remain in the folder; a leftover temporary file would make this
    // 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.Path()), fs::directory_iterator()), 1);
}

// The URLs a sample's owners expect, from the data beside the corpus.
std::map<std::string, std::vector<std::string>> ExpectedFeeds(const fs::path& corpora,
                                                              std::map<std::string, int>& counts) {
    std::map<std::string, std::vector<std::string>> expected;
    // miniflux: {"FILE.opml": {"expect_error": false, "subscription_count": N, ... "FeedURL": "..."}}
    std::string json = ReadAll(corpora / "opml/miniflux/expected.json");
    // Group 1 is the file name and group 2 the body of its object. The inner part allows one level
    // of nested braces, enough for feed objects within a sample but not for anything deeper.
    std::regex sample("\"([^\"]+\\.opml)\": \\{([^{}]*(\\{[^{}]*\\}[^{}]*)*)\\}");
    std::regex count("\"subscription_count\": (\\d+)");
    std::regex url("\"FeedURL\": \"([^\"]*)\"");
    for (std::sregex_iterator it(json.begin(), json.end(), sample), end; it != end; ++it) {
        std::string name = "miniflux/" + (*it)[1].str();
        std::string content = (*it)[2].str();
        std::smatch m;
        if (!std::regex_search(content, m, count))
            continue;  // a sample that is expected to fail
        counts[name] = std::stoi(m[1].str());
        // The map entry is created by the first URL found. A sample with a count but no URLs
        // therefore stays out of the result, and the corpora test only reads it without comparing.
        for (std::sregex_iterator u(content.begin(), content.end(), url); u != end; ++u)
            expected[name].push_back((*u)[1].str());
    }
    // newsboat: the URL table of its import test for example.opml.
    std::string reference = ReadAll(corpora / "opml/newsboat/opml.cpp.reference");
    size_t table = reference.find("const std::map<URL, Tags> opmlUrls {");
    if (table != std::string::npos) {
        // Limits the search to the table itself, so that similar initialisers elsewhere in the
        // reference text are not taken for expected URLs.
        std::string block = reference.substr(table, reference.find("};", table) - table);
        std::regex entry("\\{\"([^\"]+)\", \\{");
        std::vector<std::string>& urls = expected["newsboat/example.opml"];
        for (std::sregex_iterator u(block.begin(), block.end(), entry), end; u != end; ++u)
            urls.push_back((*u)[1].str());
        // The table gives no separate count, so its number of entries serves as one.
        counts["newsboat/example.opml"] = static_cast<int>(urls.size());
    }
    return expected;
}

// Samples whose owners accept markup that is not well-formed XML (a bare "&"). We refuse it
// as a whole, as with any text that is not XML.
const std::set<std::string> kNotWellFormed = {"miniflux/TestParseOpmlWithInvalidCharacterEntity.opml"};

TEST(OpmlCorporaTest, EverySampleImportsWithoutCrash) {
    fs::path corpora = test::CorporaDir();
    if (corpora.empty() || !fs::is_directory(corpora / "opml"))
        GTEST_SKIP() << "corpora not present";
    // No sample may reach beyond this machine, whatever its outlines name.
    setenv("http_proxy", "http://127.0.0.1:9", 1);
    setenv("https_proxy", "http://127.0.0.1:9", 1);
    // An empty value exempts no host, so a setting inherited from the environment cannot lead
    // requests past the two proxies above.
    setenv("no_proxy", "", 1);

    std::map<std::string, int> counts;
    std::map<std::string, std::vector<std::string>> expected = ExpectedFeeds(corpora, counts);
    int samples = 0, read = 0, compared = 0, matched = 0;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(corpora / "opml")) {
        if (!entry.is_regular_file() || entry.path().extension() != ".opml")
            continue;
        ++samples;
        std::string name = fs::relative(entry.path(), corpora / "opml").string();
        SCOPED_TRACE(name);
        FeedList list;
        RecordingHost host;
        FeedAddContext context(list, host);
        int added = ImportOpml(context, W(entry.path().string()).Text());
        // A list without any feed still counts as read; only a negative result means the text was
        // refused.
        if (added >= 0)
            ++read;
        EXPECT_EQ(list.Count(), added < 0 ? 0 : added);

        auto known = expected.find(name);
        if (known == expected.end())
            continue;
        if (kNotWellFormed.count(name)) {
            EXPECT_EQ(added, -1);
            continue;
        }
        ++compared;
        // Our list is the URL set in document order, duplicates dropped, so compare as sets
        // of the URLs the sample's owners checked, and the count where they give one.
        std::vector<std::string> urls;
        // Cuts at the last "=", because URLs may contain the character themselves:
        // "index.php?type=rss=4" must give "index.php?type=rss".
        for (const std::string& e : Entries(list))
            urls.push_back(e.substr(0, e.rfind('=')));
        // The count catches surplus feeds, which the search for each expected URL below would not
        // notice.
        bool ok = added == counts[name];
        for (const std::string& url : known->second)
            ok = ok && std::find(urls.begin(), urls.end(), url) != urls.end();
        EXPECT_TRUE(ok) << "added " << added << " of " << counts[name];
        matched += ok ? 1 : 0;
    }
    std::cout << "[ opml corpora ] " << samples << " samples, " << read << " read as OPML lists; " << matched
              << " of " << compared << " samples with known feeds match" << std::endl;
    EXPECT_GT(samples, 0);
}

// A published list with nested folders: the folders of the file become colour bits in
// document order, a nested folder sharing its parent's bit and moving it on when it ends.
TEST(OpmlCorporaTest, NestedFoldersOfAPublishedListGiveTheirLabels) {
    fs::path corpora = test::CorporaDir();
    fs::path sample = corpora / "opml/newsboat/example.opml";
    if (corpora.empty() || !fs::is_regular_file(sample))
        GTEST_SKIP() << "corpora not present";
    FeedList list;
    RecordingHost host;
    FeedAddContext context(list, host);
    // Label 2 is absent from the expected list: the end of the nested friends folder moves the bit
    // from 1 to 2, and the end of Blogs moves it on to 4 before the last feed is reached.
    ASSERT_EQ(ImportOpml(context, W(sample.string()).Text()), 7);
    EXPECT_EQ(Entries(list),
              (std::vector<std::string>{
                  "https://example.com/feed.xml=0", "https://example.com/mirrors/distrowatch.rss=0",
                  "https://example.com/feed.atom=0", "https://example.com/feed.rss09=0",
                  "https://blogs.example.com/~john/posts.rss=1",            // Blogs
                  "https://blogs.example.com/~mike/.rss=1",                 // Blogs/friends
                  "https://fred.example.com/writing/index.php?type=rss=4",  // eloquent
              }));
}

}  // namespace
}  // namespace nimbo
