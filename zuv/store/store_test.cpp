// Opening, schema, metadata and the transaction discipline of the store.

#include "zuv/store/store.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "zuv/store/test_util.hpp"

namespace zuv::store {
namespace {

using testing::bytes;
using testing::ok;
using testing::RawDb;
using testing::TempDir;

// Hands out an open store or throws. Googletest's fatal ASSERT macros need a function that returns
// void, so the helper raises an exception instead, which googletest reports as a failure of the
// running test.
Store open_ok(const std::filesystem::path& path) {
    auto store = Store::open(path);
    if (!store) throw std::runtime_error(store.error().message());
    return std::move(*store);
}

// Builds a change that differs only in uuid and payload. The other fields are fixed, so two calls
// with the same arguments stage the same content.
RecordPatch patch(std::string uuid, std::string_view payload) {
    return RecordPatch{.updated_at = 100,
                       .record_uuid = std::move(uuid),
                       .kind = "login",
                       .payload = bytes(payload),
                       .search_text = "t",
                       .deleted = false};
}

// Checks the file from two sides: a raw connection reads the schema straight from SQLite's
// catalogue, then a second Store must find the rows the first one wrote.
TEST(StoreOpenTest, NewFileGetsSchemaAndVersionAndReopeningKeepsRows) {
    TempDir dir;
    const auto file = dir / "zuv.db";
    {
        // The inner scope ends this store before the raw connection looks, so what is read below
        // has to come from the file.
        Store store = open_ok(file);
        ASSERT_TRUE(store.stage_change(patch("e1", "p1")));
        ASSERT_TRUE(store.set_meta("poll_interval_secs", "30"));
    }
    RawDb raw(file);
    // The subquery sorts the names before they are joined, hence the alphabetical expectation, and
    // the sqlite_ filter leaves out tables the engine makes for itself. A new table or idx_ index
    // has to be added to these lists.
    EXPECT_EQ(raw.text("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                       "WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name)"),
              "conflicts,meta,outbox,records");
    EXPECT_EQ(raw.text("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                       "WHERE type = 'index' AND name LIKE 'idx_%' ORDER BY name)"),
              "idx_records_kind,idx_records_state,idx_records_updated");
    EXPECT_EQ(raw.text("SELECT value FROM meta WHERE key = 'schema_version'"), "1");

    Store again = open_ok(file);
    EXPECT_EQ(again.pending_count(), 1);
    EXPECT_EQ(ok(again.get_meta("poll_interval_secs")), std::optional<std::string>("30"));
    EXPECT_EQ(ok(again.get_meta("schema_version")), std::optional<std::string>("1"));
}

// Each case gets a fresh store, overwrites its version text and opens it again. Any integer up to
// 1 opens, zero and negatives included; a larger one is refused as newer, and text that is no
// integer is refused with the text quoted.
TEST(StoreOpenTest, StoredSchemaVersionIsReadAsStrictInteger) {
    struct Case {
        const char* stored;
        const char* error;  // nullptr: opens
    };
    // The two long numbers mark the edge of a signed 64-bit integer: 9223372036854775807 still
    // parses and is refused as too new, while one more no longer parses and gets the "not a
    // number" message. Spaces are not trimmed on either side.
    const Case cases[] = {
        {"+1", nullptr},
        {"0", nullptr},
        {"-3", nullptr},
        {"1", nullptr},
        {"2", "本地库的版本（2）比这个客户端认识的（1）更新，请升级客户端"},
        {"9223372036854775807",
         "本地库的版本（9223372036854775807）比这个客户端认识的（1）更新，请升级客户端"},
        {"abc", "数据不合法：schema_version 不是数字：abc"},
        {" 1", "数据不合法：schema_version 不是数字： 1"},
        {"1 ", "数据不合法：schema_version 不是数字：1 "},
        {"", "数据不合法：schema_version 不是数字："},
        {"+", "数据不合法：schema_version 不是数字：+"},
        {"+-1", "数据不合法：schema_version 不是数字：+-1"},
        {"9223372036854775808", "数据不合法：schema_version 不是数字：9223372036854775808"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("schema_version=\"") + c.stored + "\"");
        TempDir dir;
        const auto file = dir / "zuv.db";
        // The returned store is a temporary that dies at the end of this statement, so it is
        // closed before the row is edited.
        open_ok(file);
        // The case's text is pasted into the SQL as it stands, so a new case must not contain a
        // single quote.
        RawDb(file).exec(std::string("UPDATE meta SET value = '") + c.stored +
                         "' WHERE key = 'schema_version'");

        auto store = Store::open(file);
        if (c.error == nullptr) {
            EXPECT_TRUE(store.has_value()) << store.error();
        } else {
            // Must be fatal: reading error() below is only valid when the result holds no store.
            ASSERT_FALSE(store.has_value());
            EXPECT_EQ(store.error().message(), c.error);
        }
    }
}

TEST(StoreOpenTest, FileThatIsNoDatabaseFailsWithEngineText) {
    TempDir dir;
    const auto file = dir / "zuv.db";
    // The stream is a temporary too, so the text is flushed and the file closed before the store
    // opens it.
    std::ofstream(file) << "this is not a database, only some text that is long enough to fill a header page";
    auto store = Store::open(file);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind(), StoreError::Kind::Database);
    // The part after the prefix is SQLite's own wording, passed through unchanged.
    EXPECT_EQ(store.error().message(), "本地库出错：file is not a database");
}

// Opening creates a missing database file but not a missing parent directory.
TEST(StoreOpenTest, MissingDirectoryIsNotCreated) {
    TempDir dir;
    auto store = Store::open(dir / "missing" / "zuv.db");
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind(), StoreError::Kind::Database);
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(StoreOpenTest, FileUriEncodesEveryByteThatCouldCarryMeaning) {
    EXPECT_EQ(sqlite_file_uri("/tmp/a b/zuv.db"), "file:///tmp/a%20b/zuv.db");
    EXPECT_EQ(sqlite_file_uri("/d?mode=ro&cache=shared#x%41/zuv.db"),
              "file:///d%3Fmode%3Dro%26cache%3Dshared%23x%2541/zuv.db");
    EXPECT_EQ(sqlite_file_uri("rel/zuv.db"), "file:rel/zuv.db");
    // The path's own "file:" has its colon encoded, so only the first one counts as the scheme.
    EXPECT_EQ(sqlite_file_uri("file:x?vfs=none/zuv.db"), "file:file%3Ax%3Fvfs%3Dnone/zuv.db");
    // Characters outside ASCII are encoded byte by byte from their UTF-8 form, here three bytes
    // for each character.
    EXPECT_EQ(sqlite_file_uri("/数据/zuv.db"), "file:///%E6%95%B0%E6%8D%AE/zuv.db");
}

// Directory names that an unencoded URI would read as parameters, fragment
// or escapes: the database must land at exactly the given path.
TEST(StoreOpenTest, DirectoryNamesAreNeverReadAsUriParameters) {
    const char* names[] = {"a?mode=ro", "b#frag",       "pct%41",       "sp ace",
                           "汉字",      "q?vfs=nosuch", "c?mode=memory"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        TempDir dir;
        std::filesystem::create_directory(dir / name);
        const auto file = dir / name / "zuv.db";
        {
            Store store = open_ok(file);
            ASSERT_TRUE(store.set_meta("k", "v"));
        }
        // A successful open and write do not settle it: a store opened with mode=memory would
        // accept both. The file on disk and the value read through a second connection do.
        ASSERT_TRUE(std::filesystem::exists(file));
        EXPECT_EQ(RawDb(file).text("SELECT value FROM meta WHERE key = 'k'"), "v");
    }
}

// A path can only begin with "file:" when it is relative, so the test has to move into the
// temporary directory first.
TEST(StoreOpenTest, RelativePathStartingWithFileSchemeOpensThatFile) {
    TempDir dir;
    const auto old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    std::filesystem::create_directory("file:vault?mode=memory");
    {
        auto store = Store::open("file:vault?mode=memory/zuv.db");
        ASSERT_TRUE(store) << store.error();
        ASSERT_TRUE(store->set_meta("k", "v"));
    }
    // The working directory belongs to the whole process and later tests would inherit it. The
    // check below goes through dir and does not depend on it.
    std::filesystem::current_path(old_cwd);
    EXPECT_TRUE(std::filesystem::exists(dir / "file:vault?mode=memory" / "zuv.db"));
}

// The hand-made file already says schema version 1 but its conflicts table lacks local_deleted, a
// column mark_conflict writes. The version number is 1 before and after, so it cannot tell the two
// table shapes apart.
TEST(StoreOpenTest, OlderConflictsTableGetsLocalDeletedColumnOnOpen) {
    TempDir dir;
    const auto file = dir / "zuv.db";
    {
        RawDb raw(file);
        raw.exec(
            "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
            "INSERT INTO meta VALUES ('schema_version', '1');"
            "CREATE TABLE conflicts (record_uuid TEXT PRIMARY KEY, local_payload BLOB NOT NULL, local_kind "
            "TEXT NOT "
            "NULL, server_payload BLOB NOT NULL, server_kind TEXT NOT NULL, server_version INTEGER NOT NULL, "
            "server_updated_at INTEGER NOT NULL, server_deleted INTEGER NOT NULL DEFAULT 0, detected_at "
            "INTEGER NOT "
            "NULL);"
            "INSERT INTO conflicts VALUES ('e1', x'01', 'login', x'02', 'login', 4, 40, 0, 400);");
    }
    Store store = open_ok(file);
    const auto conflict = store.get_conflict("e1");
    // Two layers are checked: first that the lookup succeeded, then that it found a row.
    ASSERT_TRUE(conflict);
    ASSERT_TRUE(*conflict);
    // A conflict stored before the column existed has to read as not deleted locally.
    EXPECT_FALSE((*conflict)->local_deleted);
    EXPECT_EQ((*conflict)->server_version, 4);
    EXPECT_EQ(ok(store.get_meta("schema_version")), std::optional<std::string>("1"));

    // Opening again finds the column and leaves it.
    Store again = open_ok(file);
    // The first store is still open here, so this open also runs beside a live connection to the
    // same file.
    EXPECT_EQ(again.conflict_count(), 1);
}

// A write that meets another connection's lock has to wait for it and then succeed, not fail as
// busy. The store's waiting time must therefore exceed the 300 milliseconds the lock is held.
TEST(StoreOpenTest, WriteWaitsForAnotherConnectionsLock) {
    TempDir dir;
    const auto file = dir / "zuv.db";
    Store store = open_ok(file);
    RawDb other(file);
    // BEGIN IMMEDIATE takes the write lock at once, so it is held before the helper thread starts.
    other.exec("BEGIN IMMEDIATE; INSERT INTO meta VALUES ('other', 'x');");
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        other.exec("COMMIT");
    });
    const auto written = store.set_meta("mine", "y");
    // The thread uses other by reference and must end before other does; a std::thread destroyed
    // while still joinable would terminate the process.
    release.join();
    EXPECT_TRUE(written) << written.error();
    EXPECT_EQ(ok(store.get_meta("other")), std::optional<std::string>("x"));
}

// A missing key and a key holding empty text are different answers: nullopt for the first, "" for
// the second. Deleting a key that is not there counts as success.
TEST(StoreMetaTest, ReadWriteDeleteAndMissingKeys) {
    auto store = Store::open_in_memory();
    ASSERT_TRUE(store);
    EXPECT_EQ(ok(store->get_meta("never")), std::optional<std::string>());
    EXPECT_TRUE(store->delete_meta("never"));
    ASSERT_TRUE(store->set_meta("k", "a"));
    ASSERT_TRUE(store->set_meta("k", "b"));
    EXPECT_EQ(ok(store->get_meta("k")), std::optional<std::string>("b"));
    ASSERT_TRUE(store->set_meta("empty", ""));
    EXPECT_EQ(ok(store->get_meta("empty")), std::optional<std::string>(""));
    ASSERT_TRUE(store->delete_meta("k"));
    EXPECT_EQ(ok(store->get_meta("k")), std::optional<std::string>());
}

TEST(StoreMetaTest, MetaIntegerTexts) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> value;
    };
    // The whole text has to be one decimal integer with at most one sign: "007" gives 7, but "1.0"
    // gives nothing rather than 1. Both 64-bit limits parse and one step beyond either does not.
    // The last entry is a full-width digit, which does not count as a digit.
    const Case cases[] = {
        {"+1", 1},
        {"0", 0},
        {"-3", -3},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", {}},
        {"-9223372036854775809", {}},
        {"2", 2},
        {"abc", {}},
        {" 1", {}},
        {"1 ", {}},
        {"", {}},
        {"+", {}},
        {"-", {}},
        {"+-1", {}},
        {"1.0", {}},
        {"0x10", {}},
        {"１", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_meta_int(c.text), c.value) << '"' << c.text << '"';
    }
}

// Unreadable numbers do not make the snapshot fail. The fallback depends on the field: key_version
// and sync_cursor become 0, account_id becomes nullopt.
TEST(StoreMetaTest, SnapshotFallsBackForMissingOrUnreadableNumbers) {
    auto store = Store::open_in_memory();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->meta(), Meta{});
    EXPECT_EQ(store->sync_cursor(), 0);

    ASSERT_TRUE(store->set_meta("key_version", "x"));
    ASSERT_TRUE(store->set_meta("account_id", "x"));
    ASSERT_TRUE(store->set_meta("device_id", "-12"));
    // Exponent notation is not integer text, so this falls back to 0 and is read neither as 1 nor
    // as 1000.
    ASSERT_TRUE(store->set_meta("sync_cursor", "1e3"));
    ASSERT_TRUE(store->set_meta("last_sync_at", "+77"));
    ASSERT_TRUE(store->set_meta("master_verifier", "dmVyaWZpZXI="));
    const auto meta = store->meta();
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->key_version, 0);
    EXPECT_EQ(meta->account_id, std::nullopt);
    EXPECT_EQ(meta->device_id, -12);
    EXPECT_EQ(meta->sync_cursor, 0);
    EXPECT_EQ(meta->last_sync_at, 77);
    EXPECT_EQ(meta->master_verifier, std::optional<std::string>("dmVyaWZpZXI="));
    EXPECT_EQ(store->sync_cursor(), 0);
}

TEST(StoreMetaTest, DeviceUuidIsMadeOnceAndKept) {
    TempDir dir;
    const auto file = dir / "zuv.db";
    std::string first;
    {
        Store store = open_ok(file);
        // Taking a snapshot does not create the identifier; the first device_uuid() call does, and
        // it stores the result.
        EXPECT_EQ(store.meta()->device_uuid, std::nullopt);
        const auto uuid = store.device_uuid();
        ASSERT_TRUE(uuid);
        first = *uuid;
        // The pattern is that of a random UUID: the third group starts with the version digit 4
        // and the fourth with 8, 9, a or b.
        EXPECT_TRUE(std::regex_match(
            first, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
            << first;
        EXPECT_EQ(store.device_uuid(), first);
        EXPECT_EQ(store.meta()->device_uuid, first);
    }
    Store again = open_ok(file);
    EXPECT_EQ(again.device_uuid(), first);
    // Only the stored key keeps the identifier stable; once it is gone, the next call makes a
    // different one, even on the same open store.
    ASSERT_TRUE(again.delete_meta("device_uuid"));
    const auto fresh = again.device_uuid();
    ASSERT_TRUE(fresh);
    EXPECT_NE(*fresh, first);
}

// The values all differ, so fields written under each other's keys would show. The negative
// device_id checks that the sign survives storage as text.
const AccountBinding kBinding{.server_url = "https://vault.example",
                              .login_name = "alice",
                              .wrap_salt = "c2FsdA==",
                              .key_commit = "Y29tbWl0",
                              .commit_tag = "dGFn",
                              .account_id = 42,
                              .device_id = -7,
                              .key_version = 3};

TEST(StoreAccountTest, SaveAccountWritesAllEightKeys) {
    auto store = Store::open_in_memory();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->save_account(kBinding));
    const auto meta = store->meta();
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->server_url, std::optional<std::string>("https://vault.example"));
    EXPECT_EQ(meta->login_name, std::optional<std::string>("alice"));
    EXPECT_EQ(meta->account_id, 42);
    EXPECT_EQ(meta->device_id, -7);
    EXPECT_EQ(meta->wrap_salt, std::optional<std::string>("c2FsdA=="));
    EXPECT_EQ(meta->key_commit, std::optional<std::string>("Y29tbWl0"));
    EXPECT_EQ(meta->commit_tag, std::optional<std::string>("dGFn"));
    EXPECT_EQ(meta->key_version, 3);
    EXPECT_EQ(ok(store->get_meta("device_id")), std::optional<std::string>("-7"));
}

TEST(StoreAccountTest, SaveAccountFailingOnFifthUpsertLeavesAllKeysAsTheyWere) {
    TempDir dir;
    const auto file = dir / "zuv.db";
    Store store = open_ok(file);
    // Two fields differ from kBinding, so a write of either one that outlived the failure would
    // break the snapshot comparison.
    AccountBinding before = kBinding;
    before.login_name = "old";
    before.account_id = 1;
    ASSERT_TRUE(store.save_account(before));
    ASSERT_TRUE(store.delete_meta("wrap_salt"));  // the fifth upsert then inserts
    const auto snapshot = store.meta();

    RawDb raw(file);
    // An upsert can insert or update, so both paths are blocked. The conditions name one key only,
    // which leaves the writes of the other keys working until this one is reached.
    raw.fail_on("no_wrap_salt_insert", "BEFORE INSERT ON meta WHEN NEW.key = 'wrap_salt'");
    raw.fail_on("no_wrap_salt_update", "BEFORE UPDATE ON meta WHEN NEW.key = 'wrap_salt'");

    const auto saved = store.save_account(kBinding);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "本地库出错：forced failure");
    EXPECT_EQ(store.meta(), snapshot);

    // Nothing is left open: the next write commits by itself.
    ASSERT_TRUE(store.set_meta("after", "1"));
    // Another connection sees only committed rows, so this value would be missing if the write sat
    // in a transaction left open.
    EXPECT_EQ(raw.text("SELECT value FROM meta WHERE key = 'after'"), "1");
}

TEST(StoreSyncPositionTest, CommitSyncWritesCursorAndTimeTogether) {
    TempDir dir;
    const auto file = dir / "zuv.db";
    Store store = open_ok(file);
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // A negative cursor is stored and read back as it is; it has no special meaning here.
    ASSERT_TRUE(store.commit_sync(-1));
    EXPECT_EQ(ok(store.get_meta("sync_cursor")), std::optional<std::string>("-1"));
    EXPECT_EQ(store.sync_cursor(), -1);
    // The lower bound is in milliseconds since the epoch, so a time stored in seconds would fail.
    EXPECT_GE(store.meta()->last_sync_at, before);

    // The first commit_sync created the row, so the next write of the time is an update and one
    // trigger is enough. The cursor must then stay at -1, not become 55.
    RawDb(file).fail_on("no_time", "BEFORE UPDATE ON meta WHEN NEW.key = 'last_sync_at'");
    const auto committed = store.commit_sync(55);
    ASSERT_FALSE(committed);
    EXPECT_EQ(store.sync_cursor(), -1);
}

TEST(StoreSyncPositionTest, ResetAccountSyncKeepsRecordsAndLocalSettings) {
    auto opened = Store::open_in_memory();
    ASSERT_TRUE(opened);
    Store& store = *opened;
    ASSERT_TRUE(store.save_account(kBinding));
    ASSERT_TRUE(store.set_meta("master_verifier", "dg=="));
    ASSERT_TRUE(store.set_meta("poll_interval_secs", "60"));
    ASSERT_TRUE(store.commit_sync(9));
    const auto device = store.device_uuid();
    ASSERT_TRUE(store.apply_remote(RemoteRecord{"r1", "login", bytes("x"), "", 2, 0, false}));
    ASSERT_TRUE(store.stage_change(patch("e1", "p")));
    // A conflict for e1 and a queued change for e2 exist when the reset runs; without them the
    // zero counts below would prove nothing.
    ASSERT_TRUE(store.mark_conflict("e1", {}));
    ASSERT_TRUE(store.stage_change(patch("e2", "p")));

    ASSERT_TRUE(store.reset_account_sync());
    const auto meta = store.meta();
    ASSERT_TRUE(meta);
    // Whole snapshots are compared, so any field not set here has to be back at its default, among
    // them account_id, device_id, master_verifier, the cursor and the last sync time.
    Meta expected;
    expected.server_url = kBinding.server_url;
    expected.login_name = kBinding.login_name;
    expected.key_version = kBinding.key_version;
    expected.device_uuid = *device;
    EXPECT_EQ(*meta, expected);
    EXPECT_EQ(ok(store.get_meta("poll_interval_secs")), std::optional<std::string>("60"));
    EXPECT_EQ(ok(store.get_meta("schema_version")), std::optional<std::string>("1"));
    EXPECT_EQ(store.pending_count(), 0);
    EXPECT_EQ(store.conflict_count(), 0);
    // Pulled records stay although the cursor is back at 0.
    EXPECT_TRUE(store.get_record("r1").value().has_value());
}

TEST(StoreTransactionTest, AbandonedTransactionRollsBackCommittedOneStays) {
    auto store = Store::open_in_memory();
    ASSERT_TRUE(store);
    {
        // The guard alone decides the outcome: leaving the scope without commit() undoes the
        // set_meta made meanwhile, even though that call itself reported success.
        auto tx = store->transaction();
        ASSERT_TRUE(tx);
        ASSERT_TRUE(store->set_meta("gone", "1"));
    }
    EXPECT_EQ(ok(store->get_meta("gone")), std::optional<std::string>());
    {
        auto tx = store->transaction();
        ASSERT_TRUE(tx);
        ASSERT_TRUE(store->set_meta("kept", "1"));
        // After a commit, the guard's end must not undo anything, which the read after the scope
        // confirms.
        ASSERT_TRUE(tx->commit());
    }
    EXPECT_EQ(ok(store->get_meta("kept")), std::optional<std::string>("1"));
}

}  // namespace
}  // namespace zuv::store
