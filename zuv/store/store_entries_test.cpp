// Records, outbox and conflicts: staging, applying, conflicts, the merged
// view, counts, lists and the payload pass.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include "zuv/store/store.hpp"
#include "zuv/store/test_util.hpp"

namespace zuv::store {
namespace {

using testing::bytes;
using testing::ok;
using testing::RawDb;
using testing::TempDir;

// The defaults describe a live login without search text, so a test spells out just what it is
// about. The default time of 100 is later than the 50 of `remote`, which puts a staged change
// ahead of a pulled copy in the listing.
RecordPatch patch(std::string uuid, std::string_view payload, std::int64_t updated_at = 100,
                  bool deleted = false, std::string kind = "login", std::string search = "") {
    return RecordPatch{.updated_at = updated_at,
                       .record_uuid = std::move(uuid),
                       .kind = std::move(kind),
                       .payload = bytes(payload),
                       .search_text = std::move(search),
                       .deleted = deleted};
}

// The search text is left empty here; tests that search confirmed entries add it afterwards with
// `set_search_text`. The version has no default, because most expectations depend on it.
RemoteRecord remote(std::string uuid, std::string_view payload, std::int64_t version,
                    std::int64_t updated_at = 50, bool deleted = false, std::string kind = "login") {
    return RemoteRecord{.record_uuid = std::move(uuid),
                        .kind = std::move(kind),
                        .payload = bytes(payload),
                        .search_text = "",
                        .version = version,
                        .updated_at = updated_at,
                        .deleted = deleted};
}

// The two kinds differ on purpose, so that swapped local and server sides would show up in a
// comparison. Both deletion flags start as false and are flipped by the tests that need a
// tombstone.
ConflictSides sides(std::string_view local, std::string_view server, std::int64_t server_version) {
    return ConflictSides{.local_payload = bytes(local),
                         .local_kind = "login",
                         .server_payload = bytes(server),
                         .server_kind = "note",
                         .server_version = server_version,
                         .server_updated_at = 70,
                         .server_deleted = false,
                         .local_deleted = false};
}

// What the three tables hold for one entry.
struct Rows {
    // The confirmed copy, reduced to what the lifecycle changes. The state is held as its text and
    // the payload as a string, so a failed comparison can be read directly.
    struct Record {
        std::int64_t version;
        std::string state;
        std::string payload;
        friend bool operator==(const Record&, const Record&) = default;
    };
    // The staged change. `base_version` is the server version the change was made over, 0 when the
    // entry was never confirmed.
    struct Outbox {
        std::int64_t base_version;
        std::string payload;
        friend bool operator==(const Outbox&, const Outbox&) = default;
    };
    std::optional<Record> record;
    std::optional<Outbox> outbox;
    // Only the presence of a conflict row is compared here; what its two sides hold is checked by
    // the StoreConflictTest cases.
    bool conflict = false;
    friend bool operator==(const Rows&, const Rows&) = default;
};

// Used by GoogleTest to print both operands of a failed comparison. A synced entry with an edit
// over it reads: records={v3 dirty s3} outbox={base 3 p1} conflict=0.
std::ostream& operator<<(std::ostream& out, const Rows& rows) {
    out << "records=";
    if (rows.record) {
        out << "{v" << rows.record->version << ' ' << rows.record->state << ' ' << rows.record->payload
            << '}';
    } else {
        out << "none";
    }
    out << " outbox=";
    if (rows.outbox) {
        out << "{base " << rows.outbox->base_version << ' ' << rows.outbox->payload << '}';
    } else {
        out << "none";
    }
    return out << " conflict=" << rows.conflict;
}

// Asks for each table through its own read method and not through the merged listing, which would
// hide the confirmed copy behind the staged change. A missing row leaves its optional empty, so an
// unknown identifier gives a default `Rows`.
Rows rows_of(Store& store, std::string_view uuid) {
    Rows rows;
    if (auto record = ok(store.get_record(uuid))) {
        rows.record = Rows::Record{record->version, std::string(record->sync_state.as_str()),
                                   std::string(record->payload_blob.begin(), record->payload_blob.end())};
    }
    if (auto entry = ok(store.pending_change(uuid))) {
        rows.outbox = Rows::Outbox{entry->base_version,
                                   std::string(entry->payload_blob.begin(), entry->payload_blob.end())};
    }
    rows.conflict = ok(store.get_conflict(uuid)).has_value();
    return rows;
}

// Every row of the lifecycle table: start state, event, rows afterwards.
TEST(StoreStateTest, LifecycleOfOneEntry) {
    using Step = std::function<void(Store&)>;
    // The payload is copied into the closure, so the step does not depend on the text behind the
    // view still existing when it runs.
    const auto stage = [](std::string_view payload) {
        return [p = std::string(payload)](Store& s) { ok(s.stage_change(patch("e", p))); };
    };
    const auto pull = [](std::string_view payload, std::int64_t version) {
        return [p = std::string(payload), version](Store& s) { ok(s.apply_remote(remote("e", p, version))); };
    };
    // Takes the payload the server is said to have accepted and passes on its hash. The store
    // compares that with what is queued now, which is how it tells an acknowledged change from one
    // edited since it was sent.
    const auto pushed = [](std::int64_t version, std::string_view payload) {
        return [version, h = content_hash(bytes(payload))](Store& s) { ok(s.apply_pushed("e", version, h)); };
    };
    const auto conflict = [](Store& s) { ok(s.mark_conflict("e", sides("l", "s", 9))); };
    const Step nothing = [](Store&) {};
    // Runs the first step completely before the second, since the comma operator orders them.
    // Nesting it gives longer start states, such as pull, then stage, then conflict.
    const auto both = [](Step a, Step b) { return [a, b](Store& s) { a(s), b(s); }; };

    struct Case {
        const char* name;
        Step before;
        Step event;
        Rows after;
    };
    // In "pushed hash differs" the server took p0 as version 4 while p1 is queued: p1 stays, its
    // base moves from 3 to 4, and the confirmed copy remains version 3. With equal hashes the
    // queued payload itself becomes the confirmed copy. A pull is skipped while a change is
    // staged, but after a conflict nothing is staged, so it overwrites the record and leaves the
    // conflict row standing.
    const Case cases[] = {
        {"nothing, stage new", nothing, stage("p1"), {{}, Rows::Outbox{0, "p1"}, false}},
        {"nothing, pull", nothing, pull("s3", 3), {Rows::Record{3, "synced", "s3"}, {}, false}},
        {"synced, stage",
         pull("s3", 3),
         stage("p1"),
         {Rows::Record{3, "dirty", "s3"}, Rows::Outbox{3, "p1"}, false}},
        {"dirty, stage again",
         both(pull("s3", 3), stage("p1")),
         both(pull("s4", 4), stage("p2")),
         {Rows::Record{3, "dirty", "s3"}, Rows::Outbox{3, "p2"}, false}},
        {"outbox, pushed hash equal",
         both(pull("s3", 3), stage("p1")),
         pushed(4, "p1"),
         {Rows::Record{4, "synced", "p1"}, {}, false}},
        {"outbox only, pushed hash equal",
         stage("p1"),
         pushed(1, "p1"),
         {Rows::Record{1, "synced", "p1"}, {}, false}},
        {"outbox, pushed hash differs",
         both(pull("s3", 3), stage("p1")),
         pushed(4, "p0"),
         {Rows::Record{3, "dirty", "s3"}, Rows::Outbox{4, "p1"}, false}},
        {"no outbox, pushed", pull("s3", 3), pushed(4, "s3"), {Rows::Record{3, "synced", "s3"}, {}, false}},
        {"outbox, pull",
         both(pull("s3", 3), stage("p1")),
         pull("s8", 8),
         {Rows::Record{3, "dirty", "s3"}, Rows::Outbox{3, "p1"}, false}},
        {"conflict, pull",
         both(both(pull("s3", 3), stage("p1")), conflict),
         pull("s8", 8),
         {Rows::Record{8, "synced", "s8"}, {}, true}},
        {"outbox, mark conflict",
         both(pull("s3", 3), stage("p1")),
         conflict,
         {Rows::Record{3, "conflict", "s3"}, {}, true}},
        {"outbox only, mark conflict", stage("p1"), conflict, {{}, {}, true}},
        {"conflict, stage",
         both(both(pull("s3", 3), stage("p1")), conflict),
         stage("p2"),
         {Rows::Record{3, "conflict", "s3"}, Rows::Outbox{3, "p2"}, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new database for each case, so every start state is built from nothing and the order
        // of the table does not matter.
        auto store = ok(Store::open_in_memory());
        c.before(store);
        c.event(store);
        EXPECT_EQ(rows_of(store, "e"), c.after);
    }
}

TEST(StoreStateTest, MergedViewShowsStagedChangeOverConfirmedCopy) {
    auto store = ok(Store::open_in_memory());
    // Exists only as a staged change, so the listing must report version 0 and take everything
    // else from the outbox.
    ok(store.stage_change(patch("new", "n1", 300, false, "note", "fresh")));
    ok(store.apply_remote(remote("old", "o1", 7, 100, false, "login")));
    // This entry is pulled, edited, rejected and edited again, which leaves it with a row in all
    // three tables. The different kind, time and text of the last edit show which table each
    // listed field comes from.
    ok(store.apply_remote(remote("conf", "c1", 2, 90)));
    ok(store.stage_change(patch("conf", "c2", 95)));
    ok(store.mark_conflict("conf", sides("c2", "c3", 3)));
    ok(store.stage_change(patch("conf", "c4", 96, false, "game", "again")));
    ok(store.stage_change(patch("gone", "g1")));
    ok(store.mark_conflict("gone", sides("g1", "", 0)));  // never confirmed: only in conflicts

    // Three rows for four identifiers, since marking "gone" as a conflict removed its staged
    // change and it has no confirmed copy. The order is newest first: 300, 100, 96.
    const auto list = ok(store.list_records(std::nullopt, std::nullopt, true));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], (LocalRecord{"new", "note", bytes("n1"), 0, 300, false, SyncState::Dirty, "fresh",
                                    content_hash(bytes("n1"))}));
    EXPECT_EQ(list[1], (LocalRecord{"old", "login", bytes("o1"), 7, 100, false, SyncState::Synced, "",
                                    content_hash(bytes("o1"))}));
    // Kind, payload, time, text and hash from the outbox; version from records.
    EXPECT_EQ(list[2], (LocalRecord{"conf", "game", bytes("c4"), 2, 96, false, SyncState::Dirty, "again",
                                    content_hash(bytes("c4"))}));
    // The confirmed copy still says Conflict while the merged row says Dirty: a staged change
    // decides the state shown in the listing, without altering the record beneath it.
    EXPECT_EQ(ok(store.get_record("conf"))->sync_state, SyncState::Conflict);
    EXPECT_FALSE(ok(store.get_record("new")).has_value());

    EXPECT_EQ(ok(store.live_count()), 3);
    EXPECT_EQ(ok(store.dirty_count()), 2);
    // Sorted by identifier and not by staging order, as "new" was staged before "conf".
    EXPECT_EQ(ok(store.dirty_uuids()), (std::vector<std::string>{"conf", "new"}));
    EXPECT_EQ(ok(store.pending_count()), 2);
    // "conf" is counted both as pending and as a conflict, and "gone" counts here although no
    // listing shows it. The counts therefore overlap and must not be added up.
    EXPECT_EQ(ok(store.conflict_count()), 2);
}

TEST(StoreStagingTest, StagingThreeTimesKeepsFirstIdAndBaseVersion) {
    auto store = ok(Store::open_in_memory());
    // Holds the front of the queue, so the test can see later that staging "e" again did not
    // change the order.
    ok(store.stage_change(patch("first", "x")));
    ok(store.apply_remote(remote("e", "s7", 7)));
    ok(store.stage_change(patch("e", "a", 10)));
    const auto first = ok(store.pending_change("e")).value();
    ok(store.apply_remote(remote("e", "s8", 8)));  // skipped: a change is staged
    ok(store.stage_change(patch("e", "b", 20)));
    ok(store.stage_change(patch("e", "c", 30, true, "note", "tomb")));
    const auto last = ok(store.pending_change("e")).value();

    // The same id means the row was updated in place. Had it been replaced by a new one, an entry
    // edited often would keep losing its place in the queue.
    EXPECT_EQ(last.id, first.id);
    // Still the version that was confirmed at the first staging, not the 8 that was pulled
    // meanwhile. That pull was skipped, so the change was never made over version 8.
    EXPECT_EQ(last.base_version, 7);
    EXPECT_EQ(last.payload_blob, bytes("c"));
    EXPECT_EQ(last.local_hash, content_hash(bytes("c")));
    EXPECT_EQ(last.kind, "note");
    EXPECT_EQ(last.updated_at, 30);
    EXPECT_TRUE(last.deleted);
    EXPECT_EQ(last.search_text, "tomb");
    // Equality is allowed because two stagings can fall on the same reading of the clock.
    EXPECT_GE(last.created_at, first.created_at);
    EXPECT_EQ(ok(store.get_record("e"))->version, 7);
    EXPECT_EQ(ok(store.pending_changes(10)).size(), 2u);
    EXPECT_EQ(ok(store.pending_changes(10)).front().record_uuid, "first");
    EXPECT_EQ(ok(store.pending_changes(1)).size(), 1u);
}

// An entry may be as large as the cap, not a byte more; a refused change
// writes nothing, neither a new entry nor over a queued one.
TEST(StoreStagingTest, APayloadAboveTheCapIsRefusedAndNothingIsStaged) {
    auto store = ok(Store::open_in_memory());
    // One start state for each kind of refusal: "kept" has a confirmed copy and nothing queued,
    // "queued" has a change that must survive, and "one-over" is unknown to the store.
    ok(store.apply_remote(remote("kept", "server copy", 4)));
    ok(store.stage_change(patch("queued", "small edit")));
    struct Case {
        std::string uuid;
        std::size_t size;
        std::string refusal;  // empty: staged
    };
    // The size in the message is rounded up to a tenth of a MiB, so one byte above the cap reads
    // 2.1 and not the permitted 2. In the same way 12 MiB and 40 bytes reads 12.1, while exactly 3
    // MiB is printed without a decimal.
    const std::vector<Case> cases = {
        {"at-cap", kMaxSealedPayload, ""},
        {"one-over", kMaxSealedPayload + 1,
         "这条条目太大了：加密后有 2.1 MiB，一条最多只能 2 "
         "MiB（再大就同步不上去了）；请删短一些或拆成几条再保存"},
        {"kept", 12 * 1024 * 1024 + 40,
         "这条条目太大了：加密后有 12.1 MiB，一条最多只能 2 "
         "MiB（再大就同步不上去了）；请删短一些或拆成几条再保存"},
        {"queued", 3 * 1024 * 1024,
         "这条条目太大了：加密后有 3 MiB，一条最多只能 2 "
         "MiB（再大就同步不上去了）；请删短一些或拆成几条再保存"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uuid);
        RecordPatch p = patch(c.uuid, "");
        p.payload.assign(c.size, 0x5a);
        auto staged = store.stage_change(p);
        if (c.refusal.empty()) {
            ASSERT_TRUE(staged) << staged.error();
            EXPECT_EQ(ok(store.pending_change(c.uuid))->payload_blob.size(), c.size);
            // An accepted change carries no error to examine, so the refusal checks below are
            // passed over.
            continue;
        }
        ASSERT_FALSE(staged);
        EXPECT_EQ(staged.error().kind(), StoreError::Kind::TooLarge);
        EXPECT_EQ(staged.error().message(), c.refusal);
    }
    EXPECT_EQ(ok(store.pending_change("one-over")), std::nullopt);
    EXPECT_EQ(ok(store.pending_change("kept")), std::nullopt);
    // Staging normally turns the confirmed copy dirty, so a state that is still Synced shows that
    // the refusal came before that step or undid it.
    EXPECT_EQ(ok(store.get_record("kept"))->sync_state, SyncState::Synced);
    EXPECT_EQ(ok(store.pending_change("queued"))->payload_blob, bytes("small edit"));
    // The two are "queued" and "at-cap"; none of the refused payloads added a row.
    EXPECT_EQ(ok(store.pending_count()), 2);
}

// A batch: oldest first, at most `limit`, within the byte budget (the oldest
// always), without the skipped changes.
TEST(StoreStagingTest, APendingBatchIsBoundedByCountAndBytesAndSkipsWhatItIsTold) {
    auto store = ok(Store::open_in_memory());
    // Staged in this order, so it is also the order of the queue. The 100-byte entry in the middle
    // exceeds the small budgets on its own.
    const std::vector<std::pair<std::string, std::size_t>> queue = {{"a", 10}, {"b", 10}, {"huge", 100},
                                                                    {"c", 10}, {"d", 10}, {"e", 10}};
    for (const auto& [uuid, size] : queue) {
        RecordPatch p = patch(uuid, "");
        p.payload.assign(size, 1);
        ok(store.stage_change(p));
    }
    struct Case {
        std::int64_t limit;
        std::int64_t max_bytes;
        std::vector<std::string> skip;
        std::vector<std::string> expected;
    };
    // The budget is inclusive: a and b total 20 bytes, so 20 admits both and 19 only a. A budget
    // of 5 still yields a, and with a and b skipped a budget of 25 still yields huge, as otherwise
    // an entry above the budget would block the queue for good. Skipped entries use up neither
    // limit nor bytes: with b and d skipped, a limit of 2 reaches a and huge.
    const std::vector<Case> cases = {
        {200, 1000, {}, {"a", "b", "huge", "c", "d", "e"}},
        {2, 1000, {}, {"a", "b"}},
        {200, 25, {}, {"a", "b"}},
        {200, 20, {}, {"a", "b"}},
        {200, 19, {}, {"a"}},
        {200, 5, {}, {"a"}},
        {200, 25, {"a", "b"}, {"huge"}},
        {200, 35, {"a", "b", "huge"}, {"c", "d", "e"}},
        {2, 1000, {"b", "d"}, {"a", "huge"}},
        {200, 1000, {"a", "b", "huge", "c", "d", "e"}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (const auto& e : ok(store.pending_batch(c.limit, c.max_bytes, c.skip)))
            got.push_back(e.record_uuid);
        EXPECT_EQ(got, c.expected) << "limit " << c.limit << ", bytes " << c.max_bytes << ", skipping "
                                   << c.skip.size();
    }
    // A batch entry is complete: it equals what `pending_change` returns for the same identifier,
    // in every field the comparison covers.
    const auto whole = ok(store.pending_batch(1, 1000, {})).front();
    EXPECT_EQ(whole, ok(store.pending_change("a")).value());
}

TEST(StoreStagingTest, PatchWithoutTimeTakesTheClock) {
    auto store = ok(Store::open_in_memory());
    RecordPatch p = patch("e", "x");
    // An absent time differs from a time of 0; only the absent one asks the store to fill in the
    // present.
    p.updated_at.reset();
    ok(store.stage_change(p));
    const auto entry = ok(store.pending_change("e")).value();
    // The bound also fixes the unit. Milliseconds since 1970 are above it today, whereas a clock
    // read in seconds would give a value about a thousand times smaller.
    EXPECT_GT(entry.updated_at, 1'600'000'000'000);
    EXPECT_GE(entry.created_at, entry.updated_at);
}

TEST(StoreConflictTest, MarkingTwiceKeepsOneRowWithLaterSides) {
    auto store = ok(Store::open_in_memory());
    ok(store.stage_change(patch("e", "l1")));
    ok(store.mark_conflict("e", sides("l1", "s1", 1)));
    const auto first = ok(store.get_conflict("e")).value();
    // Every value asserted below differs from the first marking, so a field that was not
    // overwritten would be noticed.
    ConflictSides later = sides("l2", "s2", 2);
    later.server_deleted = true;
    later.local_deleted = true;
    // An empty server kind is stored as given and replaces the earlier "note". Keeping the old
    // value is reserved for an empty local side, as the next test shows.
    later.server_kind = "";
    ok(store.mark_conflict("e", later));

    const auto all = ok(store.list_conflicts());
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].local_payload, bytes("l2"));
    EXPECT_EQ(all[0].server_payload, bytes("s2"));
    EXPECT_EQ(all[0].server_kind, "");
    EXPECT_EQ(all[0].server_version, 2);
    EXPECT_TRUE(all[0].server_deleted);
    EXPECT_TRUE(all[0].local_deleted);
    EXPECT_GE(all[0].detected_at, first.detected_at);
}

// A second rejection of an entry whose change already sits in `conflicts`
// finds nothing queued: its empty local side must not wipe the kept change.
TEST(StoreConflictTest, MarkingAgainWithNothingQueuedKeepsTheRejectedChange) {
    auto store = ok(Store::open_in_memory());
    // A staged deletion, so that the deletion flag, the payload and the kind all have something to
    // lose in the second marking.
    ok(store.stage_change(patch("e", "tomb", 100, true)));
    ConflictSides first = sides("tomb", "s1", 1);
    first.local_deleted = true;
    ok(store.mark_conflict("e", first));
    const auto before = ok(store.get_conflict("e")).value();

    // The local side is what a caller has when nothing is queued: no payload, no kind and a false
    // deletion flag. The server side is complete and newer.
    ConflictSides again{.local_payload = {},
                        .local_kind = "",
                        .server_payload = bytes("s2"),
                        .server_kind = "game",
                        .server_version = 2,
                        .server_updated_at = 80,
                        .server_deleted = false,
                        .local_deleted = false};
    ok(store.mark_conflict("e", again));

    const auto after = ok(store.get_conflict("e")).value();
    EXPECT_EQ(after.local_payload, bytes("tomb"));
    EXPECT_EQ(after.local_kind, "login");
    // The flag belongs to the kept local side. Taking the false from the second marking would turn
    // the user's deletion into an edit.
    EXPECT_TRUE(after.local_deleted);
    // The server side is replaced as a whole, since a later rejection describes the newer server
    // copy.
    EXPECT_EQ(after.server_payload, bytes("s2"));
    EXPECT_EQ(after.server_kind, "game");
    EXPECT_EQ(after.server_version, 2);
    EXPECT_EQ(after.server_updated_at, 80);
    EXPECT_GE(after.detected_at, before.detected_at);
}

TEST(StoreConflictTest, EmptySidesRoundTripAsEmptyBytes) {
    auto store = ok(Store::open_in_memory());
    // The values are positional: the last two are the server's deletion flag, then the local one.
    // The entry was neither pulled nor staged, so a conflict does not require a row in the other
    // tables.
    ok(store.mark_conflict("e", ConflictSides{{}, "", {}, "", 0, 0, true, false}));
    const auto conflict = ok(store.get_conflict("e")).value();
    EXPECT_TRUE(conflict.local_payload.empty());
    EXPECT_TRUE(conflict.server_payload.empty());
    EXPECT_EQ(conflict.local_kind, "");
    EXPECT_TRUE(conflict.server_deleted);
    EXPECT_FALSE(ok(store.get_record("e")).has_value());
}

TEST(StoreConflictTest, ListedOldestFirst) {
    TempDir dir;
    // A database file is needed because the times are changed through a second connection, which
    // could not reach an in-memory store.
    const auto file = dir / "zuv.db";
    auto store = ok(Store::open(file));
    for (const char* uuid : {"a", "b", "c"}) ok(store.mark_conflict(uuid, {}));
    // The three markings may share one clock reading, so distinct times are written directly. With
    // a at 3, b at 1 and c at 2 the expected order b, c, a matches neither insertion nor
    // identifier order.
    RawDb(file).exec(
        "UPDATE conflicts SET detected_at = 3 WHERE record_uuid = 'a';"
        "UPDATE conflicts SET detected_at = 1 WHERE record_uuid = 'b';"
        "UPDATE conflicts SET detected_at = 2 WHERE record_uuid = 'c';");
    std::vector<std::string> order;
    for (const auto& c : ok(store.list_conflicts())) order.push_back(c.record_uuid);
    EXPECT_EQ(order, (std::vector<std::string>{"b", "c", "a"}));
}

// Entries of the list fixture: identifier, kind, time, deleted, search text.
class StoreListTest : public ::testing::Test {
protected:
    // The times are chosen for the order tests: both tombstones, at 900 and 800, come before all
    // live entries, and three logins share the time 400. Of those, r-login-b is written before
    // r-login-a, so insertion order cannot pass for order by identifier.
    void SetUp() override {
        ok(store_.apply_remote(remote("r-bank", "1", 1, 500, false, "bank")));
        ok(store_.set_search_text("r-bank", "my abc bank\nnotes"));
        ok(store_.apply_remote(remote("r-login-b", "2", 1, 400, false, "login")));
        ok(store_.set_search_text("r-login-b", "mail login"));
        ok(store_.apply_remote(remote("r-login-a", "3", 1, 400, false, "login")));
        ok(store_.set_search_text("r-login-a", "xabcx"));
        ok(store_.apply_remote(remote("r-dead", "4", 1, 900, true, "login")));
        ok(store_.set_search_text("r-dead", "abc tombstone"));
        // A confirmed login whose staged change turns it into a note.
        ok(store_.apply_remote(remote("r-changed", "5", 1, 100, false, "login")));
        ok(store_.stage_change(patch("r-changed", "5b", 600, false, "note", "abc note")));
        ok(store_.stage_change(patch("o-new", "6", 400, false, "login", "new abc")));
        ok(store_.stage_change(patch("o-del", "7", 800, true, "login", "")));
    }

    // Returns the identifiers in listing order, so comparing the result checks the filter and the
    // sorting together.
    std::vector<std::string> ids(std::optional<std::string_view> search, std::optional<std::string_view> kind,
                                 bool include_deleted, Store::Payloads payloads = Store::Payloads::Included) {
        std::vector<std::string> out;
        for (const auto& r : ok(store_.list_records(search, kind, include_deleted, payloads)))
            out.push_back(r.record_uuid);
        return out;
    }

    // Every row of the listing without payloads, and the same rows read with
    // them and their payloads then emptied.
    std::pair<std::vector<LocalRecord>, std::vector<LocalRecord>> both_listings() {
        auto bare = ok(store_.list_records(std::nullopt, std::nullopt, true, Store::Payloads::Left));
        auto full = ok(store_.list_records(std::nullopt, std::nullopt, true));
        // Only the payload may differ between the two reads. The content hash stays in place, so
        // it has to be present in the listing without payloads as well.
        for (auto& r : full) r.payload_blob.clear();
        return {std::move(bare), std::move(full)};
    }

    Store store_ = ok(Store::open_in_memory());
};

TEST_F(StoreListTest, FiltersAndOrder) {
    using Ids = std::vector<std::string>;
    struct Case {
        std::optional<std::string_view> search;
        std::optional<std::string_view> kind;
        bool include_deleted;
        Ids expected;
    };
    // Times fall from r-dead at 900 to the three entries at 400, which are ordered by identifier.
    // The search text is trimmed, including the ideographic and the no-break space, and ASCII case
    // is ignored, so "  ABC\t" also finds "xabcx". A text of blanks filters nothing. For r-changed
    // the staged kind and text count, which is why "login" does not list it.
    const Case cases[] = {
        {{}, {}, true, {"r-dead", "o-del", "r-changed", "r-bank", "o-new", "r-login-a", "r-login-b"}},
        {{}, {}, false, {"r-changed", "r-bank", "o-new", "r-login-a", "r-login-b"}},
        {{}, "login", false, {"o-new", "r-login-a", "r-login-b"}},
        {{}, "login", true, {"r-dead", "o-del", "o-new", "r-login-a", "r-login-b"}},
        {{}, "note", true, {"r-changed"}},  // the staged kind wins
        {{}, "Login", true, {}},            // kinds match exactly
        {"  ABC\t", {}, false, {"r-changed", "r-bank", "o-new", "r-login-a"}},
        {"\u3000abc\u00a0", "login", true, {"r-dead", "o-new", "r-login-a"}},
        {"   ", {}, false, {"r-changed", "r-bank", "o-new", "r-login-a", "r-login-b"}},
        {"", {}, false, {"r-changed", "r-bank", "o-new", "r-login-a", "r-login-b"}},
        {"abc bank\nnotes", {}, true, {"r-bank"}},
        {"nothing like it", {}, true, {}},
        {"%", {}, true, {}},  // a substring test, not a pattern
        {"' OR 1=1 --", {}, true, {}},
    };
    // The kept rows of a listing without payloads are filtered the same way
    // as the engine filters the rows it reads.
    for (const auto payloads : {Store::Payloads::Included, Store::Payloads::Left}) {
        for (const auto& c : cases) {
            // Names the search, the kind and the payload mode, because the same table runs twice
            // and a failure would otherwise not say in which pass it happened.
            SCOPED_TRACE(std::string(c.search.value_or("<none>")) + " / " +
                         std::string(c.kind.value_or("<none>")) +
                         (payloads == Store::Payloads::Left ? " / without payloads" : ""));
            EXPECT_EQ(ids(c.search, c.kind, c.include_deleted, payloads), c.expected);
        }
    }
}

TEST_F(StoreListTest, ALetterOutsideASCIIIsMatchedAsItIsWithOrWithoutPayloads) {
    // Mixes letters outside ASCII with upper-case ASCII, so one text shows both rules: "abc 密"
    // matches because ABC is folded and 密 is compared unchanged.
    ok(store_.set_search_text("r-bank", "Ärzte ABC 密码"));
    for (const auto payloads : {Store::Payloads::Included, Store::Payloads::Left}) {
        SCOPED_TRACE(payloads == Store::Payloads::Left ? "without payloads" : "with payloads");
        EXPECT_EQ(ids("Ärzte", {}, false, payloads), std::vector<std::string>{"r-bank"});
        EXPECT_EQ(ids("ärzte", {}, false, payloads), std::vector<std::string>{});  // no folding beyond ASCII
        EXPECT_EQ(ids("abc 密", {}, false, payloads), std::vector<std::string>{"r-bank"});
    }
}

// The rows kept for listings without payloads follow every kind of write:
// each case starts from the fixture, reads the listing, writes, and reads it
// again.
TEST_F(StoreListTest, AListingWithoutPayloadsFollowsEveryWrite) {
    struct Case {
        const char* name;
        std::function<void(Store&)> write;
    };
    // Several writes move a row: the edit of r-bank goes from 500 to 950 and passes r-dead, the
    // older time drops r-changed from 600 to 50, and p-tied at 400 belongs between o-new and
    // r-login-a. Kept rows that were updated without being sorted again would fail here.
    const Case cases[] = {
        {"a new local entry",
         [](Store& s) { ok(s.stage_change(patch("o-more", "8", 700, false, "login", "more"))); }},
        {"a local edit",
         [](Store& s) { ok(s.stage_change(patch("r-bank", "1b", 950, false, "bank", "edited"))); }},
        {"a local deletion",
         [](Store& s) { ok(s.stage_change(patch("r-login-a", "3b", 990, true, "login", ""))); }},
        {"a change staged again, to an older time",
         [](Store& s) { ok(s.stage_change(patch("r-changed", "5c", 50, false, "bank", "older"))); }},
        {"a new entry tied in time with others",
         [](Store& s) { ok(s.stage_change(patch("p-tied", "8", 400, false, "login", "tied"))); }},
        {"a local edit after a write the listing has not seen",
         [](Store& s) {
             // No listing runs between the two writes, so the kept rows are already out of date
             // when the second one arrives. Updating just the r-bank row would leave the old text
             // of r-login-b in place.
             ok(s.set_search_text("r-login-b", "renamed"));
             ok(s.stage_change(patch("r-bank", "1b", 950, false, "bank", "edited")));
         }},
        {"two local edits in a row",
         [](Store& s) {
             // The second edit meets rows that already had to take in the first, and moves its
             // entry the other way, from 400 down to 30.
             ok(s.stage_change(patch("r-bank", "1b", 950, false, "bank", "edited")));
             ok(s.stage_change(patch("o-new", "6b", 30, false, "note", "moved down")));
         }},
        {"a dropped change", [](Store& s) { ok(s.drop_pending("o-new")); }},
        {"a pulled copy",
         [](Store& s) { ok(s.apply_remote(remote("r-pulled", "9", 2, 50, false, "note"))); }},
        {"a pushed change", [](Store& s) { ok(s.apply_pushed("o-new", 1, content_hash(bytes("6")))); }},
        {"a conflict", [](Store& s) { ok(s.mark_conflict("r-changed", {})); }},
        {"a sync state", [](Store& s) { ok(s.set_sync_state("r-bank", SyncState::Conflict)); }},
        {"a search text", [](Store& s) { ok(s.set_search_text("r-login-b", "renamed")); }},
        {"an account reset", [](Store& s) { ok(s.reset_account_sync()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // GoogleTest calls `SetUp` once per test and not per case, so the store is replaced and
        // the fixture filled again by hand.
        store_ = ok(Store::open_in_memory());
        SetUp();
        // This read matters for more than the comparison: it fills the kept rows before the write.
        // Without it the listing afterwards would start from nothing and could not be stale.
        const auto before = both_listings();
        ASSERT_EQ(before.first, before.second);
        c.write(store_);
        const auto after = both_listings();
        EXPECT_EQ(after.first, after.second);
        // Guards the table itself, as a write with no visible effect would pass the comparison
        // above without testing anything.
        EXPECT_NE(after.second, before.second) << "the case changed nothing";
        // The count the status shows, read from the kept rows, is the
        // merged view's.
        EXPECT_EQ(ok(store_.live_count()), std::count_if(after.second.begin(), after.second.end(),
                                                         [](const auto& r) { return !r.deleted; }));
    }
}

// Rows read inside a transaction are not kept: a rollback takes them back.
TEST_F(StoreListTest, AListingInsideARolledBackTransactionIsNotKept) {
    // Fills the kept rows before the transaction begins, so the reads after the rollback could be
    // served from them.
    const auto before = both_listings();
    {
        // Never committed, so the end of the block undoes the write. The handle has to stay alive
        // until then for the read below to happen inside the transaction.
        auto tx = ok(store_.transaction());
        ok(store_.set_search_text("r-bank", "renamed inside"));
        // The transaction sees its own write, even though the rows kept from outside it do not
        // contain the new text.
        EXPECT_EQ(ids("inside", std::nullopt, true, Store::Payloads::Left),
                  std::vector<std::string>{"r-bank"});
    }  // rolled back
    EXPECT_EQ(ids("inside", std::nullopt, true, Store::Payloads::Left), std::vector<std::string>{});
    const auto after = both_listings();
    EXPECT_EQ(after.first, before.first);
    EXPECT_EQ(after.second, before.second);
}

TEST(StoreListingTest, AWriteOfAnotherConnectionIsSeen) {
    TempDir dir;
    const auto file = dir / "zuv.db";
    auto store = ok(Store::open(file));
    ok(store.apply_remote(remote("a", "1", 1, 100, false, "login")));
    ok(store.set_search_text("a", "before"));
    // Always a listing without payloads, the form answered from kept rows and therefore the one
    // that could miss a foreign write.
    const auto listed = [&] {
        return ok(store.list_records("after", std::nullopt, false, Store::Payloads::Left)).size();
    };
    // The text is still "before", so nothing matches, but the call has made the store keep its
    // rows.
    EXPECT_EQ(listed(), 0u);
    // The second connection writes past the store's methods, so the store is not told and has to
    // notice the change in the database itself.
    RawDb(file).exec("UPDATE records SET search_text = 'after' WHERE record_uuid = 'a';");
    EXPECT_EQ(listed(), 1u);
    // A change staged here after another write there: both are listed.
    RawDb(file).exec("UPDATE records SET search_text = 'after, again' WHERE record_uuid = 'a';");
    // Staging updates the store's own view right after a foreign write it has not listed yet.
    // Treating the kept rows as current at this point would hide the new text of "a".
    ok(store.stage_change(patch("b", "2", 200, false, "login", "after too")));
    const auto rows = ok(store.list_records("after", std::nullopt, false, Store::Payloads::Left));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].record_uuid, "b");
    EXPECT_EQ(rows[1].search_text, "after, again");
    EXPECT_EQ(ok(store.live_count()), 2);
}

// A listing without payloads is the same listing, every payload left empty.
TEST_F(StoreListTest, LeavingPayloadsOutKeepsEverythingElse) {
    for (const auto search : {std::optional<std::string_view>{}, std::optional<std::string_view>{"abc"}}) {
        auto full = ok(store_.list_records(search, std::nullopt, true));
        const auto bare = ok(store_.list_records(search, std::nullopt, true, Store::Payloads::Left));
        ASSERT_FALSE(full.empty());
        // Without at least one payload in the full listing, clearing them would change nothing and
        // the equality below would say little.
        ASSERT_TRUE(
            std::any_of(full.begin(), full.end(), [](const auto& r) { return !r.payload_blob.empty(); }));
        for (auto& r : full) r.payload_blob.clear();
        EXPECT_EQ(bare, full);
    }
}

TEST_F(StoreListTest, CountsReadTheMergedView) {
    // Seven entries less the two tombstones, r-dead and o-del.
    EXPECT_EQ(ok(store_.live_count()), 5);
    // Staged changes, deletions included: o-del counts here although it is not live, because it
    // still has to be pushed.
    EXPECT_EQ(ok(store_.dirty_count()), 3);
    EXPECT_EQ(ok(store_.dirty_uuids()), (std::vector<std::string>{"o-del", "o-new", "r-changed"}));
}

TEST_F(StoreListTest, SearchTextIsSetOnlyWhereItDiffers) {
    // False means that no row was changed, whether the text is already equal or, as on the next
    // line, the identifier is unknown.
    EXPECT_FALSE(ok(store_.set_search_text("r-bank", "my abc bank\nnotes")));
    EXPECT_FALSE(ok(store_.set_search_text("missing", "x")));
    // This entry has no confirmed copy, so the staged change alone is enough to make the result
    // true.
    EXPECT_TRUE(ok(store_.set_search_text("o-new", "other")));
    EXPECT_EQ(ok(store_.pending_change("o-new"))->search_text, "other");
    // Both the confirmed copy and the staged change get it.
    EXPECT_TRUE(ok(store_.set_search_text("r-changed", "both")));
    EXPECT_EQ(ok(store_.get_record("r-changed"))->search_text, "both");
    EXPECT_EQ(ok(store_.pending_change("r-changed"))->search_text, "both");
}

TEST(StoreStepTest, SingleStatementSteps) {
    auto store = ok(Store::open_in_memory());
    ok(store.apply_remote(remote("e", "s", 3)));
    ok(store.stage_change(patch("e", "p")));
    // Sets the base alone; it need not agree with the confirmed version, which is 3 here.
    ok(store.set_base_version("e", 11));
    EXPECT_EQ(ok(store.pending_change("e"))->base_version, 11);
    ok(store.set_sync_state("e", SyncState::Conflict));
    EXPECT_EQ(ok(store.get_record("e"))->sync_state, SyncState::Conflict);
    ok(store.drop_pending("e"));
    EXPECT_FALSE(ok(store.pending_change("e")).has_value());
    ok(store.mark_conflict("e", {}));
    ok(store.clear_conflict("e"));
    EXPECT_EQ(ok(store.conflict_count()), 0);
    // Identifiers that match nothing change nothing and are no error.
    ok(store.set_base_version("none", 1));
    ok(store.set_sync_state("none", SyncState::Synced));
    ok(store.drop_pending("none"));
    ok(store.clear_conflict("none"));
    // Being told of a push for an unknown entry creates no record, as there is no queued payload
    // that could become one.
    ok(store.apply_pushed("none", 5, "h"));
    EXPECT_FALSE(ok(store.get_record("none")).has_value());
}

TEST(StoreBatchTest, PushedBatchReportsMovedAndRebased) {
    auto store = ok(Store::open_in_memory());
    ok(store.stage_change(patch("a", "pa")));
    ok(store.stage_change(patch("b", "pb")));
    // Each change meets a different situation. The hash for a matches, so it moves to the records.
    // The hash for b does not, so its queued change gets base 4. Nothing is queued for c, which
    // makes it gone. The repeated b finds base 4 already set and counts as unchanged, so a
    // repeated answer does no harm.
    const std::vector<PushedChange> accepted = {
        {"a", 1, content_hash(bytes("pa"))},
        {"b", 4, content_hash(bytes("older"))},
        {"c", 9, ""},
        {"b", 4, content_hash(bytes("older"))},
    };
    EXPECT_EQ(ok(store.apply_pushed_batch(accepted)),
              (PushOutcome{.moved = 1, .rebased = 1, .gone = 1, .unchanged = 1}));
    EXPECT_EQ(rows_of(store, "a"), (Rows{Rows::Record{1, "synced", "pa"}, {}, false}));
    EXPECT_EQ(rows_of(store, "b"), (Rows{{}, Rows::Outbox{4, "pb"}, false}));
    EXPECT_EQ(rows_of(store, "c"), Rows{});
}

TEST(StoreBatchTest, RemotePageSkipsStagedEntriesAndStoresCursor) {
    auto store = ok(Store::open_in_memory());
    ok(store.stage_change(patch("b", "local")));
    const std::vector<RemoteRecord> page = {remote("a", "ra", 1), remote("b", "rb", 2)};
    // The cursor moves to 12 although the copy of b was skipped. The staged change keeps its base
    // of 0 and is not rebased by the page.
    ok(store.apply_remote_page(page, 12));
    EXPECT_EQ(rows_of(store, "a"), (Rows{Rows::Record{1, "synced", "ra"}, {}, false}));
    EXPECT_EQ(rows_of(store, "b"), (Rows{{}, Rows::Outbox{0, "local"}, false}));
    EXPECT_EQ(ok(store.sync_cursor()), 12);
    EXPECT_GT(ok(store.meta()).last_sync_at, 0);
}

// Discards the value and keeps the error, so operations that return a count or an outcome fit the
// common signature of the table below.
template <class T>
StoreResult<void> drop_value(StoreResult<T> result) {
    if (!result) return std::unexpected(result.error());
    return {};
}

// Failures forced by triggers on the same file roll back every statement of
// the operation.
TEST(StoreRollbackTest, FailedOperationsLeaveNothingHalfWritten) {
    struct Case {
        const char* name;
        const char* trigger;  // created after the start state
        std::function<StoreResult<void>(Store&)> operation;
    };
    // The triggers are aimed at a statement that runs after others have succeeded, so there is
    // something to undo. Failing on the very first write would not show whether the operation is
    // one transaction.
    const Case cases[] = {
        {"stage_change fails marking the record dirty",
         "BEFORE UPDATE ON records WHEN NEW.sync_state = 'dirty'",
         [](Store& s) { return s.stage_change(patch("e2", "p2")); }},
        {"apply_pushed fails deleting the outbox row", "BEFORE DELETE ON outbox",
         [](Store& s) { return s.apply_pushed("e", 5, content_hash(bytes("p1"))); }},
        {"mark_conflict fails deleting the outbox row", "BEFORE DELETE ON outbox",
         [](Store& s) { return s.mark_conflict("e", sides("p1", "s", 6)); }},
        {"mark_conflict fails marking the record", "BEFORE UPDATE ON records",
         [](Store& s) { return s.mark_conflict("e", sides("p1", "s", 6)); }},
        {"page fails storing its cursor", "BEFORE UPDATE ON meta WHEN NEW.key = 'sync_cursor'",
         [](Store& s) {
             // "other" is new and gets written, while "e" is skipped for its staged change. The
             // failure comes with the cursor, so the row of "other" has to disappear again.
             const std::vector<RemoteRecord> page = {remote("other", "o", 1), remote("e", "s9", 9)};
             return s.apply_remote_page(page, 99);
         }},
        {"pushed batch fails on its second change", "BEFORE DELETE ON outbox WHEN OLD.record_uuid = 'e'",
         [](Store& s) {
             // Staged before the batch and so outside its transaction. The trigger fires only for
             // "e", which lets "first" be confirmed and then requires that confirmation to be
             // undone.
             ok(s.stage_change(patch("first", "f")));
             const std::vector<PushedChange> batch = {{"first", 1, content_hash(bytes("f"))},
                                                      {"e", 5, content_hash(bytes("p1"))}};
             return drop_value(s.apply_pushed_batch(batch));
         }},
        {"rekey fails writing an outbox payload", "BEFORE UPDATE ON outbox",
         [](Store& s) {
             return drop_value(
                 s.rekey_payloads([](std::span<const std::uint8_t> p) -> StoreResult<std::optional<Bytes>> {
                     // Appending a byte makes every payload differ, so none is passed over as
                     // unchanged and the outbox row must be written, which sets off the trigger.
                     Bytes changed(p.begin(), p.end());
                     changed.push_back('!');
                     return changed;
                 }));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto file = dir / "zuv.db";
        auto store = ok(Store::open(file));
        // Gives the cursor a known value that the failing page must not replace with 99.
        ok(store.commit_sync(3));
        ok(store.apply_remote(remote("e", "s3", 3)));
        ok(store.stage_change(patch("e", "p1")));
        // Confirmed but not staged, so that staging it in the first case has a record to mark
        // dirty.
        ok(store.apply_remote(remote("e2", "s4", 4)));
        const Rows before = rows_of(store, "e");
        const Rows before2 = rows_of(store, "e2");
        const auto cursor = ok(store.sync_cursor());
        // Installed after the start state is complete, since staging "e" itself marks a record
        // dirty and would be refused by the first trigger.
        RawDb(file).fail_on("forced", c.trigger);

        const auto result = c.operation(store);
        ASSERT_FALSE(result);
        // The exact text shows that the operation stopped at the trigger and not for some other
        // reason that would also leave the rows unchanged.
        EXPECT_EQ(result.error().message(), "本地库出错：forced failure");
        EXPECT_EQ(rows_of(store, "e"), before);
        EXPECT_EQ(rows_of(store, "e2"), before2);
        EXPECT_EQ(ok(store.sync_cursor()), cursor);
        EXPECT_FALSE(ok(store.get_record("other")).has_value());
        EXPECT_FALSE(ok(store.get_record("first")).has_value());
        EXPECT_EQ(ok(store.get_record("e"))->payload_blob, bytes("s3"));
    }
}

TEST(StoreReadTest, ValueOfWrongTypeFailsTheReadAndOddStateReadsDirty) {
    TempDir dir;
    const auto file = dir / "zuv.db";
    auto store = ok(Store::open(file));
    ok(store.apply_remote(remote("e", "s", 3)));
    ok(store.apply_remote(remote("f", "s", 3)));
    RawDb raw(file);
    // State names are matched exactly, so the capital letter makes this an unknown value. An
    // unknown or empty state reads as Dirty and is not an error.
    raw.exec("UPDATE records SET sync_state = 'Synced' WHERE record_uuid = 'f'");
    EXPECT_EQ(ok(store.get_record("f"))->sync_state, SyncState::Dirty);
    raw.exec("UPDATE records SET sync_state = '' WHERE record_uuid = 'f'");
    EXPECT_EQ(ok(store.get_record("f"))->sync_state, SyncState::Dirty);

    // SQLite keeps text that is no number as text even in an integer column, so the wrong type is
    // only found on reading.
    raw.exec("UPDATE records SET version = 'abc' WHERE record_uuid = 'e'");
    const auto record = store.get_record("e");
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().kind(), StoreError::Kind::Database);
    EXPECT_EQ(record.error().message(), "本地库出错：Invalid column type Text at index: 3, name: version");
    // One unreadable row fails the whole listing; it is not left out silently.
    EXPECT_FALSE(store.list_records(std::nullopt, std::nullopt, true));
}

TEST(StoreRekeyTest, IdentityTransformChangesNothingAndChangesAreCounted) {
    auto store = ok(Store::open_in_memory());
    ok(store.apply_remote(remote("a", "ra", 1)));
    ok(store.stage_change(patch("b", "pb")));
    ok(store.stage_change(patch("c", "pc")));
    // Marking moves c out of the outbox, leaving four payloads in all: the record of a, the staged
    // change of b and the two sides of this conflict.
    ok(store.mark_conflict("c", sides("lc", "sc", 2)));
    const auto list_before = ok(store.list_records(std::nullopt, std::nullopt, true));
    const auto conflicts_before = ok(store.list_conflicts());

    int offered = 0;
    EXPECT_EQ(
        ok(store.rekey_payloads([&](std::span<const std::uint8_t>) -> StoreResult<std::optional<Bytes>> {
            ++offered;
            // An empty optional means "keep this payload", so all four are offered and none is
            // counted or written.
            return std::optional<Bytes>();
        })),
        0);
    EXPECT_EQ(offered, 4);
    EXPECT_EQ(ok(store.list_records(std::nullopt, std::nullopt, true)), list_before);
    EXPECT_EQ(ok(store.list_conflicts()), conflicts_before);

    const auto upper = [](std::span<const std::uint8_t> p) -> StoreResult<std::optional<Bytes>> {
        Bytes out(p.begin(), p.end());
        // The bytes are unsigned, which keeps every value in the range `toupper` accepts.
        for (auto& b : out) b = static_cast<std::uint8_t>(std::toupper(b));
        return out;
    };
    EXPECT_EQ(ok(store.rekey_payloads(upper)), 4);
    EXPECT_EQ(ok(store.get_record("a"))->payload_blob, bytes("RA"));
    // The stored hash has to be renewed with the payload. With the old hash a later
    // acknowledgement of a push would no longer match the queued bytes.
    EXPECT_EQ(ok(store.get_record("a"))->local_hash, content_hash(bytes("RA")));
    EXPECT_EQ(ok(store.pending_change("b"))->local_hash, content_hash(bytes("PB")));
    EXPECT_EQ(ok(store.get_conflict("c"))->server_payload, bytes("SC"));
    EXPECT_EQ(ok(store.rekey_payloads(upper)), 0);  // already upper case

    const auto failing = [](std::span<const std::uint8_t>) -> StoreResult<std::optional<Bytes>> {
        return std::unexpected(StoreError::crypto(crypto::CryptoError::Kind::DecryptFailed));
    };
    // The error of the transform reaches the caller with its kind intact, and the payload checked
    // below is still the one from the last successful pass.
    EXPECT_EQ(store.rekey_payloads(failing).error().kind(), StoreError::Kind::Crypto);
    EXPECT_EQ(ok(store.get_record("a"))->payload_blob, bytes("RA"));
}

}  // namespace
}  // namespace zuv::store
