// One synchronisation pass as the application runs it, and the search-text
// rebuilds that follow a pull.
#pragma once

#include <cstdint>
#include <string>

#include "zuv/client/poll.hpp"

namespace zuv::client {

// The report of one pass; also the payload of the sync event.
struct SyncReport {
    std::uint64_t pulled = 0;     // records pulled during the pass
    std::uint64_t pushed = 0;     // changes the server accepted
    std::uint64_t conflicts = 0;  // unresolved conflicts in the store afterwards
    bool noop = false;
    std::int64_t cursor = 0;      // 0 when the pass failed
    std::string error{};          // empty on success, else the sentence for the user
    std::int64_t at = 0;          // milliseconds since the epoch when the pass started
    PollOutcome outcome = PollOutcome::Noop;

    // Compact JSON, keys in the order of the members.
    void serialize(json::Writer& out) const;
    std::string serialize() const;

    // The error, else "没有变化" for a no-op, else the counts.
    std::string summary() const;

    friend bool operator==(const SyncReport&, const SyncReport&) = default;
};

}  // namespace zuv::client
