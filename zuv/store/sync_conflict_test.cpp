// Pushes the server rejects, a batch whose answer was lost, and the settling
// of conflicts, against a scripted or a stateful server over a real store.

#include "zuv/store/sync.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "zuv/store/sync_test_support.hpp"
#include "zuv/store/test_util.hpp"

namespace zuv::store::sync {
namespace {

using store::testing::bytes;
using store::testing::ok;
using testing::FakeApi;
using testing::patch;
using testing::server_record;
using testing::state;
using testing::SyncEngineTest;

// ---------------------------------------------------------------- rejected pushes

TEST_F(SyncEngineTest, RejectedBatchMovesBothSidesIntoConflictsAndGoesOn) {
    ok(store().apply_remote({"a", "login", bytes("A1"), "", 1, 10, false}));
    ok(store().stage_change(patch("a", "A-local")));
    ok(store().stage_change(patch("b", "B-local", true)));
    ok(store().stage_change(patch("c", "C-local")));
    api_.on_state = [] { return state(0); };
    api_.on_push = [&](const std::vector<RecordChange>& changes) -> SyncResult<dto::PushResponse> {
        if (api_.pushes.size() == 1) {
            return std::unexpected(SyncError::conflicts(ConflictError{
                {dto::Conflict{"a", server_record("a", "A2", 2, false, "note")}, dto::Conflict{"b", {}}},
                9}));
        }
        return FakeApi::accept_all(changes, 1);
    };
    const auto counts = run();
    ASSERT_TRUE(counts) << counts.error();
    EXPECT_EQ(counts->conflicts, 2u);
    EXPECT_EQ(counts->pushed, 1u);
    ASSERT_EQ(api_.pushes.size(), 2u);
    EXPECT_EQ(api_.pushes[1].size(), 1u);  // only c is left to push
    EXPECT_TRUE(queued().empty());

    const auto a = ok(store().get_conflict("a")).value();
    EXPECT_EQ(a.local_payload, bytes("A-local"));
    EXPECT_EQ(a.local_kind, "login");
    EXPECT_FALSE(a.local_deleted);
    EXPECT_EQ(a.server_payload, bytes("A2"));
    EXPECT_EQ(a.server_kind, "note");
    EXPECT_EQ(a.server_version, 2);
    EXPECT_EQ(a.server_updated_at, 20);
    EXPECT_FALSE(a.server_deleted);
    EXPECT_EQ(ok(store().get_record("a"))->sync_state, SyncState::Conflict);

    // No server side: empty payload and kind, version 0, time 0, deleted.
    const auto b = ok(store().get_conflict("b")).value();
    EXPECT_TRUE(b.local_deleted);
    EXPECT_TRUE(b.server_payload.empty());
    EXPECT_EQ(b.server_kind, "");
    EXPECT_EQ(b.server_version, 0);
    EXPECT_EQ(b.server_updated_at, 0);
    EXPECT_TRUE(b.server_deleted);
}

// A record named twice in one rejection is found with nothing queued the
// second time: the rejected change already kept in `conflicts` stays there,
// with the server's side of the last mention.
TEST_F(SyncEngineTest, ConflictNamedTwiceKeepsTheRejectedChange) {
    ok(store().stage_change(patch("a", "A-local")));
    ok(store().stage_change(patch("b", "B-local")));
    api_.on_state = [] { return state(0); };
    api_.on_push = [&](const std::vector<RecordChange>& changes) -> SyncResult<dto::PushResponse> {
        if (api_.pushes.size() == 1) {
            return std::unexpected(
                SyncError::conflicts(ConflictError{{dto::Conflict{"a", server_record("a", "A2", 2)},
                                                    dto::Conflict{"b", server_record("b", "B2", 2)},
                                                    dto::Conflict{"a", server_record("a", "A3", 3)}},
                                                   3}));
        }
        return FakeApi::accept_all(changes, 1);
    };
    const auto counts = run();
    ASSERT_TRUE(counts) << counts.error();
    EXPECT_EQ(counts->conflicts, 3u);
    const auto a = ok(store().get_conflict("a")).value();
    EXPECT_EQ(a.local_payload, bytes("A-local"));
    EXPECT_EQ(a.local_kind, "login");
    EXPECT_EQ(a.server_payload, bytes("A3"));
    EXPECT_EQ(a.server_version, 3);
    EXPECT_EQ(ok(store().get_conflict("b"))->local_payload, bytes("B-local"));
    ok(resolve_conflict(store(), "a", true));
    EXPECT_EQ(ok(store().pending_change("a"))->payload_blob, bytes("A-local"));
}
// A server with real state, one account: it keeps every record with its
// version and sequence number, and can be told to commit a push and then
// lose the answer (a dropped connection, or the client killed before it read
// it).
struct CommittingServer {
    std::map<std::string, dto::ServerRecord> records;
    std::int64_t seq = 0;
    int drop_answers = 0;  // push answers still to lose after committing
    int conflicts_sent = 0;

    SyncResult<dto::StateResponse> state() { return dto::StateResponse{seq, 0, 0}; }
    SyncResult<dto::PullResponse> pull(std::int64_t since, std::uint32_t limit) {
        std::vector<dto::ServerRecord> page;
        for (const auto& [uuid, r] : records)
            if (r.server_seq > since) page.push_back(r);
        std::sort(page.begin(), page.end(),
                  [](const auto& a, const auto& b) { return a.server_seq < b.server_seq; });
        const bool more = page.size() > limit;
        if (more) page.resize(limit);
        const std::int64_t next = more ? page.back().server_seq : seq;
        return dto::PullResponse{std::move(page), more, next, seq};
    }
    SyncResult<dto::PushResponse> push(const std::vector<RecordChange>& changes) {
        ConflictError rejection{{}, seq};
        for (const auto& c : changes) {
            const auto found = records.find(c.record_uuid);
            const std::int64_t version = found == records.end() ? 0 : found->second.version;
            if (version != c.base_version) {
                rejection.conflicts.push_back(
                    {c.record_uuid, found == records.end()
                                        ? std::nullopt
                                        : std::optional<dto::ServerRecord>(found->second)});
            }
        }
        if (!rejection.conflicts.empty()) {
            conflicts_sent += static_cast<int>(rejection.conflicts.size());
            return std::unexpected(SyncError::conflicts(std::move(rejection)));
        }
        dto::PushResponse answer;
        for (const auto& c : changes) {
            auto& r = records[c.record_uuid];
            r = dto::ServerRecord{c.record_uuid, c.kind,    c.payload, r.version + 1,
                                  c.updated_at,  c.deleted, ++seq};
            answer.applied.push_back({c.record_uuid, r.version});
        }
        answer.server_seq = seq;
        if (drop_answers > 0) {
            --drop_answers;
            return std::unexpected(SyncError::network("error sending request"));
        }
        return answer;
    }
};
static_assert(SyncApi<CommittingServer>);

// The server committed a batch but its answer was lost: the next pass finds
// the batch's own copies on the server and takes them as accepted instead of
// turning each into a conflict whose two sides are the same.
TEST_F(SyncEngineTest, ABatchCommittedWhoseAnswerWasLostIsAcceptedNextPass) {
    ok(store().apply_remote({"old", "login", bytes("v1"), "", 1, 10, false}));
    ok(store().stage_change(patch("a", "A")));
    ok(store().stage_change(patch("b", "B")));
    ok(store().stage_change(patch("old", "tombstone", true)));
    CommittingServer server;
    server.records["old"] = server_record("old", "v1", 1);
    server.seq = 1;
    ok(store().commit_sync(1));
    server.drop_answers = 1;

    LockedStore port(lock_);
    const auto lost = SyncEngine<LockedStore, CommittingServer>(port, server).sync();
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().kind(), SyncError::Kind::Network);
    EXPECT_EQ(queued().size(), 3u);
    EXPECT_EQ(server.seq, 4);

    const auto next = SyncEngine<LockedStore, CommittingServer>(port, server).sync();
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->conflicts, 0u);
    EXPECT_EQ(server.conflicts_sent, 0);
    EXPECT_EQ(next->pulled, 3u);
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(ok(store().conflict_count()), 0);
    EXPECT_EQ(ok(store().sync_cursor()), 4);
    for (const auto& [uuid, version] : {std::pair<const char*, std::int64_t>{"a", 1}, {"b", 1}, {"old", 2}}) {
        const auto r = ok(store().get_record(uuid)).value();
        EXPECT_EQ(r.version, version) << uuid;
        EXPECT_EQ(r.sync_state, SyncState::Synced) << uuid;
        EXPECT_EQ(r.search_text, "text") << uuid;  // the change's own, not the pulled copy's empty one
    }
    EXPECT_TRUE(ok(store().get_record("old"))->deleted);
}

// The same seen from the push: a rejection whose server copy is the pushed
// change itself (same content, same deleted flag) accepts it; only a copy
// that differs is a conflict.
TEST_F(SyncEngineTest, ARejectionCarryingThePushedChangeItselfAcceptsIt) {
    ok(store().stage_change(patch("same", "S")));
    ok(store().stage_change(patch("gone", "tombstone", true)));
    ok(store().stage_change(patch("other", "mine")));
    ok(store().stage_change(patch("undeleted", "U")));
    api_.on_state = [] { return state(0); };
    api_.on_push = [&](const std::vector<RecordChange>& changes) -> SyncResult<dto::PushResponse> {
        if (api_.pushes.size() > 1) return FakeApi::accept_all(changes, 1);
        return std::unexpected(SyncError::conflicts(ConflictError{
            {{"same", server_record("same", "S", 4)},
             {"gone", server_record("gone", "tombstone", 6, true)},
             {"other", server_record("other", "theirs", 2)},
             {"undeleted", server_record("undeleted", "U", 3, true)}},  // same bytes, but a deletion
            9}));
    };
    const auto counts = run();
    ASSERT_TRUE(counts) << counts.error();
    EXPECT_EQ(counts->conflicts, 2u);
    EXPECT_EQ(counts->pushed, 2u);
    EXPECT_EQ(api_.pushes.size(), 1u);  // nothing was left to push
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(ok(store().get_record("same"))->version, 4);
    EXPECT_EQ(ok(store().get_record("same"))->sync_state, SyncState::Synced);
    EXPECT_TRUE(ok(store().get_record("gone"))->deleted);
    EXPECT_EQ(ok(store().get_record("gone"))->version, 6);
    EXPECT_FALSE(ok(store().get_conflict("same")).has_value());
    EXPECT_FALSE(ok(store().get_conflict("gone")).has_value());
    EXPECT_TRUE(ok(store().get_conflict("other")).has_value());
    EXPECT_TRUE(ok(store().get_conflict("undeleted")).has_value());
}
// ---------------------------------------------------------------- settling conflicts

class ResolveConflictTest : public ::testing::Test {
protected:
    // Entry e confirmed at version 3, edited locally, rejected against the
    // server's version 5.
    void conflict_on(std::string_view local_payload, bool local_deleted) {
        ok(store_.apply_remote({"e", "login", bytes("v3"), "old text", 3, 30, false}));
        ok(store_.stage_change(patch("e", local_payload, local_deleted)));
        ConflictSides sides{bytes(local_payload), "login", bytes("v5"), "note", 5, 50, false, local_deleted};
        ok(store_.mark_conflict("e", sides));
    }

    Store store_ = ok(Store::open_in_memory());
};

TEST_F(ResolveConflictTest, MissingConflictIsNotFound) {
    const auto resolved = resolve_conflict(store_, "nope", true);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().message(), "本地库里没有这条记录：nope");
}

TEST_F(ResolveConflictTest, KeepingLocalQueuesItAgainOnTheServersVersion) {
    conflict_on("mine", false);
    ok(resolve_conflict(store_, "e", true));
    EXPECT_FALSE(ok(store_.get_conflict("e")).has_value());
    const auto queued = ok(store_.pending_change("e")).value();
    EXPECT_EQ(queued.base_version, 5);
    EXPECT_EQ(queued.payload_blob, bytes("mine"));
    EXPECT_EQ(queued.search_text, "");
    EXPECT_FALSE(queued.deleted);
    EXPECT_GT(queued.updated_at, 1'600'000'000'000);
    EXPECT_EQ(ok(store_.get_record("e"))->sync_state, SyncState::Dirty);
}

// An edit made after the conflict was recorded is the newer local side: it
// stays queued, re-based on the server's version, and the conflict ends.
TEST_F(ResolveConflictTest, KeepingLocalKeepsAnEditQueuedSince) {
    conflict_on("mine", false);
    ok(store_.stage_change(patch("e", "edited after the conflict")));
    ok(resolve_conflict(store_, "e", true));
    const auto queued = ok(store_.pending_change("e")).value();
    EXPECT_EQ(queued.payload_blob, bytes("edited after the conflict"));
    EXPECT_EQ(queued.search_text, "text");
    EXPECT_EQ(queued.updated_at, 100);
    EXPECT_EQ(queued.base_version, 5);
    EXPECT_FALSE(ok(store_.get_conflict("e")).has_value());
    EXPECT_EQ(ok(store_.get_record("e"))->sync_state, SyncState::Dirty);

    // The same when the conflict row itself kept no local side.
    ok(store_.apply_remote({"f", "login", bytes("f3"), "", 3, 30, false}));
    ok(store_.mark_conflict("f", ConflictSides{{}, "", bytes("f5"), "login", 5, 50, false, false}));
    ok(store_.stage_change(patch("f", "edited later")));
    ok(resolve_conflict(store_, "f", true));
    EXPECT_EQ(ok(store_.pending_change("f"))->payload_blob, bytes("edited later"));
    EXPECT_EQ(ok(store_.pending_change("f"))->base_version, 5);
    EXPECT_FALSE(ok(store_.get_conflict("f")).has_value());
}

TEST_F(ResolveConflictTest, KeepingLocalDeletionQueuesTheDeletion) {
    conflict_on("tombstone", true);
    ok(resolve_conflict(store_, "e", true));
    const auto queued = ok(store_.pending_change("e")).value();
    EXPECT_TRUE(queued.deleted);
    EXPECT_EQ(queued.payload_blob, bytes("tombstone"));
    EXPECT_TRUE(ok(store_.list_records(std::nullopt, std::nullopt, false)).empty());
}

TEST_F(ResolveConflictTest, KeepingAnEmptyLocalSideIsRefused) {
    ok(store_.apply_remote({"e", "login", bytes("v3"), "", 3, 30, false}));
    ok(store_.mark_conflict("e", ConflictSides{{}, "", bytes("v5"), "login", 5, 50, false, false}));
    const auto resolved = resolve_conflict(store_, "e", true);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().message(), "数据不合法：这条冲突没有本地的改动可以保留，只能保留服务端的版本");
    EXPECT_TRUE(ok(store_.get_conflict("e")).has_value());
    EXPECT_FALSE(ok(store_.pending_change("e")).has_value());
    // The server's side can still be kept.
    ok(resolve_conflict(store_, "e", false));
    EXPECT_EQ(ok(store_.get_record("e"))->payload_blob, bytes("v5"));
}

TEST_F(ResolveConflictTest, KeepingServerInstallsItsCopy) {
    conflict_on("mine", false);
    ok(resolve_conflict(store_, "e", false));
    EXPECT_EQ(ok(store_.get_record("e")).value(),
              (LocalRecord{"e", "note", bytes("v5"), 5, 50, false, SyncState::Synced, "",
                           content_hash(bytes("v5"))}));
    EXPECT_FALSE(ok(store_.get_conflict("e")).has_value());
}

TEST_F(ResolveConflictTest, KeepingServerNeverOverwritesANewerCopy) {
    conflict_on("mine", false);
    ok(store_.apply_remote({"e", "login", bytes("v8"), "", 8, 80, false}));  // pulled later
    ok(resolve_conflict(store_, "e", false));
    const auto e = ok(store_.get_record("e")).value();
    EXPECT_EQ(e.version, 8);
    EXPECT_EQ(e.payload_blob, bytes("v8"));
    EXPECT_EQ(e.sync_state, SyncState::Synced);
    EXPECT_FALSE(ok(store_.get_conflict("e")).has_value());
}

TEST_F(ResolveConflictTest, KeepingServerDropsAChangeQueuedSince) {
    conflict_on("mine", false);
    ok(store_.stage_change(patch("e", "edited after the conflict")));
    ok(resolve_conflict(store_, "e", false));
    EXPECT_FALSE(ok(store_.pending_change("e")).has_value());
    const auto listed = ok(store_.list_records(std::nullopt, std::nullopt, true));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].payload_blob, bytes("v5"));
    EXPECT_EQ(listed[0].sync_state, SyncState::Synced);
}

}  // namespace
}  // namespace zuv::store::sync
