// One synchronisation pass as the application runs it, and the search-text
// rebuilds that follow a pull or a settled conflict.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zuv/client/command_error.hpp"
#include "zuv/client/http.hpp"
#include "zuv/client/poll.hpp"
#include "zuv/crypto/keys.hpp"
#include "zuv/store/store.hpp"
#include "zuv/store/sync.hpp"

namespace zuv::client {

// The report of one pass; also the payload of the sync event.
struct SyncReport {
    std::uint64_t pulled = 0;     // records pulled during the pass
    std::uint64_t pushed = 0;     // changes the server accepted
    std::uint64_t conflicts = 0;  // unresolved conflicts in the store afterwards
    bool noop = false;
    std::int64_t cursor = 0;  // 0 when the pass failed
    std::string error{};      // empty on success, else the sentence for the user
    std::int64_t at = 0;      // milliseconds since the epoch when the pass started
    PollOutcome outcome = PollOutcome::Noop;
    // Changes the server refused as too large, left queued (not in the JSON).
    std::vector<std::string> too_large{};
    // With changes in `too_large`, how the rest of the pass went (not in the
    // JSON): "synced", or "conflict" when it recorded conflicts.
    PollOutcome rest_outcome = PollOutcome::Noop;

    // Compact JSON, keys in the order of the members.
    void serialize(json::Writer& out) const;
    std::string serialize() const;

    // The error, else "没有变化" for a no-op, else the counts.
    std::string summary() const;

    // What the poll clock records of the pass: the outcome, except that a
    // pass whose only fault is changes refused as too large counts as the
    // rest of it went. Such a change stays queued until it is shortened, and
    // the passes meanwhile must not back off as if the server were failing.
    PollOutcome clock_outcome() const { return too_large.empty() ? outcome : rest_outcome; }

    friend bool operator==(const SyncReport&, const SyncReport&) = default;
};

namespace sync {

// The sentences of a failed pass.
inline constexpr std::string_view kUnauthorized =
    "登录状态已失效，请重新登录（这台设备的令牌已经过期或被踢了）";
inline constexpr std::string_view kConflicts = "有冲突要处理：到设置页里选保留哪一份";
// Changes left queued because the server refused them as too large, each
// named (by its title where it can be read).
std::string too_large_left_queued(std::span<const std::string> names);
// A pass while the current address is not the server the session signed in
// to: its token is not sent there.
std::string not_signed_in_at(std::string_view server_url);

// The report of a pass that ended in `error`, started at `at`.
SyncReport report_of_failure(const store::sync::SyncError& error, std::int64_t at);

// One pass over the store behind its lock (taken per store step, never while
// the server is asked) and a backend for exclusive use. The pass's own
// failure is inside the report; only a broken store lock or an unreadable
// conflict count afterwards fails. Changes the server refused as too large
// make a report with the counts, their identifiers in `too_large`, the
// sentence naming them by identifier, the outcome "fatal" and the class of
// the rest of the pass in `rest_outcome`.
std::expected<SyncReport, CommandError> sync_once(Backend& backend, store::sync::StoreLock& store);

// Computes the missing search texts of every entry (deleted ones included)
// that opens under the vault key; the caller holds the store lock. Gives the
// number of rows whose text changed.
std::expected<std::int64_t, CommandError> rebuild_indexes(const crypto::VaultKey& vault_key,
                                                          store::Store& store);

// Recomputes the search text of one entry (its queued change, else its
// record); nothing when there is neither or it does not open.
std::expected<void, CommandError> rebuild_entry_index(const crypto::VaultKey& vault_key, store::Store& store,
                                                      std::string_view record_uuid);

}  // namespace sync
}  // namespace zuv::client
