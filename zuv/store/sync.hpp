#pragma once

// One synchronisation pass between the local store and the server, the
// settling of a conflict, and the clock and Base64 codec shared by the rest
// of the program.
//
// The engine knows neither SQL nor HTTP: it reaches the store through a
// `SyncStore` port and the server through a `SyncApi` port, both resolved at
// build time. Payloads stay sealed throughout.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "zuv/json/try.hpp"
#include "zuv/store/error.hpp"
#include "zuv/store/guarded.hpp"
#include "zuv/store/model.hpp"
#include "zuv/store/store.hpp"
#include "zuv/store/sync_dto.hpp"

namespace zuv::store::sync {

// ---------------------------------------------------------------- errors and counts

// The server's rejection of a pushed batch.
struct ConflictError {
    std::vector<dto::Conflict> conflicts;
    std::int64_t server_seq = 0;

    friend bool operator==(const ConflictError&, const ConflictError&) = default;
};

// The error of a pass; message() is the sentence shown to the user.
class SyncError {
public:
    enum class Kind : std::uint8_t { LocalStore, Unauthorized, Conflicts, Network, Failed };

    static SyncError local_store(StoreError error) { return SyncError(Kind::LocalStore, std::move(error)); }
    static SyncError unauthorized() { return SyncError(Kind::Unauthorized, std::monostate()); }
    static SyncError conflicts(ConflictError error) { return SyncError(Kind::Conflicts, std::move(error)); }
    static SyncError network(std::string text) { return SyncError(Kind::Network, std::move(text)); }
    static SyncError failed(std::string text) { return SyncError(Kind::Failed, std::move(text)); }
    // A Failed whose request the server refused as too large (413).
    static SyncError too_large(std::string text) {
        SyncError e(Kind::Failed, std::move(text));
        e.too_large_ = true;
        return e;
    }

    Kind kind() const noexcept { return kind_; }
    // The carried store error (LocalStore only).
    const StoreError* store_error() const noexcept { return std::get_if<StoreError>(&body_); }
    // The carried rejection (Conflicts only).
    const ConflictError* conflict_error() const noexcept { return std::get_if<ConflictError>(&body_); }
    // The carried text (Network and Failed), else empty.
    std::string_view text() const noexcept;
    // Whether the server refused the request as too large.
    bool is_too_large() const noexcept { return too_large_; }

    std::string message() const;

    friend bool operator==(const SyncError&, const SyncError&) = default;

private:
    using Body = std::variant<std::monostate, StoreError, ConflictError, std::string>;
    SyncError(Kind kind, Body body) : kind_(kind), body_(std::move(body)) {}

    Kind kind_;
    Body body_;
    bool too_large_ = false;
};

std::ostream& operator<<(std::ostream& out, const SyncError& error);

template <class T>
using SyncResult = std::expected<T, SyncError>;

// The result of one pass.
struct SyncCounts {
    std::uint64_t pulled = 0;     // pulled records handed to the store, skipped ones included
    std::uint64_t pushed = 0;     // accepted changes of the pushed batches
    std::uint64_t conflicts = 0;  // conflicts recorded from rejections
    std::int64_t cursor = 0;      // the store's cursor at the end (the server's sequence on a no-op)
    bool noop = false;            // nothing new on either side
    // Changes the server refused as too large even alone, oldest first: they
    // stay queued, and the rest of the outbox went out without them.
    std::vector<std::string> too_large{};

    friend bool operator==(const SyncCounts&, const SyncCounts&) = default;
};

// Pages and batches of the pass.
inline constexpr std::uint32_t kPageSize = 200;
inline constexpr std::int64_t kBatchSize = 200;
// The sealed payload bytes of one batch: Base64 makes 4 MiB of them, and with
// the rest of 200 changes the body stays near half of the server's 8 MiB.
// A single larger change (queued before the store capped them) goes alone.
inline constexpr std::int64_t kBatchPayloadBytes = 3 * 1024 * 1024;
// The most pages one pass pulls (100,000 records); a pass that stops there has
// committed every page, and the next one goes on from its cursor.
inline constexpr std::size_t kMaxPagesPerPass = 500;

// The engine's own failure texts, shown through "同步失败：{}".
inline constexpr std::string_view kBadBase64 = "服务端回了不合法的 base64";
inline constexpr std::string_view kNothingDecided = "服务端既没有接受也没有拒绝任何一条改动";
std::string conflicts_not_removed(std::size_t reported);
std::string cursor_not_advanced(std::int64_t since, std::int64_t next_since);
inline constexpr std::string_view kAppliedOutsideBatch =
    "服务端说接受了改动，却没有一条是这一批推上去的 —— 协议对不上，停手";
inline constexpr std::string_view kOutboxUnmoved =
    "服务端接受了这一批，本地待推的改动却既没有摘下也没有换新的基准版本 —— 协议对不上，停手";
std::string conflict_of_other_record(std::string_view conflict_uuid, std::string_view server_uuid);
inline constexpr std::string_view kEmptyPageWithMore =
    "服务端说还有下一页，这一页却一条记录都没有 —— 协议对不上，停手";
std::string conflict_outside_batch(std::string_view conflict_uuid);

// ---------------------------------------------------------------- utilities

// Milliseconds since the Unix epoch; 0 when the clock reads earlier.
std::int64_t now() noexcept;
// The same for a given instant.
std::int64_t millis_since_epoch(std::chrono::system_clock::time_point instant) noexcept;

// Standard padded Base64 (RFC 4648).
std::string encode_base64(std::span<const std::uint8_t> bytes);
// Strict standard Base64: padding required and canonical, nothing trimmed.
// Fails with Failed "服务端回了不合法的 base64".
SyncResult<Bytes> decode_base64(std::string_view text);

// ---------------------------------------------------------------- ports

// The store side of a pass. Every operation follows the Store operation of
// the same name and fails with a StoreError.
template <class S>
concept SyncStore = requires(S& s, std::int64_t n, std::string_view uuid, const RemoteRecord& remote,
                             const ConflictSides& sides, std::span<const RemoteRecord> page,
                             std::span<const PushedChange> accepted, std::span<const std::string> skip) {
    { s.commit_sync(n) } -> std::same_as<StoreResult<void>>;
    { s.sync_cursor() } -> std::same_as<StoreResult<std::int64_t>>;
    { s.apply_pushed(uuid, n, uuid) } -> std::same_as<StoreResult<void>>;
    { s.apply_remote(remote) } -> std::same_as<StoreResult<void>>;
    { s.mark_conflict(uuid, sides) } -> std::same_as<StoreResult<void>>;
    { s.pending_count() } -> std::same_as<StoreResult<std::int64_t>>;
    { s.pending_change(uuid) } -> std::same_as<StoreResult<std::optional<OutboxEntry>>>;
    { s.pending_changes(n) } -> std::same_as<StoreResult<std::vector<OutboxEntry>>>;
    { s.pending_batch(n, n, skip) } -> std::same_as<StoreResult<std::vector<OutboxEntry>>>;
    // A whole pulled page and its cursor, and a whole batch of acceptances,
    // each in one transaction.
    { s.apply_remote_page(page, n) } -> std::same_as<StoreResult<void>>;
    { s.apply_pushed_batch(accepted) } -> std::same_as<StoreResult<PushOutcome>>;
};

// The server side of a pass. A rejected push comes back as the error
// Conflicts.
template <class A>
concept SyncApi = requires(A& api, std::int64_t since, std::uint32_t limit,
                           const std::vector<RecordChange>& changes) {
    { api.pull(since, limit) } -> std::same_as<SyncResult<dto::PullResponse>>;
    { api.push(changes) } -> std::same_as<SyncResult<dto::PushResponse>>;
    { api.state() } -> std::same_as<SyncResult<dto::StateResponse>>;
};

// The application's one store behind its lock.
using StoreLock = Guarded<Store>;

// The locked store, or LockPoisoned for a broken lock.
StoreResult<StoreLock::Lock> lock_store(StoreLock& lock);

// The store port over the application's lock: every operation takes the lock
// and releases it before it returns, so the lock is never held from one step
// to the next nor while the engine waits for the server.
class LockedStore {
public:
    explicit LockedStore(StoreLock& lock) noexcept : lock_(&lock) {}

    StoreResult<void> commit_sync(std::int64_t cursor) {
        return with([&](Store& s) { return s.commit_sync(cursor); });
    }
    StoreResult<std::int64_t> sync_cursor() {
        return with([](Store& s) { return s.sync_cursor(); });
    }
    StoreResult<void> apply_pushed(std::string_view uuid, std::int64_t version, std::string_view hash) {
        return with([&](Store& s) { return s.apply_pushed(uuid, version, hash); });
    }
    StoreResult<void> apply_remote(const RemoteRecord& remote) {
        return with([&](Store& s) { return s.apply_remote(remote); });
    }
    StoreResult<void> mark_conflict(std::string_view uuid, const ConflictSides& sides) {
        return with([&](Store& s) { return s.mark_conflict(uuid, sides); });
    }
    StoreResult<std::int64_t> pending_count() {
        return with([](Store& s) { return s.pending_count(); });
    }
    StoreResult<std::optional<OutboxEntry>> pending_change(std::string_view uuid) {
        return with([&](Store& s) { return s.pending_change(uuid); });
    }
    StoreResult<std::vector<OutboxEntry>> pending_changes(std::int64_t limit) {
        return with([&](Store& s) { return s.pending_changes(limit); });
    }
    StoreResult<std::vector<OutboxEntry>> pending_batch(std::int64_t limit, std::int64_t max_payload_bytes,
                                                        std::span<const std::string> skip) {
        return with([&](Store& s) { return s.pending_batch(limit, max_payload_bytes, skip); });
    }
    StoreResult<void> apply_remote_page(std::span<const RemoteRecord> page, std::int64_t next_since) {
        return with([&](Store& s) { return s.apply_remote_page(page, next_since); });
    }
    StoreResult<PushOutcome> apply_pushed_batch(std::span<const PushedChange> accepted) {
        return with([&](Store& s) { return s.apply_pushed_batch(accepted); });
    }

private:
    template <class F>
    auto with(F&& step) -> decltype(step(std::declval<Store&>())) {
        auto locked = lock_store(*lock_);
        if (!locked) return std::unexpected(std::move(locked).error());
        return step(**locked);
    }

    StoreLock* lock_;
};

static_assert(SyncStore<Store>);
static_assert(SyncStore<LockedStore>);

// ---------------------------------------------------------------- the engine

namespace detail {
void log_noop(std::int64_t cursor);
}

// One pass over a store port and a server port, borrowed for the pass.
template <SyncStore S, SyncApi A>
class SyncEngine {
public:
    SyncEngine(S& store, A& api) noexcept : store_(store), api_(api) {}

    SyncResult<SyncCounts> sync();
    // The push phase of a running pass. Batches are bounded by count and by
    // size; a batch the server refuses as too large is halved, and a change
    // refused alone is left queued and named in `counts.too_large`.
    SyncResult<void> push_all(SyncCounts& counts);

private:
    template <class T>
    static SyncResult<T> local(StoreResult<T> result) {
        if (!result) return std::unexpected(SyncError::local_store(std::move(result).error()));
        if constexpr (std::is_void_v<T>) {
            return {};
        } else {
            return std::move(*result);
        }
    }

    // What a batch pushed: each change's content hash and deleted flag.
    struct Queued {
        std::string_view hash;
        bool deleted = false;
    };
    using BatchIndex = std::unordered_map<std::string_view, Queued>;

    SyncResult<void> handle_rejection(const ConflictError& rejection, const BatchIndex& batch,
                                      SyncCounts& counts);

    S& store_;
    A& api_;
};

template <SyncStore S, SyncApi A>
SyncResult<SyncCounts> SyncEngine<S, A>::sync() {
    SyncCounts counts;
    ZUV_TRY_ASSIGN(const auto state, api_.state());
    ZUV_TRY_ASSIGN(const std::int64_t stored_cursor, local(store_.sync_cursor()));
    ZUV_TRY_ASSIGN(const std::int64_t pending, local(store_.pending_count()));
    if (pending == 0 && state.server_seq == stored_cursor) {
        detail::log_noop(stored_cursor);
        counts.cursor = state.server_seq;
        counts.noop = true;
        return counts;
    }

    ZUV_TRY_ASSIGN(std::int64_t cursor, local(store_.sync_cursor()));
    for (std::size_t pages = 1;; ++pages) {
        ZUV_TRY_ASSIGN(const auto page, api_.pull(cursor, kPageSize));
        // A page that promises more without moving the cursor, or without
        // bringing anything, would keep the pass going for ever.
        if (page.has_more && page.next_since <= cursor) {
            return std::unexpected(SyncError::failed(cursor_not_advanced(cursor, page.next_since)));
        }
        if (page.has_more && page.records.empty()) {
            return std::unexpected(SyncError::failed(std::string(kEmptyPageWithMore)));
        }
        std::vector<RemoteRecord> remotes;
        remotes.reserve(page.records.size());
        for (const auto& record : page.records) {
            ZUV_TRY_ASSIGN(auto payload, decode_base64(record.payload));
            remotes.push_back(RemoteRecord{.record_uuid = record.record_uuid,
                                           .kind = record.kind,
                                           .payload = std::move(payload),
                                           .search_text = {},
                                           .version = record.version,
                                           .updated_at = record.updated_at,
                                           .deleted = record.deleted});
        }
        ZUV_TRY(local(store_.apply_remote_page(remotes, page.next_since)));
        counts.pulled += remotes.size();
        if (!page.has_more) break;
        ZUV_TRY_ASSIGN(cursor, local(store_.sync_cursor()));
        if (pages == kMaxPagesPerPass) {
            // Enough for one pass: the rest is pulled by the next, and the
            // outbox is pushed once the pull has caught up.
            counts.cursor = cursor;
            return counts;
        }
    }

    ZUV_TRY(push_all(counts));
    ZUV_TRY_ASSIGN(counts.cursor, local(store_.sync_cursor()));
    return counts;
}

template <SyncStore S, SyncApi A>
SyncResult<void> SyncEngine<S, A>::push_all(SyncCounts& counts) {
    std::int64_t limit = kBatchSize;
    for (;;) {
        ZUV_TRY_ASSIGN(const auto batch,
                       local(store_.pending_batch(limit, kBatchPayloadBytes, counts.too_large)));
        if (batch.empty()) return {};

        std::vector<RecordChange> changes;
        changes.reserve(batch.size());
        BatchIndex queued_hash;
        queued_hash.reserve(batch.size());
        for (const auto& entry : batch) {
            changes.push_back(RecordChange{.record_uuid = entry.record_uuid,
                                           .kind = entry.kind,
                                           .payload = encode_base64(entry.payload_blob),
                                           .base_version = entry.base_version,
                                           .updated_at = entry.updated_at,
                                           .deleted = entry.deleted});
            queued_hash.emplace(entry.record_uuid, Queued{entry.local_hash, entry.deleted});
        }

        auto answer = api_.push(changes);
        if (!answer) {
            if (const ConflictError* rejection = answer.error().conflict_error()) {
                ZUV_TRY(handle_rejection(*rejection, queued_hash, counts));
                continue;
            }
            if (answer.error().is_too_large()) {
                // Halving goes on from the oldest change; one refused alone is
                // set aside for this pass.
                if (batch.size() > 1) {
                    limit = static_cast<std::int64_t>(batch.size() / 2);
                } else {
                    counts.too_large.push_back(batch.front().record_uuid);
                    limit = kBatchSize;
                }
                continue;
            }
            return std::unexpected(std::move(answer).error());
        }

        const dto::PushResponse& response = *answer;
        if (response.applied.empty()) {
            if (response.conflicts.empty())
                return std::unexpected(SyncError::failed(std::string(kNothingDecided)));
            return std::unexpected(SyncError::failed(conflicts_not_removed(response.conflicts.size())));
        }
        // Only acceptances of this batch are applied: an identifier from
        // elsewhere must not re-base an unrelated queued change.
        std::vector<PushedChange> accepted;
        accepted.reserve(response.applied.size());
        for (const auto& applied : response.applied) {
            const auto hash = queued_hash.find(applied.record_uuid);
            if (hash == queued_hash.end()) continue;
            accepted.push_back(
                PushedChange{applied.record_uuid, applied.version, std::string(hash->second.hash)});
        }
        if (accepted.empty()) return std::unexpected(SyncError::failed(std::string(kAppliedOutsideBatch)));
        ZUV_TRY_ASSIGN(const PushOutcome outcome, local(store_.apply_pushed_batch(accepted)));
        counts.pushed += accepted.size();
        if (!outcome.progressed()) {
            return std::unexpected(SyncError::failed(std::string(kOutboxUnmoved)));
        }
    }
}

template <SyncStore S, SyncApi A>
SyncResult<void> SyncEngine<S, A>::handle_rejection(const ConflictError& rejection, const BatchIndex& batch,
                                                    SyncCounts& counts) {
    // Everything the answer says is checked and decoded before anything is
    // written: a refused answer leaves the store as it was.
    struct Rejected {
        const dto::Conflict* conflict;
        std::optional<Bytes> server_payload;
        const Queued* pushed;
    };
    std::vector<Rejected> rejected;
    rejected.reserve(rejection.conflicts.size());
    for (const auto& conflict : rejection.conflicts) {
        const auto in_batch = batch.find(conflict.record_uuid);
        if (in_batch == batch.end())
            return std::unexpected(SyncError::failed(conflict_outside_batch(conflict.record_uuid)));
        // The conflict's own identifier names the row for both sides.
        if (conflict.server && conflict.server->record_uuid != conflict.record_uuid) {
            return std::unexpected(SyncError::failed(
                conflict_of_other_record(conflict.record_uuid, conflict.server->record_uuid)));
        }
        Rejected r{&conflict, std::nullopt, &in_batch->second};
        if (conflict.server) {
            ZUV_TRY_ASSIGN(r.server_payload, decode_base64(conflict.server->payload));
        }
        rejected.push_back(std::move(r));
    }

    ZUV_TRY_ASSIGN(const std::int64_t before, local(store_.pending_count()));
    // A server copy that is the pushed change itself was written by an
    // earlier push whose answer never arrived: it is an acceptance.
    std::vector<PushedChange> accepted;
    std::uint64_t recorded = 0;
    for (auto& r : rejected) {
        const dto::Conflict& conflict = *r.conflict;
        if (conflict.server && conflict.server->deleted == r.pushed->deleted &&
            content_hash(*r.server_payload) == r.pushed->hash) {
            accepted.push_back(
                PushedChange{conflict.record_uuid, conflict.server->version, std::string(r.pushed->hash)});
            continue;
        }
        ZUV_TRY_ASSIGN(auto queued, local(store_.pending_change(conflict.record_uuid)));
        ConflictSides sides;
        if (queued) {
            sides.local_payload = std::move(queued->payload_blob);
            sides.local_kind = std::move(queued->kind);
            sides.local_deleted = queued->deleted;
        }
        if (conflict.server) {
            sides.server_payload = std::move(*r.server_payload);
            sides.server_kind = conflict.server->kind;
            sides.server_version = conflict.server->version;
            sides.server_updated_at = conflict.server->updated_at;
            sides.server_deleted = conflict.server->deleted;
        } else {
            sides.server_deleted = true;
        }
        ZUV_TRY(local(store_.mark_conflict(conflict.record_uuid, sides)));
        ++recorded;
    }
    if (!accepted.empty()) {
        ZUV_TRY(local(store_.apply_pushed_batch(accepted)));
        counts.pushed += accepted.size();
    }
    counts.conflicts += recorded;
    ZUV_TRY_ASSIGN(const std::int64_t after, local(store_.pending_count()));
    if (after >= before)
        return std::unexpected(SyncError::failed(conflicts_not_removed(rejection.conflicts.size())));
    return {};
}

// ---------------------------------------------------------------- conflicts

// Settles one conflict by keeping the local side (queued again, based on the
// server's version) or the server's side (installed as synced). The caller
// holds the store lock.
StoreResult<void> resolve_conflict(Store& store, std::string_view record_uuid, bool keep_local);

}  // namespace zuv::store::sync
