// Sequential requests to the loopback server: one client that keeps its connection against a
// new client, and so a new connection, for every request.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/HttpClient.h"
#include "support/HttpTestServer.h"

namespace {

constexpr int kRequests = 200;

nimbo::test::HttpTestServer& Server() {
    static nimbo::test::HttpTestServer* server = [] {
        auto* s = new nimbo::test::HttpTestServer;
        s->Route("GET", "/feed.xml",
                 nimbo::test::HttpResponse::Text(200, std::string(2048, 'x'), "application/rss+xml"));
        return s;
    }();
    return *server;
}

nimbo::RequestSpec Spec(nimbo::WideString* output, int* status) {
    nimbo::RequestSpec spec;
    spec.host = u"127.0.0.1";
    spec.path = u"/feed.xml";
    spec.userAgent = u"Nimbo RSS Reader";
    spec.port = Server().Port();
    spec.output = output;
    spec.statusOut = status;
    return spec;
}

void Check(benchmark::State& state, int result, int status) {
    if (result != 1 || status != 200)
        state.SkipWithError("request failed");
}

void BM_ReusedConnection(benchmark::State& state) {
    nimbo::WideString output;
    int status = 0;
    nimbo::RequestSpec spec = Spec(&output, &status);
    nimbo::HttpClient client;
    for (auto _ : state) {
        for (int i = 0; i < kRequests; ++i) {
            int result = client.Request(spec);
            Check(state, result, status);
        }
    }
}

void BM_FreshConnection(benchmark::State& state) {
    nimbo::WideString output;
    int status = 0;
    nimbo::RequestSpec spec = Spec(&output, &status);
    for (auto _ : state) {
        for (int i = 0; i < kRequests; ++i) {
            nimbo::HttpClient client;
            int result = client.Request(spec);
            Check(state, result, status);
        }
    }
}

BENCHMARK(BM_ReusedConnection)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FreshConnection)->Unit(benchmark::kMillisecond);

// Prints the usual table and keeps the real time per iteration of every run.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    RecordingReporter() : ConsoleReporter(OO_None) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !run.error_occurred)
                realTime_[run.benchmark_name()] = run.GetAdjustedRealTime();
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

}  // namespace

int main(int argc, char** argv) {
    // Loopback only: a proxy of the machine must not sit between client and server.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        unsetenv(name);
    nimbo::HttpClient first;  // initialises libcurl before the server's threads start
    if (!Server().Running()) {
        std::printf("ratio http fresh connection/reused connection: not measured\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    double fresh = reporter.RealTime("BM_FreshConnection");
    double reused = reporter.RealTime("BM_ReusedConnection");
    if (fresh > 0 && reused > 0)
        std::printf("ratio http fresh connection/reused connection: %.2f\n", fresh / reused);
    else
        std::printf("ratio http fresh connection/reused connection: not measured\n");
    std::fflush(stdout);
    return 0;
}
