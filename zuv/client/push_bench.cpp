// One pass of the application pushing 10,000 queued entries from a file
// database to zuv-server on 127.0.0.1, in the engine's batches.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "zuv/client/app.hpp"
#include "zuv/client/bench_support.hpp"
#include "zuv/crypto/record.hpp"

namespace zuv::client {
namespace {

constexpr int kEntries = 10'000;

server::TestServer& push_server() {
    static const std::unique_ptr<server::TestServer> server = bench::start_server();
    return *server;
}

// The token and ids of a new account on the server.
std::optional<AuthResponse> new_account() {
    static int accounts = 0;
    auto b = BackendClient::create(push_server().base_url());
    if (!b) return std::nullopt;
    auto auth = bench::register_account(*b, "push-bench", ++accounts);
    if (!auth) return std::nullopt;
    return std::move(*auth);
}

// A typical login entry, sealed.
store::RecordPatch typical_entry(const crypto::VaultKey& key, int i) {
    const crypto::EntryPayload payload = bench::typical_login(i);
    return store::RecordPatch{.updated_at = 1'700'000'000'000 + i,
                              .record_uuid = payload.uuid,
                              .kind = "login",
                              .payload = *crypto::record::seal_payload(key, payload),
                              .search_text = payload.search_blob(),
                              .deleted = false};
}

void BM_PassPushing10000Entries(benchmark::State& state) {
    const crypto::VaultKey key = bench::key_filled_with(0x24);
    for (auto _ : state) {
        state.PauseTiming();
        const std::filesystem::path dir = bench::make_temp_dir();
        if (dir.empty()) {
            state.SkipWithError("mkdtemp failed");
            return;
        }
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
