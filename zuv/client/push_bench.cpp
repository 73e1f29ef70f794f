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

// Started on first use and shared by every later call, so starting the server is paid for once.
// Passes are kept apart by their accounts instead.
server::TestServer& push_server() {
    static const std::unique_ptr<server::TestServer> server = bench::start_server();
    return *server;
}

// The token and ids of a new account on the server.
std::optional<AuthResponse> new_account() {
    // Counts up with each call, so that every registration is given a different number.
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
    // Each entry is one millisecond later than the one before: entry 0 gets 1700000000000 and
    // entry 9999 gets 1700000009999.
    return store::RecordPatch{.updated_at = 1'700'000'000'000 + i,
                              .record_uuid = payload.uuid,
                              .kind = "login",
                              .payload = *crypto::record::seal_payload(key, payload),
                              .search_text = payload.search_blob(),
                              .deleted = false};
}

void BM_PassPushing10000Entries(benchmark::State& state) {
    const crypto::VaultKey key = bench::key_filled_with(0x24);
    // Builds the state for a pass: a new account, a file store with all entries queued, and an
    // application signed in to that account. Returns null on success, otherwise the text of what
    // failed.
    auto prepare = [&](const std::filesystem::path& dir, std::optional<AppState>& app) -> const char* {
        const std::string url = push_server().base_url();
        auto account = new_account();
        if (!account) return "cannot register an account";
        auto store = store::Store::open(dir / "zuv.db");
        if (!store) return "cannot open the store";
        for (int i = 0; i < kEntries; ++i) {
            if (!store->stage_change(typical_entry(key, i))) return "cannot stage an entry";
        }
        // The store is moved into the application here, so all staging has to be done before this
        // point.
        app.emplace(url, std::move(*store));
        const store::AccountBinding binding{.server_url = url,
                                            .login_name = "bench",
                                            .wrap_salt = account->wrap_salt,
                                            .key_commit = account->key_commit,
                                            .commit_tag = account->commit_tag,
                                            .account_id = account->account_id,
                                            .device_id = account->device_id,
                                            .key_version = account->key_version};
        if (!bench::sign_in_app(*app, binding, key, account->token)) return "cannot prepare the state";
        return nullptr;
    };
    auto check = [](const auto& report, AppState&) -> const char* {
        // A pass counts only if all 10,000 entries were pushed without an error; a partial push
        // would make the time look better than it is.
        if (!report || report->pushed != kEntries || !report->error.empty())
            return report ? report->error.c_str() : "the pass failed";
        return nullptr;
    };
    bench::time_passes<AppState>(state, prepare, check);
    // Makes the benchmark report entries per second beside the time per pass.
    state.SetItemsProcessed(state.iterations() * kEntries);
}
// Wall time is used because a pass spends part of its time waiting for the server, which this
// thread's CPU time would not show.
BENCHMARK(BM_PassPushing10000Entries)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace zuv::client
