// Parsing a large feed and reading every item through paths, against the bare engine parse
// of the same bytes.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>

#include <cstdio>
#include <map>
#include <string>

#include "foundation/XmlDocument.h"

#include "BenchSupport.h"

namespace {

using nimbo::WideString;
using nimbo::XmlDocument;
using nimbo::XmlNode;

// About 5 MB of RSS 2.0 with the mix of markup a real feed carries.
const std::string& FeedBytes() {
    // Built on the first call and shared by both benchmarks, so they work from the same bytes.
    static const std::string feed = [] {
        std::string text =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<rss version=\"2.0\" xmlns:content=\"http://purl.org/rss/1.0/modules/content/\" "
            "xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n<channel>\n"
            "<title>Benchmark feed</title><link>https://example.org/</link>\n";
        // Items are added until the size passes 5 MB, so the last one is always complete.
        for (int i = 0; text.size() < 5 * 1024 * 1024; ++i) {
            std::string n = std::to_string(i);
            text += "<item>\n  <title>Post number " + n + " &amp; its title</title>\n";
            text += "  <link>https://example.org/posts/" + n + "</link>\n";
            text += "  <guid isPermaLink=\"false\">tag:example.org," + n + "</guid>\n";
            text += "  <pubDate>Tue, 10 Jun 2003 04:00:00 GMT</pubDate>\n";
            text += "  <dc:creator>Writer " + n + "</dc:creator>\n";
            text += "  <description>&lt;p&gt;Summary of post " + n +
                    " with some words to make it the size of a real summary.&lt;/p&gt;</description>\n";
            text += "  <content:encoded><![CDATA[<p>Body of post " + n +
                    " in <b>HTML</b>, a paragraph or two of text that a reader shows in full.</p>]]>"
                    "</content:encoded>\n</item>\n";
        }
        text += "</channel>\n</rss>\n";
        return text;
    }();
    return feed;
}

void BareParse(benchmark::State& state) {
    const std::string& bytes = FeedBytes();
    // Sets up libxml2's global state ahead of the loop, so the first iteration does not pay for
    // it.
    xmlInitParser();
    for (auto _ : state) {
        xmlDocPtr doc =
            xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr, XML_PARSE_NONET);
        benchmark::DoNotOptimize(doc);
        // Freeing is timed as well, matching ParseAndWalk, where the document is destroyed at the
        // end of each iteration.
        xmlFreeDoc(doc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// The state of one walk, handed to Enumerate as its context pointer. Item is static to serve as a
// plain callback and finds its Walk again through that pointer.
struct Walk {
    WideString title;
    WideString link;
    WideString date;
    size_t items = 0;
    size_t characters = 0;

    static int Item(int isAttribute, const XmlNode& node, const WideString& name, const WideString&,
                    void* context, XmlDocument& document) {
        // The channel also has a title and a link of its own; those and any attributes are passed
        // over without being counted.
        if (isAttribute || name.CompareNoCase(u"item") != 0)
            return 0;
        auto* self = static_cast<Walk*>(context);
        // The three paths are looked up from the current item's node, not from the root. The
        // strings are members, overwritten by each item, so after the walk they hold values of the
        // last one.
        document.GetValue(u"title", &self->title, node);
        document.GetValue(u"link", &self->link, node);
        document.GetValue(u"pubDate", &self->date, node);
        // Adding up the lengths makes the final result depend on every value read.
        self->characters += self->title.Length() + self->link.Length() + self->date.Length();
        ++self->items;
        return 0;
    }
};

void ParseAndWalk(benchmark::State& state) {
    WideString text;
    // The text is prepared once before the loop; LoadText then starts from the same unchanged
    // string in each iteration.
    text.AssignBytes(FeedBytes().data(), static_cast<int>(FeedBytes().size()));
    size_t items = 0;
    for (auto _ : state) {
        XmlDocument doc;
        // The options are given before the text is loaded, and each iteration starts with a new
        // document.
        doc.Create(XmlDocument::NoValidation | XmlDocument::NoExternals);
        if (!doc.LoadText(text)) {
            state.SkipWithError("the feed did not parse");
            break;
        }
        Walk walk;
        // The escaped literal is the path rss\channel, whose children are passed to Item one by
        // one.
        doc.Enumerate(u"rss\\channel", Walk::Item, &walk);
        benchmark::DoNotOptimize(walk.characters);
        // The walk ends with the iteration, so its count is copied out for the counter set after
        // the loop.
        items = walk.items;
    }
    state.counters["items"] = static_cast<double>(items);
    // Counts the bytes of the feed, not the length of the wide text, so the rate has the same
    // basis as the bare parse.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FeedBytes().size()));
}

// These names are the keys the ratio in main looks up, and both runs share one unit so that their
// times can be divided.
BENCHMARK(BareParse)->Unit(benchmark::kMillisecond);
BENCHMARK(ParseAndWalk)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return nimbo::bench::RunAndPrintRatios(
        argc, argv, {{"ratio xml parse+walk/bare libxml2 parse", "ParseAndWalk", "BareParse"}});
}
