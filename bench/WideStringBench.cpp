// Page building speed of WideString against std::u16string: filling a placeholder that
// occurs often in a large page, and assembling a page from many small fragments.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "foundation/WideString.h"

namespace {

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
        size_t gap = kPageUnits / kOccurrences - placeholder.size();
        std::u16string out;
        out.reserve(kPageUnits + 1);
        for (int i = 0; i < kOccurrences; ++i) {
            size_t start = out.size();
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
        for (size_t at = source.find(search); at != std::u16string::npos; at = source.find(search, from)) {
            out.append(source, from, at - from);
            out += value;
            from = at + search.size();
        }
        out.append(source, from, std::u16string::npos);
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_AppendWideString(benchmark::State& state) {
    const std::u16string& fragment = Fragment();
    for (auto _ : state) {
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
        for (int i = 0; i < kFragments; ++i)
            s += fragment.c_str();
        benchmark::DoNotOptimize(s.data());
    }
}

BENCHMARK(BM_ReplaceWideString)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplaceStdString)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendWideString)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AppendStdString)->Unit(benchmark::kMicrosecond);

// Prints the usual table and keeps the real time per iteration of every run.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    // No colours: the ratio lines must start clean for whoever reads them.
    RecordingReporter() : ConsoleReporter(OO_None) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                realTime_[run.benchmark_name()] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double RealTime(const std::string& name) const {
        auto it = realTime_.find(name);
        return it == realTime_.end() ? 0.0 : it->second;
    }

private:
    std::map<std::string, double> realTime_;
};

void PrintRatio(const RecordingReporter& reporter, const char* label, const char* ours, const char* theirs) {
    double a = reporter.RealTime(ours), b = reporter.RealTime(theirs);
    if (a > 0 && b > 0) {
        std::printf("ratio %s WideString/std::u16string: %.2f\n", label, a / b);
    } else {
        std::printf("ratio %s WideString/std::u16string: not measured\n", label);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // Both runs use the same time unit, so the ratio of their adjusted times is exact.
    PrintRatio(reporter, "replace", "BM_ReplaceWideString", "BM_ReplaceStdString");
    PrintRatio(reporter, "append", "BM_AppendWideString", "BM_AppendStdString");
    std::fflush(stdout);
    return 0;
}
