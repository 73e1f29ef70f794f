// One pass of the application pushing 10,000 queued entries from a file
// database to zuv-server on 127.0.0.1, in the engine's batches.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "zuv/client/app.hpp"
#include "zuv/crypto/record.hpp"
#include "zuv/server/test_server.hpp"

namespace zuv::client {
namespace {

constexpr int kEntries = 10'000;

server::TestServer& push_server() {
    static std::unique_ptr<server::TestServer> server = [] {
        auto started = server::TestServer::start();
        if (!started) {
            std::fprintf(stderr, "zuv-server did not start: %s\n", started.error().message().c_str());
            std::abort();
        }
        return std::make_unique<server::TestServer>(std::move(*started));
    }();
    return *server;
}

// The token and ids of a new account on the server.
std::optional<AuthResponse> new_account() {
    static int accounts = 0;
    auto b = BackendClient::create(push_server().base_url());
    if (!b) return std::nullopt;
    const std::string name = "push-bench-" + std::to_string(++accounts) + "@example.com";
    auto auth = b->register_({name, "a2Rm", "YXV0aA==", "d3JhcA==", "Y29tbWl0", "dGFn", "windows"},
                             {"push-bench-device-" + std::to_string(accounts), "bench", "windows", "0.1.0"});
    if (!auth) return std::nullopt;
    return std::move(*auth);
}

crypto::VaultKey bench_key() {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(0x24);
    return crypto::VaultKey::from_bytes(bytes);
}

// A typical login entry, sealed.
store::RecordPatch typical_entry(const crypto::VaultKey& key, int i) {
    crypto::EntryPayload payload;
    payload.uuid = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
    payload.kind = crypto::EntryKind::Login;
    payload.title = "Account " + std::to_string(i);
    payload.notes = "Recovery questions kept in the notes of entry " + std::to_string(i);
    payload.tags = {"work", "mail"};
    payload.set_field("username", "user" + std::to_string(i) + "@example.com");
    payload.set_field("password", "correct horse battery staple " + std::to_string(i));
    payload.set_field("url", "https://site" + std::to_string(i) + ".example/login");
    return store::RecordPatch{.updated_at = 1'700'000'000'000 + i,
                              .record_uuid = payload.uuid,
                              .kind = "login",
                              .payload = *crypto::record::seal_payload(key, payload),
                              .search_text = payload.search_blob(),
                              .deleted = false};
}

void BM_PassPushing10000Entries(benchmark::State& state) {
    const crypto::VaultKey key = bench_key();
    for (auto _ : state) {
        state.PauseTiming();
        std::string dir_pattern = (std::filesystem::temp_directory_path() / "zuv-bench-XXXXXX").string();
        if (::mkdtemp(dir_pattern.data()) == nullptr) {
            state.SkipWithError("mkdtemp failed");
            return;
        }
        const std::filesystem::path dir = dir_pattern;
        const std::string url = push_server().base_url();
        auto account = new_account();
        if (!account) {
            state.SkipWithError("cannot register an account");
            return;
        }
        std::optional<AppState> app;
        {
            auto store = store::Store::open(dir / "zuv.db");
            if (!store) {
                state.SkipWithError("cannot open the store");
                return;
            }
            for (int i = 0; i < kEntries; ++i) {
                if (!store->stage_change(typical_entry(key, i))) {
                    state.SkipWithError("cannot stage an entry");
                    return;
                }
            }
            app.emplace(url, std::move(*store));
            auto bound = (*app->store())
                             ->save_account(store::AccountBinding{.server_url = url,
                                                                  .login_name = "bench",
                                                                  .wrap_salt = account->wrap_salt,
                                                                  .key_commit = account->key_commit,
                                                                  .commit_tag = account->commit_tag,
                                                                  .account_id = account->account_id,
                                                                  .device_id = account->device_id,
                                                                  .key_version = account->key_version});
            auto session = Session::with_key_version("bench", url, key.clone(), account->key_version);
            session.set_token(account->token);
            if (!bound || !app->set_session(std::move(session))) {
                state.SkipWithError("cannot prepare the state");
                return;
            }
        }
        state.ResumeTiming();

        auto report = app->sync_once();

        state.PauseTiming();
        if (!report || report->pushed != kEntries || !report->error.empty()) {
            state.SkipWithError(report ? report->error.c_str() : "the pass failed");
            return;
        }
        app.reset();
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_PassPushing10000Entries)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace zuv::client
