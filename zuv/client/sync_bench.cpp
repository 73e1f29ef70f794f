// One pass of the application pulling 10,000 records into a file database,
// including the search-text rebuild that follows a pull, against an
// in-memory server.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>

#include "zuv/client/app.hpp"
#include "zuv/client/bench_support.hpp"
#include "zuv/crypto/record.hpp"

namespace zuv::client {
namespace {

// Needs to stay a multiple of kPage. make_pages fills whole pages, so 10,000 and 200 give 50
// pages, while a remainder would make the last page run past kRecords and break the pulled count
// that the check compares.
constexpr int kRecords = 10'000;
constexpr int kPage = 200;

namespace dto = store::sync::dto;
using store::sync::SyncResult;

// Serves prepared pages; every account call is refused.
class MemoryBackend final : public Backend {
public:
    explicit MemoryBackend(const std::map<std::int64_t, dto::PullResponse>& pages) : pages_(pages) {}

    const std::string& base_url() const override { return url_; }
    void set_token(std::optional<std::string> token) override { token_ = std::move(token); }
    // The view points into token_, so the next set_token call invalidates it.
    std::optional<std::string_view> token() const override {
        if (!token_) return std::nullopt;
        return std::string_view(*token_);
    }
    HttpResult<AuthResponse> register_(const RegisterFields&, const DeviceInfo&) override {
        return refused();
    }
    HttpResult<AuthResponse> login(std::string_view, std::string_view, const DeviceInfo&) override {
        return refused();
    }
    HttpResult<std::string> recovery_salt(std::optional<std::string_view>) override { return refused(); }
    HttpResult<std::int64_t> put_recovery(std::string_view, std::string_view, std::string_view) override {
        return refused();
    }
    HttpResult<RedeemedRecovery> redeem_recovery(std::string_view, std::string_view,
                                                 const DeviceInfo&) override {
        return refused();
    }
    HttpResult<void> change_auth(const ChangeAuthFields&) override { return refused(); }
    HttpResult<void> complete_recovery(const CompleteRecoveryFields&) override { return refused(); }
    HttpResult<std::vector<DeviceView>> devices() override { return refused(); }
    HttpResult<void> revoke_device(std::int64_t) override { return refused(); }

    // The cursor doubles as the page key: 0 finds the first page, whose next_since of 200 finds
    // the second, and so on. A cursor that is no key, such as 10,000 after the last page, gets an
    // empty final page that leaves the cursor where it was. The requested limit is ignored, since
    // page sizes are fixed beforehand.
    SyncResult<dto::PullResponse> pull(std::int64_t since, std::uint32_t) override {
        auto page = pages_.find(since);
        if (page == pages_.end()) return dto::PullResponse{{}, false, since, kRecords};
        return page->second;
    }
    SyncResult<dto::PushResponse> push(const std::vector<store::RecordChange>&) override {
        return std::unexpected(store::sync::SyncError::failed("nothing to push here"));
    }
    SyncResult<dto::StateResponse> state() override { return dto::StateResponse{kRecords, 0, kRecords}; }

private:
    // Returns only the error half, which converts to an HttpResult of whatever value type the
    // calling override declares.
    static std::unexpected<HttpError> refused() {
        return std::unexpected(HttpError::unreachable("not here"));
    }

    // Held by reference and shared by the backends of one run, so the map must outlive them; it is
    // only read.
    const std::map<std::int64_t, dto::PullResponse>& pages_;
    std::string url_ = "https://memory.example";
    std::optional<std::string> token_;
};

// Ignores the address it is given and builds each backend over the same prepared pages. Only a
// pointer is stored, so copying the factory does not copy the records.
struct MemoryFactory {
    const std::map<std::int64_t, dto::PullResponse>* pages;
    std::expected<BackendBox, CommandError> create(std::string_view) const {
        return BackendBox(std::make_unique<MemoryBackend>(*pages));
    }
};

// 10,000 typical login entries, sealed under the key, in pages of 200.
std::map<std::int64_t, dto::PullResponse> make_pages(const crypto::VaultKey& key) {
    std::map<std::int64_t, dto::PullResponse> pages;
    for (int first = 0; first < kRecords; first += kPage) {
        dto::PullResponse page;
        for (int i = first; i < first + kPage; ++i) {
            const crypto::EntryPayload payload = bench::typical_login(i);
            auto sealed = crypto::record::seal_payload(key, payload);
            page.records.push_back(dto::ServerRecord{.record_uuid = payload.uuid,
                                                     .kind = "login",
                                                     .payload = store::sync::encode_base64(*sealed),
                                                     .version = 1,
                                                     .updated_at = 1'700'000'000'000 + i,
                                                     .deleted = false,
                                                     .server_seq = i + 1});
        }
        // False only for the page starting at 9,800, because 9,800 + 200 is not below 10,000.
        page.has_more = first + kPage < kRecords;
        // Must equal both the server_seq of the page's last record and the key of the next page.
        // In the page from 200, the last i is 399, its server_seq is 400, and the next page is
        // stored under 400.
        page.next_since = first + kPage;
        page.server_seq = kRecords;
        pages.emplace(first, std::move(page));
    }
    return pages;
}

// The key and the sealed pages are built once, before time_passes is called, and stay alive until
// it returns because the factory points at them.
void BM_FullPullPassWithIndexRebuild(benchmark::State& state) {
    using App = BasicAppState<MemoryFactory>;
    const crypto::VaultKey key = bench::key_filled_with(0x42);
    const auto pages = make_pages(key);
    // Opens a database in the given directory and signs the application in; gives null on success,
    // else the reason as text. The sign-in uses the key that sealed the pages, without which the
    // rebuild could not open the pulled entries.
    auto prepare = [&](const std::filesystem::path& dir, std::optional<App>& app) -> const char* {
        auto store = store::Store::open(dir / "zuv.db");
        app.emplace("https://memory.example", std::move(*store), MemoryFactory{&pages});
        // The server address here matches the one given to the application, because a pass does
        // not send its token to a server other than the one signed in to.
        const store::AccountBinding binding{.server_url = "https://memory.example",
                                            .login_name = "bench",
                                            .wrap_salt = "w",
                                            .key_commit = "k",
                                            .commit_tag = "t",
                                            .account_id = 1,
                                            .device_id = 1,
                                            .key_version = 1};
        if (!bench::sign_in_app(*app, binding, key, "t")) return "cannot prepare the state";
        return nullptr;
    };
    // Looks at the stored rows as well as the report: a pass that pulled everything but skipped
    // the rebuild would leave empty search texts and be caught here.
    auto check = [](const auto& report, App& app) -> const char* {
        if (!report || report->pulled != kRecords || !report->error.empty()) return "the pass failed";
        auto missing = (*app.store())->list_records(std::nullopt, std::nullopt, true);
        for (const auto& record : *missing) {
            if (record.search_text.empty()) return "a search text was not rebuilt";
        }
        return nullptr;
    };
    bench::time_passes<App>(state, prepare, check);
    // Counts records instead of passes, so the reported rate is records per second.
    state.SetItemsProcessed(state.iterations() * kRecords);
}
// Wall-clock time is measured because a pass into a file database also waits on the disk, which
// CPU time would miss.
BENCHMARK(BM_FullPullPassWithIndexRebuild)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace zuv::client
