// RefreshFeed of a 5 MB feed read from a local file, against a bare libxml2 parse of the
// same bytes, measured side by side.

#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "feeds/FeedParser.h"
#include "foundation/LocalizedStrings.h"
#include "model/AppState.h"
#include "model/Feed.h"
#include "views/PopupPage.h"

#include "BenchSupport.h"

namespace {

// Distinct dates, one second apart, newest first.
std::string DateOf(int i) {
    // Item 0 gives 86399, or 23:59:59, and item 3661 gives 82738, or 22:58:58. The time would
    // repeat from item 86400 on, but items are far longer than 61 bytes, so 5 MB is reached well
    // before that.
    int seconds = 86399 - i % 86400;
    char text[64];
    std::snprintf(text, sizeof text, "Tue, 10 Jun 2003 %02d:%02d:%02d GMT", seconds / 3600, seconds / 60 % 60,
                  seconds % 60);
    return text;
}

// Built once and shared, so the bare parse and the file for RefreshFeed hold the same bytes.
const std::string& FeedBytes() {
    static const std::string bytes = [] {
        std::string text =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\" "
            "xmlns:content=\"http://purl.org/rss/1.0/modules/content/\">\n<channel>\n"
            "<title>Große Übersicht</title><link>http://bench.example/</link>\n"
            "<image><url>http://bench.example/logo.png</url></image>\n";
        // The size is tested before each item, so the text passes 5 MB by at most one item plus
        // the closing tags.
        for (int i = 0; text.size() < 5u * 1024 * 1024; ++i) {
            const std::string n = std::to_string(i);
            // Inside CDATA the markup is plain character data to an XML parser, so the bare parse
            // makes no nodes for the paragraph or the iframe.
            text += "<item><title>Eintrag " + n + " – Schöne Grüße</title><link>http://bench.example/p/" + n +
                    "</link><pubDate>" + DateOf(i) + "</pubDate><description>Kurztext " + n +
                    "</description><content:encoded><![CDATA[<p>Absatz mit <b>Text</b> und einem "
                    "<iframe style=\"position:absolute\" src=\"http://v.example/" +
                    n +
                    "\"></iframe> und mehr Text, der die Einträge auf eine übliche Länge bringt.</p>]]>"
                    "</content:encoded><enclosure url=\"http://bench.example/a" +
                    n + ".mp3\" length=\"1\" type=\"audio/mpeg\"/></item>\n";
        }
        text += "</channel>\n</rss>\n";
        return text;
    }();
    return bytes;
}

const std::string& FeedFile() {
    static const std::string path = [] {
        // mkstemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char name[] = "/tmp/nimbo-feed-bench-XXXXXX";
        int fd = mkstemp(name);
        if (fd >= 0)
            close(fd);
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is handed out.
        std::ofstream(name, std::ios::binary) << FeedBytes();
        return std::string(name);
    }();
    return path;
}

void BM_BareLibxml2Parse(benchmark::State& state) {
    const std::string& bytes = FeedBytes();
    for (auto _ : state) {
        // The flags keep the parser off the network and its messages out of the benchmark table.
        xmlDocPtr doc = xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr,
                                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        benchmark::DoNotOptimize(doc);
        // Freeing the tree is part of the measured time.
        xmlFreeDoc(doc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_BareLibxml2Parse)->Unit(benchmark::kMillisecond);

void BM_RefreshFeed(benchmark::State& state) {
    nimbo::AppState appState;
    nimbo::LocalizedStrings strings;
    nimbo::RefreshContext context;
    context.state = &appState;
    context.strings = &strings;
    const nimbo::TemplatePopupMarkup markup{nimbo::WideString(),
                                            nimbo::WideString(u"<td>@NIMBO_TASKBARINFO_TITLE@</td>")};
    nimbo::Feed feed;
    // The first call of FeedFile writes the file here, before the timed loop.
    feed.SetUrl(nimbo::WideString::FromUtf8(FeedFile()));
    int posts = 0;
    for (auto _ : state) {
        nimbo::WideString cells;
        int32_t newCount = 0;
        // Set back to 0 so that no iteration starts from a mark the previous refresh left in the
        // feed.
        feed.newestCrc = 0;
        nimbo::RefreshFeed(feed, cells, &markup, newCount, context);
        posts = newCount;
        benchmark::DoNotOptimize(cells);
    }
    // The count of the last iteration, not a sum.
    state.counters["posts"] = posts;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FeedBytes().size()));
}
BENCHMARK(BM_RefreshFeed)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The two names must equal the registered ones exactly, since RealTime gives 0 for an unknown
    // name and the ratio is then printed as not measured.
    int status = nimbo::bench::RunAndPrintRatios(
        argc, argv, {{"ratio RefreshFeed/bare libxml2 parse", "BM_RefreshFeed", "BM_BareLibxml2Parse"}});
    // If a filter left out BM_RefreshFeed, this call creates the file first and then removes it.
    std::remove(FeedFile().c_str());
    return status;
}
