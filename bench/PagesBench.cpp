// Page building for large models: the details page of a feed of 1,000 posts of 5,000
// characters each, and the overview of 1,000 feeds. Each case also runs once in a child
// process of its own, so its peak resident size is the case's alone.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "BenchContent.h"
#include "foundation/LocalizedStrings.h"
#include "model/AppState.h"
#include "model/Feed.h"
#include "model/FeedList.h"
#include "views/DetailsPage.h"
#include "views/OverviewPage.h"

namespace nimbo {
namespace {

using bench::SinkHost;

constexpr int kPosts = 1000;
constexpr int kPostChars = 5000;
constexpr int kFeeds = 1000;

// Lets the fixtures be written as UTF-8 std::string, where std::to_string can be joined in, and
// converts them at the last step.
WideString W(const std::string& utf8) {
    WideString text;
    text.AssignUtf8(utf8);
    return text;
}

// A post of about kPostChars characters of ordinary markup.
std::string PostText(int n) {
    std::string text;
    while (text.size() < static_cast<size_t>(kPostChars)) {
        text += "<p>Paragraph " + std::to_string(n) + " with <b>bold</b>, <a href=\"/article/" +
                std::to_string(n) +
                "\">a relative link</a> and &amp; an entity; lorem ipsum dolor sit amet.</p>";
    }
    // The loop stops at the first whole paragraph past the limit, so the surplus is cut here,
    // possibly inside a tag. For n = 7 a paragraph is 126 characters: 40 of them make 5,040, and
    // the cut drops the last 40, leaving the final <p> unclosed.
    text.resize(static_cast<size_t>(kPostChars));
    return text;
}

// The context holds pointers to the sibling members, so a Model must stay where it was
// constructed: a copy's context would still point into the original. That is why it is passed by
// reference throughout.
struct Model {
    FeedList feeds;
    AppState state;
    LocalizedStrings strings;
    SinkHost overview;
    SinkHost details;
    PageContext context;

    Model() {
        strings.SetLanguage(2057);
        state.SetFlags(AppState::FlagShowAll);
        context.feeds = &feeds;
        context.state = &state;
        context.strings = &strings;
        context.overviewHost = &overview;
        context.detailsHost = &details;
    }

    void AddLargeFeed() {
        auto* feed = new Feed;
        feed->SetUrl(W("http://big.example/feed"));
        feed->SetTitle(W("A big feed"));
        feed->SetLink(W("http://big.example/"));
        feed->loaded = 1;
        for (int i = 0; i < kPosts; ++i) {
            auto post = std::make_shared<Post>();
            // Numbered from 1, so the values are distinct and none is zero.
            post->crc = static_cast<uint32_t>(i + 1);
            post->title = W("Post number " + std::to_string(i));
            post->text = W(PostText(i));
            post->link = W("http://big.example/post/" + std::to_string(i));
            post->dateText = W("Thu, 02 Jan 2025 10:00");
            feed->posts.Add(std::move(post));
        }
        feeds.Append(feed);
        // Selects the big feed by its URL, read back from the feed after the list has taken it.
        // AddManyFeeds leaves the selection alone.
        state.selectedUrl = feed->Url();
    }

    void AddManyFeeds() {
        for (int i = 0; i < kFeeds; ++i) {
            auto* feed = new Feed;
            feed->SetUrl(W("http://site" + std::to_string(i) + ".example/feed.xml"));
            feed->SetTitle(W("Feed <b>" + std::to_string(i) + "</b> &amp; more"));
            feed->SetIconUrl(W("http://site" + std::to_string(i) + ".example/favicon.ico"));
            // Feeds 0, 10, 20 and so on stay unloaded, 100 of the 1,000. The unread counts below
            // cycle from 0 to 6, so the page gets a mix of both states.
            feed->loaded = i % 10 != 0;
            feed->unreadCount = i % 7;
            feeds.Append(feed);
        }
    }
};

void BM_DetailsPage(benchmark::State& bench) {
    Model model;
    model.AddLargeFeed();
    // The model is filled before the loop, which keeps its cost out of the timing.
    for (auto _ : bench) {
        BuildDetailsPage(model.context, DetailsMode::Pane);
        benchmark::DoNotOptimize(model.details.loadedChars);
    }
}
BENCHMARK(BM_DetailsPage)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OverviewPage(benchmark::State& bench) {
    Model model;
    model.AddManyFeeds();
    for (auto _ : bench) {
        BuildOverviewPage(model.context, false);
        benchmark::DoNotOptimize(model.overview.loadedChars);
    }
}
BENCHMARK(BM_OverviewPage)->Unit(benchmark::kMillisecond);

// Runs one build in a fresh child and prints its time and the child's peak resident size.
template <typename Setup, typename Build>
void MeasureInChild(const char* label, Setup setup, Build build) {
    // The child inherits a copy of any unflushed output and would print it a second time at its
    // own flush.
    std::fflush(stdout);
    pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        return;
    }
    if (child == 0) {
        Model model;
        setup(model);
        struct rusage before {};
        // Taken after setup, so it holds the peak of building the model. The peak never falls, so
        // the later reading is at least this large.
        getrusage(RUSAGE_SELF, &before);
        auto start = std::chrono::steady_clock::now();
        int chars = build(model);
        double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        struct rusage after {};
        getrusage(RUSAGE_SELF, &after);
        // Linux gives ru_maxrss in kilobytes, hence one division by 1024. Page characters count as
        // two bytes each: 5,000,000 characters print as 9.5 MB.
        std::printf("%s: %.1f ms, peak %.1f MB (model %.1f MB), page %.1f MB\n", label, ms,
                    after.ru_maxrss / 1024.0, before.ru_maxrss / 1024.0, chars * 2.0 / (1024.0 * 1024.0));
        std::fflush(stdout);
        // Ends the child here, so it never returns to main to run the benchmarks too. _exit does
        // not flush stdio, hence the flush before it.
        _exit(0);
    }
    int status = 0;
    // Waiting keeps the cases from overlapping and competing for the processor.
    waitpid(child, &status, 0);
}

}  // namespace
}  // namespace nimbo

int main(int argc, char** argv) {
    using nimbo::Model;
    // The children are forked before the benchmarks run, while this process holds no model whose
    // pages they would inherit.
    nimbo::MeasureInChild(
        "details page 1000x5000", [](Model& model) { model.AddLargeFeed(); },
        [](Model& model) {
            nimbo::BuildDetailsPage(model.context, nimbo::DetailsMode::Pane);
            return model.details.loadedChars;
        });
    nimbo::MeasureInChild(
        "overview page 1000 feeds", [](Model& model) { model.AddManyFeeds(); },
        [](Model& model) {
            nimbo::BuildOverviewPage(model.context, false);
            return model.overview.loadedChars;
        });

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
