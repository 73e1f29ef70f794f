#pragma once

// The records that cross the store's boundary. Payloads are sealed bytes the
// store never opens; times are milliseconds since the Unix epoch.

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zuv/json/writer.hpp"

namespace zuv::store {

using Bytes = std::vector<std::uint8_t>;

// State of a `records` row, stored as its text.
class SyncState {
public:
    enum Value : std::uint8_t {
        Synced = 0,    // the row equals the server's copy
        Dirty = 1,     // a local change of it waits in the outbox
        Conflict = 2,  // the server rejected the local change
    };

    constexpr SyncState(Value value) noexcept : value_(value) {}  // NOLINT(google-explicit-constructor)

    // "synced" and "conflict" exactly; every other text reads as dirty.
    static SyncState parse(std::string_view text) noexcept;

    std::string_view as_str() const noexcept;
    constexpr Value value() const noexcept { return value_; }
    constexpr operator Value() const noexcept { return value_; }  // NOLINT(google-explicit-constructor)

private:
    Value value_;
};

// One row of `records`, or of the merged view.
struct LocalRecord {
    std::string record_uuid;
    std::string kind;
    Bytes payload_blob;
    std::int64_t version = 0;  // 0 in the merged view for an entry the server never confirmed
    std::int64_t updated_at = 0;
    bool deleted = false;
    SyncState sync_state = SyncState::Dirty;
    std::string search_text;
    std::string local_hash;

    friend bool operator==(const LocalRecord&, const LocalRecord&) = default;
};

// One staged local change (a row of `outbox`).
struct OutboxEntry {
    std::int64_t id = 0;  // queue position, never reused
    std::string record_uuid;
    std::string kind;
    Bytes payload_blob;
    std::int64_t base_version = 0;  // server version the change was made against
    std::int64_t updated_at = 0;
    bool deleted = false;
    std::string search_text;
    std::string local_hash;
    std::int64_t created_at = 0;  // when the change was last staged

    friend bool operator==(const OutboxEntry&, const OutboxEntry&) = default;
};

// A local edit or deletion handed to Store::stage_change.
struct RecordPatch {
    std::optional<std::int64_t> updated_at;  // absent: now
    std::string record_uuid;
    std::string kind;
    Bytes payload;  // a deletion carries the tombstone payload
    std::string search_text;
    bool deleted = false;
};

// A server copy handed to Store::apply_remote.
struct RemoteRecord {
    std::string record_uuid;
    std::string kind;
    Bytes payload;
    std::string search_text;
    std::int64_t version = 0;
    std::int64_t updated_at = 0;
    bool deleted = false;
};

// One row of `conflicts`: a rejected local change with the server's copy.
struct ConflictRecord {
    std::string record_uuid;
    Bytes local_payload;
    std::string local_kind;
    Bytes server_payload;
    std::string server_kind;
    std::int64_t server_version = 0;
    std::int64_t server_updated_at = 0;
    bool server_deleted = false;
    std::int64_t detected_at = 0;
    bool local_deleted = false;  // the rejected local change was a deletion

    friend bool operator==(const ConflictRecord&, const ConflictRecord&) = default;
};

// The two sides of a rejected change, handed to Store::mark_conflict.
struct ConflictSides {
    Bytes local_payload;
    std::string local_kind;
    Bytes server_payload;
    std::string server_kind;
    std::int64_t server_version = 0;
    std::int64_t server_updated_at = 0;
    bool server_deleted = false;
    bool local_deleted = false;
};

// The server's acceptance of one pushed change, as Store::apply_pushed takes
// it; a batch of them is applied in one transaction.
struct PushedChange {
    std::string record_uuid;
    std::int64_t version = 0;  // the accepted version
    std::string local_hash;    // content hash of the change as it was pushed
};

// What applying a batch of acceptances did to the outbox.
struct PushOutcome {
    std::int64_t moved = 0;      // changes written to `records` and gone from the outbox
    std::int64_t rebased = 0;    // changes staged again meanwhile, now based on the accepted version
    std::int64_t gone = 0;       // changes no longer queued when the acceptance arrived
    std::int64_t unchanged = 0;  // changes staged again meanwhile and already based on that version

    // Whether the outbox moved on: false only when every acceptance left its
    // change queued exactly as it was.
    bool progressed() const noexcept { return moved + rebased + gone > 0; }

    friend bool operator==(const PushOutcome&, const PushOutcome&) = default;
};

// One queued local change as a push sends it.
struct RecordChange {
    std::string record_uuid;
    std::string kind;
    std::string payload;  // the sealed payload, standard padded Base64
    std::int64_t base_version = 0;
    std::int64_t updated_at = 0;
    bool deleted = false;

    // An object whose keys are in byte order: baseVersion, deleted, kind,
    // payload, recordUuid, updatedAt.
    json::Value serialize() const;
    // An array of such objects, in list order.
    static json::Value serialize_list(const std::vector<RecordChange>& changes);

    friend bool operator==(const RecordChange&, const RecordChange&) = default;
};

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string content_hash(std::span<const std::uint8_t> payload);

}  // namespace zuv::store
