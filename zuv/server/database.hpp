#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zuv/server/credential.hpp"
#include "zuv/server/error.hpp"

struct sqlite3;

// The server's own SQLite database: accounts with their key material,
// devices, bearer tokens, recovery envelopes and the sealed records. Nothing
// here is ever opened: salts, wrapped keys, envelopes and payloads are kept
// as the client sent them, and tokens, authentication hashes and recovery
// proofs only as digests.
namespace zuv::server {

template <class T>
using DbResult = std::expected<T, ServerError>;

// The key material of an account, as registration or a password change sets it.
struct KeyMaterial {
    credential::Digest auth_digest{};
    std::string kdf_salt;
    std::string wrap_salt;
    std::string key_commit;
    std::string commit_tag;
};

struct Account {
    std::int64_t id = 0;
    std::string login_name;
    KeyMaterial keys;
    std::int64_t key_version = 0;
    // The account's sequence number: raised by one for every record change.
    std::int64_t seq = 0;
};

// A device as a request describes it.
struct DeviceFields {
    std::string uuid;
    std::string name;
    std::string platform;
    std::string app_version;
};

struct Device {
    std::int64_t id = 0;
    std::string uuid;
    std::string name;
    std::string platform;
    std::int64_t last_seen_at = 0;
    bool revoked = false;
};

enum class TokenScope {
    Session,   // every call of a signed-in device
    Recovery,  // only the completion of a recovery
};

struct TokenGrant {
    std::int64_t account_id = 0;
    std::int64_t device_id = 0;
    TokenScope scope = TokenScope::Session;
};

struct Envelope {
    std::string rec_salt;
    std::string rec_commit;
    credential::Digest proof_digest{};
    std::int64_t key_version = 0;
};

struct StoredRecord {
    std::string uuid;
    std::string kind;
    std::string payload;
    std::int64_t version = 0;
    std::int64_t updated_at = 0;
    bool deleted = false;
    std::int64_t server_seq = 0;
};

class Database;

// One write transaction; rolled back when dropped without commit().
class Transaction {
public:
    Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();

    DbResult<void> commit();

private:
    friend class Database;
    explicit Transaction(sqlite3* db) : db_(db) {}
    sqlite3* db_;
};

// One connection; not safe for concurrent use (the server serialises requests).
class Database {
public:
    // `path` is a file name, or ":memory:" for a database that keeps nothing.
    static DbResult<Database> open(const std::string& path);

    Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    Database& operator=(Database&&) = delete;
    ~Database();

    DbResult<Transaction> begin();

    // Accounts.
    DbResult<std::optional<Account>> account_by_name(std::string_view login_name);
    DbResult<std::optional<Account>> account(std::int64_t account_id);
    // Creates the account at key version 1; nullopt when the name is taken.
    DbResult<std::optional<std::int64_t>> create_account(std::string_view login_name, const KeyMaterial& keys,
                                                         std::int64_t now);
    // Stores new key material and raises the key version by one; answers the new version.
    DbResult<std::int64_t> replace_keys(std::int64_t account_id, const KeyMaterial& keys);
    DbResult<void> set_seq(std::int64_t account_id, std::int64_t seq);

    // Devices.
    // Adds the device, or refreshes the name, platform, version and last
    // activity of the one with that identifier and lifts its revocation;
    // answers its id.
    DbResult<std::int64_t> upsert_device(std::int64_t account_id, const DeviceFields& device,
                                         std::int64_t now);
    DbResult<void> touch_device(std::int64_t device_id, std::int64_t now);
    DbResult<std::vector<Device>> devices(std::int64_t account_id);
    // Marks the device revoked until it signs in again; false when the
    // account has no such device.
    DbResult<bool> revoke_device(std::int64_t account_id, std::int64_t device_id);

    // Tokens, by the digest of their text.
    DbResult<void> add_token(const credential::Digest& digest, const TokenGrant& grant, std::int64_t now);
    DbResult<std::optional<TokenGrant>> token(const credential::Digest& digest);
    DbResult<void> drop_token(const credential::Digest& digest);
    DbResult<void> drop_account_tokens(std::int64_t account_id);
    DbResult<void> drop_device_tokens(std::int64_t device_id);

    // The account's recovery envelope (at most one; an upload replaces it).
    DbResult<void> put_envelope(std::int64_t account_id, const Envelope& envelope);
    DbResult<std::optional<Envelope>> envelope(std::int64_t account_id);

    // Records.
    DbResult<std::optional<StoredRecord>> record(std::int64_t account_id, std::string_view uuid);
    // Records whose server_seq is above `since`, in server_seq order, at most `limit`.
    DbResult<std::vector<StoredRecord>> records_after(std::int64_t account_id, std::int64_t since,
                                                      std::int64_t limit);
    DbResult<void> write_record(std::int64_t account_id, const StoredRecord& record);
    DbResult<std::int64_t> live_records(std::int64_t account_id);

private:
    explicit Database(sqlite3* db) : db_(db) {}
    sqlite3* db_;
};

}  // namespace zuv::server
