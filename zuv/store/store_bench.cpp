// Listing the merged view of a file database.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "zuv/store/store.hpp"
#include "zuv/store/test_util.hpp"

namespace zuv::store {
namespace {

// A vault of `count` confirmed entries with sealed-size payloads; one in a
// hundred has a change staged over it. One in ten search texts holds
// "alpha".
struct Vault {
    explicit Vault(int count) {
        store = std::make_unique<Store>(std::move(*Store::open(dir / "zuv.db")));
        std::vector<RemoteRecord> page;
        for (int i = 0; i < count; ++i) {
            RemoteRecord r;
            // Adding to a twelve-digit base keeps the last group at twelve digits without padding:
            // entry 42 ends in 100000000042. The staging loop below rebuilds the same identifiers.
            r.record_uuid = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
            r.kind = i % 3 == 0 ? "login" : i % 3 == 1 ? "note" : "bank";
            r.payload.assign(320, static_cast<std::uint8_t>(i));
            r.search_text = "entry " + std::to_string(i) + (i % 10 == 0 ? " alpha" : " beta") +
                            "\nuser@example.com\nnotes";
            r.version = 1;
            r.updated_at = 1'700'000'000'000 + i;
            page.push_back(std::move(r));
            // The second test flushes a last page of fewer than 1000 records. With 10,000 entries
            // ten pages are applied, with cursors 999, 1999 and so on up to 9999.
            if (page.size() == 1000 || i + 1 == count) {
                (void)store->apply_remote_page(page, i);
                page.clear();
            }
        }
        // Staging must follow the pages, because a pulled copy is skipped for an entry with a
        // staged change. Each multiple of 100 is also one of 10 and its staged text holds "alpha"
        // too, so a keyword listing still yields a tenth: 1,000 of 10,000.
        for (int i = 0; i < count; i += 100) {
            RecordPatch p{1'800'000'000'000, "00000000-0000-4000-8000-" + std::to_string(100000000000 + i),
                          "login",           Bytes(330, 1),
                          "staged alpha",    false};
            (void)store->stage_change(p);
        }
    }
    // Declared before the store, so the path exists when the constructor opens the database and
    // the directory outlives the store on destruction.
    testing::TempDir dir;
    std::unique_ptr<Store> store;
};

void BM_ListRecords(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const bool keyword = state.range(1) != 0;
    Vault vault(count);
    std::size_t listed = 0;
    for (auto _ : state) {
        auto list = vault.store->list_records(
            keyword ? std::optional<std::string_view>("ALPHA") : std::nullopt, std::nullopt, false);
        if (!list) state.SkipWithError(list.error().message().c_str());
        listed = list->size();
        benchmark::DoNotOptimize(list);
    }
    state.counters["listed"] = static_cast<double>(listed);
    // Counts the entries in the vault, not the rows listed, so the rates with and without a
    // keyword share one base.
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ListRecords)
    ->ArgNames({"entries", "keyword"})
    ->Args({10'000, 0})
    ->Args({10'000, 1})
    ->Args({100'000, 0})
    ->Args({100'000, 1})
    ->Unit(benchmark::kMillisecond);

// A save as the program makes it at this size: a change staged over one
// entry, then the counts of the status and the listing of every entry.
void BM_StageThenCountsAndList(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    Vault vault(count);
    (void)vault.store->list_records(std::nullopt, std::nullopt, false, Store::Payloads::Left);
    // The untimed listing above has already filled the rows kept for listings without payloads, so
    // the rounds measure how they follow a write.
    int round = 0;
    for (auto _ : state) {
        // The rising time makes each round's entry the newest, so it moves to the top of the
        // listing. The identifier wraps after `count` rounds.
        RecordPatch p{1'900'000'000'000 + round,
                      "00000000-0000-4000-8000-" + std::to_string(100000000000 + round % count),
                      "login",
                      Bytes(330, 2),
                      "changed",
                      false};
        ++round;
        auto staged = vault.store->stage_change(p);
        auto live = vault.store->live_count();
        auto dirty = vault.store->dirty_count();
        auto conflicts = vault.store->conflict_count();
        auto list = vault.store->list_records(std::nullopt, std::nullopt, false, Store::Payloads::Left);
        if (!staged || !live || !dirty || !conflicts || !list) state.SkipWithError("a step failed");
        benchmark::DoNotOptimize(list);
    }
}
BENCHMARK(BM_StageThenCountsAndList)->ArgNames({"entries"})->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zuv::store
