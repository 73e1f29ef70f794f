/*
 * Gives the store's values their outside forms: a sync state its text and back, queued changes
 * their JSON, and payload bytes a hex digest.
 */
#include "zuv/store/model.hpp"

#include <sodium.h>

#include <array>

namespace zuv::store {

SyncState SyncState::parse(std::string_view text) noexcept {
    if (text == "synced") return Synced;
    if (text == "conflict") return Conflict;
    return Dirty;
}

std::string_view SyncState::as_str() const noexcept {
    switch (value_) {
        case Synced:
            return "synced";
        case Conflict:
            return "conflict";
        // Shares the final return, so a value outside the enumerators still yields a text, one
        // that parse reads back as Dirty.
        case Dirty:
            break;
    }
    return "dirty";
}

json::Value RecordChange::serialize() const {
    json::Value v = json::Value::object();
    v["recordUuid"] = record_uuid;
    v["kind"] = kind;
    v["payload"] = payload;
    v["baseVersion"] = base_version;
    v["updatedAt"] = updated_at;
    v["deleted"] = deleted;
    return v;
}

json::Value RecordChange::serialize_list(const std::vector<RecordChange>& changes) {
    json::Value list = json::Value::array();
    for (const auto& c : changes) list.push_back(c.serialize());
    return list;
}

std::string content_hash(std::span<const std::uint8_t> payload) {
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), payload.data(), payload.size());
    // Two digits for each of the 32 bytes plus the NUL that sodium_bin2hex appends, 65 in all; the
    // returned string takes only the first 64.
    std::array<char, crypto_hash_sha256_BYTES * 2 + 1> hex{};
    sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
    return std::string(hex.data(), crypto_hash_sha256_BYTES * 2);
}

}  // namespace zuv::store
