// Cost of one feed date parse, over the forms feeds deliver most: RFC 822 dates with zone
// names and numeric offsets, and ISO 8601 / Atom dates with and without offsets.
#include <benchmark/benchmark.h>

#include <string_view>

#include "feeds/FeedDate.h"

namespace {

constexpr std::u16string_view kRfc822[] = {
    u"Tue, 10 Jun 2003 04:00:00 GMT",   u"Wed, 02 Oct 2002 13:00:00 +0200",
    u"Sat, 07 Sep 2002 00:00:01 -0500", u"Fri, 21 Nov 1997 09:55:06 -0600",
    u"Mon, 25 Dec 2023 18:30:00 EST",   u"10 September 2003 04:00:00 -0100",
};
constexpr std::u16string_view kIso8601[] = {
    u"2003-06-10T04:00:00Z",
    u"2003-12-13T18:30:02+01:00",
    u"2024-02-29T23:59:59-08:00",
    u"2003-12-13T18:30:02.25Z",
    u"2010-01-01",
    u"2019-07-04T12:00:00+05:30",
};

// N is deduced from the array, so each benchmark can pass a table of its own length without
// stating it.
template <size_t N>
void RunOver(benchmark::State& state, const std::u16string_view (&dates)[N]) {
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(nimbo::ParseFeedDate(dates[i]));
        // Steps through the table and wraps by comparison, which keeps a division out of the timed
        // loop: with six dates, index 5 is followed by 0.
        i = i + 1 == N ? 0 : i + 1;
    }
    // One date is parsed per iteration, so the reported item rate is dates per second.
    state.SetItemsProcessed(state.iterations());
}

void BM_ParseFeedDate_Rfc822(benchmark::State& state) {
    RunOver(state, kRfc822);
}
void BM_ParseFeedDate_Iso8601(benchmark::State& state) {
    RunOver(state, kIso8601);
}

void BM_ParseFeedDate_Mix(benchmark::State& state) {
    // Alternates the two families, four dates of each, so that neighbouring parses take different
    // forms. Entries 4 and 5 of the first table and 3 and 4 of the second are not used.
    static const std::u16string_view mix[] = {kRfc822[0], kIso8601[0], kRfc822[1], kIso8601[1],
                                              kRfc822[2], kIso8601[2], kRfc822[3], kIso8601[5]};
    RunOver(state, mix);
}

BENCHMARK(BM_ParseFeedDate_Mix);
BENCHMARK(BM_ParseFeedDate_Rfc822);
BENCHMARK(BM_ParseFeedDate_Iso8601);

}  // namespace

BENCHMARK_MAIN();
