#include "zuv/store/sync.hpp"

#include <sodium.h>

#include <iostream>
#include <ostream>

namespace zuv::store::sync {

// ---------------------------------------------------------------- errors

std::string_view SyncError::text() const noexcept {
    if (const auto* text = std::get_if<std::string>(&body_)) return *text;
    return {};
}

std::string SyncError::message() const {
    switch (kind_) {
        case Kind::LocalStore:
            return "本地库出错：" + std::get<StoreError>(body_).message();
        case Kind::Unauthorized:
            return "登录状态已失效";
        case Kind::Conflicts:
            return "有 " + std::to_string(std::get<ConflictError>(body_).conflicts.size()) + " 条冲突待处理";
        case Kind::Network:
            return "网络问题，稍后重试：" + std::string(text());
        case Kind::Failed:
            return "同步失败：" + std::string(text());
    }
    return {};
}

std::ostream& operator<<(std::ostream& out, const SyncError& error) { return out << error.message(); }

std::string conflicts_not_removed(std::size_t reported) {
    return "服务端报了 " + std::to_string(reported) + " 条冲突，但本地一条都没被摘下来 —— 协议对不上，停手";
}

std::string cursor_not_advanced(std::int64_t since, std::int64_t next_since) {
    return "服务端说还有下一页，游标却没有往前走（" + std::to_string(since) + " → " +
           std::to_string(next_since) + "） —— 协议对不上，停手";
}

std::string conflict_of_other_record(std::string_view conflict_uuid, std::string_view server_uuid) {
    return "服务端报的冲突 " + std::string(conflict_uuid) + " 附带的却是另一条记录 " +
           std::string(server_uuid) + " 的副本 —— 协议对不上，停手";
}

std::string conflict_outside_batch(std::string_view conflict_uuid) {
    return "服务端报的冲突 " + std::string(conflict_uuid) + " 不是这一批推上去的改动 —— 协议对不上，停手";
}

namespace detail {
void log_noop(std::int64_t cursor) {
    std::cerr << "[zuv-sync] 服务端序号 " << cursor << " 没变，本地也没有待推 —— 什么都不做\n";
}
}  // namespace detail

// ---------------------------------------------------------------- utilities

std::int64_t millis_since_epoch(std::chrono::system_clock::time_point instant) noexcept {
    const auto since = instant.time_since_epoch();
    if (since < std::chrono::system_clock::duration::zero()) return 0;
    return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::int64_t now() noexcept { return millis_since_epoch(std::chrono::system_clock::now()); }

std::string encode_base64(std::span<const std::uint8_t> bytes) {
    const std::size_t size = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    std::string out(size, '\0');
    sodium_bin2base64(out.data(), size, bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(size - 1);  // the terminating NUL
    return out;
}

SyncResult<Bytes> decode_base64(std::string_view text) {
    // Every four characters carry at most three bytes.
    Bytes out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    // No characters to ignore and no end pointer: the whole text must be
    // canonical padded Base64.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::unexpected(SyncError::failed(std::string(kBadBase64)));
    }
    out.resize(length);
    return out;
}

// ---------------------------------------------------------------- ports

StoreResult<StoreLock::Lock> lock_store(StoreLock& lock) {
    auto locked = lock.lock();
    if (!locked) return std::unexpected(StoreError::lock_poisoned());
    return std::move(*locked);
}

// ---------------------------------------------------------------- conflicts

namespace {
constexpr std::string_view kNoLocalSide = "这条冲突没有本地的改动可以保留，只能保留服务端的版本";
}

StoreResult<void> resolve_conflict(Store& store, std::string_view record_uuid, bool keep_local) {
    ZUV_TRY_ASSIGN(const auto found, store.get_conflict(record_uuid));
    if (!found) return std::unexpected(StoreError::not_found(std::string(record_uuid)));
    const ConflictRecord& conflict = *found;

    if (keep_local) {
        // The rejected change left the outbox when the conflict was recorded,
        // so a change queued now is a newer edit: it is the local side to
        // keep, not the older payload kept in the conflict row.
        ZUV_TRY_ASSIGN(const auto queued, store.pending_change(record_uuid));
        if (!queued) {
            // Nothing was queued when the server refused: an empty payload
            // would overwrite the server's copy with nothing anyone can open.
            if (conflict.local_payload.empty())
                return std::unexpected(StoreError::invalid(std::string(kNoLocalSide)));
            const RecordPatch patch{.updated_at = now(),
                                    .record_uuid = std::string(record_uuid),
                                    .kind = conflict.local_kind,
                                    .payload = conflict.local_payload,
                                    .search_text = {},
                                    .deleted = conflict.local_deleted};
            ZUV_TRY(store.stage_change(patch));
        }
        ZUV_TRY(store.set_base_version(record_uuid, conflict.server_version));
    } else {
        // The user chose the server's version: a queued change of the record
        // goes first, else the store would skip the server's copy.
        ZUV_TRY(store.drop_pending(record_uuid));
        ZUV_TRY_ASSIGN(const auto current, store.get_record(record_uuid));
        // A newer copy pulled since the conflict was recorded stays.
        if (!current || current->version <= conflict.server_version) {
            const RemoteRecord server{.record_uuid = std::string(record_uuid),
                                      .kind = conflict.server_kind,
                                      .payload = conflict.server_payload,
                                      .search_text = {},
                                      .version = conflict.server_version,
                                      .updated_at = conflict.server_updated_at,
                                      .deleted = conflict.server_deleted};
            ZUV_TRY(store.apply_remote(server));
        }
    }
    ZUV_TRY(store.clear_conflict(record_uuid));
    return store.set_sync_state(record_uuid, keep_local ? SyncState::Dirty : SyncState::Synced);
}

}  // namespace zuv::store::sync
