// Page building speed of WideString against std::u16string: filling a placeholder that
// occurs often in a large page, and assembling a page from many small fragments.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "foundation/WideString.h"

#include "BenchSupport.h"

namespace {

// The placeholder is 27 units long and the value 31, so each replacement lengthens the text by 4
// units, 8000 over the whole page. The text cannot be overwritten at equal length.
constexpr char16_t kPlaceholder[] = u"@NIMBO_DETAILS_ENTRY_TITLE@";
constexpr char16_t kValue[] = u"A post title of moderate length";
constexpr size_t kPageUnits = 5 * 1024 * 1024 / sizeof(char16_t);  // 5 MB of text
constexpr int kOccurrences = 2000;
constexpr int kFragments = 10000;

// A page of plain markup with the placeholder spread evenly through it.
const std::u16string& Page() {
    static const std::u16string page = [] {
        std::u16string filler =
            u"<div class=\"entry\"><p>Lorem ipsum dolor sit amet, consectetur.</p></div>\n";
        std::u16string placeholder(kPlaceholder);
        // Markup units before each placeholder: 2,621,440 / 2000 is 1310, less 27 leaves 1283. The
        // page thus comes to 2,620,000 units, within the reserve. The share per occurrence must
        // exceed the placeholder's length, or this unsigned subtraction wraps.
        size_t gap = kPageUnits / kOccurrences - placeholder.size();
        std::u16string out;
        out.reserve(kPageUnits + 1);
        for (int i = 0; i < kOccurrences; ++i) {
            size_t start = out.size();
            // Repeats the 73-unit filler and trims the last copy to fit: 17 whole copies make 1241
            // units, then 42 more reach 1283.
            while (out.size() - start < gap)
                out.append(filler, 0, std::min(filler.size(), gap - (out.size() - start)));
            out += placeholder;
        }
        return out;
    }();
    return page;
}

const std::u16string& Fragment() {
    static const std::u16string fragment = u"<tr><td class=\"t\">Entry</td><td>12</td></tr>";  // 44 units
    return fragment;
}

void BM_ReplaceWideString(benchmark::State& state) {
    const std::u16string& page = Page();
    for (auto _ : state) {
        // Replace changes the string in place, so every iteration needs a fresh copy of the page,
        // and that copy is part of the time.
        nimbo::WideString s(page.c_str(), static_cast<int>(page.size()));
        s.Replace(kPlaceholder, kValue);
        benchmark::DoNotOptimize(s.Text());
    }
}

void BM_ReplaceStdString(benchmark::State& state) {
    const std::u16string& page = Page();
    const std::u16string search(kPlaceholder), value(kValue);
    for (auto _ : state) {
        std::u16string source = page;  // the same copy-in as the WideString run
        std::u16string out;
        size_t from = 0;
        // from stands just past the last match. Each pass copies the untouched text up to the next
        // match, then the value, so the source is read once from front to back.
        for (size_t at = source.find(search); at != std::u16string::npos; at = source.find(search, from)) {
            out.append(source, from, at - from);
            out += value;
            from = at + search.size();
        }
        // Copies what follows the last match. This page ends with a placeholder, so from equals
        // the length here and nothing is added, which append allows.
        out.append(source, from, std::u16string::npos);
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_AppendWideString(benchmark::State& state) {
    const std::u16string& fragment = Fragment();
    for (auto _ : state) {
        // Starts empty with no room reserved, so the cost of growing to 440,000 units is measured,
        // here and in the std::u16string run.
        nimbo::WideString s;
        for (int i = 0; i < kFragments; ++i)
            s.Append(fragment.c_str());
        benchmark::DoNotOptimize(s.Text());
    }
}

void BM_AppendStdString(benchmark::State& state) {
    const std::u16string& fragment = Fragment();
    for (auto _ : state) {
        std::u16string s;
        // Appends through c_str() so that the length has to be found anew each time, as in the
        // WideString run, which also passes only a pointer.
        for (int i = 0; i < kFragments; ++i)
            s += fragment.c_str();
        benchmark::DoNotOptimize(s.data());
    }
}

BENCHMARK(BM_ReplaceWideString)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplaceStdString)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendWideString)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AppendStdString)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // Both runs use the same time unit, so the ratio of their adjusted times is exact.
    return nimbo::bench::RunAndPrintRatios(
        argc, argv,
        {{"ratio replace WideString/std::u16string", "BM_ReplaceWideString", "BM_ReplaceStdString"},
         {"ratio append WideString/std::u16string", "BM_AppendWideString", "BM_AppendStdString"}});
}
