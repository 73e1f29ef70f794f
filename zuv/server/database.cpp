/*
 * Carries out the server's storage operations on a single SQLite connection. An operation hands
 * SQL to write, read_one or read_all, which prepare a Statement, let a callback bind the numbered
 * parameters, step it and, for reads, turn columns into plain values by position. Database::open
 * comes first, because it switches on the settings and creates the tables that the queries rely
 * on. Failures come back as ServerError values inside DbResult. begin opens a transaction on that
 * same connection, so calls made on the Database until the Transaction is committed or dropped
 * belong to it and take effect together.
 */
#include "zuv/server/database.hpp"

#include <sqlite3.h>

#include <cstring>

namespace zuv::server {
namespace {

// Compared with the file's user_version in open. The schema only creates what is absent, so
// altering a column below does not change existing files; that needs a migration step of its own
// as well as a higher number here.
constexpr int kSchemaVersion = 1;

// Run on every open, hence IF NOT EXISTS throughout. The UNIQUE and PRIMARY KEY constraints on
// login_name, (account_id, device_uuid), envelopes.account_id and (account_id, record_uuid) are
// the ON CONFLICT targets of the inserts further down, so removing one makes the matching insert
// fail to prepare.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS accounts (
  id          INTEGER PRIMARY KEY,
  login_name  TEXT    NOT NULL UNIQUE,
  auth_digest BLOB    NOT NULL,
  kdf_salt    TEXT    NOT NULL,
  wrap_salt   TEXT    NOT NULL,
  key_commit  TEXT    NOT NULL,
  commit_tag  TEXT    NOT NULL,
  key_version INTEGER NOT NULL,
  seq         INTEGER NOT NULL DEFAULT 0,
  created_at  INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS devices (
  id           INTEGER PRIMARY KEY,
  account_id   INTEGER NOT NULL REFERENCES accounts(id),
  device_uuid  TEXT    NOT NULL,
  name         TEXT    NOT NULL,
  platform     TEXT    NOT NULL,
  app_version  TEXT    NOT NULL,
  last_seen_at INTEGER NOT NULL,
  revoked      INTEGER NOT NULL DEFAULT 0,
  UNIQUE (account_id, device_uuid)
);
CREATE TABLE IF NOT EXISTS tokens (
  digest     BLOB    PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  device_id  INTEGER NOT NULL REFERENCES devices(id),
  scope      TEXT    NOT NULL CHECK (scope IN ('session', 'recovery')),
  issued_at  INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS tokens_by_account ON tokens (account_id);
CREATE INDEX IF NOT EXISTS tokens_by_device ON tokens (device_id);
CREATE TABLE IF NOT EXISTS envelopes (
  account_id   INTEGER PRIMARY KEY REFERENCES accounts(id),
  rec_salt     TEXT    NOT NULL,
  rec_commit   TEXT    NOT NULL,
  proof_digest BLOB    NOT NULL,
  key_version  INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS records (
  account_id  INTEGER NOT NULL REFERENCES accounts(id),
  record_uuid TEXT    NOT NULL,
  kind        TEXT    NOT NULL,
  payload     TEXT    NOT NULL,
  version     INTEGER NOT NULL,
  updated_at  INTEGER NOT NULL,
  deleted     INTEGER NOT NULL,
  server_seq  INTEGER NOT NULL,
  PRIMARY KEY (account_id, record_uuid)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS records_by_seq ON records (account_id, server_seq);
)sql";

// sqlite3_errmsg describes the latest call on the connection, so this must run before anything
// else uses db. The text is copied into the error, since SQLite may overwrite its own buffer
// later.
ServerError engine_error(sqlite3* db) { return ServerError::database(sqlite3_errmsg(db)); }

// One prepared statement with numbered parameters, finalised when dropped.
class Statement {
public:
    static DbResult<Statement> prepare(sqlite3* db, const char* sql) {
        sqlite3_stmt* stmt = nullptr;
        // The length -1 makes SQLite read the SQL up to its terminating NUL. On failure stmt stays
        // null, so there is nothing to finalise.
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK)
            return std::unexpected(engine_error(db));
        return Statement(db, stmt);
    }

    // Leaves null in the source, and finalising null does nothing, so the handle is released
    // exactly once while prepare passes the object out through DbResult.
    Statement(Statement&& other) noexcept
        : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), failed_(other.failed_) {}
    Statement& operator=(Statement&&) = delete;
    ~Statement() { sqlite3_finalize(stmt_); }

    // Parameter numbers start at 1, whereas the column readers below count from 0. A failure is
    // remembered instead of returned, which is what lets the calls be chained.
    Statement& bind(int index, std::int64_t value) {
        check(sqlite3_bind_int64(stmt_, index, value));
        return *this;
    }
    Statement& bind(int index, std::string_view text) {
        // The length is passed because a string_view need not end in NUL. SQLITE_TRANSIENT makes
        // SQLite copy the bytes, so the caller's text may go away before step.
        check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& bind(int index, const credential::Digest& digest) {
        check(sqlite3_bind_blob(stmt_, index, digest.data(), static_cast<int>(digest.size()),
                                SQLITE_TRANSIENT));
        return *this;
    }

    // true: a row is ready; false: done.
    DbResult<bool> step() {
        // A parameter whose bind failed would count as NULL, so the statement is not run at all
        // once one has failed.
        if (failed_) return std::unexpected(engine_error(db_));
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        return std::unexpected(engine_error(db_));
    }

    // Runs a statement that answers no rows.
    DbResult<void> run() {
        // One step carries a plain INSERT, UPDATE or DELETE to its end. Changing no rows is also
        // success, so callers that must know whether a row matched use RETURNING with read_one.
        auto stepped = step();
        if (!stepped) return std::unexpected(stepped.error());
        return {};
    }

    std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
    std::string text(int column) const {
        // sqlite3_column_text has to come before sqlite3_column_bytes: it may convert the value,
        // and the byte count then refers to the converted text. Using that count keeps embedded
        // NULs, and a NULL column becomes an empty string.
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
        return data ? std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
                    : std::string();
    }
    credential::Digest digest(int column) const {
        credential::Digest out{};
        const void* data = sqlite3_column_blob(stmt_, column);
        // The blob is copied only when it is exactly 32 bytes long, so memcpy cannot read past the
        // end of a shorter one.
        if (data && sqlite3_column_bytes(stmt_, column) == static_cast<int>(out.size())) {
            std::memcpy(out.data(), data, out.size());
        }
        return out;
    }

private:
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    // Only ever sets the flag, so one failed bind marks the statement for good; later successful
    // binds do not clear it.
    void check(int rc) {
        if (rc != SQLITE_OK) failed_ = true;
    }

    sqlite3* db_;
    sqlite3_stmt* stmt_;
    bool failed_ = false;
};

// Unlike Statement, sqlite3_exec accepts several statements in one string, which kSchema needs. It
// stops at the first that fails, and it takes no parameters.
DbResult<void> exec(sqlite3* db, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        // The message is allocated by SQLite, so it is copied into the error before being freed.
        // It can be null, in which case the connection's own message is used.
        ServerError error = ServerError::database(message ? message : sqlite3_errmsg(db));
        sqlite3_free(message);
        return std::unexpected(std::move(error));
    }
    return {};
}

// Runs one writing statement, the binder filling its parameters.
template <class Bind>
DbResult<void> write(sqlite3* db, const char* sql, Bind&& bind) {
    auto stmt = Statement::prepare(db, sql);
    if (!stmt) return std::unexpected(stmt.error());
    bind(*stmt);
    return stmt->run();
}

// Reads at most one row, the reader turning it into a value.
template <class T, class Bind, class Read>
DbResult<std::optional<T>> read_one(sqlite3* db, const char* sql, Bind&& bind, Read&& read) {
    auto stmt = Statement::prepare(db, sql);
    if (!stmt) return std::unexpected(stmt.error());
    bind(*stmt);
    // Steps once and ignores further rows. This also suits INSERT or UPDATE with RETURNING,
    // because SQLite makes all the changes during the first step, before it hands out a row. An
    // outer error means the engine failed; an empty optional means no row.
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<T>();
    return std::optional<T>(read(*stmt));
}

// Collects the whole result in memory, so queries over large tables should carry a LIMIT. No rows
// gives an empty vector; an error part way discards the rows already read.
template <class T, class Bind, class Read>
DbResult<std::vector<T>> read_all(sqlite3* db, const char* sql, Bind&& bind, Read&& read) {
    auto stmt = Statement::prepare(db, sql);
    if (!stmt) return std::unexpected(stmt.error());
    bind(*stmt);
    std::vector<T> out;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return out;
        out.push_back(read(*stmt));
    }
}

// The order is tied to the column numbers in read_account; a new column belongs at the end, or the
// numbers there must shift too.
constexpr const char* kAccountColumns =
    "id, login_name, auth_digest, kdf_salt, wrap_salt, key_commit, commit_tag, key_version, seq";

Account read_account(const Statement& s) {
    Account a;
    a.id = s.integer(0);
    a.login_name = s.text(1);
    a.keys.auth_digest = s.digest(2);
    a.keys.kdf_salt = s.text(3);
    a.keys.wrap_salt = s.text(4);
    a.keys.key_commit = s.text(5);
    a.keys.commit_tag = s.text(6);
    a.key_version = s.integer(7);
    a.seq = s.integer(8);
    return a;
}

// Fills Device by position, so the SELECT must list its columns in the order of the struct's
// fields: column 4 is last_seen_at and column 5 is revoked.
Device read_device(const Statement& s) {
    return Device{s.integer(0), s.text(1), s.text(2), s.text(3), s.integer(4), s.integer(5) != 0};
}

// Shared by record and records_after, whose SELECT lists must therefore stay identical and follow
// the field order of StoredRecord.
StoredRecord read_record(const Statement& s) {
    return StoredRecord{s.text(0),    s.text(1),         s.text(2),   s.integer(3),
                        s.integer(4), s.integer(5) != 0, s.integer(6)};
}

}  // namespace

Transaction::~Transaction() {
    // db_ is null after commit() or a move, so only a transaction still open here is rolled back.
    // The result is dropped because a destructor has no way to report it.
    if (db_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

DbResult<void> Transaction::commit() {
    // Clearing db_ first keeps the destructor from issuing a second ROLLBACK, whichever way the
    // commit ends. It also means commit may be called only once.
    sqlite3* db = std::exchange(db_, nullptr);
    if (auto done = exec(db, "COMMIT"); !done) {
        // A failed COMMIT can leave the transaction open, and the next begin() would then fail,
        // because SQLite does not nest BEGIN.
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return done;
    }
    return {};
}

DbResult<Database> Database::open(const std::string& path) {
    sqlite3* raw = nullptr;
    // NOMUTEX turns off SQLite's own locking of the connection, so calls from several threads must
    // be serialised by the caller.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &raw, flags, nullptr) != SQLITE_OK) {
        // SQLite usually supplies a handle even when opening fails; it holds the message and still
        // has to be closed. The handle is null only when memory ran out, and closing null does
        // nothing.
        ServerError error = ServerError::database(raw ? sqlite3_errmsg(raw) : "out of memory");
        sqlite3_close(raw);
        return std::unexpected(std::move(error));
    }
    // From here db owns the handle, so each early return below closes it.
    Database db(raw);
    sqlite3_extended_result_codes(raw, 1);
    // Waits up to 5000 ms for a lock held by another connection before a statement fails as busy.
    sqlite3_busy_timeout(raw, 5000);
    // SQLite enforces REFERENCES only when told to, and the setting belongs to the connection, so
    // it is repeated on every open.
    if (auto done = exec(raw, "PRAGMA foreign_keys = ON"); !done) return std::unexpected(done.error());
    // An in-memory database cannot use a write-ahead log, so the switch is left out for it.
    if (path != ":memory:") {
        if (auto done = exec(raw, "PRAGMA journal_mode = WAL"); !done) return std::unexpected(done.error());
    }

    auto version = read_one<std::int64_t>(
        raw, "PRAGMA user_version", [](Statement&) {}, [](const Statement& s) { return s.integer(0); });
    if (!version) return std::unexpected(version.error());
    const std::int64_t found = version->value_or(0);
    // Refused before kSchema runs, so no tables are added to a newer layout. With kSchemaVersion
    // at 1, a file marked 2 stops here, while a new file reads 0 and goes on to be set up.
    if (found > kSchemaVersion) {
        return std::unexpected(ServerError::database("数据库的版本（" + std::to_string(found) +
                                                     "）比这个服务端认识的（" +
                                                     std::to_string(kSchemaVersion) + "）新"));
    }
    if (auto done = exec(raw, kSchema); !done) return std::unexpected(done.error());
    if (found < kSchemaVersion) {
        const std::string set = "PRAGMA user_version = " + std::to_string(kSchemaVersion);
        if (auto done = exec(raw, set.c_str()); !done) return std::unexpected(done.error());
    }
    return db;
}

// SQLite refuses to close a connection with unfinalised statements; none are left, because each
// Statement lives only within one call. A moved-from Database holds null, which is a no-op.
Database::~Database() { sqlite3_close(db_); }

DbResult<Transaction> Database::begin() {
    // IMMEDIATE takes the write lock at once, so a competing writer makes this call wait under the
    // busy timeout, instead of failing later when a transaction that began by reading tries to
    // write.
    if (auto done = exec(db_, "BEGIN IMMEDIATE"); !done) return std::unexpected(done.error());
    // The Transaction borrows the handle, so it must be gone before the Database is destroyed.
    return Transaction(db_);
}

DbResult<std::optional<Account>> Database::account_by_name(std::string_view login_name) {
    const std::string sql = std::string("SELECT ") + kAccountColumns + " FROM accounts WHERE login_name = ?1";
    return read_one<Account>(
        db_, sql.c_str(), [&](Statement& s) { s.bind(1, login_name); }, read_account);
}

DbResult<std::optional<Account>> Database::account(std::int64_t account_id) {
    const std::string sql = std::string("SELECT ") + kAccountColumns + " FROM accounts WHERE id = ?1";
    return read_one<Account>(
        db_, sql.c_str(), [&](Statement& s) { s.bind(1, account_id); }, read_account);
}

DbResult<std::optional<std::int64_t>> Database::create_account(std::string_view login_name,
                                                               const KeyMaterial& keys, std::int64_t now) {
    // The uniqueness check and the insert are one statement, so no other writer can take the name
    // in between. On a conflict DO NOTHING yields no RETURNING row, which read_one reports as
    // nullopt. seq is not listed and starts at its default of 0.
    auto inserted = read_one<std::int64_t>(
        db_,
        "INSERT INTO accounts (login_name, auth_digest, kdf_salt, wrap_salt, key_commit, commit_tag, "
        "key_version, "
        "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, ?7) ON CONFLICT (login_name) DO NOTHING RETURNING id",
        [&](Statement& s) {
            s.bind(1, login_name)
                .bind(2, keys.auth_digest)
                .bind(3, keys.kdf_salt)
                .bind(4, keys.wrap_salt)
                .bind(5, keys.key_commit)
                .bind(6, keys.commit_tag)
                .bind(7, now);
        },
        [](const Statement& s) { return s.integer(0); });
    return inserted;
}

DbResult<std::int64_t> Database::replace_keys(std::int64_t account_id, const KeyMaterial& keys) {
    // The increment happens inside the UPDATE, and RETURNING gives the value after it: an account
    // at version 3 answers 4. Recovery envelopes and tokens are not touched here.
    auto version = read_one<std::int64_t>(
        db_,
        "UPDATE accounts SET auth_digest = ?2, kdf_salt = ?3, wrap_salt = ?4, key_commit = ?5, commit_tag = "
        "?6, "
        "key_version = key_version + 1 WHERE id = ?1 RETURNING key_version",
        [&](Statement& s) {
            s.bind(1, account_id)
                .bind(2, keys.auth_digest)
                .bind(3, keys.kdf_salt)
                .bind(4, keys.wrap_salt)
                .bind(5, keys.key_commit)
                .bind(6, keys.commit_tag);
        },
        [](const Statement& s) { return s.integer(0); });
    if (!version) return std::unexpected(version.error());
    // No row means that no account has this id, which is reported as an error because there is no
    // version to answer.
    if (!*version) return std::unexpected(ServerError::database("没有这个账号"));
    return **version;
}

DbResult<void> Database::set_seq(std::int64_t account_id, std::int64_t seq) {
    // Stores the number as given, without checking that it grows; the caller must keep it in step
    // with the server_seq values passed to write_record, best within one transaction.
    return write(db_, "UPDATE accounts SET seq = ?2 WHERE id = ?1",
                 [&](Statement& s) { s.bind(1, account_id).bind(2, seq); });
}

DbResult<std::int64_t> Database::upsert_device(std::int64_t account_id, const DeviceFields& device,
                                               std::int64_t now) {
    // DO UPDATE, unlike DO NOTHING, returns a row on conflict too, so both paths answer an id. An
    // existing device keeps its id, and tokens that refer to it stay attached.
    auto id = read_one<std::int64_t>(
        db_,
        "INSERT INTO devices (account_id, device_uuid, name, platform, app_version, last_seen_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (account_id, device_uuid) DO UPDATE SET "
        "name = excluded.name, platform = excluded.platform, app_version = excluded.app_version, "
        "last_seen_at = excluded.last_seen_at, revoked = 0 RETURNING id",
        [&](Statement& s) {
            s.bind(1, account_id)
                .bind(2, device.uuid)
                .bind(3, device.name)
                .bind(4, device.platform)
                .bind(5, device.app_version)
                .bind(6, now);
        },
        [](const Statement& s) { return s.integer(0); });
    if (!id) return std::unexpected(id.error());
    if (!*id) return std::unexpected(ServerError::database("设备没有写进去"));
    return **id;
}

DbResult<void> Database::touch_device(std::int64_t device_id, std::int64_t now) {
    return write(db_, "UPDATE devices SET last_seen_at = ?2 WHERE id = ?1",
                 [&](Statement& s) { s.bind(1, device_id).bind(2, now); });
}

DbResult<std::vector<Device>> Database::devices(std::int64_t account_id) {
    // Revoked devices are listed as well, with their flag set.
    return read_all<Device>(
        db_,
        "SELECT id, device_uuid, name, platform, last_seen_at, revoked FROM devices "
        "WHERE account_id = ?1 ORDER BY id",
        [&](Statement& s) { s.bind(1, account_id); }, read_device);
}

DbResult<bool> Database::revoke_device(std::int64_t account_id, std::int64_t device_id) {
    // Matching on account_id as well as id keeps one account from revoking another's device.
    // Revoking twice still answers true, since the row matches again. Its tokens remain until
    // drop_device_tokens is called.
    auto found = read_one<std::int64_t>(
        db_, "UPDATE devices SET revoked = 1 WHERE account_id = ?1 AND id = ?2 RETURNING id",
        [&](Statement& s) { s.bind(1, account_id).bind(2, device_id); },
        [](const Statement& s) { return s.integer(0); });
    if (!found) return std::unexpected(found.error());
    return found->has_value();
}

DbResult<void> Database::add_token(const credential::Digest& digest, const TokenGrant& grant,
                                   std::int64_t now) {
    // With foreign keys on, the account and device rows must exist first. The digest is the
    // primary key, so adding the same one twice is an error. The two scope words must match the
    // table's CHECK and the comparison in token().
    return write(
        db_,
        "INSERT INTO tokens (digest, account_id, device_id, scope, issued_at) VALUES (?1, ?2, ?3, ?4, ?5)",
        [&](Statement& s) {
            s.bind(1, digest)
                .bind(2, grant.account_id)
                .bind(3, grant.device_id)
                .bind(4, grant.scope == TokenScope::Recovery ? "recovery" : "session")
                .bind(5, now);
        });
}

DbResult<std::optional<TokenGrant>> Database::token(const credential::Digest& digest) {
    return read_one<TokenGrant>(
        db_, "SELECT account_id, device_id, scope FROM tokens WHERE digest = ?1",
        [&](Statement& s) { s.bind(1, digest); },
        [](const Statement& s) {
            return TokenGrant{s.integer(0), s.integer(1),
                              s.text(2) == "recovery" ? TokenScope::Recovery : TokenScope::Session};
        });
}

DbResult<void> Database::drop_token(const credential::Digest& digest) {
    // Deleting a digest that is not there succeeds, so repeating the call is harmless.
    return write(db_, "DELETE FROM tokens WHERE digest = ?1", [&](Statement& s) { s.bind(1, digest); });
}

DbResult<void> Database::drop_account_tokens(std::int64_t account_id) {
    // Removes session and recovery tokens alike, so a token meant to outlive this call has to be
    // added afterwards.
    return write(db_, "DELETE FROM tokens WHERE account_id = ?1",
                 [&](Statement& s) { s.bind(1, account_id); });
}

DbResult<void> Database::drop_device_tokens(std::int64_t device_id) {
    return write(db_, "DELETE FROM tokens WHERE device_id = ?1", [&](Statement& s) { s.bind(1, device_id); });
}

DbResult<void> Database::put_envelope(std::int64_t account_id, const Envelope& envelope) {
    // An upload overwrites all four values together, so salt, commitment and proof always come
    // from the same envelope. key_version is the caller's figure and is not compared with the
    // account's.
    return write(
        db_,
        "INSERT INTO envelopes (account_id, rec_salt, rec_commit, proof_digest, key_version) "
        "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (account_id) DO UPDATE SET rec_salt = excluded.rec_salt, "
        "rec_commit = excluded.rec_commit, proof_digest = excluded.proof_digest, "
        "key_version = excluded.key_version",
        [&](Statement& s) {
            s.bind(1, account_id)
                .bind(2, envelope.rec_salt)
                .bind(3, envelope.rec_commit)
                .bind(4, envelope.proof_digest)
                .bind(5, envelope.key_version);
        });
}

DbResult<std::optional<Envelope>> Database::envelope(std::int64_t account_id) {
    return read_one<Envelope>(
        db_, "SELECT rec_salt, rec_commit, proof_digest, key_version FROM envelopes WHERE account_id = ?1",
        [&](Statement& s) { s.bind(1, account_id); },
        [](const Statement& s) {
            return Envelope{s.text(0), s.text(1), s.digest(2), s.integer(3)};
        });
}

DbResult<std::optional<StoredRecord>> Database::record(std::int64_t account_id, std::string_view uuid) {
    // Rows marked deleted are returned too; the caller must look at the flag.
    return read_one<StoredRecord>(
        db_,
        "SELECT record_uuid, kind, payload, version, updated_at, deleted, server_seq "
        "FROM records WHERE account_id = ?1 AND record_uuid = ?2",
        [&](Statement& s) { s.bind(1, account_id).bind(2, uuid); }, read_record);
}

DbResult<std::vector<StoredRecord>> Database::records_after(std::int64_t account_id, std::int64_t since,
                                                            std::int64_t limit) {
    // The bound is exclusive, so the last server_seq received serves as the next `since`. With
    // rows at 6, 8 and 9, since 5 and limit 2 give 6 and 8, and since 8 then gives 9. Deleted
    // records are included, which is how a reader learns of a deletion.
    return read_all<StoredRecord>(
        db_,
        "SELECT record_uuid, kind, payload, version, updated_at, deleted, server_seq "
        "FROM records WHERE account_id = ?1 AND server_seq > ?2 "
        "ORDER BY server_seq LIMIT ?3",
        [&](Statement& s) { s.bind(1, account_id).bind(2, since).bind(3, limit); }, read_record);
}

DbResult<void> Database::write_record(std::int64_t account_id, const StoredRecord& r) {
    // Replaces an existing record without comparing versions, so any conflict check comes before
    // this call. The row has one server_seq, the latest: a record written at 4 and again at 9
    // appears once, at 9.
    return write(
        db_,
        "INSERT INTO records (account_id, record_uuid, kind, payload, version, updated_at, deleted, "
        "server_seq) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT (account_id, record_uuid) DO UPDATE SET "
        "kind = excluded.kind, payload = excluded.payload, version = excluded.version, "
        "updated_at = excluded.updated_at, deleted = excluded.deleted, server_seq = excluded.server_seq",
        [&](Statement& s) {
            s.bind(1, account_id)
                .bind(2, r.uuid)
                .bind(3, r.kind)
                .bind(4, r.payload)
                .bind(5, r.version)
                .bind(6, r.updated_at)
                .bind(7, std::int64_t{r.deleted ? 1 : 0})
                .bind(8, r.server_seq);
        });
}

DbResult<std::int64_t> Database::live_records(std::int64_t account_id) {
    auto count = read_one<std::int64_t>(
        db_, "SELECT COUNT(*) FROM records WHERE account_id = ?1 AND deleted = 0",
        [&](Statement& s) { s.bind(1, account_id); }, [](const Statement& s) { return s.integer(0); });
    if (!count) return std::unexpected(count.error());
    // COUNT(*) yields a row even when nothing matches, so an account without records already gives
    // 0 and the fallback only satisfies the optional.
    return count->value_or(0);
}

}  // namespace zuv::server
