/*
 * Keeps entries in a local SQLite database, where changes are staged in the outbox table beside
 * the confirmed rows in records. Opening runs the schema and the version check before the Store is
 * handed out. Listings lay the staged changes over the confirmed rows; those without payloads come
 * from a copy in memory, used only while the connection's change count and SQLite's data_version
 * match the values kept with it. Methods that begin their own transaction cannot run inside
 * another one, since SQLite does not nest BEGIN.
 */
#include "zuv/store/store.hpp"

#include "zuv/store/sync.hpp"

#include <sodium.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <numeric>
#include <utility>

#include "zuv/crypto/text.hpp"
#include "zuv/json/try.hpp"
#include "zuv/json/writer.hpp"
#include "zuv/store/statement.hpp"

namespace zuv::store {
namespace {

using detail::bytes_of;
using detail::db_error;
using detail::exec;
using detail::exec_batch;
using detail::flag_param;
using detail::query_count;
using detail::read_all;
using detail::read_one;
using detail::Statement;

// NOMUTEX turns off SQLite's own lock around the connection, so one Store must not be used by two
// threads at the same time. URI makes SQLite read the file: names that sqlite_file_uri builds as
// URIs.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
// The flags add up as 0x2 + 0x4 + 0x40 + 0x8000 = 0x8046, so a change to the set fails the build
// here.
static_assert(kOpenFlags == 0x8046);
// How long a call waits on another connection's lock before it fails with SQLITE_BUSY.
constexpr int kBusyTimeoutMs = 5000;

// SQLite keeps this setting per connection and not in the file, so init runs it on each open.
constexpr const char* kForeignKeys = "PRAGMA foreign_keys = ON;";

// IF NOT EXISTS lets init run this text on each open: a new file gets the tables, an existing one
// keeps its own. A column added here therefore does not reach old databases and needs an ALTER, as
// local_deleted does. The UNIQUE on outbox.record_uuid is what the upsert in stage_change relies
// on, and AUTOINCREMENT keeps the ids of deleted queue rows from being used again.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS records (
  record_uuid TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  payload_blob BLOB NOT NULL,
  version INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  deleted INTEGER NOT NULL DEFAULT 0,
  sync_state TEXT NOT NULL,
  search_text TEXT NOT NULL DEFAULT '',
  local_hash TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_records_kind ON records(kind);
CREATE INDEX IF NOT EXISTS idx_records_state ON records(sync_state);
CREATE INDEX IF NOT EXISTS idx_records_updated ON records(updated_at);
CREATE TABLE IF NOT EXISTS outbox (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  record_uuid TEXT NOT NULL UNIQUE,
  kind TEXT NOT NULL,
  payload_blob BLOB NOT NULL,
  base_version INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  deleted INTEGER NOT NULL DEFAULT 0,
  search_text TEXT NOT NULL DEFAULT '',
  local_hash TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS conflicts (
  record_uuid TEXT PRIMARY KEY,
  local_payload BLOB NOT NULL,
  local_kind TEXT NOT NULL,
  server_payload BLOB NOT NULL,
  server_kind TEXT NOT NULL,
  server_version INTEGER NOT NULL,
  server_updated_at INTEGER NOT NULL,
  server_deleted INTEGER NOT NULL DEFAULT 0,
  detected_at INTEGER NOT NULL,
  local_deleted INTEGER NOT NULL DEFAULT 0
);
)sql";

// Databases created before the conflicts table kept the local side's
// deleted flag get the column on open; the schema version stays 1.
constexpr const char* kHasLocalDeleted =
    "SELECT COUNT(*) FROM pragma_table_info('conflicts') WHERE name = 'local_deleted'";
// SQLite adds a NOT NULL column to an existing table only with a default that is not NULL;
// conflicts already stored then read as 0.
constexpr const char* kAddLocalDeleted =
    "ALTER TABLE conflicts ADD COLUMN local_deleted INTEGER NOT NULL DEFAULT 0";

// Confirmed records with their staged changes laid over them, plus the
// entries that exist only in the outbox. Columns in LocalRecord order. One
// full join rather than a union of the two parts: the engine flattens it
// into the outer query, so a list sorts the rows once, without first copying
// them out of a subquery.
constexpr std::string_view kMergedColumns =
    "SELECT COALESCE(r.record_uuid, o.record_uuid) AS record_uuid, COALESCE(o.kind, r.kind) AS kind, "
    "COALESCE(o.payload_blob, r.payload_blob) AS payload_blob, COALESCE(r.version, 0) AS version, "
    "COALESCE(o.updated_at, r.updated_at) AS updated_at, COALESCE(o.deleted, r.deleted) AS deleted, "
    "CASE WHEN o.record_uuid IS NULL THEN r.sync_state ELSE 'dirty' END AS sync_state, "
    "COALESCE(o.search_text, r.search_text) AS search_text, COALESCE(o.local_hash, r.local_hash) AS "
    "local_hash ";
// The outbox side wins for everything but the version. A record at version 7 with a staged change
// shows the staged kind, payload and time, version 7 and the state 'dirty'. An entry found only in
// the outbox has version 0.
const std::string kMergedView =
    std::string(kMergedColumns) + "FROM records r FULL JOIN outbox o ON o.record_uuid = r.record_uuid";
// The same for one entry, its identifier bound as ?1: both sides are looked
// up by their keys before the join, where a condition on the joined
// identifier would have the engine walk every record.
const std::string kMergedViewOfOne = std::string(kMergedColumns) +
                                     "FROM (SELECT * FROM records WHERE record_uuid = ?1) r "
                                     "FULL JOIN (SELECT * FROM outbox WHERE record_uuid = ?1) o "
                                     "ON o.record_uuid = r.record_uuid";

// row_to_record reads by position, so moving a name here means moving its index there.
constexpr const char* kRecordColumns =
    "record_uuid, kind, payload_blob, version, updated_at, deleted, sync_state, search_text, local_hash";
// Read by position in row_to_outbox, from id at 0 to created_at at 9.
constexpr const char* kOutboxColumns =
    "id, record_uuid, kind, payload_blob, base_version, updated_at, deleted, search_text, local_hash, "
    "created_at";
// Read by position in row_to_conflict, from record_uuid at 0 to local_deleted at 9.
constexpr const char* kConflictColumns =
    "record_uuid, local_payload, local_kind, server_payload, server_kind, server_version, server_updated_at, "
    "server_deleted, detected_at, local_deleted";

constexpr const char* kUpsertMeta =
    "INSERT INTO meta (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value";

// Serves both kRecordColumns and the merged views, which share one column order. The first column
// of a wrong type ends the read with an error, and the half-filled record is dropped.
StoreResult<LocalRecord> row_to_record(const Statement& row) {
    LocalRecord record;
    ZUV_TRY_ASSIGN(record.record_uuid, row.text(0));
    ZUV_TRY_ASSIGN(record.kind, row.text(1));
    // A listing without payloads selects X'' here, a blob of no bytes, which passes the type check
    // where NULL would fail it.
    ZUV_TRY_ASSIGN(record.payload_blob, row.blob(2));
    ZUV_TRY_ASSIGN(record.version, row.integer(3));
    ZUV_TRY_ASSIGN(record.updated_at, row.integer(4));
    ZUV_TRY_ASSIGN(record.deleted, row.flag(5));
    // Read without a type check: NULL reaches parse as an empty text instead of failing the row.
    record.sync_state = SyncState::parse(row.any_text(6));
    ZUV_TRY_ASSIGN(record.search_text, row.text(7));
    ZUV_TRY_ASSIGN(record.local_hash, row.text(8));
    return record;
}

// Needs a statement standing on a row, which read_one and read_all ensure by calling it only after
// step() returned true.
StoreResult<OutboxEntry> row_to_outbox(const Statement& row) {
    OutboxEntry entry;
    ZUV_TRY_ASSIGN(entry.id, row.integer(0));
    ZUV_TRY_ASSIGN(entry.record_uuid, row.text(1));
    ZUV_TRY_ASSIGN(entry.kind, row.text(2));
    ZUV_TRY_ASSIGN(entry.payload_blob, row.blob(3));
    ZUV_TRY_ASSIGN(entry.base_version, row.integer(4));
    ZUV_TRY_ASSIGN(entry.updated_at, row.integer(5));
    ZUV_TRY_ASSIGN(entry.deleted, row.flag(6));
    ZUV_TRY_ASSIGN(entry.search_text, row.text(7));
    ZUV_TRY_ASSIGN(entry.local_hash, row.text(8));
    ZUV_TRY_ASSIGN(entry.created_at, row.integer(9));
    return entry;
}

StoreResult<ConflictRecord> row_to_conflict(const Statement& row) {
    ConflictRecord conflict;
    ZUV_TRY_ASSIGN(conflict.record_uuid, row.text(0));
    ZUV_TRY_ASSIGN(conflict.local_payload, row.blob(1));
    ZUV_TRY_ASSIGN(conflict.local_kind, row.text(2));
    ZUV_TRY_ASSIGN(conflict.server_payload, row.blob(3));
    ZUV_TRY_ASSIGN(conflict.server_kind, row.text(4));
    ZUV_TRY_ASSIGN(conflict.server_version, row.integer(5));
    ZUV_TRY_ASSIGN(conflict.server_updated_at, row.integer(6));
    ZUV_TRY_ASSIGN(conflict.server_deleted, row.flag(7));
    ZUV_TRY_ASSIGN(conflict.detected_at, row.integer(8));
    ZUV_TRY_ASSIGN(conflict.local_deleted, row.flag(9));
    return conflict;
}

// Draws 16 random bytes, fixes six of their bits and writes the rest as drawn: 32 lowercase hex
// digits and four dashes, 36 characters in all.
std::string new_uuid_v4() {
    std::array<unsigned char, 16> b{};
    if (sodium_init() < 0) {
        // randombytes_buf still reads the system source without init.
    }
    randombytes_buf(b.data(), b.size());
    // The high half of byte 6 becomes 4, the version: 0xB7 turns into 0x47.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    // The top two bits of byte 8 become 10, the variant: 0xD3 turns into 0x93, so this digit is 8,
    // 9, a or b.
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[b[i] >> 4]);
        out.push_back(kHex[b[i] & 0x0F]);
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------- helpers

std::optional<std::int64_t> parse_meta_int(std::string_view text) noexcept {
    // One sign is allowed, then digits up to the end: "+5" and "-5" parse, while "-", "5 " and
    // "+-5" give nothing.
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    // Also returns for an empty text, so text.front() below has a character to read.
    if (digits.empty()) return std::nullopt;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // from_chars takes a "-" but not a "+".
    const std::string_view number = text.front() == '+' ? digits : text;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // A number outside the 64-bit range sets ec, so 9223372036854775808, one above the largest
    // value, gives nothing rather than a clipped result.
    if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return value;
}

std::string sqlite_file_uri(const std::filesystem::path& path) {
    const std::string& native = path.native();
    static constexpr char kHex[] = "0123456789ABCDEF";
    // "file://" + an absolute path gives an empty authority; a relative path
    // follows "file:" directly.
    std::string uri = !native.empty() && native.front() == '/' ? "file://" : "file:";
    for (const char ch : native) {
        // Where char is signed, a byte above 127 would be negative, and the shift below would
        // index before the start of kHex.
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
        if (unreserved) {
            uri.push_back(ch);
        } else {
            uri.push_back('%');
            uri.push_back(kHex[c >> 4]);
            uri.push_back(kHex[c & 0x0F]);
        }
    }
    return uri;
}

// ---------------------------------------------------------------- transaction

Transaction::Transaction(Transaction&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), done_(std::exchange(other.done_, true)) {}

// Rolls back when the scope is left without a successful commit, for example by an early return
// from ZUV_TRY. A moved-from transaction has a null handle and does nothing. The autocommit check
// covers errors on which SQLite has already rolled back by itself, where another ROLLBACK would
// fail.
Transaction::~Transaction() {
    if (db_ != nullptr && !done_ && sqlite3_get_autocommit(db_) == 0) {
        // The rollback's own failure changes nothing for the caller.
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

// done_ is set only once COMMIT has succeeded. After a failure, such as a busy database, the
// transaction can still be open, and the destructor then rolls it back.
StoreResult<void> Transaction::commit() {
    ZUV_TRY(exec_batch(db_, "COMMIT"));
    done_ = true;
    return {};
}

// ---------------------------------------------------------------- opening

StoreResult<Store> Store::open(const std::filesystem::path& path) { return connect(sqlite_file_uri(path)); }

StoreResult<Store> Store::open_in_memory() { return connect(":memory:"); }

StoreResult<Store> Store::connect(const std::string& filename) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(filename.c_str(), &raw, kOpenFlags, nullptr);
    Store store(raw);  // closes the connection on every early return
    if (rc != SQLITE_OK) {
        // SQLite normally hands back a handle even when the open failed, and that handle carries
        // the message. It is null only when memory for it ran out, so the text then comes from the
        // code alone.
        if (raw == nullptr) return std::unexpected(StoreError::database(sqlite3_errstr(rc), rc));
        return std::unexpected(db_error(raw));
    }
    sqlite3_extended_result_codes(raw, 1);
    // Set before init, whose schema statements may already meet another connection's lock.
    sqlite3_busy_timeout(raw, kBusyTimeoutMs);
    return init(std::move(store));
}

// Takes the Store by value, so a failure here destroys it and closes the connection. The order
// matters: the schema must run before get_meta, which reads the meta table, and the version is
// checked before the column is added, so a database with a newer schema is turned down without the
// ALTER.
StoreResult<Store> Store::init(Store store) {
    sqlite3* db = store.db_;
    ZUV_TRY(exec_batch(db, kForeignKeys));
    ZUV_TRY(exec_batch(db, kSchema));

    ZUV_TRY_ASSIGN(const auto stored, store.get_meta("schema_version"));
    if (!stored) {
        ZUV_TRY(store.set_meta("schema_version", std::to_string(kSchemaVersion)));
    } else {
        const auto version = parse_meta_int(*stored);
        if (!version) return std::unexpected(StoreError::invalid("schema_version 不是数字：" + *stored));
        // Only a newer version is turned down. An older or equal one passes, and its stored number
        // is left as it is.
        if (*version > kSchemaVersion)
            return std::unexpected(StoreError::schema_too_new(*version, kSchemaVersion));
    }

    // Adding a column that exists is an error in SQLite, so the ALTER runs only on a count of 0; a
    // conflicts table just made from kSchema gives 1.
    ZUV_TRY_ASSIGN(const auto has_local_deleted, query_count(db, kHasLocalDeleted));
    if (has_local_deleted == 0) ZUV_TRY(exec(db, kAddLocalDeleted));
    return store;
}

Store::Store(Store&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), listing_(std::exchange(other.listing_, std::nullopt)) {}

// Closes the connection held so far, then takes the other's together with its listing, whose
// change count belongs to that connection. Without the self check, assigning a Store to itself
// would close the connection and keep the dead handle.
Store& Store::operator=(Store&& other) noexcept {
    if (this != &other) {
        sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
        listing_ = std::exchange(other.listing_, std::nullopt);
    }
    return *this;
}

// The handle is null after a move, which SQLite accepts as nothing to do.
Store::~Store() { sqlite3_close_v2(db_); }

// DEFERRED takes no lock yet; the first read or write inside does. The result holds only the raw
// handle, so it must be gone before the connection is closed.
StoreResult<Transaction> Store::transaction() {
    ZUV_TRY(exec_batch(db_, "BEGIN DEFERRED"));
    return Transaction(db_);
}

// ---------------------------------------------------------------- metadata

StoreResult<std::optional<std::string>> Store::get_meta(std::string_view key) {
    // The key is the primary key, so at most one row comes back. An absent key gives an empty
    // optional and no error, which is how init and device_uuid notice the first use.
    ZUV_TRY_ASSIGN(auto statement, Statement::prepare(db_, "SELECT value FROM meta WHERE key = ?1", {key}));
    return read_one<std::string>(statement, [](const Statement& row) { return row.text(0); });
}

// Joins the caller's transaction when one is open, as in save_account, and commits by itself
// otherwise.
StoreResult<void> Store::set_meta(std::string_view key, std::string_view value) {
    return exec(db_, kUpsertMeta, {key, value});
}

// An absent key deletes nothing and still succeeds.
StoreResult<void> Store::delete_meta(std::string_view key) {
    return exec(db_, "DELETE FROM meta WHERE key = ?1", {key});
}

// Made on the first call and read back afterwards, so it stays the same across opens while the key
// is stored. If saving fails the error is returned, not an identifier that the next call would not
// find.
StoreResult<std::string> Store::device_uuid() {
    ZUV_TRY_ASSIGN(auto stored, get_meta("device_uuid"));
    if (stored) return std::move(*stored);
    std::string uuid = new_uuid_v4();
    ZUV_TRY(set_meta("device_uuid", uuid));
    return uuid;
}

StoreResult<Meta> Store::meta() {
    Meta meta;
    // Turns both an absent key and a text that is no number into no value, so one bad entry does
    // not fail the whole read. key_version, sync_cursor and last_sync_at then become 0, which a
    // caller cannot tell from a stored 0.
    const auto as_int = [](const std::optional<std::string>& text) -> std::optional<std::int64_t> {
        return text ? parse_meta_int(*text) : std::nullopt;
    };
    ZUV_TRY_ASSIGN(meta.server_url, get_meta("server_url"));
    ZUV_TRY_ASSIGN(meta.login_name, get_meta("login_name"));
    ZUV_TRY_ASSIGN(const auto account_id, get_meta("account_id"));
    meta.account_id = as_int(account_id);
    ZUV_TRY_ASSIGN(const auto device_id, get_meta("device_id"));
    meta.device_id = as_int(device_id);
    ZUV_TRY_ASSIGN(meta.device_uuid, get_meta("device_uuid"));
    ZUV_TRY_ASSIGN(meta.wrap_salt, get_meta("wrap_salt"));
    ZUV_TRY_ASSIGN(meta.key_commit, get_meta("key_commit"));
    ZUV_TRY_ASSIGN(meta.commit_tag, get_meta("commit_tag"));
    ZUV_TRY_ASSIGN(const auto key_version, get_meta("key_version"));
    meta.key_version = as_int(key_version).value_or(0);
    ZUV_TRY_ASSIGN(meta.master_verifier, get_meta("master_verifier"));
    ZUV_TRY_ASSIGN(const auto cursor, get_meta("sync_cursor"));
    meta.sync_cursor = as_int(cursor).value_or(0);
    ZUV_TRY_ASSIGN(const auto last_sync_at, get_meta("last_sync_at"));
    meta.last_sync_at = as_int(last_sync_at).value_or(0);
    return meta;
}

// One transaction holds all the writes, so a failure partway leaves the earlier binding whole.
// Numbers are stored as decimal text, since meta.value is a TEXT column, and are read back through
// parse_meta_int. The sync cursor is not touched.
StoreResult<void> Store::save_account(const AccountBinding& binding) {
    ZUV_TRY_ASSIGN(auto tx, transaction());
    ZUV_TRY(set_meta("server_url", binding.server_url));
    ZUV_TRY(set_meta("login_name", binding.login_name));
    ZUV_TRY(set_meta("account_id", std::to_string(binding.account_id)));
    ZUV_TRY(set_meta("device_id", std::to_string(binding.device_id)));
    ZUV_TRY(set_meta("wrap_salt", binding.wrap_salt));
    ZUV_TRY(set_meta("key_commit", binding.key_commit));
    ZUV_TRY(set_meta("commit_tag", binding.commit_tag));
    ZUV_TRY(set_meta("key_version", std::to_string(binding.key_version)));
    return tx.commit();
}

// Begins no transaction, so it can be part of a larger one; commit_sync wraps it to make cursor
// and time change together.
StoreResult<void> Store::write_sync_position(std::int64_t cursor) {
    ZUV_TRY(set_meta("sync_cursor", std::to_string(cursor)));
    return set_meta("last_sync_at", std::to_string(sync::now()));
}

StoreResult<void> Store::commit_sync(std::int64_t cursor) {
    ZUV_TRY_ASSIGN(auto tx, transaction());
    ZUV_TRY(write_sync_position(cursor));
    return tx.commit();
}

// A missing and an unreadable cursor both give 0, the same fallback as in meta().
StoreResult<std::int64_t> Store::sync_cursor() {
    ZUV_TRY_ASSIGN(const auto stored, get_meta("sync_cursor"));
    return stored ? parse_meta_int(*stored).value_or(0) : 0;
}

// Leaves the records table and the other meta keys, such as server_url, login_name and
// device_uuid. It begins no transaction: called outside one, each of the three deletes commits by
// itself.
StoreResult<void> Store::reset_account_sync() {
    ZUV_TRY(exec(db_, "DELETE FROM outbox"));
    ZUV_TRY(exec(db_, "DELETE FROM conflicts"));
    return exec(db_,
                "DELETE FROM meta WHERE key IN ('account_id', 'device_id', 'wrap_salt', 'key_commit', "
                "'commit_tag', 'sync_cursor', 'last_sync_at', 'master_verifier')");
}

// ---------------------------------------------------------------- reading entries

StoreResult<std::optional<LocalRecord>> Store::get_record(std::string_view record_uuid) {
    // Reads the records table alone: a staged change does not show, and an entry that is only in
    // the outbox is not found. Deleted records are returned too.
    ZUV_TRY_ASSIGN(auto statement,
                   Statement::prepare(
                       db_, std::string("SELECT ") + kRecordColumns + " FROM records WHERE record_uuid = ?1",
                       {record_uuid}));
    return read_one<LocalRecord>(statement, row_to_record);
}

namespace {

// What `instr(lower(text), lower(needle)) > 0` answers: the engine's lower()
// folds ASCII letters only.
bool contains_folded(std::string_view text, std::string_view needle) {
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // An empty needle would match any text except an empty one, so list_records does not call this
    // for it.
    const auto at = std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                                [&](char a, char b) { return fold(a) == fold(b); });
    return at != text.end();
}

// Listing order: newest first, equal times by identifier ascending (byte
// order, as the engine's BINARY collation compares).
bool listed_before(const LocalRecord& a, const LocalRecord& b) {
    // With times 20, 10, 20 and identifiers b, c, a the order is a, b, c: the two at 20 first, by
    // identifier, then the one at 10.
    if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
    return a.record_uuid < b.record_uuid;
}

}  // namespace

// There are two ways to the same rows. Without payloads they come from the kept listing, filtered
// in memory and already in order. With payloads, or inside a transaction, where current_listing
// gives null, read_listing asks the database.
StoreResult<std::vector<LocalRecord>> Store::list_records(std::optional<std::string_view> search,
                                                          std::optional<std::string_view> kind,
                                                          bool include_deleted, Payloads payloads) {
    if (payloads == Payloads::Left) {
        ZUV_TRY_ASSIGN(const Listing* listing, current_listing());
        if (listing) {
            const std::string_view needle = search ? crypto::text::trim(*search) : std::string_view{};
            std::vector<LocalRecord> out;
            out.reserve(listing->rows.size());
            for (const LocalRecord& row : listing->rows) {
                // The kept listing holds deleted entries as well, so one copy serves both values
                // of include_deleted.
                if (row.deleted && !include_deleted) continue;
                if (kind && row.kind != *kind) continue;
                if (!needle.empty() && !contains_folded(row.search_text, needle)) continue;
                out.push_back(row);
            }
            return out;
        }
    }
    return read_listing(search, kind, include_deleted, payloads);
}

// The rows kept from the last listing, read again when any row changed since
// (the connection's count of changed rows moved, or another connection
// committed); none inside a transaction, whose rows may yet be rolled back.
StoreResult<const Store::Listing*> Store::current_listing() {
    if (sqlite3_get_autocommit(db_) == 0) {
        listing_.reset();
        return nullptr;
    }
    ZUV_TRY_ASSIGN(const bool current, listing_is_current());
    if (!current) {
        listing_.reset();
        // Both marks are taken before the rows are read. If another connection commits in between,
        // the older data_version is kept and the next check reads again; taken afterwards, the
        // mark would hide that change.
        const std::int64_t changes = sqlite3_total_changes64(db_);
        ZUV_TRY_ASSIGN(const std::int64_t data_version, query_count(db_, "PRAGMA data_version"));
        // Read without filters and with deleted entries, so list_records can answer its own
        // filters from it.
        ZUV_TRY_ASSIGN(auto rows, read_listing(std::nullopt, std::nullopt, true, Payloads::Left));
        listing_ = Listing{std::move(rows), changes, data_version};
    }
    return &*listing_;
}

// The change count grows with the rows this connection changes, and data_version moves when
// another connection commits. Neither covers the other, so both must match. The count is compared
// first, as it needs no query.
StoreResult<bool> Store::listing_is_current() {
    if (!listing_ || sqlite3_get_autocommit(db_) == 0 || listing_->changes != sqlite3_total_changes64(db_))
        return false;
    ZUV_TRY_ASSIGN(const std::int64_t data_version, query_count(db_, "PRAGMA data_version"));
    return listing_->data_version == data_version;
}

// Puts one entry's committed row into the kept listing, at the cost of a lookup by key instead of
// a read of all rows. This holds only if the listing was current before the change and no other
// entry changed since, which is why stage_change checks before it writes.
void Store::relist(std::string_view record_uuid) {
    if (!listing_) return;
    auto fresh = read_listing(std::nullopt, std::nullopt, true, Payloads::Left, record_uuid);
    // The change is already committed, so a failed read only drops the listing, and the next use
    // builds a new one.
    if (!fresh) {
        listing_.reset();
        return;
    }
    std::vector<LocalRecord>& rows = listing_->rows;
    auto was = std::find_if(rows.begin(), rows.end(),
                            [&](const LocalRecord& row) { return row.record_uuid == record_uuid; });
    // The old row goes first: a new time can move the entry, and lower_bound needs the remaining
    // rows in order.
    if (was != rows.end()) rows.erase(was);
    if (!fresh->empty()) {
        LocalRecord& row = fresh->front();
        rows.insert(std::lower_bound(rows.begin(), rows.end(), row, listed_before), std::move(row));
    }
    // data_version does not move for this connection's own commits. Its old value is kept, so a
    // commit by another connection since the last check is still noticed.
    listing_->changes = sqlite3_total_changes64(db_);
}

// Builds the query from the filters given and binds their values in the order of the placeholders.
// It reads the database each time, so inside a transaction it also sees changes not yet committed.
StoreResult<std::vector<LocalRecord>> Store::read_listing(std::optional<std::string_view> search,
                                                          std::optional<std::string_view> kind,
                                                          bool include_deleted, Payloads payloads,
                                                          std::optional<std::string_view> record_uuid) {
    // Without payloads the engine never reads them (they are most of a
    // row's bytes), and a listing of every entry holds a fraction of them.
    std::string sql = payloads == Payloads::Included
                          ? "SELECT * FROM ("
                          : "SELECT record_uuid, kind, X'' AS payload_blob, version, updated_at, deleted, "
                            "sync_state, search_text, local_hash FROM (";
    // Holds views of the arguments. They are bound without a copy and must last until read_all is
    // done.
    std::vector<std::string_view> params;
    // The identifier must come first: the view of one entry names it ?1, and each plain ? takes
    // the next number. With all three given, kind is ?2 and the search ?3; without an identifier,
    // kind is ?1.
    if (record_uuid) params.push_back(*record_uuid);
    sql += record_uuid ? kMergedViewOfOne : kMergedView;
    // A condition that holds for each row lets the filters below all start with AND, whichever
    // comes first.
    sql += ") WHERE 1 = 1";
    if (!include_deleted) sql += " AND deleted = 0";
    if (kind) {
        sql += " AND kind = ?";
        params.push_back(*kind);
    }
    if (search) {
        const std::string_view trimmed = crypto::text::trim(*search);
        if (!trimmed.empty()) {
            sql += " AND instr(lower(search_text), lower(?)) > 0";
            params.push_back(trimmed);
        }
    }

    ZUV_TRY_ASSIGN(auto statement, Statement::prepare(db_, sql));
    for (std::size_t i = 0; i < params.size(); ++i) {
        ZUV_TRY(statement.bind(static_cast<int>(i + 1), params[i]));
    }
    ZUV_TRY_ASSIGN(auto rows, read_all<LocalRecord>(statement, row_to_record));

    // Newest first, equal times by identifier ascending (byte order, as the
    // engine's BINARY collation compares). Sorted here rather than with an
    // ORDER BY: the engine's sorter would copy every row, payload included,
    // once more through its own buffers, which costs as much as the scan.
    std::vector<std::uint32_t> order(rows.size());
    // order[i] names the row that belongs at place i. Sorting these indexes leaves the rows where
    // they are until all places are known.
    std::iota(order.begin(), order.end(), 0U);
    std::sort(order.begin(), order.end(),
              [&rows](std::uint32_t a, std::uint32_t b) { return listed_before(rows[a], rows[b]); });
    // Moves every row to its place, one cycle of the permutation at a time.
    for (std::uint32_t start = 0; start < order.size(); ++start) {
        // Already in place, or put there by an earlier cycle, which marks each place it fills with
        // order[at] = at.
        if (order[start] == start) continue;
        // Takes one row out and fills each free place from the one order names. For rows A, B, C
        // and order 2, 0, 1, A is held, C goes to place 0, B to place 2 and A to place 1, which
        // gives C, A, B.
        LocalRecord held = std::move(rows[start]);
        std::uint32_t at = start;
        while (order[at] != start) {
            const std::uint32_t from = order[at];
            rows[at] = std::move(rows[from]);
            order[at] = at;
            at = from;
        }
        rows[at] = std::move(held);
        order[at] = at;
    }
    return rows;
}

StoreResult<std::int64_t> Store::live_count() {
    // A failed check counts as not current, so the database is asked instead of the error being
    // returned.
    if (listing_is_current().value_or(false))
        return static_cast<std::int64_t>(std::ranges::count(listing_->rows, false, &LocalRecord::deleted));
    return query_count(db_, "SELECT COUNT(*) FROM (" + kMergedView + ") WHERE deleted = 0");
}

// UNION drops duplicates, so an entry that is marked dirty and also staged counts once: records a
// and b with outbox rows b and c give 3.
StoreResult<std::int64_t> Store::dirty_count() {
    return query_count(db_,
                       "SELECT COUNT(*) FROM (SELECT record_uuid FROM records WHERE sync_state = 'dirty' "
                       "UNION SELECT record_uuid FROM outbox)");
}

// The same set as dirty_count, as identifiers in ascending order.
StoreResult<std::vector<std::string>> Store::dirty_uuids() {
    ZUV_TRY_ASSIGN(auto statement,
                   Statement::prepare(db_,
                                      "SELECT record_uuid FROM records WHERE sync_state = 'dirty' "
                                      "UNION SELECT record_uuid FROM outbox ORDER BY 1 ASC"));
    return read_all<std::string>(statement, [](const Statement& row) { return row.text(0); });
}

// Can be lower than dirty_count, which also takes in records marked dirty without an outbox row.
StoreResult<std::int64_t> Store::pending_count() { return query_count(db_, "SELECT COUNT(*) FROM outbox"); }

StoreResult<std::optional<OutboxEntry>> Store::pending_change(std::string_view record_uuid) {
    ZUV_TRY_ASSIGN(auto statement,
                   Statement::prepare(
                       db_, std::string("SELECT ") + kOutboxColumns + " FROM outbox WHERE record_uuid = ?1",
                       {record_uuid}));
    return read_one<OutboxEntry>(statement, row_to_outbox);
}

// Oldest first by queue id; a change staged again keeps its id and so its place. SQLite takes a
// negative limit as no limit.
StoreResult<std::vector<OutboxEntry>> Store::pending_changes(std::int64_t limit) {
    ZUV_TRY_ASSIGN(
        auto statement,
        Statement::prepare(
            db_, std::string("SELECT ") + kOutboxColumns + " FROM outbox ORDER BY id ASC LIMIT ?1", {limit}));
    return read_all<OutboxEntry>(statement, row_to_outbox);
}

// Picks the oldest changes whose payloads together stay within max_payload_bytes. With limit 3, a
// maximum of 100 and sizes 60, 30 and 50, the running sums are 60, 90 and 140, so the first two
// are returned. n = 1 lets the oldest through whatever its size; without it, one payload above the
// maximum would make each batch empty. Skipped identifiers are left out before the limit applies
// and use none of its places.
StoreResult<std::vector<OutboxEntry>> Store::pending_batch(std::int64_t limit, std::int64_t max_payload_bytes,
                                                           std::span<const std::string> skip) {
    // The identifiers go in as one JSON array, since their number varies and a parameter holds a
    // single value. With nothing to skip, the array is empty and excludes no row.
    json::Writer skipped;
    skipped.begin_array();
    for (const auto& uuid : skip) skipped.string(uuid);
    skipped.end_array();
    // Kept in a named string because it is bound without a copy and must last until read_all
    // returns.
    const std::string skip_list = skipped.take();
    // The sizes are summed over the oldest `limit` rows only, without
    // reading a payload; the rows chosen are read afterwards.
    ZUV_TRY_ASSIGN(
        auto statement,
        Statement::prepare(
            db_,
            std::string("SELECT ") + kOutboxColumns +
                " FROM outbox WHERE id IN (SELECT id FROM (SELECT id, ROW_NUMBER() OVER w AS n, SUM(size) "
                "OVER w "
                "AS running FROM (SELECT id, length(payload_blob) AS size FROM outbox WHERE record_uuid NOT "
                "IN "
                "(SELECT value FROM json_each(?3)) ORDER BY id ASC LIMIT ?1) WINDOW w AS (ORDER BY id ROWS "
                "UNBOUNDED PRECEDING)) WHERE n = 1 OR running <= ?2) ORDER BY id ASC",
            {limit, max_payload_bytes, std::string_view(skip_list)}));
    return read_all<OutboxEntry>(statement, row_to_outbox);
}

StoreResult<std::optional<ConflictRecord>> Store::get_conflict(std::string_view record_uuid) {
    ZUV_TRY_ASSIGN(auto statement, Statement::prepare(db_,
                                                      std::string("SELECT ") + kConflictColumns +
                                                          " FROM conflicts WHERE record_uuid = ?1",
                                                      {record_uuid}));
    return read_one<ConflictRecord>(statement, row_to_conflict);
}

// Oldest detection first; conflicts with equal times come in no fixed order.
StoreResult<std::vector<ConflictRecord>> Store::list_conflicts() {
    ZUV_TRY_ASSIGN(auto statement, Statement::prepare(db_, std::string("SELECT ") + kConflictColumns +
                                                               " FROM conflicts ORDER BY detected_at ASC"));
    return read_all<ConflictRecord>(statement, row_to_conflict);
}

StoreResult<std::int64_t> Store::conflict_count() {
    return query_count(db_, "SELECT COUNT(*) FROM conflicts");
}

// ---------------------------------------------------------------- local changes

StoreResult<void> Store::stage_change(const RecordPatch& patch) {
    // Checked before anything is written. A payload of exactly kMaxSealedPayload bytes passes.
    if (patch.payload.size() > kMaxSealedPayload)
        return std::unexpected(StoreError::too_large(patch.payload.size(), kMaxSealedPayload));
    const std::int64_t updated_at = patch.updated_at.value_or(sync::now());
    const std::string hash = content_hash(patch.payload);
    // Only this entry's rows change below: a kept listing that is current
    // now takes the entry's new row instead of being read whole again. The
    // check failing fails no change: the listing is then read whole.
    const bool kept = listing_is_current().value_or(false);
    ZUV_TRY_ASSIGN(auto tx, transaction());
    // A repeated staging overwrites created_at too, so it tells of the latest one. base_version is
    // not in the update list: staged at version 7 and again after the record reached 8, it still
    // says 7.
    const std::int64_t created_at = sync::now();
    // A change staged again keeps its queue id and its first base version.
    ZUV_TRY(exec(
        db_,
        "INSERT INTO outbox (record_uuid, kind, payload_blob, base_version, updated_at, deleted, "
        "search_text, local_hash, created_at) VALUES (?1, ?2, ?3, "
        "COALESCE((SELECT version FROM records WHERE record_uuid = ?1), 0), ?4, ?5, ?6, ?7, ?8) "
        "ON CONFLICT(record_uuid) DO UPDATE SET kind = excluded.kind, payload_blob = excluded.payload_blob, "
        "updated_at = excluded.updated_at, deleted = excluded.deleted, search_text = excluded.search_text, "
        "local_hash = excluded.local_hash, created_at = excluded.created_at",
        {patch.record_uuid, patch.kind, bytes_of(patch.payload), updated_at, flag_param(patch.deleted),
         patch.search_text, hash, created_at}));
    // A record in a state other than 'synced' keeps that state. An entry that exists only in the
    // outbox has no row here, and nothing changes.
    ZUV_TRY(exec(db_,
                 "UPDATE records SET sync_state = 'dirty' WHERE record_uuid = ?1 AND sync_state = 'synced'",
                 {patch.record_uuid}));
    // The commit comes before relist, so the kept listing does not take in a row that could still
    // be rolled back.
    ZUV_TRY(tx.commit());
    if (kept) relist(patch.record_uuid);
    return {};
}

// Removes the outbox row alone. The record's sync_state stays, so one marked 'dirty' is still
// counted by dirty_count until set_sync_state changes it.
StoreResult<void> Store::drop_pending(std::string_view record_uuid) {
    return exec(db_, "DELETE FROM outbox WHERE record_uuid = ?1", {record_uuid});
}

// Updates both tables, since the merged view shows the outbox text where there is one. The <> test
// skips rows that already hold the text, so an unchanged text returns false and leaves the kept
// listing current.
StoreResult<bool> Store::set_search_text(std::string_view record_uuid, std::string_view search_text) {
    ZUV_TRY(exec(db_, "UPDATE records SET search_text = ?2 WHERE record_uuid = ?1 AND search_text <> ?2",
                 {record_uuid, search_text}));
    // Read before the next update, because sqlite3_changes64 tells only of the latest one.
    const auto in_records = sqlite3_changes64(db_);
    ZUV_TRY(exec(db_, "UPDATE outbox SET search_text = ?2 WHERE record_uuid = ?1 AND search_text <> ?2",
                 {record_uuid, search_text}));
    const auto in_outbox = sqlite3_changes64(db_);
    return in_records + in_outbox > 0;
}

// While the entry has an outbox row, the merged view shows 'dirty' whatever is stored here.
StoreResult<void> Store::set_sync_state(std::string_view record_uuid, SyncState state) {
    return exec(db_, "UPDATE records SET sync_state = ?2 WHERE record_uuid = ?1",
                {record_uuid, state.as_str()});
}

// Staging again leaves the base version of a waiting change alone, so a new base is set here.
// Without an outbox row nothing changes, and the call still succeeds.
StoreResult<void> Store::set_base_version(std::string_view record_uuid, std::int64_t version) {
    return exec(db_, "UPDATE outbox SET base_version = ?2 WHERE record_uuid = ?1", {record_uuid, version});
}

// The records and outbox rows of the entry stay as they are.
StoreResult<void> Store::clear_conflict(std::string_view record_uuid) {
    return exec(db_, "DELETE FROM conflicts WHERE record_uuid = ?1", {record_uuid});
}

// ---------------------------------------------------------------- password change

StoreResult<std::int64_t> Store::rekey_payloads(const PayloadTransform& transform) {
    // One transaction covers all three tables, so an error from the transform or from a write
    // leaves each payload as it was. The result counts payloads, not rows: a conflict with both
    // sides changed adds 2.
    ZUV_TRY_ASSIGN(auto tx, transaction());
    std::int64_t changed = 0;

    // Offers `payload` to the transform; true (and the new bytes in `out`)
    // when it changed.
    const auto offer = [&](const Bytes& payload, Bytes& out) -> StoreResult<bool> {
        ZUV_TRY_ASSIGN(auto result, transform(bytes_of(payload)));
        // No result and an equal result both leave the payload alone, which saves a write and
        // keeps the count to real changes.
        if (!result || *result == payload) return false;
        out = std::move(*result);
        ++changed;
        return true;
    };

    // A table name cannot be a bound parameter, so it is joined into the SQL from this fixed list.
    for (const char* table : {"records", "outbox"}) {
        ZUV_TRY_ASSIGN(
            auto statement,
            Statement::prepare(db_, std::string("SELECT record_uuid, payload_blob FROM ") + table));
        // All rows are read before the first update, since SQLite leaves it undefined whether a
        // running SELECT sees rows changed in its table meanwhile.
        std::vector<std::pair<std::string, Bytes>> rows;
        for (;;) {
            ZUV_TRY_ASSIGN(const bool more, statement.step());
            if (!more) break;
            ZUV_TRY_ASSIGN(auto uuid, statement.text(0));
            ZUV_TRY_ASSIGN(auto payload, statement.blob(1));
            rows.emplace_back(std::move(uuid), std::move(payload));
        }
        for (const auto& [uuid, payload] : rows) {
            Bytes fresh;
            ZUV_TRY_ASSIGN(const bool differs, offer(payload, fresh));
            if (!differs) continue;
            // local_hash is taken from the payload bytes, as in stage_change, so both are written
            // together.
            ZUV_TRY(exec(db_,
                         std::string("UPDATE ") + table +
                             " SET payload_blob = ?2, local_hash = ?3 WHERE record_uuid = ?1",
                         {uuid, bytes_of(fresh), content_hash(fresh)}));
        }
    }

    ZUV_TRY_ASSIGN(
        auto statement,
        Statement::prepare(db_, "SELECT record_uuid, local_payload, server_payload FROM conflicts"));
    struct ConflictPayloads {
        std::string uuid;
        Bytes local;
        Bytes server;
    };
    std::vector<ConflictPayloads> conflicts;
    for (;;) {
        ZUV_TRY_ASSIGN(const bool more, statement.step());
        if (!more) break;
        ConflictPayloads row;
        ZUV_TRY_ASSIGN(row.uuid, statement.text(0));
        ZUV_TRY_ASSIGN(row.local, statement.blob(1));
        ZUV_TRY_ASSIGN(row.server, statement.blob(2));
        conflicts.push_back(std::move(row));
    }
    for (const auto& row : conflicts) {
        Bytes fresh;
        ZUV_TRY_ASSIGN(const bool local_differs, offer(row.local, fresh));
        if (local_differs) {
            ZUV_TRY(exec(db_, "UPDATE conflicts SET local_payload = ?2 WHERE record_uuid = ?1",
                         {row.uuid, bytes_of(fresh)}));
        }
        // fresh can be used again: offer fills it only when it returns true, so the local side's
        // bytes do not end up in server_payload.
        ZUV_TRY_ASSIGN(const bool server_differs, offer(row.server, fresh));
        if (server_differs) {
            ZUV_TRY(exec(db_, "UPDATE conflicts SET server_payload = ?2 WHERE record_uuid = ?1",
                         {row.uuid, bytes_of(fresh)}));
        }
    }

    // The updates have raised the change count, so a kept listing, whose rows carry local_hash, is
    // read again at its next use.
    ZUV_TRY(tx.commit());
    return changed;
}

}  // namespace zuv::store
