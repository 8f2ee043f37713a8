// A whole check cycle over 500 feeds served from loopback, on the check worker, with the
// site icon looked for as every cycle does (the home page answers at once and names its
// icon) and, for comparison, without it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/CheckStarter.h"
#include "foundation/HttpClient.h"
#include "foundation/LocalizedStrings.h"
#include "foundation/MainThread.h"
#include "foundation/Resources.h"
#include "model/AppState.h"
#include "model/FeedList.h"
#include "model/TaskbarInfoPage.h"
#include "support/HttpTestServer.h"
#include "views/PopupPage.h"

namespace {

// Times whole check cycles and turns them into milliseconds per feed. main clears the proxy
// settings, registers the popup templates, starts the loopback server and runs BM_CheckCycle
// twice, with and without icon discovery. Each run builds its own feed list and starter, times
// StartCheck to the end of Wait with its own clock, and leaves the mean in gMsPerFeed. main prints
// both means after the benchmarks have ended, so the templates and the server must be ready before
// they start.
constexpr int kFeeds = 500;
constexpr int kItems = 10;
constexpr uint16_t kBenchLanguage = 1050;

// Built on the first call and never deleted, so the server still answers while other statics are
// destroyed at exit.
nimbo::test::HttpTestServer& Server() {
    static nimbo::test::HttpTestServer* server = [] {
        auto* s = new nimbo::test::HttpTestServer;
        const std::string site = s->Url("/");
        s->Route(
            "GET", "/",
            nimbo::test::HttpResponse::Text(
                200, "<html><head><link rel=\"icon\" href=\"/site.ico\"></head><body>home</body></html>\n",
                "text/html"));
        for (int f = 0; f < kFeeds; ++f) {
            std::string text =
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\"><channel><title>Feed " +
                std::to_string(f) + "</title><link>" + site + "</link>";
            // The days run from 11 for post 1 to 20 for post 10, so they have two digits without
            // padding, and the last item is the newest.
            for (int i = 1; i <= kItems; ++i) {
                text += "<item><title>Post " + std::to_string(i) + "</title><link>" + site + "p/" +
                        std::to_string(i) + "</link><pubDate>Tue, " + std::to_string(10 + i) +
                        " Jun 2024 08:00:00 GMT</pubDate><description>&lt;p&gt;Some text of post " +
                        std::to_string(i) + "&lt;/p&gt;</description></item>";
            }
            text += "</channel></rss>";
            s->Route("GET", "/feed/" + std::to_string(f),
                     nimbo::test::HttpResponse::Text(200, text, "application/rss+xml"));
        }
        return s;
    }();
    return *server;
}

// Index 0 is the run without icons, index 1 the run with them. A value stays 0 when its run
// completed no cycle.
double gMsPerFeed[2] = {0, 0};

void BM_CheckCycle(benchmark::State& state) {
    const bool icons = state.range(0) != 0;
    nimbo::FeedList feeds;
    for (int f = 0; f < kFeeds; ++f) {
        auto feed = std::make_unique<nimbo::Feed>();
        feed->SetUrl(nimbo::WideString::FromUtf8(Server().Url("/feed/" + std::to_string(f))));
        // release() ends the unique_ptr's ownership, so from here the feed is reached through the
        // list alone.
        feeds.Append(feed.release());
    }
    nimbo::AppState app;
    app.popupSeconds = 0;  // every cycle lists all unread posts in the popup pages
    nimbo::LocalizedStrings strings;
    strings.SetLanguage(kBenchLanguage);
    nimbo::TaskbarInfoPageList pages;
    nimbo::CheckCycleContext context;
    context.feeds = &feeds;
    context.state = &app;
    context.strings = &strings;
    context.pages = &pages;
    context.popupMarkup = nimbo::TemplatePopupMarkup::ForLanguage;
    context.discoverIcons = icons;
    // One starter and one feed list serve all iterations of a run, so the second and third cycles
    // meet feeds that were already checked.
    nimbo::CheckStarter starter(context);

    double totalMs = 0;
    int cycles = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // Wait is called only when the start succeeded.
        if (starter.StartCheck(1) != 1 || starter.Wait(0) != 1) {
            state.SkipWithError("cycle did not run");
            break;
        }
        // The clock is read before the report is checked, so that check is not part of the time
        // per feed.
        totalMs +=
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        ++cycles;
        if (starter.LastReport().feedsRefreshed != kFeeds || pages.Count() != kFeeds) {
            state.SkipWithError("not every feed was refreshed");
            break;
        }
    }
    // Guards the division when no cycle ran. Three cycles of 1500 ms in total give 1500 / 3 / 500
    // = 1.0 ms per feed.
    if (cycles > 0)
        gMsPerFeed[icons ? 1 : 0] = totalMs / cycles / kFeeds;
    state.counters["feeds"] = kFeeds;
}
// Real time is used because the cycle runs on other threads while this one waits, and its CPU time
// would leave that work out.
BENCHMARK(BM_CheckCycle)->Arg(1)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        unsetenv(name);
    nimbo::MainThread::Init();
    static const char kPage[] =
        "<div>@NIMBO_TASKBARINFO_NEW_POSTS@ @NIMBO_TASKBARINFO_FEED@</div>@NIMBO_TASKBARINFO_ENTRIES@";
    static const char kCell[] = "<span>@NIMBO_TASKBARINFO_TITLE@</span>";
    // sizeof counts the closing NUL of the literal, so 1 is taken off. The language is the one
    // BM_CheckCycle sets on its strings.
    nimbo::RegisterResource(nimbo::kResourceTypeHtml, nimbo::kTemplatePopupPage, kBenchLanguage, kPage,
                            sizeof kPage - 1);
    nimbo::RegisterResource(nimbo::kResourceTypeHtml, nimbo::kTemplatePopupCell, kBenchLanguage, kCell,
                            sizeof kCell - 1);
    // Called for its side effect: the server is up and its 500 documents are built before a
    // benchmark starts.
    Server();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("check cycle: %.1f ms per feed (with favicon discovery; home page answering at once)\n",
                gMsPerFeed[1]);
    std::printf("check cycle: %.1f ms per feed (without favicon discovery)\n", gMsPerFeed[0]);
    return 0;
}
