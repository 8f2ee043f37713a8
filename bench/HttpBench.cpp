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

#include "BenchSupport.h"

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

nimbo::HttpRequest Spec(nimbo::WideString* output) {
    nimbo::HttpRequest request;
    request.host = u"127.0.0.1";
    request.path = u"/feed.xml";
    request.userAgent = u"Nimbo RSS Reader";
    request.port = Server().Port();
    request.output = output;
    return request;
}

void Check(benchmark::State& state, const nimbo::NetResult& result) {
    if (!result || result.status != 200)
        state.SkipWithError("request failed");
}

void BM_ReusedConnection(benchmark::State& state) {
    nimbo::WideString output;
    nimbo::HttpRequest request = Spec(&output);
    nimbo::HttpClient client;
    for (auto _ : state) {
        for (int i = 0; i < kRequests; ++i) {
            Check(state, client.Request(request));
        }
    }
}

void BM_FreshConnection(benchmark::State& state) {
    nimbo::WideString output;
    nimbo::HttpRequest request = Spec(&output);
    for (auto _ : state) {
        for (int i = 0; i < kRequests; ++i) {
            nimbo::HttpClient client;
            Check(state, client.Request(request));
        }
    }
}

BENCHMARK(BM_ReusedConnection)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FreshConnection)->Unit(benchmark::kMillisecond);

// Prints the usual table and keeps the real time per iteration of every run.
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
    return nimbo::bench::RunAndPrintRatios(
        argc, argv,
        {{"ratio http fresh connection/reused connection", "BM_FreshConnection", "BM_ReusedConnection"}});
}
