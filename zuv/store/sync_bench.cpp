// One pass pulling 10,000 records into a file database, and one pushing
// 10,000 queued changes, against an in-memory server port.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "zuv/store/sync.hpp"
#include "zuv/store/test_util.hpp"

namespace zuv::store::sync {
namespace {

// Must stay a multiple of 200: the pull setup divides by that page size, so a remainder would
// never be served and the count check would fail.
constexpr int kRecords = 10'000;

// A server port that accepts everything and answers from memory, so a pass measures the engine and
// the store without a network.
struct MemoryApi {
    std::map<std::int64_t, dto::PullResponse> pages;  // by since
    std::int64_t seq = 0;

    SyncResult<dto::StateResponse> state() { return dto::StateResponse{seq, 0, 0}; }
    SyncResult<dto::PullResponse> pull(std::int64_t since, std::uint32_t) {
        const auto page = pages.find(since);
        // An unknown cursor gets an empty last page, which ends the pull loop; the push benchmark
        // fills no pages and goes straight on to pushing.
        if (page == pages.end()) return dto::PullResponse{{}, false, since, seq};
        return page->second;
    }
    SyncResult<dto::PushResponse> push(const std::vector<RecordChange>& changes) {
        dto::PushResponse response;
        response.applied.reserve(changes.size());
        // Echoing the uuid lets the engine match each acceptance to its batch; a change based on
        // version 0 comes back as version 1.
        for (const auto& c : changes) response.applied.push_back({c.record_uuid, c.base_version + 1});
        response.server_seq = ++seq;
        return response;
    }
};

// The large offset keeps the last group at twelve digits: 42 gives 100000000042.
std::string uuid_of(int i) { return "00000000-0000-4000-8000-" + std::to_string(100000000000 + i); }

void BM_PullPass(benchmark::State& state) {
    MemoryApi api;
    const std::string payload = encode_base64(Bytes(320, 7));
    for (int page = 0; page < kRecords / 200; ++page) {
        dto::PullResponse response;
        for (int i = page * 200; i < (page + 1) * 200; ++i) {
            response.records.push_back(
                {uuid_of(i), "login", payload, 1, 1'700'000'000'000 + i, false, i + 1});
        }
        response.has_more = page + 1 < kRecords / 200;
        // The next page's key: page 0 carries 1 to 200 and points to 200, where page 1 is stored.
        response.next_since = (page + 1) * 200;
        response.server_seq = kRecords;
        api.pages.emplace(page * 200, std::move(response));
    }
    // With nothing queued, a sequence equal to the store's cursor would end the pass as a no-op.
    api.seq = kRecords;

    for (auto _ : state) {
        state.PauseTiming();
        testing::TempDir dir;
        auto store = Store::open(dir / "zuv.db");
        state.ResumeTiming();
        auto counts = SyncEngine<Store, MemoryApi>(*store, api).sync();
        if (!counts || counts->pulled != kRecords) state.SkipWithError("pull pass failed");
        state.PauseTiming();
        // Replacing the value with an error destroys the Store while the timer is paused.
        store = std::unexpected(StoreError::lock_poisoned());  // close before the directory goes
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_PullPass)->Unit(benchmark::kMillisecond)->UseRealTime();

// A database file with kRecords staged changes, written once in one
// transaction and copied for every run.
std::filesystem::path queued_template(const testing::TempDir& dir) {
    const auto file = dir / "template.db";
    (void)Store::open(file);
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(
        db,
        "INSERT INTO outbox (record_uuid, kind, payload_blob, base_version, updated_at, deleted, "
        "search_text, local_hash, created_at) VALUES (?1, 'login', ?2, 0, ?3, 0, 'text', ?4, ?3)",
        -1, &insert, nullptr);
    for (int i = 0; i < kRecords; ++i) {
        // The fill byte wraps at 256, so records 0 and 256 share payload and hash; only the uuid
        // is unique.
        const Bytes payload(320, static_cast<std::uint8_t>(i));
        const std::string uuid = uuid_of(i);
        const std::string hash = content_hash(payload);
        // Bindings outlive the reset, so SQLite takes copies rather than pointers into this
        // iteration's locals.
        sqlite3_bind_text(insert, 1, uuid.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_blob(insert, 2, payload.data(), static_cast<int>(payload.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 3, 1'700'000'000'000 + i);
        sqlite3_bind_text(insert, 4, hash.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    // An unfinalized statement would make sqlite3_close fail with SQLITE_BUSY and leave the
    // connection open.
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return file;
}

// Drains the outbox through the locking port in 50 batches: 200 payloads of 320 bytes are 64,000
// bytes, so the count limit applies before the size limit.
void BM_PushPass(benchmark::State& state) {
    testing::TempDir dir;
    const auto source = queued_template(dir);
    for (auto _ : state) {
        state.PauseTiming();
        const auto file = dir / "zuv.db";
        // A pass empties the outbox, so every run starts from a new copy; the previous run's store
        // is already destroyed at the end of its iteration.
        std::filesystem::copy_file(source, file, std::filesystem::copy_options::overwrite_existing);
        StoreLock lock(std::move(*Store::open(file)));
        LockedStore port(lock);
        MemoryApi api;
        state.ResumeTiming();
        auto counts = SyncEngine<LockedStore, MemoryApi>(port, api).sync();
        if (!counts || counts->pushed != kRecords) state.SkipWithError("push pass failed");
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_PushPass)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zuv::store::sync
