// The backend against zuv-server on 127.0.0.1: one state round trip, and
// 10,000 records pushed and pulled in the sync engine's batches and pages.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "zuv/client/bench_support.hpp"
#include "zuv/client/http.hpp"

namespace zuv::client {
namespace {

constexpr int kRecords = 10000;
constexpr int kBatch = 200;  // the engine's batch and page size

server::TestServer& shared_server() {
    static const std::unique_ptr<server::TestServer> server = bench::start_server();
    return *server;
}

// A signed-in backend of a new account.
BackendClient fresh_account() {
    static int accounts = 0;
    auto b = BackendClient::create(shared_server().base_url()).value();
    auto auth = bench::register_account(b, "bench", ++accounts);
    if (!auth) {
        std::fprintf(stderr, "register failed: %s\n", auth.error().message().c_str());
        std::abort();
    }
    return b;
}

// A batch of new records, each with a payload the size of a typical sealed entry.
std::vector<store::RecordChange> batch(int first, int count) {
    std::vector<store::RecordChange> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int i = first; i < first + count; ++i) {
        std::vector<std::uint8_t> sealed(300, static_cast<std::uint8_t>(i));
        out.push_back({"00000000-0000-4000-8000-" + std::to_string(100000000000 + i), "login",
                       store::sync::encode_base64(sealed), 0, 1700000000000 + i, false});
    }
    return out;
}

void push_all(BackendClient& b) {
    for (int first = 0; first < kRecords; first += kBatch) {
        auto pushed = b.push(batch(first, kBatch));
        if (!pushed) {
            std::fprintf(stderr, "push failed: %s\n", pushed.error().message().c_str());
            std::abort();
        }
    }
}

void BM_StateRoundTrip(benchmark::State& state) {
    auto b = fresh_account();
    for (auto _ : state) benchmark::DoNotOptimize(b.state());
}
BENCHMARK(BM_StateRoundTrip)->Unit(benchmark::kMicrosecond);

// As a sync pass makes it: a new backend, so a new connection, per call.
void BM_StateWithFreshBackend(benchmark::State& state) {
    auto signed_in = fresh_account();
    const std::string token(*signed_in.token());
    for (auto _ : state) {
        auto b = BackendClient::create(shared_server().base_url()).value();
        b.set_token(token);
        benchmark::DoNotOptimize(b.state());
    }
}
BENCHMARK(BM_StateWithFreshBackend)->Unit(benchmark::kMicrosecond);

void BM_Push10000Records(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto b = fresh_account();
        state.ResumeTiming();
        push_all(b);
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_Push10000Records)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Pull10000Records(benchmark::State& state) {
    auto b = fresh_account();
    push_all(b);
    for (auto _ : state) {
        std::int64_t since = 0;
        std::size_t pulled = 0;
        for (;;) {
            auto page = b.pull(since, kBatch);
            if (!page) {
                state.SkipWithError(page.error().message().c_str());
                return;
            }
            pulled += page->records.size();
            since = page->next_since;
            if (!page->has_more) break;
        }
        if (pulled != kRecords) state.SkipWithError("pulled the wrong number of records");
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_Pull10000Records)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zuv::client
