// What a user waits for while the feeds are checked: whole check cycles over 300 feeds on 30
// loopback hosts (127.0.0.2 to 127.0.0.31) that each take 100 ms to answer anything, with
// the transfers side by side (the default limits) and, in the same run, one at a time as the
// program used to fetch. Each case is timed on the real path: a feed cache in a folder of its
// own, site icons looked for, the posts' shown forms made on the worker, the popup pages built.
//
//   first    empty cache, new memory: every document comes in full, every site is asked
//            for its home page once
//   second   the same memory again: every feed is asked with its validators and answers 304
//   restart  a new worker and memory over the same cache folder, as after the program was
//            started again: the cached documents are shown first, then asked for with their
//            validators
//
// It also compares the bytes of a first cycle with and without compression, and times a
// first cycle of 5,000 feeds on loopback hosts that answer at once.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BenchContent.h"
#include "app/CheckStarter.h"
#include "feeds/FeedCache.h"
#include "foundation/HttpClient.h"
#include "foundation/LocalizedStrings.h"
#include "foundation/MainThread.h"
#include "foundation/TransferPool.h"
#include "model/AppState.h"
#include "model/FeedList.h"
#include "model/TaskbarInfoPage.h"
#include "support/HttpTestServer.h"
#include "views/DetailsPage.h"
#include "views/PageValue.h"
#include "views/PopupPage.h"

namespace {

using nimbo::bench::Prose;
using nimbo::test::HttpResponse;
using nimbo::test::HttpTestServer;
using nimbo::test::RecordedRequest;

// Runs check cycles against farms of loopback servers and prints what they cost. Each benchmark
// supplies a Session, TimeCycles times one Cycle per iteration and files the figures in gFigures
// under a key such as "first/default", and the Print functions look the keys up after the run.
// BM_FirstCycle leaves its last session in gPrimed; BM_SecondCycle and BM_RestartCycle go on from
// it, or have Primed make one. Cases share farms, whose counters are set to zero before each timed
// cycle, so cases must run one after another.
constexpr int kHosts = 30;
constexpr int kFeedsPerHost = 10;
constexpr int kFeeds = kHosts * kFeedsPerHost;
constexpr int kPosts = 20;
constexpr int kDelayMs = 100;
// Not a multiple of 30: the first 20 hosts serve 167 of these feeds each, the other ten 166.
constexpr int kLargeFeeds = 5000;
constexpr uint16_t kLanguage = 2057;

// Goals, in seconds.
constexpr double kGoalFirst = 1.5;
// The closing line of PrintCycleTable counts this goal as met only if no document bytes were sent
// either.
constexpr double kGoalSecond = 1.2;
constexpr double kGoalLarge = 5.0;

// Serves both the pubDate of the posts and the Last-Modified header. The day and month names
// follow the C locale, so they are the English ones HTTP needs only while the default locale is in
// force.
std::string HttpDate(std::time_t when) {
    std::tm parts{};
    gmtime_r(&when, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
}

std::string Gzip(const std::string& plain) {
    z_stream z{};
    // 15 is zlib's largest window, and adding 16 asks for a gzip header and trailer in place of
    // the zlib ones, to match the Content-Encoding that Answer sends.
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    // deflateBound gives the largest size the output can take, so a single deflate call with
    // Z_FINISH is enough and no loop is needed.
    std::string out(deflateBound(&z, plain.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&z, Z_FINISH);
    // Cuts the buffer from the upper bound down to the bytes really written.
    out.resize(z.total_out);
    deflateEnd(&z);
    // Anything but a finished stream gives an empty string, which Answer takes as having no
    // compressed form.
    return status == Z_STREAM_END ? out : std::string();
}

std::string FeedDocument(const std::string& base, int feed, std::time_t newest) {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\"><channel><title>Feed " +
        std::to_string(feed) + " of " + base + "</title><link>" + base +
        "/</link><description>Posts of feed " + std::to_string(feed) + "</description>\n";
    for (int i = 0; i < kPosts; ++i) {
        const std::string link = base + "/posts/" + std::to_string(feed) + "/" + std::to_string(i);
        // Gives each post of a farm its own seed. Post 3 of feed 2 gets 43 for its title, and 7820
        // and 10042 for its two paragraphs.
        const uint32_t seed = static_cast<uint32_t>(feed * kPosts + i);
        // Post 0 is the newest and each later one is an hour older, with the whole feed moved back
        // 7 seconds per feed number. Post 3 of feed 2 is 3 * 3600 + 2 * 7 = 10814 seconds older
        // than newest.
        text += "<item><title>" + Prose(seed, 40) + "</title><link>" + link + "</link><guid>" + link +
                "</guid><pubDate>" + HttpDate(newest - i * 3600 - feed * 7) +
                "</pubDate><description>&lt;p&gt;" + Prose(seed + 7777, 300) + "&lt;/p&gt;&lt;p&gt;" +
                Prose(seed + 9999, 300) +
                " &lt;a href=\"/about\"&gt;more&lt;/a&gt;&lt;/p&gt;</description></item>\n";
    }
    text += "</channel></rss>\n";
    return text;
}

// A 16 x 16 icon of one colour: what the home pages name.
std::string IconFile() {
    // The ICO format stores its numbers with the low byte first, whatever the machine does, so the
    // bytes are written one by one: 0x1234 becomes 34 12.
    auto put16 = [](std::string& s, uint16_t v) {
        s += static_cast<char>(v & 0xFF);
        s += static_cast<char>(v >> 8);
    };
    auto put32 = [&](std::string& s, uint32_t v) {
        put16(s, static_cast<uint16_t>(v & 0xFFFF));
        put16(s, static_cast<uint16_t>(v >> 16));
    };
    // A 40-byte bitmap header, 1024 bytes of 32-bit pixels and a mask of one bit per pixel, whose
    // rows are padded to 4 bytes: 40 + 1024 + 64 = 1128.
    const uint32_t imageBytes = 40 + 16 * 16 * 4 + 16 * 4;
    std::string ico;
    // The 6-byte file header: a reserved zero, type 1 for an icon, and one image.
    put16(ico, 0);
    put16(ico, 1);
    put16(ico, 1);
    // The 16-byte directory entry starts here with width, height, palette size and a reserved
    // byte.
    ico += '\x10';
    ico += '\x10';
    ico += '\0';
    ico += '\0';
    put16(ico, 1);
    put16(ico, 32);
    put32(ico, imageBytes);
    // Offset of the image: 6 bytes of file header plus 16 of directory entry. It has to change if
    // a second entry is added.
    put32(ico, 22);
    put32(ico, 40);
    put32(ico, 16);
    // The height in an icon's bitmap header covers the colour rows and the mask rows together, so
    // 16 rows are given as 32.
    put32(ico, 32);
    put16(ico, 1);
    put16(ico, 32);
    // The other six 32-bit fields of the header, left at zero; they fill it up to its 40 bytes.
    for (int i = 0; i < 6; ++i)
        put32(ico, 0);
    // With the low byte first each pixel is stored as CC 66 33 FF: blue, green, red and full
    // alpha.
    for (int i = 0; i < 16 * 16; ++i)
        put32(ico, 0xFF3366CCu);
    // Mask bits of zero mark the pixels as drawn rather than transparent.
    ico.append(16 * 4, '\0');
    return ico;
}

// True when the Accept-Encoding header names gzip with a weight above 0.
bool AcceptsGzip(const std::string& header) {
    // Goes through the header one comma-separated entry at a time, and the first entry named gzip
    // decides. "br, gzip" gives true, "gzip;q=0" gives false, and an empty header or a lone "*"
    // gives false.
    size_t at = 0;
    while (at < header.size()) {
        size_t end = header.find(',', at);
        if (end == std::string::npos)
            end = header.size();
        std::string token = header.substr(at, end - at);
        at = end + 1;
        // For an entry that is empty or all spaces the search gives npos, which erases the whole
        // token, and it is then passed over as not being gzip.
        token.erase(0, token.find_first_not_of(' '));
        const size_t nameEnd = token.find_first_of("; ");
        if (token.substr(0, nameEnd) != "gzip")
            continue;
        const size_t weight = token.find("q=");
        // Without a weight the coding counts as accepted. "gzip;q=0.5" reads 0.5 and is accepted
        // too.
        return weight == std::string::npos || std::strtod(token.c_str() + weight + 2, nullptr) > 0;
    }
    return false;
}

bool TagListed(const std::string& header, const std::string& tag) {
    // A plain search is enough because the tags carry their quotes: "doc-1" in quotes is not found
    // inside "doc-10" or "doc-1-gz". A tag marked weak with W/ in front still matches.
    return header == "*" || header.find(tag) != std::string::npos;
}

// PlainFarm and FastFarm fill this by position, so the order of the fields matters.
struct FarmOptions {
    int delayMs = kDelayMs;
    bool compress = true;  // gzip for clients that accept it
    int feeds = kFeeds;
};

// What the servers of a farm sent, so that "no document bytes" is measured where they leave.
struct FarmCounts {
    // Atomic because the route handlers count on the servers' threads while the benchmark thread
    // resets and reads.
    std::atomic<uint64_t> requests{0};
    std::atomic<uint64_t> documentBytes{0};  // bodies of the feeds' 200 answers, as sent
    void Reset() { requests = documentBytes = 0; }
};

// One server on each of the 30 loopback hosts; feed n is /feed/n on host n % 30.
class Farm {
public:
    explicit Farm(FarmOptions options) : options_(options) {
        // Ten minutes in the past, so that no post carries a date in the future.
        const std::time_t newest = std::time(nullptr) - 600;
        const std::string lastModified = HttpDate(newest);
        auto icon = std::make_shared<const std::string>(IconFile());
        for (int h = 0; h < kHosts; ++h) {
            auto server = std::make_unique<HttpTestServer>("127.0.0." + std::to_string(h + 2));
            // Ends the program, since without one of the hosts its feeds could not be served and
            // no case would refresh them all. Some systems listen only on the first loopback
            // address unless the others are set up.
            if (!server->Running()) {
                std::fprintf(stderr, "could not listen on 127.0.0.%d\n", h + 2);
                std::exit(1);
            }
            const std::string base = server->BaseUrl();
            // The handlers keep a pointer to this farm, so it must neither move nor be destroyed
            // while its servers run.
            server->Route("GET", "/", [this, base](const RecordedRequest&) {
                ++counts.requests;
                HttpResponse r =
                    HttpResponse::Text(200,
                                       "<!DOCTYPE html>\n<html><head><title>Home</title>\n<link rel=\"icon\" "
                                       "href=\"/favicon.ico\">\n</head><body><h1>" +
                                           base + "</h1>" + Prose(1, 2000) + "</body></html>\n",
                                       "text/html; charset=utf-8");
                r.delayMs = options_.delayMs;
                return r;
            });
            server->Route("GET", "/favicon.ico", [this, icon](const RecordedRequest&) {
                ++counts.requests;
                HttpResponse r = HttpResponse::Text(200, *icon, "image/x-icon");
                r.delayMs = options_.delayMs;
                return r;
            });
            servers_.push_back(std::move(server));
        }
        for (int f = 0; f < options_.feeds; ++f) {
            // Deals the feeds out in turn, so feed 31 goes to index 1, the second host, and
            // neighbours in the list are on different hosts.
            HttpTestServer& server = *servers_[f % kHosts];
            // Shared with the handler's copy of the pointer, which keeps the document alive after
            // the constructor has returned.
            auto document = std::make_shared<Document>();
            document->plain = FeedDocument(server.BaseUrl(), f, newest);
            if (options_.compress)
                document->gzip = Gzip(document->plain);
            // The plain and the gzip form are different bytes, so each has its own entity tag.
            document->etag = "\"doc-" + std::to_string(f) + "\"";
            document->etagGzip = "\"doc-" + std::to_string(f) + "-gz\"";
            document->lastModified = lastModified;
            // These sums count each document once as generated, whatever is requested later.
            plainBytes_ += document->plain.size();
            gzipBytes_ += document->gzip.size();
            const std::string path = "/feed/" + std::to_string(f);
            server.Route("GET", path, [this, document](const RecordedRequest& request) {
                return Answer(*document, request);
            });
            urls_.push_back(server.Url(path));
        }
    }

    const std::vector<std::string>& Urls() const { return urls_; }
    uint64_t PlainBytes() const { return plainBytes_; }
    uint64_t GzipBytes() const { return gzipBytes_; }

    // Public because TimeCycles resets it before a cycle and reads it afterwards.
    FarmCounts counts;

private:
    struct Document {
        std::string plain, gzip, etag, etagGzip, lastModified;
    };

    // Answers a request for a feed with 304 when the client's validators still fit, and otherwise
    // with the document in the form the client accepts. The documents never change, so a client
    // that sends back what it was given gets no body again.
    HttpResponse Answer(const Document& document, const RecordedRequest& request) {
        ++counts.requests;
        const bool gzip =
            options_.compress && !document.gzip.empty() && AcceptsGzip(request.Header("Accept-Encoding"));
        const std::string& etag = gzip ? document.etagGzip : document.etag;
        HttpResponse r;
        r.delayMs = options_.delayMs;
        r.headers = {{"ETag", etag}, {"Last-Modified", document.lastModified}};
        // Tells caches that the form depends on the request. It is sent with a 304 too, as the tag
        // is.
        if (options_.compress)
            r.headers.emplace_back("Vary", "Accept-Encoding");
        const std::string ifNoneMatch = request.Header("If-None-Match");
        // If-None-Match goes first and the date is looked at only when it is missing, as HTTP lays
        // down. Either tag will do, so a client that has changed its accepted encodings still gets
        // a 304. A missing date header does not equal lastModified, so a first request gets the
        // document.
        const bool unchanged =
            !ifNoneMatch.empty()
                ? TagListed(ifNoneMatch, document.etag) || TagListed(ifNoneMatch, document.etagGzip)
                : request.Header("If-Modified-Since") == document.lastModified;
        // Returns before documentBytes is touched, so a 304 counts as a request but adds no
        // document bytes.
        if (unchanged) {
            r.status = 304;
            return r;
        }
        r.status = 200;
        r.headers.emplace_back("Content-Type", "application/rss+xml; charset=utf-8");
        if (gzip)
            r.headers.emplace_back("Content-Encoding", "gzip");
        r.body = gzip ? document.gzip : document.plain;
        // Counts the size after compression, when gzip was chosen.
        counts.documentBytes += r.body.size();
        return r;
    }

    FarmOptions options_;
    std::vector<std::unique_ptr<HttpTestServer>> servers_;
    std::vector<std::string> urls_;
    uint64_t plainBytes_ = 0;
    uint64_t gzipBytes_ = 0;
};

// Made once and never destroyed: the servers answer until the process ends.
Farm& SlowFarm() {
    static Farm* farm = new Farm(FarmOptions{});
    return *farm;
}
// Same delay and number of feeds as SlowFarm but without gzip, so compression is the only setting
// that differs between the two first cycles compared in PrintCompression.
Farm& PlainFarm() {
    static Farm* farm = new Farm(FarmOptions{kDelayMs, false, kFeeds});
    return *farm;
}
// Generates and compresses 5,000 documents on its first call. That call is an argument of
// TimeCycles, so it is over before any cycle is timed.
Farm& FastFarm() {
    static Farm* farm = new Farm(FarmOptions{0, true, kLargeFeeds});
    return *farm;
}

// Has the form context.showPost asks for: it moves the made post into a shared, read-only object.
std::shared_ptr<const nimbo::ShownPost> ShowPost(const nimbo::Post& post, const char16_t* feedBase) {
    return std::make_shared<const nimbo::ShownPost>(nimbo::MakeShownPost(post, feedBase));
}

// The process id in the path keeps two runs at the same time out of each other's folders. main
// deletes the parent folder at the end.
std::string BenchFolder(const std::string& name) {
    return (std::filesystem::temp_directory_path() / ("nimbo-netbench-" + std::to_string(getpid())) / name)
        .string();
}

// Without icons the site icons are left alone; without a cache nothing is kept on disk.
// readers: the cycle's reading threads (0: as the program chooses).
struct SessionOptions {
    bool icons = true;
    bool cache = true;
    int readers = 0;
};

// What one run of the program holds: its feed list, a cache over a folder, its transfers and
// the check worker with its memory.
class Session {
public:
    // The context is filled with the addresses of this object's own members, so a session must
    // stay where it was built. The benchmarks hold it by unique_ptr and replace it instead of
    // moving it.
    Session(const std::vector<std::string>& urls, const std::string& cacheFolder,
            nimbo::TransferLimits limits, SessionOptions options = {})
        : cache_(cacheFolder), pool_(limits) {
        strings_.SetLanguage(kLanguage);
        for (const std::string& url : urls) {
            auto* feed = new nimbo::Feed;
            feed->SetUrl(nimbo::WideString::FromUtf8(url));
            feeds_.Append(feed);
        }
        nimbo::CheckCycleContext context;
        context.feeds = &feeds_;
        context.state = &state_;
        context.strings = &strings_;
        context.pages = &pages_;
        context.discoverIcons = options.icons;
        context.transfers = &pool_;
        // With cache off the cache_ member still exists, but the worker is given none.
        context.cache = options.cache ? &cache_ : nullptr;
        context.showPost = ShowPost;
        context.popupMarkup = nimbo::TemplatePopupMarkup::ForLanguage;
        context.parseThreads = options.readers;
        starter_ = std::make_unique<nimbo::CheckStarter>(context);
    }

    // One cycle, from the start to the end of the worker, in seconds; negative when it did
    // not run.
    double Cycle() {
        const auto start = std::chrono::steady_clock::now();
        if (starter_->StartCheck(1) != 1 || starter_->Wait(0) != 1)
            return -1;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // Gives a reference, so a caller that goes on to replace the session has to copy the report
    // first, as TimeCycles does.
    const nimbo::CheckCycleReport& Report() const { return starter_->LastReport(); }

private:
    nimbo::FeedList feeds_;
    nimbo::AppState state_;
    nimbo::LocalizedStrings strings_;
    nimbo::TaskbarInfoPageList pages_;
    nimbo::FeedCache cache_;
    nimbo::TransferPool pool_;
    std::unique_ptr<nimbo::CheckStarter> starter_;  // last: stops before the rest goes
};

// The figures of one case, for the summary.
struct Figures {
    int iterations = 0;
    double seconds = 0;  // mean
    double best = 0;
    double worst = 0;
    std::vector<double> each;        // every iteration, in order
    nimbo::CheckCycleReport report;  // of the last iteration
    uint64_t requests = 0;           // as the servers counted them, last iteration
    uint64_t documentBytes = 0;
};
// Filled by TimeCycles only for runs without an error. Find hands out pointers into it, which a
// std::map keeps valid when other keys are added.
std::map<std::string, Figures> gFigures;

// The benchmarks' engine argument is the index here, in kEngineNames and in gPrimed, so the three
// must keep the same order and size.
const nimbo::TransferLimits kEngines[] = {nimbo::TransferLimits{}, nimbo::TransferLimits{1, 1}};
const char* const kEngineNames[] = {"default", "serial"};

// Times one cycle per iteration; prepare (not timed) gives the session to run it in.
template <typename Prepare>
void TimeCycles(benchmark::State& state, const std::string& key, Farm& farm, int expected, Prepare prepare) {
    Figures figures;
    double total = 0;
    for (auto _ : state) {
        // Getting the session may run a whole cycle on the same farm, as Primed does, so the
        // counters are reset after it and not before.
        Session& session = prepare();
        farm.counts.Reset();
        const double seconds = session.Cycle();
        if (seconds < 0) {
            state.SkipWithError("the cycle did not run");
            break;
        }
        // The benchmarks are registered with manual time, so this value is what the library
        // reports, and the work in prepare stays out of it.
        state.SetIterationTime(seconds);
        const nimbo::CheckCycleReport& report = session.Report();
        // Tested before the sums are touched, so a cycle that missed feeds does not enter the
        // mean, the best or the worst.
        if (report.feedsRefreshed != expected) {
            state.SkipWithError("not every feed was refreshed");
            break;
        }
        total += seconds;
        // best starts at 0, which would win every comparison, so the first iteration sets it
        // outright. worst can start at 0 because times are not negative.
        figures.best = figures.iterations == 0 ? seconds : std::min(figures.best, seconds);
        figures.worst = std::max(figures.worst, seconds);
        figures.each.push_back(seconds);
        ++figures.iterations;
        // Copied now, because the next prepare may destroy the session that holds the report.
        figures.report = report;
        figures.requests = farm.counts.requests;
        figures.documentBytes = farm.counts.documentBytes;
    }
    // Leaves no figures for a failed run, so the summary leaves its row out or says it was not
    // measured.
    if (state.error_occurred())
        return;
    figures.seconds = figures.iterations ? total / figures.iterations : 0;
    const nimbo::CheckCycleReport& r = figures.report;
    // The counters describe the last iteration; they are not sums or means.
    state.counters["feeds"] = r.feedsRefreshed;
    state.counters["transfers"] = r.transfers;
    state.counters["notModified"] = r.notModified;
    state.counters["fromCache"] = r.fromCache;
    state.counters["bytesReceived"] = static_cast<double>(r.bytesReceived);
    state.counters["docBytesSent"] = static_cast<double>(figures.documentBytes);
    // A case that runs again under the same key, as with repetitions, replaces the earlier
    // figures.
    gFigures[key] = figures;
}

void RemoveFolder(const std::string& folder) {
    // With an error code remove_all reports failure without throwing. A folder that does not exist
    // is no error, so this can be called before the first use.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

// A session per engine that has run its first cycle: the second cycles run in it, and its
// cache folder is what the restarts start from. The first cycles leave theirs here.
std::unique_ptr<Session> gPrimed[2];

// BM_FirstCycle, Primed and BM_RestartCycle must agree on this folder, as the restarts read what
// the other two have written.
std::string PrimedFolder(int engine) {
    return BenchFolder(std::string("primed-") + kEngineNames[engine]);
}

// Gives the session left by BM_FirstCycle, or makes one and runs its first cycle when there is
// none, for example when a filter selects only the second cycles.
Session& Primed(int engine) {
    std::unique_ptr<Session>& primed = gPrimed[engine];
    if (!primed) {
        const std::string folder = PrimedFolder(engine);
        RemoveFolder(folder);
        primed = std::make_unique<Session>(SlowFarm().Urls(), folder, kEngines[engine]);
        // Ends the program, because later cases would otherwise measure a first cycle under
        // another name.
        if (primed->Cycle() < 0 || primed->Report().feedsRefreshed != kFeeds) {
            std::fprintf(stderr, "the first cycle of the %s engine failed\n", kEngineNames[engine]);
            std::exit(1);
        }
    }
    return *primed;
}

void BM_FirstCycle(benchmark::State& state) {
    const int engine = static_cast<int>(state.range(0));
    const std::string folder = PrimedFolder(engine);
    // The session kept from an earlier run uses the same folder, so it has to be gone before the
    // folder is emptied.
    gPrimed[engine].reset();
    std::unique_ptr<Session> session;
    TimeCycles(state, std::string("first/") + kEngineNames[engine], SlowFarm(), kFeeds, [&]() -> Session& {
        // The order matters: the old session and its worker end first, then the folder goes, then
        // the new session starts with an empty cache and new memory.
        session.reset();
        RemoveFolder(folder);
        session = std::make_unique<Session>(SlowFarm().Urls(), folder, kEngines[engine]);
        return *session;
    });
    // Keeps the last session for the second cycles and the restarts. If its cycle was not
    // complete, or none ran, gPrimed stays empty and Primed makes its own.
    if (session && session->Report().feedsRefreshed == kFeeds)
        gPrimed[engine] = std::move(session);
}

void BM_SecondCycle(benchmark::State& state) {
    const int engine = static_cast<int>(state.range(0));
    // Each iteration gets the same session back, so after a single priming cycle the five
    // iterations are its cycles two to six, and each can ask with the validators from the cycle
    // before.
    TimeCycles(state, std::string("second/") + kEngineNames[engine], SlowFarm(), kFeeds,
               [&]() -> Session& { return Primed(engine); });
}

void BM_RestartCycle(benchmark::State& state) {
    const int engine = static_cast<int>(state.range(0));
    const std::string folder = PrimedFolder(engine);
    // Called only so that the folder holds a filled cache. The primed session stays alive but runs
    // no cycle while the restarts use its folder.
    Primed(engine);
    std::unique_ptr<Session> session;
    TimeCycles(state, std::string("restart/") + kEngineNames[engine], SlowFarm(), kFeeds, [&]() -> Session& {
        // Unlike a first cycle this does not remove the folder: a new session over the old cache
        // is what the case measures.
        session.reset();
        session = std::make_unique<Session>(SlowFarm().Urls(), folder, kEngines[engine]);
        return *session;
    });
}

// A first cycle (default limits) against servers that never compress.
void BM_FirstCycleUncompressed(benchmark::State& state) {
    const std::string folder = BenchFolder("plain");
    std::unique_ptr<Session> session;
    TimeCycles(state, "first/uncompressed", PlainFarm(), kFeeds, [&]() -> Session& {
        session.reset();
        RemoveFolder(folder);
        // Engine 0, the default limits, so that the result can be set against "first/default".
        session = std::make_unique<Session>(PlainFarm().Urls(), folder, kEngines[0]);
        return *session;
    });
    // The session goes before its folder, as its cache lies there.
    session.reset();
    RemoveFolder(folder);
}

// Where a first cycle's time goes (default limits): without the site icons, without the
// cache on disk, and with a reading thread for each host (a discovery holds its reader, and
// the readers of the host's other feeds, until the home page answers).
void BM_FirstCycleWithout(benchmark::State& state) {
    const bool icons = state.range(0) != 0;
    const bool cache = state.range(1) != 0;
    const int readers = static_cast<int>(state.range(2));
    // Builds the key PrintCycleTable looks up word for word: 0, 0, 0 gives "first/default, no
    // icons, no cache" and 1, 1, 32 gives "first/default, 32 readers". A change to the wording or
    // to kHosts must be made in that list too.
    const std::string key = std::string("first/default") + (icons ? "" : ", no icons") +
                            (cache ? "" : ", no cache") +
                            (readers ? ", " + std::to_string(readers) + " readers" : std::string());
    const std::string folder = BenchFolder("without");
    std::unique_ptr<Session> session;
    TimeCycles(state, key, SlowFarm(), kFeeds, [&]() -> Session& {
        session.reset();
        RemoveFolder(folder);
        session = std::make_unique<Session>(SlowFarm().Urls(), folder, kEngines[0],
                                            SessionOptions{icons, cache, readers});
        return *session;
    });
    session.reset();
    RemoveFolder(folder);
}

// cache 0: without the cache on disk, to show what writing it costs at this size.
void BM_LargeFirstCycle(benchmark::State& state) {
    const int engine = static_cast<int>(state.range(0));
    const bool cache = state.range(1) != 0;
    // The runs with and without the cache share this folder name. They do not meet, because each
    // removes the folder before every session and again at the end.
    const std::string folder = BenchFolder(std::string("large-") + kEngineNames[engine]);
    const std::string key = std::string("large/") + kEngineNames[engine] + (cache ? "" : ", no cache");
    std::unique_ptr<Session> session;
    TimeCycles(state, key, FastFarm(), kLargeFeeds, [&]() -> Session& {
        session.reset();
        RemoveFolder(folder);
        session = std::make_unique<Session>(FastFarm().Urls(), folder, kEngines[engine],
                                            SessionOptions{true, cache});
        return *session;
    });
    session.reset();
    RemoveFolder(folder);
}

void Timed(benchmark::internal::Benchmark* b) {
    // Manual time is required here, since TimeCycles hands in the seconds of the cycle alone.
    b->ArgName("engine")->UseManualTime()->Unit(benchmark::kMillisecond);
}
void TimedLarge(benchmark::internal::Benchmark* b) {
    b->ArgNames({"engine", "cache"})->UseManualTime()->Unit(benchmark::kMillisecond);
}

// A serial cycle takes about half a minute: one is enough to see the difference.
constexpr int kDefaultIterations = 5;
// The cases run in the order they are registered, so the first cycles come before the second ones
// and the restarts, which can then use the sessions in gPrimed.
BENCHMARK(BM_FirstCycle)->Apply(Timed)->Arg(0)->Iterations(kDefaultIterations);
BENCHMARK(BM_FirstCycle)->Apply(Timed)->Arg(1)->Iterations(1);
BENCHMARK(BM_SecondCycle)->Apply(Timed)->Arg(0)->Iterations(kDefaultIterations);
BENCHMARK(BM_SecondCycle)->Apply(Timed)->Arg(1)->Iterations(1);
BENCHMARK(BM_RestartCycle)->Apply(Timed)->Arg(0)->Iterations(kDefaultIterations);
BENCHMARK(BM_RestartCycle)->Apply(Timed)->Arg(1)->Iterations(1);
BENCHMARK(BM_FirstCycleUncompressed)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
// The argument sets are icons, cache and readers. The last set keeps icons and cache and asks for
// 32 readers, two more than there are hosts.
BENCHMARK(BM_FirstCycleWithout)
    ->ArgNames({"icons", "cache", "readers"})
    ->Args({0, 1, 0})
    ->Args({1, 0, 0})
    ->Args({0, 0, 0})
    ->Args({1, 1, kHosts + 2})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_LargeFirstCycle)->Apply(TimedLarge)->Args({0, 1})->Iterations(3);
BENCHMARK(BM_LargeFirstCycle)->Apply(TimedLarge)->Args({1, 1})->Iterations(1);
BENCHMARK(BM_LargeFirstCycle)->Apply(TimedLarge)->Args({0, 0})->Iterations(3);

// Gives null for a case that was filtered out or failed, so callers must test the result before
// using it.
const Figures* Find(const std::string& key) {
    auto it = gFigures.find(key);
    return it == gFigures.end() ? nullptr : &it->second;
}

std::string Seconds(const Figures* f) {
    if (!f)
        return "not measured";
    char text[64];
    std::snprintf(text, sizeof text, "%.3f s", f->seconds);
    return text;
}

void PrintCycleTable() {
    std::printf("\n== Check cycles: %d feeds of %d posts on %d loopback hosts, every answer after %d ms ==\n",
                kFeeds, kPosts, kHosts, kDelayMs);
    std::printf("   default = TransferLimits{32 total, 2 per host}; serial = TransferLimits{1, 1}\n");
    std::printf("%-9s %14s %14s %8s   %-10s %s\n", "cycle", "default", "serial", "ratio", "goal", "");
    struct Row {
        const char* name;
        double goal;
    };
    // A goal of 0 means there is none: the restart row shows "-" and no verdict.
    for (Row row : {Row{"first", kGoalFirst}, Row{"second", kGoalSecond}, Row{"restart", 0}}) {
        const Figures* fast = Find(std::string(row.name) + "/default");
        const Figures* slow = Find(std::string(row.name) + "/serial");
        char ratio[32] = "-";
        // Says how many times longer the serial engine took: 30 s against 1.5 s prints 20.0x. It
        // stays "-" unless both were measured.
        if (fast && slow && fast->seconds > 0)
            std::snprintf(ratio, sizeof ratio, "%.1fx", slow->seconds / fast->seconds);
        char goal[32] = "-";
        const char* verdict = "";
        if (row.goal > 0) {
            std::snprintf(goal, sizeof goal, "< %.1f s", row.goal);
            // Empty when the case was not measured, so a filtered run is not shown as missing its
            // goal. Reaching the goal exactly counts as missed.
            verdict = !fast ? "" : fast->seconds < row.goal ? "met" : "MISSED";
        }
        std::printf("%-9s %14s %14s %8s   %-10s %s\n", row.name, Seconds(fast).c_str(), Seconds(slow).c_str(),
                    ratio, goal, verdict);
    }
    std::printf("\n%-34s %4s %8s %8s %8s %9s %6s %8s %9s %9s %13s %10s\n", "case", "iter", "mean s", "best s",
                "worst s", "transfers", "served", "notModif", "fromCache", "refreshed", "bytesReceived",
                "docBytes");
    // A fixed list gives the rows a sensible order, where the map would sort them by name. A new
    // case appears in this table only when its key is added here.
    for (const char* key :
         {"first/default", "first/serial", "second/default", "second/serial", "restart/default",
          "restart/serial", "first/uncompressed", "first/default, no icons", "first/default, no cache",
          "first/default, no icons, no cache", "first/default, 32 readers", "large/default", "large/serial",
          "large/default, no cache"}) {
        const Figures* f = Find(key);
        if (!f)
            continue;
        std::printf("%-34s %4d %8.3f %8.3f %8.3f %9d %6llu %8d %9d %9d %13llu %10llu\n", key, f->iterations,
                    f->seconds, f->best, f->worst, f->report.transfers,
                    static_cast<unsigned long long>(f->requests), f->report.notModified, f->report.fromCache,
                    f->report.feedsRefreshed, static_cast<unsigned long long>(f->report.bytesReceived),
                    static_cast<unsigned long long>(f->documentBytes));
    }
    std::printf("every iteration, in order:\n");
    for (const auto& [key, f] : gFigures) {
        // With a single iteration the mean in the table is already the whole result.
        if (f.iterations < 2)
            continue;
        std::printf("   %-34s", key.c_str());
        for (double seconds : f.each)
            std::printf(" %.3f", seconds);
        std::printf("\n");
    }
    std::printf(
        "   served: requests the servers answered; bytesReceived: the feeds' answers as the engine counted "
        "them (headers included);\n"
        "   docBytes: bodies of feed documents as the servers sent them (0: no document was sent again)\n");
    const Figures* second = Find("second/default");
    if (second) {
        std::printf(
            "second cycle, default limits: %.3f s, %llu document bytes sent, %d of %d answered 304 "
            "(goal < %.1f s with no document bytes: %s)\n",
            second->seconds, static_cast<unsigned long long>(second->documentBytes),
            second->report.notModified, kFeeds, kGoalSecond,
            second->seconds < kGoalSecond && second->documentBytes == 0 ? "met" : "MISSED");
    }
}

void PrintCompression() {
    const Figures* gzip = Find("first/default");
    const Figures* plain = Find("first/uncompressed");
    std::printf("\n== Bytes of one first cycle (%d feeds, default limits) ==\n", kFeeds);
    // If no case has used SlowFarm yet, this call builds it just for these two sums.
    std::printf("documents as generated: %llu bytes, gzip %llu bytes\n",
                static_cast<unsigned long long>(SlowFarm().PlainBytes()),
                static_cast<unsigned long long>(SlowFarm().GzipBytes()));
    if (gzip && plain && gzip->report.bytesReceived > 0) {
        std::printf("bytesReceived with compression:    %10llu (%.3f s)\n",
                    static_cast<unsigned long long>(gzip->report.bytesReceived), gzip->seconds);
        std::printf("bytesReceived without compression: %10llu (%.3f s)\n",
                    static_cast<unsigned long long>(plain->report.bytesReceived), plain->seconds);
        // Taken from the bytes received, which include headers that gzip does not shrink, so it is
        // lower than the ratio of the document sizes printed above.
        std::printf("without / with: %.2fx\n", static_cast<double>(plain->report.bytesReceived) /
                                                   static_cast<double>(gzip->report.bytesReceived));
    } else {
        std::printf("not measured\n");
    }
}

void PrintLarge() {
    std::printf("\n== First cycle of %d feeds on %d loopback hosts answering at once ==\n", kLargeFeeds,
                kHosts);
    const Figures* fast = Find("large/default");
    const Figures* slow = Find("large/serial");
    // A missing case is skipped before the pointer is compared with fast to choose the label, so
    // two nulls cannot be mistaken for the default case.
    for (const Figures* f : {fast, slow}) {
        if (!f)
            continue;
        std::printf("%-8s %.3f s (best %.3f), %d transfers, %llu bytes received\n",
                    f == fast ? "default" : "serial", f->seconds, f->best, f->report.transfers,
                    static_cast<unsigned long long>(f->report.bytesReceived));
    }
    if (fast && slow && fast->seconds > 0)
        std::printf("serial / default: %.1fx\n", slow->seconds / fast->seconds);
    if (const Figures* bare = Find("large/default, no cache"))
        std::printf("default, no cache: %.3f s (best %.3f)\n", bare->seconds, bare->best);
    // The goal applies to the default limits with the cache on; the serial and no-cache runs are
    // there to compare with.
    if (fast)
        std::printf("goal < %.1f s: %s\n", kGoalLarge, fast->seconds < kGoalLarge ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before the first transfer, so that no proxy setting of the machine takes the
    // loopback requests elsewhere.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        unsetenv(name);
    nimbo::MainThread::Init();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    std::printf(
        "cache folders under %s\n",
        (std::filesystem::temp_directory_path() / ("nimbo-netbench-" + std::to_string(getpid()))).c_str());
    std::fflush(stdout);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Empty when no case left figures, for example when the benchmarks are only listed, and then
    // no tables are printed.
    if (!gFigures.empty()) {
        PrintCycleTable();
        PrintCompression();
        PrintLarge();
    }
    // The primed sessions hold caches in subfolders of the folder removed next, so they are
    // destroyed first. This also ends their workers before the statics are torn down.
    for (std::unique_ptr<Session>& primed : gPrimed)
        primed.reset();
    RemoveFolder(
        (std::filesystem::temp_directory_path() / ("nimbo-netbench-" + std::to_string(getpid()))).string());
    std::fflush(stdout);
    return 0;
}
