// The real client against a loopback server that breaks its side of the
// contract: answers that never end or announce gigabytes, a cursor that creeps
// forward for ever, a rejection that names a record nobody pushed. Each must
// end with a clear error (or a bounded pass) and leave the store as it was.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zuv/client/http.hpp"
#include "zuv/client/script_server.hpp"
#include "zuv/client/sync.hpp"
#include "zuv/store/store.hpp"

namespace zuv::client {
namespace {

using namespace std::chrono_literals;
using scripted::reply;
using scripted::ScriptServer;
using store::sync::StoreLock;

BackendClient signed_in(const ScriptServer& server, HttpLimits limits = {}) {
    auto b = BackendClient::create(server.url(), limits).value();
    b.set_token("T");
    return b;
}

std::string state_answer(std::int64_t seq) {
    return R"({"serverSeq":)" + std::to_string(seq) + R"(,"serverTime":1700000000000,"liveRecords":1})";
}

std::string page(const std::vector<std::string>& uuids, bool more, std::int64_t next, std::int64_t seq) {
    std::string records;
    for (const auto& uuid : uuids) {
        if (!records.empty()) records += ',';
        records +=
            R"({"recordUuid":")" + uuid +
            R"(","kind":"login","payload":"AAEC","version":1,"updatedAt":5,"deleted":false,"serverSeq":)" +
            std::to_string(next) + "}";
    }
    return R"({"records":[)" + records + R"(],"hasMore":)" + (more ? "true" : "false") + R"(,"nextSince":)" +
           std::to_string(next) + R"(,"serverSeq":)" + std::to_string(seq) + "}";
}

store::Store fresh_store() { return std::move(*store::Store::open_in_memory()); }

// ---------------------------------------------------------------- answer size

// A head announcing more than 64 MiB is refused as soon as it arrives,
// whatever the call and the status: nothing of the body is waited for.
TEST(MisbehavingServer, AnAnswerAnnouncedOver64MiBIsRefusedAtOnce) {
    const std::string huge_head = "Content-Type: application/json\r\nContent-Length: 10737418240\r\n";
    auto head_only = [&](int status) {
        scripted::Reply r;
        r.pieces.push_back(
            {0ms, "HTTP/1.1 " + std::to_string(status) + " Scripted\r\n" + huge_head + "\r\n"});
        return r;
    };
    // A body limit far beyond the test's own patience would show a client
    // that waits for the body instead.
    const HttpLimits limits{.send = 30s, .body = 3s};
    const std::string sync_text = "同步失败：回答超过 64 MiB，没有收下";

    ScriptServer server;
    server.script(head_only(200));
    server.script(head_only(409));
    server.script(head_only(200));
    server.script(head_only(500));
    {
        auto b = signed_in(server, limits);
        auto state = b.state();
        ASSERT_FALSE(state);
        EXPECT_EQ(state.error().message(), sync_text);
    }
    {
        auto b = signed_in(server, limits);
        auto pushed = b.push({});
        ASSERT_FALSE(pushed);
        EXPECT_EQ(pushed.error().message(), sync_text);
    }
    for (int i = 0; i < 2; ++i) {
        auto b = signed_in(server, limits);
        auto devices = b.devices();
        ASSERT_FALSE(devices);
        EXPECT_EQ(devices.error(), HttpError::unreadable("回答超过 64 MiB，没有收下"));
        EXPECT_EQ(devices.error().message(), "服务器的回答看不懂：回答超过 64 MiB，没有收下");
    }
}

// A body without an announced length that keeps coming is cut off once 64
// MiB have arrived, long before its time limit.
TEST(MisbehavingServer, AnEndlessAnswerIsCutOffAt64MiB) {
    ScriptServer server;
    server.script(scripted::endless_chunks(1 << 20, 5ms));
    auto b = signed_in(server, HttpLimits{.send = 30s, .body = 60s});
    auto state = b.state();
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().message(), "同步失败：回答超过 64 MiB，没有收下");
}

// ---------------------------------------------------------------- bounded passes

TEST(MisbehavingServer, ACreepingCursorEndsThePassAfterItsPages) {
    ScriptServer server;
    server.script(reply(200, state_answer(100'000'000)));
    for (std::size_t i = 0; i < store::sync::kMaxPagesPerPass; ++i) {
        const auto since = static_cast<std::int64_t>(i);
        server.script(reply(200, page({"r" + std::to_string(i)}, true, since + 1, 100'000'000)));
    }
    StoreLock lock(fresh_store());
    auto b = signed_in(server);
    auto report = sync::sync_once(b, lock);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->error, "");
    EXPECT_EQ(report->outcome, PollOutcome::Synced);
    EXPECT_EQ(report->pulled, store::sync::kMaxPagesPerPass);
    EXPECT_EQ(report->cursor, static_cast<std::int64_t>(store::sync::kMaxPagesPerPass));
    EXPECT_EQ(server.requests().size(), 1 + store::sync::kMaxPagesPerPass);
    EXPECT_EQ(*(*lock.lock())->sync_cursor(), static_cast<std::int64_t>(store::sync::kMaxPagesPerPass));

    // The next pass goes on from there.
    server.script(reply(200, state_answer(100'000'000)));
    server.script(reply(200, page({"last"}, false, 100'000'000, 100'000'000)));
    auto next = sync::sync_once(b, lock);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->pulled, 1u);
    EXPECT_EQ(next->cursor, 100'000'000);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3 + store::sync::kMaxPagesPerPass);
    EXPECT_NE(requests.back().find(R"({"limit":200,"since":500})"), std::string::npos) << requests.back();
}

TEST(MisbehavingServer, APagePromisingMoreWithoutARecordEndsThePass) {
    ScriptServer server;
    server.script(reply(200, state_answer(9)));
    server.script(reply(200, page({}, true, 5, 9)));
    StoreLock lock(fresh_store());
    auto b = signed_in(server);
    auto report = sync::sync_once(b, lock);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->outcome, PollOutcome::Fatal);
    EXPECT_EQ(report->error, "同步无法继续：服务端说还有下一页，这一页却一条记录都没有 —— 协议对不上，停手");
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(*(*lock.lock())->sync_cursor(), 0);
}

// ---------------------------------------------------------------- rejections

// A 409 that names a record this batch did not carry is refused before
// anything is written: no conflict row, the queued change untouched.
TEST(MisbehavingServer, ARejectionNamingAnotherRecordWritesNothing) {
    ScriptServer server;
    server.script(reply(200, state_answer(0)));
    server.script(reply(200, page({}, false, 0, 0)));
    server.script(reply(
        409,
        R"({"error":"conflict","message":"m","conflicts":[)"
        R"({"recordUuid":"a","server":{"recordUuid":"a","kind":"login","payload":"AAEC","version":2,)"
        R"("updatedAt":7,"deleted":false,"serverSeq":2}},{"recordUuid":"zzz","server":null}],"serverSeq":2})"));
    StoreLock lock(fresh_store());
    ASSERT_TRUE((*lock.lock())
                    ->stage_change(store::RecordPatch{.updated_at = 100,
                                                      .record_uuid = "a",
                                                      .kind = "login",
                                                      .payload = {1, 2},
                                                      .search_text = "a"}));

    auto b = signed_in(server);
    auto report = sync::sync_once(b, lock);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->outcome, PollOutcome::Fatal);
    EXPECT_EQ(report->error, "同步无法继续：服务端报的冲突 zzz 不是这一批推上去的改动 —— 协议对不上，停手");
    EXPECT_EQ(report->conflicts, 0u);
    auto store = lock.lock();
    EXPECT_EQ(*(*store)->conflict_count(), 0);
    auto queued = (*store)->pending_change("a");
    ASSERT_TRUE(queued && *queued);
    EXPECT_EQ((*queued)->payload_blob, (store::Bytes{1, 2}));
    EXPECT_EQ((*queued)->base_version, 0);
}

}  // namespace
}  // namespace zuv::client
