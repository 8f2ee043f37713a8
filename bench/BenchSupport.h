#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace nimbo::bench {

// Prints the usual table and keeps the real time per iteration of every run, so that a
// benchmark program can report ratios measured side by side in the same run.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    // No colours: the ratio lines must start clean for whoever reads them.
    RecordingReporter() : ConsoleReporter(OO_None) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !run.error_occurred) {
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

// "LABEL: X.XX" with the real time of numerator over that of denominator.
struct Ratio {
    const char* label;
    const char* numerator;
    const char* denominator;
};

inline void PrintRatios(const RecordingReporter& reporter, std::initializer_list<Ratio> ratios) {
    for (const Ratio& ratio : ratios) {
        double a = reporter.RealTime(ratio.numerator), b = reporter.RealTime(ratio.denominator);
        if (a > 0 && b > 0) {
            std::printf("%s: %.2f\n", ratio.label, a / b);
        } else {
            std::printf("%s: not measured\n", ratio.label);
        }
    }
    std::fflush(stdout);
}

// Runs every registered benchmark, then prints the ratios. Returns main's exit status.
inline int RunAndPrintRatios(int argc, char** argv, std::initializer_list<Ratio> ratios) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    PrintRatios(reporter, ratios);
    return 0;
}

}  // namespace nimbo::bench
