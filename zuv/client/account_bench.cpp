// Sign-in at the program's work level against a zuv-server on loopback. The
// key derivation it is made of is measured on its own by the crypto
// benchmarks (BM_KdfDeriveStandard).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "zuv/client/account.hpp"
#include "zuv/client/app.hpp"
#include "zuv/server/test_server.hpp"

namespace zuv::client {
namespace {

constexpr std::string_view kLogin = "bench@example.com";
constexpr std::string_view kPassword = "a typical master password";

// One server and one registered account for the whole program.
struct BenchServer {
    std::optional<server::TestServer> server;
    std::string error;

    BenchServer() {
        auto started = server::TestServer::start();
        if (!started) {
            error = started.error().message();
            return;
        }
        server.emplace(std::move(*started));
        auto store = store::Store::open_in_memory();
        auto backend = RealBackendFactory{}.create(server->base_url());
        if (!store || !backend) {
            error = "cannot prepare the account";
            return;
        }
        auto code = crypto::RecoveryCode::generate().to_display();
        auto registered =
            account::register_(**backend, *store, kLogin, kPassword, code, *store->device_uuid());
        if (!registered) error = registered.error().message();
    }
};

BenchServer& bench_server() {
    static BenchServer instance;
    return instance;
}

// The whole sign-in as the command surface runs it: a fresh backend, one
// Argon2id run, one round trip, the unwrap, the verifier check and the
// binding written to a store.
void BM_SignInStandard(benchmark::State& state) {
    auto& fixture = bench_server();
    if (!fixture.error.empty()) {
        state.SkipWithError(fixture.error.c_str());
        return;
    }
    auto store = store::Store::open_in_memory();
    auto uuid = *store->device_uuid();
    for (auto _ : state) {
        auto backend = RealBackendFactory{}.create(fixture.server->base_url());
        auto session = account::login(**backend, *store, kLogin, kPassword, uuid);
        if (!session) {
            state.SkipWithError(session.error().message().c_str());
            return;
        }
        benchmark::DoNotOptimize(session);
    }
}
BENCHMARK(BM_SignInStandard)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace
}  // namespace zuv::client
