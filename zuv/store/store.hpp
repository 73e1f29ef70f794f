#pragma once

// The local vault: one SQLite database holding the confirmed records, the
// outbox of local changes, the conflicts and the metadata.
//
// A Store owns one connection opened without the engine's own mutex: it may
// be used from any thread, but only by one at a time (the application keeps
// it behind one lock).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zuv/store/error.hpp"
#include "zuv/store/model.hpp"

struct sqlite3;

namespace zuv::store {

template <class T>
using StoreResult = std::expected<T, StoreError>;

// The schema version this client reads and writes.
inline constexpr std::int64_t kSchemaVersion = 1;

// The largest sealed payload a change may have. The server takes request
// bodies of up to 8 MiB; Base64 makes 2 MiB of payload about 2.7 MiB, so any
// one change fits in a push with room to spare.
inline constexpr std::size_t kMaxSealedPayload = 2 * 1024 * 1024;

// Snapshot of the metadata.
struct Meta {
    std::optional<std::string> server_url;
    std::optional<std::string> login_name;
    std::optional<std::int64_t> account_id;  // absent when missing or not a number
    std::optional<std::int64_t> device_id;   // absent when missing or not a number
    std::optional<std::string> device_uuid;
    std::optional<std::string> wrap_salt;
    std::optional<std::string> key_commit;
    std::optional<std::string> commit_tag;
    std::int64_t key_version = 0;  // 0 when missing or not a number
    std::optional<std::string> master_verifier;
    std::int64_t sync_cursor = 0;   // 0 when missing or not a number
    std::int64_t last_sync_at = 0;  // 0 when missing or not a number

    friend bool operator==(const Meta&, const Meta&) = default;
};

// What the account flows hand to Store::save_account.
struct AccountBinding {
    std::string server_url;
    std::string login_name;
    std::string wrap_salt;
    std::string key_commit;
    std::string commit_tag;
    std::int64_t account_id = 0;
    std::int64_t device_id = 0;
    std::int64_t key_version = 0;
};

// Reads a metadata integer: an optional "+" or "-", then one or more ASCII
// digits and nothing else, within the signed 64-bit range.
std::optional<std::int64_t> parse_meta_int(std::string_view text) noexcept;

// A transaction on the store's connection, begun with "BEGIN DEFERRED".
// Ending it without a successful commit() rolls it back.
class Transaction {
public:
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    StoreResult<void> commit();

private:
    friend class Store;
    explicit Transaction(sqlite3* db) noexcept : db_(db) {}

    sqlite3* db_;
    bool done_ = false;
};

// Hands back the new form of a sealed payload, or nothing to leave it as is.
using PayloadTransform =
    std::function<StoreResult<std::optional<Bytes>>(std::span<const std::uint8_t> payload)>;

class Store {
public:
    // Opens (creating when missing) the database file at `path`; the directory
    // must exist. Creates or checks the schema and its version.
    static StoreResult<Store> open(const std::filesystem::path& path);
    // The same on a private in-memory database.
    static StoreResult<Store> open_in_memory();

    Store(Store&& other) noexcept;
    Store& operator=(Store&& other) noexcept;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store();

    StoreResult<Transaction> transaction();

    // ---- metadata ----
    StoreResult<std::optional<std::string>> get_meta(std::string_view key);
    StoreResult<void> set_meta(std::string_view key, std::string_view value);
    StoreResult<void> delete_meta(std::string_view key);
    // This installation's identifier, made and stored on first ask.
    StoreResult<std::string> device_uuid();
    StoreResult<Meta> meta();
    StoreResult<void> save_account(const AccountBinding& binding);
    // Stores the cursor and the last sync time (now) together.
    StoreResult<void> commit_sync(std::int64_t cursor);
    StoreResult<std::int64_t> sync_cursor();
    // Empties the outbox and the conflicts and forgets the account binding and
    // the sync position; keeps the records and the local settings.
    StoreResult<void> reset_account_sync();

    // ---- reading entries ----
    // The `records` row only, a queued change not merged.
    StoreResult<std::optional<LocalRecord>> get_record(std::string_view record_uuid);
    // The merged view, newest first, equal times by identifier; with
    // `Payloads::Left` every row's payload is empty. A listing without
    // payloads outside a transaction is filtered from the rows kept since
    // the last read, as long as no row of the database changed since then
    // (on this connection or another); a change staged here on a current
    // listing has its entry's row read again in its place. The live count
    // is counted from those rows too while they are current.
    enum class Payloads { Included, Left };
    StoreResult<std::vector<LocalRecord>> list_records(std::optional<std::string_view> search,
                                                       std::optional<std::string_view> kind,
                                                       bool include_deleted,
                                                       Payloads payloads = Payloads::Included);
    StoreResult<std::int64_t> live_count();
    StoreResult<std::int64_t> dirty_count();
    StoreResult<std::vector<std::string>> dirty_uuids();
    StoreResult<std::int64_t> pending_count();
    StoreResult<std::optional<OutboxEntry>> pending_change(std::string_view record_uuid);
    StoreResult<std::vector<OutboxEntry>> pending_changes(std::int64_t limit);
    // Oldest first: at most `limit` changes, without those of `skip`, and no
    // more than fit together in `max_payload_bytes` of sealed payload; the
    // oldest one always, whatever its size.
    StoreResult<std::vector<OutboxEntry>> pending_batch(std::int64_t limit, std::int64_t max_payload_bytes,
                                                        std::span<const std::string> skip);
    StoreResult<std::optional<ConflictRecord>> get_conflict(std::string_view record_uuid);
    // Oldest first.
    StoreResult<std::vector<ConflictRecord>> list_conflicts();
    StoreResult<std::int64_t> conflict_count();

    // ---- local changes ----
    // Queues the change; a payload above kMaxSealedPayload is refused
    // (TooLarge) and nothing is written.
    StoreResult<void> stage_change(const RecordPatch& patch);
    StoreResult<void> drop_pending(std::string_view record_uuid);
    // True when a row of `records` or `outbox` changed.
    StoreResult<bool> set_search_text(std::string_view record_uuid, std::string_view search_text);
    StoreResult<void> set_sync_state(std::string_view record_uuid, SyncState state);
    StoreResult<void> set_base_version(std::string_view record_uuid, std::int64_t version);
    StoreResult<void> clear_conflict(std::string_view record_uuid);

    // ---- synchronisation ----
    // Writes a pulled copy unless a local change of the entry is staged; a
    // copy that is the staged change itself is taken as its acceptance.
    StoreResult<void> apply_remote(const RemoteRecord& remote);
    // Applies one pulled page and stores its cursor, all in one transaction.
    StoreResult<void> apply_remote_page(std::span<const RemoteRecord> page, std::int64_t next_since);
    // Records the server's acceptance of a pushed change.
    StoreResult<void> apply_pushed(std::string_view record_uuid, std::int64_t version,
                                   std::string_view pushed_hash);
    // The same for a batch, in order, in one transaction.
    StoreResult<PushOutcome> apply_pushed_batch(std::span<const PushedChange> accepted);
    // Moves a rejected change out of the outbox into `conflicts`. An empty
    // local side (nothing was queued) leaves a change already kept there.
    StoreResult<void> mark_conflict(std::string_view record_uuid, const ConflictSides& sides);

    // ---- password change ----
    // Offers every stored payload to the transform in one transaction; returns
    // how many it changed.
    StoreResult<std::int64_t> rekey_payloads(const PayloadTransform& transform);

private:
    explicit Store(sqlite3* db) noexcept : db_(db) {}
    static StoreResult<Store> connect(const std::string& filename);
    static StoreResult<Store> init(Store store);

    StoreResult<void> write_sync_position(std::int64_t cursor);
    // The merged view's rows in listing order; with `record_uuid`, that
    // entry's row alone (none when it has no row).
    StoreResult<std::vector<LocalRecord>> read_listing(std::optional<std::string_view> search,
                                                       std::optional<std::string_view> kind,
                                                       bool include_deleted, Payloads payloads,
                                                       std::optional<std::string_view> record_uuid = {});
    // Every row of the merged view without payloads, deleted ones too, in
    // listing order, and the database's state when they were read.
    struct Listing {
        std::vector<LocalRecord> rows;
        std::int64_t changes = 0;
        std::int64_t data_version = 0;
    };
    StoreResult<const Listing*> current_listing();
    // Whether the kept listing still holds the merged view as it is.
    StoreResult<bool> listing_is_current();
    // After this connection committed a change of one entry's rows, and
    // nothing else, while the kept listing was current: that entry's row read
    // again in its place (the identifier is a key of both tables, so there is
    // at most one). A failed read drops the kept listing, which is then read
    // whole next time.
    void relist(std::string_view record_uuid);

    sqlite3* db_ = nullptr;
    std::optional<Listing> listing_;
};

// The file name handed to the engine for a path: a "file:" URI with every
// byte outside the unreserved set and "/" percent-encoded.
std::string sqlite_file_uri(const std::filesystem::path& path);

}  // namespace zuv::store
