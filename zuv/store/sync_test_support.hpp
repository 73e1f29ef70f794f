#pragma once

// The scripted server port and the engine fixture shared by the sync tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "zuv/store/sync.hpp"
#include "zuv/store/test_util.hpp"

namespace zuv::store::sync::testing {

using store::testing::bytes;
using store::testing::ok;
using store::testing::TempDir;

inline dto::ServerRecord server_record(std::string uuid, std::string_view payload, std::int64_t version,
                                       bool deleted = false, std::string kind = "login") {
    return dto::ServerRecord{std::move(uuid), std::move(kind), encode_base64(bytes(payload)),
                             version,         version * 10,    deleted,
                             version};
}

// Answers each call through a script the test writes; counts every call.
struct FakeApi {
    std::function<SyncResult<dto::StateResponse>()> on_state = [] { return dto::StateResponse{0, 0, 0}; };
    std::function<SyncResult<dto::PullResponse>(std::int64_t since, std::uint32_t limit)> on_pull =
        [](std::int64_t since, std::uint32_t) {
            return dto::PullResponse{{}, false, since, since};
        };
    std::function<SyncResult<dto::PushResponse>(const std::vector<RecordChange>&)> on_push;

    int state_calls = 0;
    std::vector<std::int64_t> pulls;  // since of each pull
    std::vector<std::vector<RecordChange>> pushes;

    SyncResult<dto::StateResponse> state() {
        ++state_calls;
        return on_state();
    }
    SyncResult<dto::PullResponse> pull(std::int64_t since, std::uint32_t limit) {
        pulls.push_back(since);
        if (pulls.size() > kMaxPagesPerPass + 100) throw std::logic_error("pulled without end");
        EXPECT_EQ(limit, 200u);
        return on_pull(since, limit);
    }
    SyncResult<dto::PushResponse> push(const std::vector<RecordChange>& changes) {
        pushes.push_back(changes);
        if (pushes.size() > 100) throw std::logic_error("pushed without end");
        if (!on_push) return accept_all(changes, 1);
        return on_push(changes);
    }

    // Accepts every change at its base version + `step`.
    static dto::PushResponse accept_all(const std::vector<RecordChange>& changes, std::int64_t step) {
        dto::PushResponse response;
        for (const auto& c : changes) response.applied.push_back({c.record_uuid, c.base_version + step});
        return response;
    }
};
static_assert(SyncApi<FakeApi>);

inline RecordPatch patch(std::string uuid, std::string_view payload, bool deleted = false) {
    return RecordPatch{100, std::move(uuid), "login", bytes(payload), "text", deleted};
}

inline dto::StateResponse state(std::int64_t seq) { return dto::StateResponse{seq, 0, 0}; }

// A real store behind the application's kind of lock, with the engine's
// port over it.
class SyncEngineTest : public ::testing::Test {
protected:
    SyncResult<SyncCounts> run() {
        LockedStore port(lock_);
        return SyncEngine<LockedStore, FakeApi>(port, api_).sync();
    }
    Store& store() { return *held_for_test(); }

    // The store for the test's own reads and writes (never during a pass).
    Store* held_for_test() {
        auto held = lock_.try_lock();
        if (!held) throw std::logic_error("store lock not free");
        return &**held;  // the Lock is released here; the test runs on one thread
    }

    std::vector<std::string> queued() {
        std::vector<std::string> out;
        for (const auto& e : ok(store().pending_changes(10'000))) out.push_back(e.record_uuid);
        return out;
    }

    TempDir dir_;
    StoreLock lock_{ok(Store::open(dir_ / "zuv.db"))};
    FakeApi api_;
};

}  // namespace zuv::store::sync::testing
