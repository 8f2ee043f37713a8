// The model and its pages at scale: 500, 1,000 and 5,000 feeds of 20 posts, the posts made as
// the check makes them (read from a document, with their shown forms). For each size: the
// "All Feeds" aggregate (FeedList::RebuildAllFeeds), the overview page and the details page of
// "All Feeds", then the same once more in a child process of its own, so that its resident
// size (after the model is built, and at its peak) is that size's alone. Also the details
// page of one feed of 1,000 posts of 5,000 characters.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchContent.h"
#include "BenchSupport.h"
#include "feeds/FeedParser.h"
#include "foundation/LocalizedStrings.h"
#include "model/AppState.h"
#include "model/Feed.h"
#include "model/FeedList.h"
#include "views/DetailsPage.h"
#include "views/OverviewPage.h"

namespace nimbo {
namespace {

using bench::SinkHost;

constexpr int kPostsPerFeed = 20;
constexpr int kPostChars = 1000;  // of markup in a post's text: a typical summary
constexpr int kSizes[] = {500, 1000, 5000};
constexpr int kLongPosts = 1000;
constexpr int kLongPostChars = 5000;
constexpr uint16_t kLanguage = 2057;

// Goals.
constexpr double kGoalLongDetailsMs = 50;
constexpr double kGoalAggregate5000Ms = 100;
constexpr double kGoalModel5000Mb = 300;

std::string HttpDate(std::time_t when) {
    std::tm parts{};
    gmtime_r(&when, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
}

// Ordinary prose of exactly length characters.
std::string Prose(uint32_t seed, size_t length) {
    std::string text = bench::Prose(seed, length);
    text.resize(length);
    return text;
}

// An RSS document of posts whose text is textChars characters of markup; post i of
// feed f is dated (i * spacing + f) minutes before newest, so that no two posts of the
// model share a date and the aggregate interleaves the feeds.
std::string FeedDocument(int feed, int posts, size_t textChars, int spacing, std::time_t newest) {
    const std::string site = "http://site" + std::to_string(feed) + ".example";
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\"><channel><title>Feed " +
        std::to_string(feed) + " &amp; friends</title><link>" + site + "/</link>\n";
    for (int i = 0; i < posts; ++i) {
        const std::string link = site + "/posts/" + std::to_string(i);
        const uint32_t seed = static_cast<uint32_t>(feed * posts + i);
        std::string html;
        while (html.size() < textChars) {
            html += "<p>" + Prose(seed + static_cast<uint32_t>(html.size()), 200) +
                    " <b>bold</b> <a href=\"/article/" + std::to_string(i) +
                    "\">a relative link</a> &amp; an entity.</p>";
        }
        html.resize(textChars);
        std::string body;
        for (char c : html) {
            if (c == '<')
                body += "&lt;";
            else if (c == '>')
                body += "&gt;";
            else if (c == '&')
                body += "&amp;";
            else
                body += c;
        }
        text += "<item><title>" + Prose(seed, 50) + "</title><link>" + link + "</link><guid>" + link +
                "</guid><pubDate>" + HttpDate(newest - (static_cast<std::time_t>(i) * spacing + feed) * 60) +
                "</pubDate><description>" + body + "</description></item>\n";
    }
    text += "</channel></rss>\n";
    return text;
}

std::shared_ptr<const ShownPost> ShowPost(const Post& post, const char16_t* feedBase) {
    return std::make_shared<const ShownPost>(MakeShownPost(post, feedBase));
}

struct Model {
    FeedList feeds;
    AppState state;
    LocalizedStrings strings;
    SinkHost overview;
    SinkHost details;
    PageContext context;

    Model() {
        strings.SetLanguage(kLanguage);
        context.feeds = &feeds;
        context.state = &state;
        context.strings = &strings;
        context.overviewHost = &overview;
        context.detailsHost = &details;
    }

    // Feeds made as a check makes them: each document is read (side by side, as the check's
    // readers do) into posts with their shown forms, then applied to its feed in list order.
    void AddFeeds(int count, int posts, size_t textChars) {
        const std::time_t newest = std::time(nullptr) - 3600;
        std::vector<ParsedFeed> parsed(static_cast<size_t>(count));
        std::vector<WideString> urls(static_cast<size_t>(count));
        std::atomic<int> next{0};
        auto work = [&] {
            LocalizedStrings own;
            own.SetLanguage(kLanguage);
            for (int f = next++; f < count; f = next++) {
                urls[f].AssignUtf8("http://site" + std::to_string(f) + ".example/feed.xml");
                const std::string document = FeedDocument(f, posts, textChars, count, newest);
                WideString text;
                text.AssignBytes(document.data(), static_cast<int>(document.size()));
                parsed[f] = ParseFeedText(std::move(text), urls[f], own, ShowPost);
            }
        };
        std::vector<std::thread> threads;
        const int n = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 16);
        for (int i = 0; i < n; ++i)
            threads.emplace_back(work);
        for (std::thread& thread : threads)
            thread.join();
        for (int f = 0; f < count; ++f) {
            auto* feed = new Feed;
            feed->SetUrl(urls[f]);
            feeds.Append(feed);
        }
        SharedLock hold(feeds);
        WideString cells;
        int32_t newCount = 0;
        int f = 0;
        for (Feed* feed = feeds.First(); feed; feed = FeedList::Next(feed), ++f) {
            if (parsed[f].result != RefreshResult::Parsed ||
                static_cast<int>(parsed[f].posts.size()) != posts) {
                std::fprintf(stderr, "feed %d was not read as %d posts\n", f, posts);
                std::exit(1);
            }
            ApplyParsedFeed(*feed, std::move(parsed[f]), cells, nullptr, newCount, state.popupSeconds);
            cells.Assign(u"");
        }
    }

    // feeds > 0: that many feeds of 20 posts. 0: the one long feed, selected.
    void Fill(int feedCount) {
        if (feedCount > 0) {
            AddFeeds(feedCount, kPostsPerFeed, kPostChars);
            return;
        }
        AddFeeds(1, kLongPosts, kLongPostChars);
        SharedLock hold(feeds);
        state.selectedUrl = feeds.First()->Url();
    }

    void SelectAllFeeds() {
        feeds.RebuildAllFeeds(state, strings);
        SharedLock hold(feeds);
        const Feed* all = feeds.FindFeed(nullptr);
        state.selectedUrl = all ? all->Url() : WideString();
    }

    int AggregatePosts() {
        SharedLock hold(feeds);
        Feed* all = feeds.FindFeed(nullptr);
        return all ? all->posts.Count() : 0;
    }

    // Characters of a post's text, on average over the first feed.
    double AverageTextChars() {
        SharedLock hold(feeds);
        Feed* feed = feeds.First();
        if (!feed)
            return 0;
        SharedLock holdPosts(feed->posts);
        double total = 0;
        int count = 0;
        for (const PostEntry* entry = feed->posts.First(); entry; entry = PostList::Next(entry), ++count)
            total += entry->post->Body().Length();
        return count ? total / count : 0;
    }

    // Bytes the posts' texts take, as allocated (capacity): the raw texts and the shown forms.
    struct TextBytes {
        double raw = 0;
        double shown = 0;
    };
    TextBytes PostTextBytes() {
        TextBytes bytes;
        SharedLock hold(feeds);
        for (Feed* feed = feeds.First(); feed; feed = FeedList::Next(feed)) {
            if (feed->IsPseudoFeed())
                continue;
            SharedLock holdPosts(feed->posts);
            for (const PostEntry* entry = feed->posts.First(); entry; entry = PostList::Next(entry)) {
                const Post& post = *entry->post;
                for (const WideString* text :
                     {&post.title, &post.text, &post.link, &post.dateText, &post.enclosureUrl})
                    bytes.raw += text->Capacity() * 2.0;
                if (const ShownPost* shown = post.shown.get()) {
                    for (const WideString* text :
                         {&shown->title, &shown->text, &shown->shortText, &shown->link, &shown->linkName,
                          &shown->dateText, &shown->popupTitle})
                        bytes.shown += text->Capacity() * 2.0;
                }
            }
        }
        return bytes;
    }

    int BuildOverview() {
        context.overviewShown.Forget();  // a page the pane does not show yet: loaded every time
        BuildOverviewPage(context, false);
        return overview.loadedChars;
    }
    int BuildDetails() {
        context.detailsShown.Forget();
        BuildDetailsPage(context, DetailsMode::Pane);
        return details.loadedChars;
    }
};

// One model at a time: the 5,000 feeds take a good part of a gigabyte with their pages.
Model& ModelOf(int feeds) {
    static std::unique_ptr<Model> model;
    static int size = 0;
    if (!model || size != feeds) {
        model.reset();
        model = std::make_unique<Model>();
        model->Fill(feeds);
        size = feeds;
    }
    return *model;
}

void BM_RebuildAllFeeds(benchmark::State& bench) {
    Model& model = ModelOf(static_cast<int>(bench.range(0)));
    for (auto _ : bench)
        model.feeds.RebuildAllFeeds(model.state, model.strings);
    bench.counters["posts"] = model.AggregatePosts();
}

void BM_OverviewPage(benchmark::State& bench) {
    Model& model = ModelOf(static_cast<int>(bench.range(0)));
    model.SelectAllFeeds();
    int chars = 0;
    for (auto _ : bench)
        chars = model.BuildOverview();
    bench.counters["pageMB"] = chars * 2.0 / (1024 * 1024);
}

void BM_AllFeedsDetailsPage(benchmark::State& bench) {
    Model& model = ModelOf(static_cast<int>(bench.range(0)));
    model.SelectAllFeeds();
    int chars = 0;
    for (auto _ : bench)
        chars = model.BuildDetails();
    bench.counters["posts"] = model.AggregatePosts();
    bench.counters["pageMB"] = chars * 2.0 / (1024 * 1024);
}

void BM_LongFeedDetailsPage(benchmark::State& bench) {
    Model& model = ModelOf(0);
    int chars = 0;
    for (auto _ : bench)
        chars = model.BuildDetails();
    bench.counters["pageMB"] = chars * 2.0 / (1024 * 1024);
}

void Sizes(benchmark::internal::Benchmark* b) {
    b->ArgName("feeds")->Unit(benchmark::kMillisecond);
    for (int size : kSizes)
        b->Arg(size);
}

BENCHMARK(BM_RebuildAllFeeds)->Apply(Sizes);
BENCHMARK(BM_OverviewPage)->Apply(Sizes);
BENCHMARK(BM_AllFeedsDetailsPage)->Apply(Sizes);
BENCHMARK(BM_LongFeedDetailsPage)->Unit(benchmark::kMillisecond);

double ResidentMb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024 * 1024);
}

double PeakMb() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;
}

template <typename Fn>
double Ms(Fn fn) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The figures of one size, measured in a child process that holds nothing else.
struct ChildFigures {
    int feeds = 0;
    int posts = 0;
    double textChars = 0;       // of a post, as read
    double baseMb = 0;          // resident before the model
    double heapMb = 0;          // allocated and not freed once the model is built (every arena)
    double rawTextMb = 0;       // the posts' own texts, as allocated
    double shownTextMb = 0;     // their shown forms
    double modelMb = 0;         // resident once the model is built
    double modelTrimmedMb = 0;  // the same after the allocator gave back what it keeps free
    double aggregateMs = 0;
    double withAggregateMb = 0;
    double overviewMs = 0;
    double detailsMs = 0;
    double overviewPageMb = 0;
    double detailsPageMb = 0;
    double peakMb = 0;  // of the whole child, the reading of the documents included
};

bool MeasureInChild(int feeds, ChildFigures& out) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0)
        return false;
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0) {
        close(pipeEnds[0]);
        ChildFigures f;
        f.feeds = feeds;
        f.baseMb = ResidentMb();
        auto model = std::make_unique<Model>();
        model->Fill(feeds);
        f.modelMb = ResidentMb();
        const struct mallinfo2 heap = mallinfo2();
        f.heapMb = static_cast<double>(heap.uordblks + heap.hblkhd) / (1024 * 1024);
        f.textChars = model->AverageTextChars();
        const Model::TextBytes texts = model->PostTextBytes();
        f.rawTextMb = texts.raw / (1024 * 1024);
        f.shownTextMb = texts.shown / (1024 * 1024);
        malloc_trim(0);
        f.modelTrimmedMb = ResidentMb();
        if (feeds > 0) {
            f.aggregateMs = Ms([&] { model->SelectAllFeeds(); });
            f.withAggregateMb = ResidentMb();
            f.posts = model->AggregatePosts();
            int chars = 0;
            f.overviewMs = Ms([&] { chars = model->BuildOverview(); });
            f.overviewPageMb = chars * 2.0 / (1024 * 1024);
        } else {
            f.posts = kLongPosts;
        }
        int chars = 0;
        f.detailsMs = Ms([&] { chars = model->BuildDetails(); });
        f.detailsPageMb = chars * 2.0 / (1024 * 1024);
        f.peakMb = PeakMb();
        const bool written = write(pipeEnds[1], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
        _exit(written ? 0 : 1);
    }
    close(pipeEnds[1]);
    const bool read_ = read(pipeEnds[0], &out, sizeof out) == static_cast<ssize_t>(sizeof out);
    close(pipeEnds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return read_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

const char* Verdict(bool met) {
    return met ? "met" : "MISSED";
}

}  // namespace
}  // namespace nimbo

int main(int argc, char** argv) {
    using nimbo::ChildFigures;
    // Every size in a child of its own first, before this process holds any model.
    std::vector<ChildFigures> children;
    for (int feeds : nimbo::kSizes) {
        ChildFigures f;
        if (nimbo::MeasureInChild(feeds, f))
            children.push_back(f);
        else
            std::printf("the child for %d feeds failed\n", feeds);
    }
    ChildFigures longFeed;
    const bool longMeasured = nimbo::MeasureInChild(0, longFeed);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    nimbo::bench::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // Milliseconds per build averaged by the benchmark library; 0 when it did not run.
    const double longDetailsMs = reporter.RealTime("BM_LongFeedDetailsPage");
    const double aggregateMs = reporter.RealTime("BM_RebuildAllFeeds/feeds:5000");

    std::printf(
        "\n== Model of N feeds of %d posts (%d characters of markup each), one child process "
        "per size, one build each ==\n",
        nimbo::kPostsPerFeed, nimbo::kPostChars);
    std::printf("%6s %7s %6s %9s %9s %10s %9s %9s %9s %9s %9s %9s\n", "feeds", "posts", "chars", "modelMB",
                "trimmedMB", "aggreg ms", "+aggMB", "ovw ms", "ovwPgMB", "det ms", "detPgMB", "peakMB");
    for (const ChildFigures& f : children) {
        std::printf("%6d %7d %6.0f %9.1f %9.1f %10.1f %9.1f %9.1f %9.2f %9.1f %9.1f %9.1f\n", f.feeds,
                    f.posts, f.textChars, f.modelMb, f.modelTrimmedMb, f.aggregateMs, f.withAggregateMb,
                    f.overviewMs, f.overviewPageMb, f.detailsMs, f.detailsPageMb, f.peakMb);
    }
    std::printf(
        "   chars: of a post's text as kept (cleaned); modelMB: resident after the documents were read and "
        "applied; "
        "trimmedMB: after malloc_trim;\n"
        "   +aggMB: resident with the aggregate built; peakMB: the child's peak (reading included);\n"
        "   det: details page of \"All Feeds\"; pages counted at 2 bytes per character\n");
    std::printf("\nwhere the model's memory goes (texts counted at their allocated size, UTF-16):\n");
    std::printf("%6s %9s %8s %8s %10s %10s %10s %14s\n", "feeds", "modelMB", "baseMB", "heapMB", "rawTextMB",
                "shownMB", "restOfHeap", "heap B/post");
    for (const ChildFigures& f : children) {
        std::printf("%6d %9.1f %8.1f %8.1f %10.1f %10.1f %10.1f %14.0f\n", f.feeds, f.modelMb, f.baseMb,
                    f.heapMb, f.rawTextMb, f.shownTextMb, f.heapMb - f.rawTextMb - f.shownTextMb,
                    f.posts ? f.heapMb * 1024 * 1024 / f.posts : 0);
    }
    std::printf(
        "   heapMB: bytes allocated and not freed (mallinfo2, all arenas); restOfHeap: heap beyond the "
        "texts' buffers\n");
    if (longMeasured) {
        std::printf(
            "details page of one feed of %d posts of %d characters: %.1f ms (child), page %.1f MB, "
            "peak %.1f MB\n",
            nimbo::kLongPosts, nimbo::kLongPostChars, longFeed.detailsMs, longFeed.detailsPageMb,
            longFeed.peakMb);
    }

    std::printf("\n== Goals ==\n");
    if (longMeasured) {
        std::printf(
            "details page 1,000 posts x 5,000 chars < %.0f ms: %.1f ms averaged, %.1f ms first build "
            "in a fresh process: %s\n",
            nimbo::kGoalLongDetailsMs, longDetailsMs, longFeed.detailsMs,
            nimbo::Verdict(longDetailsMs > 0 && longDetailsMs < nimbo::kGoalLongDetailsMs));
    }
    for (const ChildFigures& f : children) {
        if (f.feeds != 5000)
            continue;
        std::printf("aggregate of 5,000 feeds < %.0f ms: %.1f ms averaged, %.1f ms first build: %s\n",
                    nimbo::kGoalAggregate5000Ms, aggregateMs, f.aggregateMs,
                    nimbo::Verdict(aggregateMs > 0 && aggregateMs < nimbo::kGoalAggregate5000Ms &&
                                   f.aggregateMs < nimbo::kGoalAggregate5000Ms));
        std::printf(
            "resident model of 5,000 feeds x 20 posts < %.0f MB: %.1f MB (%.1f MB trimmed, %.1f MB with "
            "the aggregate, %.1f MB allocated): %s\n",
            nimbo::kGoalModel5000Mb, f.modelMb, f.modelTrimmedMb, f.withAggregateMb, f.heapMb,
            nimbo::Verdict(f.modelMb < nimbo::kGoalModel5000Mb));
    }
    std::fflush(stdout);
    return 0;
}
