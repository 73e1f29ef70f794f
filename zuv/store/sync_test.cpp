// The sync engine against a scripted server port over a real store, and the
// shared clock and Base64 codec; rejections and conflicts are in
// sync_conflict_test.cpp.

#include "zuv/store/sync.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <vector>

#include "zuv/store/sync_test_support.hpp"
#include "zuv/store/test_util.hpp"

namespace zuv::store::sync {
namespace {

using store::testing::bytes;
using store::testing::ok;
using store::testing::TempDir;
using testing::FakeApi;
using testing::patch;
using testing::server_record;
using testing::state;
using testing::SyncEngineTest;

// ---------------------------------------------------------------- utilities

TEST(Base64Test, EncodesStandardPaddedText) {
    // The plain lengths 0 to 6 cover each remainder modulo 3, so no padding, one "=" and two "="
    // all occur. The loop runs the table in both directions, so encoder and decoder are each
    // checked against fixed text and not just against each other.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(encode_base64(bytes(plain)), encoded);
        EXPECT_EQ(decode_base64(encoded), bytes(plain));
    }
    // All 256 byte values in order. 256 is 85 groups of three plus one byte, so the text is 4 * 86
    // = 344 characters long and ends in padding.
    const Bytes all = [] {
        Bytes b;
        for (int i = 0; i < 256; ++i) b.push_back(static_cast<std::uint8_t>(i));
        return b;
    }();
    const std::string text = encode_base64(all);
    EXPECT_EQ(text.size(), 4u * ((all.size() + 2) / 3));
    // "+" and "/" are the two characters in which the standard alphabet differs from the URL-safe
    // one, so finding both shows which alphabet the encoder uses.
    EXPECT_NE(text.find('+'), std::string::npos);
    EXPECT_NE(text.find('/'), std::string::npos);
    EXPECT_EQ(decode_base64(text), all);
}

TEST(Base64Test, DecodingIsStrict) {
    // The "unused bits" rows would decode to the same bytes as a valid text if the spare bits were
    // ignored. In "Zg==" the "g" is 32, binary 100000, and its low four bits carry no data; "h" is
    // 33 and sets one of them. Likewise "8" is 60 and "9" is 61 in the last place of "Zm8=" and
    // "Zm9=".
    const char* refused[] = {
        "Zg",      // padding missing
        "Zg=",     // padding short
        "Zg===",   // padding long
        "Zm8",     // padding missing
        "Zh==",    // unused bits set
        "Zm9=",    // unused bits set
        "Zm9v\n",  // line break
        "Zm9v\r\nZm9v",
        " Zm9v",  // white space is not trimmed
        "Zm9v ",
        "Zm-v",  // URL-safe alphabet
        "Zm_v",         "====", "Zm9v====", "Z===",
        "Zg==Zg==",  // padding inside
        "Zm9vY",
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        const auto decoded = decode_base64(text);
        // ASSERT and not EXPECT, because the lines below read the error, which exists only when
        // decoding was refused.
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().kind(), SyncError::Kind::Failed);
        EXPECT_EQ(decoded.error().message(), "同步失败：服务端回了不合法的 base64");
    }
    // The explicit length of 5 keeps the NUL inside the view. Built from the bare pointer, the
    // view would end after "Zm9v", which is valid.
    EXPECT_FALSE(decode_base64(std::string_view("Zm9v\0", 5)));
}

TEST(ClockTest, MillisecondsSinceEpochAndZeroBefore) {
    using namespace std::chrono;
    const system_clock::time_point epoch{};
    EXPECT_EQ(millis_since_epoch(epoch), 0);
    // Times before 1970 are clamped to 0 and do not come out negative.
    EXPECT_EQ(millis_since_epoch(epoch - hours(24 * 365)), 0);
    // One microsecond before the epoch is the edge of the clamp: rounding down to whole
    // milliseconds would give -1 here.
    EXPECT_EQ(millis_since_epoch(epoch - microseconds(1)), 0);
    // The 999 microseconds are dropped and not rounded up: 1'700'000'000 s is 1'700'000'000'000
    // ms, plus 123.
    EXPECT_EQ(millis_since_epoch(epoch + seconds(1'700'000'000) + milliseconds(123) + microseconds(999)),
              1'700'000'000'123);
    // Read before now(), so it is a lower bound. The minute of slack above it leaves room for a
    // slow machine while still catching a wrong unit, such as seconds or microseconds.
    const auto before = millis_since_epoch(system_clock::now());
    const auto t = now();
    EXPECT_GE(t, before);
    EXPECT_LE(t, before + 60'000);
}

TEST(SyncErrorTest, DisplayTexts) {
    // The first text carries its prefix twice because the store error's own message already starts
    // with it and the sync error adds the same words again. The conflict text counts the listed
    // conflicts, 2 here, and leaves out the 7 passed beside them.
    const std::pair<SyncError, const char*> cases[] = {
        {SyncError::local_store(StoreError::database("database is locked")),
         "本地库出错：本地库出错：database is locked"},
        {SyncError::unauthorized(), "登录状态已失效"},
        {SyncError::conflicts(ConflictError{{dto::Conflict{"a", {}}, dto::Conflict{"b", {}}}, 7}),
         "有 2 条冲突待处理"},
        {SyncError::network("error sending request"), "网络问题，稍后重试：error sending request"},
        {SyncError::failed("服务端既没有接受也没有拒绝任何一条改动"),
         "同步失败：服务端既没有接受也没有拒绝任何一条改动"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
    EXPECT_EQ(conflicts_not_removed(0), "服务端报了 0 条冲突，但本地一条都没被摘下来 —— 协议对不上，停手");
}

TEST(StoreLockTest, HolderFailingBreaksTheLock) {
    StoreLock lock(ok(Store::open_in_memory()));
    {
        // The inner scope ends the hold in the ordinary way, which must leave the lock usable.
        // Only a hold that ends through an exception breaks it, as the second half of the test
        // shows.
        auto held = lock_store(lock);
        ASSERT_TRUE(held);
        EXPECT_FALSE(lock.try_lock().has_value());  // held
    }
    EXPECT_TRUE(lock.try_lock().has_value());
    EXPECT_FALSE(lock.is_broken());
    // The exception unwinds `held` while it is in flight, and that is how the lock learns that its
    // holder failed. The store may have been left halfway through a change, so from then on both
    // lock_store and try_lock refuse, even though nobody holds the lock.
    try {
        auto held = lock.lock();
        throw std::runtime_error("holder fails");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(lock.is_broken());
    const auto refused = lock_store(lock);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "本地库的内部锁坏了（有线程在持锁时 panic）");
    EXPECT_FALSE(lock.try_lock().has_value());
}

// ---------------------------------------------------------------- the pass

TEST_F(SyncEngineTest, NothingNewOnEitherSideIsANoOp) {
    // Puts the local cursor at 7, the sequence the scripted server reports. With an empty queue as
    // well, the pass can end after the state call.
    ok(store().commit_sync(7));
    // Taken before the pass so that the comparison at the end covers the whole meta row, including
    // last_sync_at: a skipped pass does not even record a sync time.
    const auto meta_before = ok(store().meta());
    api_.on_state = [] { return state(7); };

    ::testing::internal::CaptureStderr();
    const auto counts = run();
    // Fetched before any ASSERT, since an early return from the test would otherwise leave stderr
    // captured.
    const std::string err = ::testing::internal::GetCapturedStderr();

    ASSERT_TRUE(counts) << counts.error();
    // In order: records pulled, changes pushed, a count that stays 0 in these tests, the cursor
    // reached, and whether the pass was skipped because neither side had anything new.
    EXPECT_EQ(*counts, (SyncCounts{0, 0, 0, 7, true}));
    EXPECT_EQ(err, "[zuv-sync] 服务端序号 7 没变，本地也没有待推 —— 什么都不做\n");
    EXPECT_TRUE(api_.pulls.empty());
    EXPECT_TRUE(api_.pushes.empty());
    EXPECT_EQ(ok(store().meta()), meta_before);
}

TEST_F(SyncEngineTest, FreshStoreAgainstEmptyAndNonEmptyServer) {
    // The unscripted server reports sequence 0 and a fresh store has cursor 0, so the first pass
    // is skipped too.
    EXPECT_EQ(run().value(), (SyncCounts{0, 0, 0, 0, true}));

    api_.on_state = [] { return state(5); };
    // The reply holds the records, whether more pages follow, the cursor to continue from, and the
    // server's latest sequence.
    api_.on_pull = [](std::int64_t, std::uint32_t) {
        return dto::PullResponse{{server_record("a", "A1", 1)}, false, 5, 5};
    };
    EXPECT_EQ(run().value(), (SyncCounts{1, 0, 0, 5, false}));
    EXPECT_EQ(api_.pulls, (std::vector<std::int64_t>{0}));
    EXPECT_TRUE(api_.pushes.empty());
    EXPECT_EQ(ok(store().sync_cursor()), 5);
    EXPECT_GT(ok(store().meta()).last_sync_at, 0);
    const auto a = ok(store().get_record("a")).value();
    EXPECT_EQ(a.payload_blob, bytes("A1"));
    EXPECT_EQ(a.sync_state, SyncState::Synced);
    // The server sends no search text, so a pulled record is stored with an empty one.
    EXPECT_EQ(a.search_text, "");
    // server_record sets the time to ten times the version, hence 10 for version 1.
    EXPECT_EQ(a.updated_at, 10);
}

TEST_F(SyncEngineTest, SameSequenceWithQueuedChangePullsOnceThenPushes) {
    // The cursor equals the server's sequence, which alone would skip the pass; the queued change
    // is what keeps it going. It still pulls once, from 3, before it pushes.
    ok(store().commit_sync(3));
    ok(store().stage_change(patch("e", "E1")));
    api_.on_state = [] { return state(3); };
    const auto counts = run();
    ASSERT_TRUE(counts) << counts.error();
    EXPECT_EQ(*counts, (SyncCounts{0, 1, 0, 3, false}));
    EXPECT_EQ(api_.pulls, (std::vector<std::int64_t>{3}));
    ASSERT_EQ(api_.pushes.size(), 1u);
    // "RTE=" is the Base64 of "E1". The base version is 0 because the store has no server version
    // of this record yet, and 100 is the time that patch() sets.
    EXPECT_EQ(api_.pushes[0], (std::vector<RecordChange>{{"e", "login", "RTE=", 0, 100, false}}));
    EXPECT_TRUE(queued().empty());
    // The fake server accepts at base version + 1, so 0 becomes 1, and the store takes over that
    // version.
    EXPECT_EQ(ok(store().get_record("e"))->version, 1);
}

TEST_F(SyncEngineTest, PagesArePulledUntilNoMoreAndEachIsCommitted) {
    ok(store().stage_change(patch("mine", "local")));
    api_.on_state = [] { return state(30); };
    std::vector<std::int64_t> cursor_seen_by_server;
    // Reading the store from inside the script also checks the locking: store() throws if the lock
    // is taken, so the pass must have released it before calling the server.
    api_.on_pull = [&](std::int64_t since, std::uint32_t) -> SyncResult<dto::PullResponse> {
        if (since == 0)
            return dto::PullResponse{
                {server_record("a", "A", 1), server_record("mine", "S", 4)}, true, 10, 30};
        // The previous page is committed before the next is asked for.
        cursor_seen_by_server.push_back(ok(store().sync_cursor()));
        if (since == 10) return dto::PullResponse{{server_record("c", "C", 3)}, true, 20, 30};
        return dto::PullResponse{{server_record("b", "B", 2)}, false, 30, 30};
    };
    const auto counts = run();
    ASSERT_TRUE(counts) << counts.error();
    // Pulled counts the records received, not those written: two on the first page and one on each
    // of the others make 4, although "mine" was skipped.
    EXPECT_EQ(*counts, (SyncCounts{4, 1, 0, 30, false}));
    EXPECT_EQ(api_.pulls, (std::vector<std::int64_t>{0, 10, 20}));
    EXPECT_EQ(cursor_seen_by_server, (std::vector<std::int64_t>{10, 20}));
    // The pulled copy of an entry with a queued change was skipped; the
    // change was then pushed over it.
    EXPECT_EQ(api_.pushes.size(), 1u);
    EXPECT_EQ(ok(store().get_record("mine"))->payload_blob, bytes("local"));
    EXPECT_TRUE(ok(store().get_record("b")).has_value());
}

TEST_F(SyncEngineTest, BadPayloadOnAPageCommitsNothingOfIt) {
    // The first entry is valid Base64 and only selects the variant with a surplus "=", built below
    // as "QUJD=". The others lack padding, contain a line break, or end in one.
    const char* bad[] = {"QUJD", "QUI", "QU\nJD", "QUI=\n"};
    for (const char* payload : bad) {
        SCOPED_TRACE(payload);
        api_.on_state = [] { return state(9); };
        const bool valid = std::string_view(payload) == "QUJD";
        api_.on_pull = [&](std::int64_t, std::uint32_t) {
            auto broken = server_record("y", "", 2);
            broken.payload = valid ? "QUJD=" : payload;
            // The good record comes first, so writing records as they are decoded would already
            // have stored "x" when "y" fails. The whole page has to be decoded before any of it is
            // written.
            return dto::PullResponse{{server_record("x", "X", 1), broken}, false, 9, 9};
        };
        const auto counts = run();
        ASSERT_FALSE(counts);
        EXPECT_EQ(counts.error().message(), "同步失败：服务端回了不合法的 base64");
        // Cursor 0 and no "x" also let the four rounds share one store: each starts from the same
        // state because the one before left nothing behind.
        EXPECT_EQ(ok(store().sync_cursor()), 0);
        EXPECT_FALSE(ok(store().get_record("x")).has_value());
    }
}

TEST_F(SyncEngineTest, FourHundredFiftyChangesGoOutInBatchesOf200) {
    // Starting at 1000 gives all names four digits, so their order is the same whether compared as
    // text or by number.
    for (int i = 0; i < 450; ++i) ok(store().stage_change(patch("e" + std::to_string(1000 + i), "p")));
    api_.on_state = [] { return state(0); };
    const auto counts = run();
    ASSERT_TRUE(counts) << counts.error();
    EXPECT_EQ(counts->pushed, 450u);
    ASSERT_EQ(api_.pushes.size(), 3u);
    EXPECT_EQ(api_.pushes[0].size(), 200u);
    EXPECT_EQ(api_.pushes[1].size(), 200u);
    EXPECT_EQ(api_.pushes[2].size(), 50u);
    EXPECT_EQ(api_.pushes[0].front().record_uuid, "e1000");  // queue order
    EXPECT_EQ(api_.pushes[2].back().record_uuid, "e1449");
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(ok(store().list_records(std::nullopt, std::nullopt, true)).size(), 450u);
}

// A batch is bounded by its payload bytes as well as by its count.
TEST_F(SyncEngineTest, BatchesAreBoundedBySizeSoEveryChangeThatFitsGoesOut) {
    // Fills the payload after building the patch, so that its size in bytes is exact; the content
    // does not matter.
    auto sized = [](std::string uuid, std::size_t size) {
        RecordPatch p = patch(std::move(uuid), "");
        p.payload.assign(size, 7);
        return p;
    };
    // 3 MiB is 3'145'728 bytes, which holds 52 payloads of 60'000 (3'120'000) but not 53
    // (3'180'000). The byte limit therefore cuts these batches long before the count of 200 does.
    for (int i = 0; i < 200; ++i) ok(store().stage_change(sized("s" + std::to_string(1000 + i), 60'000)));
    for (int i = 0; i < 3; ++i) ok(store().stage_change(sized("max" + std::to_string(i), kMaxSealedPayload)));
    api_.on_state = [] { return state(0); };
    const auto counts = run();
    ASSERT_TRUE(counts) << counts.error();
    EXPECT_EQ(counts->pushed, 203u);
    EXPECT_TRUE(counts->too_large.empty());
    EXPECT_TRUE(queued().empty());
    std::size_t changes = 0;
    for (const auto& batch : api_.pushes) {
        std::size_t encoded = 0;
        for (const auto& c : batch) encoded += c.payload.size();
        EXPECT_LE(batch.size(), 200u);
        // Checked on the encoded text, which is what travels: 60'000 bytes become 80'000
        // characters, so 52 of them make 4'160'000 against a limit of 4'194'304.
        EXPECT_LE(encoded, 4u * 1024 * 1024);  // Base64 of 3 MiB
        changes += batch.size();
    }
    EXPECT_EQ(changes, 203u);
    EXPECT_EQ(api_.pushes.size(), 7u);  // 52 + 52 + 52 + 44 small ones, then each large one alone
}

// A server that refuses bodies above a size it does not tell: batches are
// halved until they pass, and a change refused on its own stays queued and
// is named while everything else goes out.
TEST_F(SyncEngineTest, AChangeTooLargeForTheServerStaysQueuedAndTheRestGoesOut) {
    // 300 bytes are 400 Base64 characters and 3000 bytes are 4000. Under the limit of 1000
    // scripted below, two small changes pass (800), three do not (1200), and "huge" fails even
    // alone.
    for (const char* uuid : {"a", "b", "c"}) ok(store().stage_change(patch(uuid, std::string(300, 'x'))));
    ok(store().stage_change(patch("huge", std::string(3000, 'x'))));
    for (const char* uuid : {"d", "e", "f", "g"})
        ok(store().stage_change(patch(uuid, std::string(300, 'x'))));
    api_.on_state = [] { return state(0); };
    api_.on_push = [](const std::vector<RecordChange>& changes) -> SyncResult<dto::PushResponse> {
        std::size_t body = 0;
        for (const auto& c : changes) body += c.payload.size();
        // The too_large error kind is what makes the engine halve the batch and try again; other
        // errors from a push end the pass, as the last part of this test shows.
        if (body > 1000) return std::unexpected(SyncError::too_large("payload_too_large：请求体太大了"));
        return FakeApi::accept_all(changes, 1);
    };
    auto counts = run();
    // A change that is too large does not fail the pass. It is reported in too_large beside the
    // normal counts.
    ASSERT_TRUE(counts) << counts.error();
    EXPECT_EQ(counts->pushed, 7u);
    EXPECT_EQ(counts->too_large, (std::vector<std::string>{"huge"}));
    EXPECT_EQ(queued(), (std::vector<std::string>{"huge"}));
    std::vector<std::size_t> sizes;
    for (const auto& batch : api_.pushes) sizes.push_back(batch.size());
    // All 8 refused, 4 refused, a and b pass, c and huge refused, c passes,
    // huge is refused alone; the other 4, from the full count again, are
    // refused and pass in two halves.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{8, 4, 2, 2, 1, 1, 4, 2, 2}));

    // Every pass tries it again, and it stays.
    api_.pushes.clear();
    // The cursor still matches the server's sequence, but "huge" is in the queue, so the pass is
    // not skipped. It is the only change left, so there is one push and nothing to halve.
    counts = run();
    ASSERT_TRUE(counts) << counts.error();
    EXPECT_EQ(counts->pushed, 0u);
    EXPECT_EQ(counts->too_large, (std::vector<std::string>{"huge"}));
    EXPECT_EQ(api_.pushes.size(), 1u);
    EXPECT_EQ(queued(), (std::vector<std::string>{"huge"}));

    // Another failure still ends the pass as it did.
    api_.on_push = [](const std::vector<RecordChange>&) -> SyncResult<dto::PushResponse> {
        return std::unexpected(SyncError::failed("bad_request：m"));
    };
    counts = run();
    ASSERT_FALSE(counts);
    EXPECT_EQ(counts.error().message(), "同步失败：bad_request：m");
}

TEST_F(SyncEngineTest, ServerAndStoreErrorsEndThePass) {
    ok(store().stage_change(patch("e", "E")));
    api_.on_state = [] { return state(0); };
    // The change has been read from the queue and sent when this fails. It must still be queued
    // afterwards, because it leaves the queue only once the server has accepted it.
    api_.on_push = [](const std::vector<RecordChange>&) -> SyncResult<dto::PushResponse> {
        return std::unexpected(SyncError::network("error sending request"));
    };
    auto counts = run();
    ASSERT_FALSE(counts);
    EXPECT_EQ(counts.error().message(), "网络问题，稍后重试：error sending request");
    EXPECT_EQ(queued(), (std::vector<std::string>{"e"}));

    api_.on_state = []() -> SyncResult<dto::StateResponse> {
        return std::unexpected(SyncError::unauthorized());
    };
    counts = run();
    ASSERT_FALSE(counts);
    EXPECT_EQ(counts.error().kind(), SyncError::Kind::Unauthorized);
    // The failed state call ended the second pass before it could pull, so the count is still 1.
    EXPECT_TRUE(api_.pulls.size() == 1u);  // from the first pass only

    api_.on_state = [] { return state(0); };
    // Breaks the lock for good, so this part has to come last: store() and queued() would throw
    // from here on.
    try {
        auto held = lock_.lock();
        throw std::runtime_error("a command failed while holding the store");
    } catch (const std::runtime_error&) {
    }
    counts = run();
    ASSERT_FALSE(counts);
    // Unlike a database error, the lock's own text has no prefix, so the one that the sync error
    // adds appears once.
    EXPECT_EQ(counts.error().message(), "本地库出错：本地库的内部锁坏了（有线程在持锁时 panic）");
}

// The store lock is free while the server works on a push, and an edit made
// meanwhile is neither lost nor overwritten.
TEST_F(SyncEngineTest, PushLeavesTheLockFreeAndAnEditMeanwhileGoesOutNext) {
    // Gives the store a synced copy at version 3, so the edit that follows is queued against base
    // version 3.
    ok(store().apply_remote({"e", "login", bytes("v3"), "", 3, 30, false}));
    ok(store().stage_change(patch("e", "first edit")));
    api_.on_state = [] { return state(0); };
    api_.on_pull = [](std::int64_t since, std::uint32_t) { return dto::PullResponse{{}, false, since, 0}; };
    api_.on_push = [&](const std::vector<RecordChange>& changes) -> SyncResult<dto::PushResponse> {
        // try_lock and not lock: the script runs on the engine's own thread, so if the engine
        // still held the store, the test would report it here and not wait for itself.
        auto held = lock_.try_lock();
        EXPECT_TRUE(held.has_value()) << "store lock held across a server call";
        // The fake records a push before it runs the script, so a size of 1 means the first push
        // is under way. The edit is made only then; repeating it on each push would keep the queue
        // from emptying.
        if (held && api_.pushes.size() == 1) ok((*held)->stage_change(patch("e", "second edit")));
        return FakeApi::accept_all(changes, 1);
    };
    const auto counts = run();
    ASSERT_TRUE(counts) << counts.error();
    // Both pushes count, although they concern the same record.
    EXPECT_EQ(counts->pushed, 2u);
    ASSERT_EQ(api_.pushes.size(), 2u);
    EXPECT_EQ(api_.pushes[0][0].payload, encode_base64(bytes("first edit")));
    EXPECT_EQ(api_.pushes[0][0].base_version, 3);
    // The second edit went out against the version the first push got.
    EXPECT_EQ(api_.pushes[1][0].payload, encode_base64(bytes("second edit")));
    // The first push went out at base 3 and was accepted at 4. The queued entry had changed in the
    // meantime, so it is not removed but moved to base 4; its own acceptance then gives version 5.
    EXPECT_EQ(api_.pushes[1][0].base_version, 4);
    const auto e = ok(store().get_record("e")).value();
    EXPECT_EQ(e.payload_blob, bytes("second edit"));
    EXPECT_EQ(e.version, 5);
    EXPECT_EQ(e.sync_state, SyncState::Synced);
    EXPECT_TRUE(queued().empty());
}

// A server that breaks its promises: the pass stops after a bounded number of
// calls, says why, and leaves the queued changes as they were.
TEST_F(SyncEngineTest, MisbehavingServerEndsThePassWithOurText) {
    using PushScript =
        std::function<SyncResult<dto::PushResponse>(const std::vector<RecordChange>&, FakeApi&)>;
    // One broken answer and what must come of it. `pulls` and `pushes` are the exact number of
    // calls allowed, which shows that the pass stops at the first bad answer and does not retry.
    struct Case {
        const char* name;
        std::function<SyncResult<dto::PullResponse>(std::int64_t)> pull;  // null: nothing to pull
        PushScript push;
        std::size_t pulls;
        std::size_t pushes;
        std::string text;
        std::vector<std::string> left_queued;
    };
    const auto no_push = PushScript();
    const Case cases[] = {
        {"more pages promised, cursor stays",
         [](std::int64_t since) {
             // The cursor comes back as it was sent. Following it would ask for the same page
             // without end, so the page is refused and its record "x" is not stored.
             return dto::PullResponse{{server_record("x", "X", 1)}, true, since, 99};
         },
         no_push,
         1,
         0,
         "同步失败：服务端说还有下一页，游标却没有往前走（4 → 4） —— 协议对不上，停手",
         {"a", "b"}},
        {"more pages promised, cursor goes back",
         [](std::int64_t) {
             return dto::PullResponse{{}, true, 2, 99};
         },
         no_push,
         1,
         0,
         "同步失败：服务端说还有下一页，游标却没有往前走（4 → 2） —— 协议对不上，停手",
         {"a", "b"}},
        {"accepted only records outside the batch",
         nullptr,
         [](const std::vector<RecordChange>&, FakeApi&) -> SyncResult<dto::PushResponse> {
             // Counting this as progress would send the same batch again and again, since nothing
             // that was pushed has left the queue.
             return dto::PushResponse{{{"zzz", 5}}, {}, 1};
         },
         1,
         1,
         "同步失败：服务端说接受了改动，却没有一条是这一批推上去的 —— 协议对不上，停手",
         {"a", "b"}},
        {"accepted, outbox unmoved",
         nullptr,
         [](const std::vector<RecordChange>& changes, FakeApi&) -> SyncResult<dto::PushResponse> {
             // Step 0 returns each change at its base version, 0. The edits made meanwhile keep
             // both entries in the queue, and their base stays the same, so another push would
             // meet the same situation.
             return FakeApi::accept_all(changes, 0);  // rebases nothing, and the change below is newer
         },
         1,
         1,
         "同步失败：服务端接受了这一批，本地待推的改动却既没有摘下也没有换新的基准版本 —— 协议对不上，停手",
         {"a", "b"}},
        {"neither accepted nor rejected",
         nullptr,
         [](const std::vector<RecordChange>&, FakeApi&) -> SyncResult<dto::PushResponse> {
             return dto::PushResponse{{}, {}, 1};
         },
         1,
         1,
         "同步失败：服务端既没有接受也没有拒绝任何一条改动",
         {"a", "b"}},
        {"conflicts inside a success answer",
         nullptr,
         [](const std::vector<RecordChange>&, FakeApi&) -> SyncResult<dto::PushResponse> {
             // A conflict listed in a success answer resolves nothing: "a" stays queued and no
             // conflict row is written.
             return dto::PushResponse{{}, {{"a", {}}}, 1};
         },
         1,
         1,
         "同步失败：服务端报了 1 条冲突，但本地一条都没被摘下来 —— 协议对不上，停手",
         {"a", "b"}},
        {"rejection with an empty list",
         nullptr,
         [](const std::vector<RecordChange>&, FakeApi&) -> SyncResult<dto::PushResponse> {
             return std::unexpected(SyncError::conflicts({}));
         },
         1,
         1,
         "同步失败：服务端报了 0 条冲突，但本地一条都没被摘下来 —— 协议对不上，停手",
         {"a", "b"}},
        {"rejection of a record nobody queued",
         nullptr,
         [](const std::vector<RecordChange>&, FakeApi&) -> SyncResult<dto::PushResponse> {
             return std::unexpected(SyncError::conflicts(ConflictError{{{"zzz", {}}}, 1}));
         },
         1,
         1,
         "同步失败：服务端报的冲突 zzz 不是这一批推上去的改动 —— 协议对不上，停手",
         {"a", "b"}},
        {"rejection of one change of the batch and of a record outside it",
         nullptr,
         [](const std::vector<RecordChange>&, FakeApi&) -> SyncResult<dto::PushResponse> {
             // The conflict for "a" is in order by itself. It must still not be recorded, so the
             // whole list has to be checked before the first write.
             return std::unexpected(SyncError::conflicts(ConflictError{
                 {{"a", server_record("a", "A9", 9)}, {"zzz", server_record("zzz", "Z", 1)}}, 9}));
         },
         1,
         1,
         "同步失败：服务端报的冲突 zzz 不是这一批推上去的改动 —— 协议对不上，停手",
         {"a", "b"}},
        {"rejection whose second copy is not Base64",
         nullptr,
         [](const std::vector<RecordChange>&, FakeApi&) -> SyncResult<dto::PushResponse> {
             // "QUI" lacks its padding. The valid copy of "a" comes first, so all copies must be
             // decoded before one conflict is written.
             auto broken = server_record("b", "B9", 9);
             broken.payload = "QUI";
             return std::unexpected(
                 SyncError::conflicts(ConflictError{{{"a", server_record("a", "A9", 9)}, {"b", broken}}, 9}));
         },
         1,
         1,
         "同步失败：服务端回了不合法的 base64",
         {"a", "b"}},
        {"more pages promised, none brought",
         [](std::int64_t since) {
             // Here the cursor does move forward, so the check on the cursor alone would let the
             // page through; an empty page that promises more is refused separately.
             return dto::PullResponse{{}, true, since + 1, 99};
         },
         no_push,
         1,
         0,
         "同步失败：服务端说还有下一页，这一页却一条记录都没有 —— 协议对不上，停手",
         {"a", "b"}},
        {"conflict carrying another record's copy",
         nullptr,
         [](const std::vector<RecordChange>&, FakeApi&) -> SyncResult<dto::PushResponse> {
             // The entry names "a" but the attached copy is of "b". Storing it would put one
             // record's content under another's name.
             return std::unexpected(
                 SyncError::conflicts(ConflictError{{{"a", server_record("b", "B9", 9)}}, 1}));
         },
         1,
         1,
         "同步失败：服务端报的冲突 a 附带的却是另一条记录 b 的副本 —— 协议对不上，停手",
         {"a", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A directory and store for each case, so nothing carries over. The directory is declared
        // before the lock, so the store is destroyed before its files are removed.
        TempDir dir;
        StoreLock lock(ok(Store::open(dir / "zuv.db")));
        {
            auto s = lock.lock();
            // Cursor 4 equals the sequence scripted below, and the two queued changes keep the
            // pass from being skipped. Each pass thus pulls from 4, which is where the 4 in the
            // expected cursor texts comes from.
            ok((*s)->commit_sync(4));
            ok((*s)->stage_change(patch("a", "A")));
            ok((*s)->stage_change(patch("b", "B")));
        }
        FakeApi api;
        api.on_state = [] { return state(4); };
        // Set only when the case has a script: calling an empty std::function throws, while the
        // fake's default answers with an empty last page.
        if (c.pull) api.on_pull = [&](std::int64_t since, std::uint32_t) { return c.pull(since); };
        if (c.push) {
            api.on_push = [&](const std::vector<RecordChange>& changes) {
                // Selected by the case's name, so this text and the one in the table must be the
                // same.
                if (std::string_view(c.name) == "accepted, outbox unmoved") {
                    // Both changes are edited while the push is on its way.
                    auto s = lock.lock();
                    ok((*s)->stage_change(patch("a", "A2")));
                    ok((*s)->stage_change(patch("b", "B2")));
                }
                return c.push(changes, api);
            };
        }
        LockedStore port(lock);
        const auto counts = SyncEngine<LockedStore, FakeApi>(port, api).sync();

        ASSERT_FALSE(counts);
        EXPECT_EQ(counts.error().message(), c.text);
        EXPECT_EQ(api.pulls.size(), c.pulls);
        EXPECT_EQ(api.pushes.size(), c.pushes);
        // Taken only after the pass has returned, because the engine needs the lock for itself.
        auto s = lock.lock();
        std::vector<std::string> left;
        for (const auto& e : ok((*s)->pending_changes(100))) {
            left.push_back(e.record_uuid);
            EXPECT_EQ(e.base_version, 0) << e.record_uuid;  // nothing re-based onto a version never given
        }
        EXPECT_EQ(left, c.left_queued);
        // A refused answer writes nothing: no conflict row, no record marked.
        EXPECT_EQ(ok((*s)->conflict_count()), 0);
        EXPECT_EQ(ok((*s)->sync_cursor()), 4);
        EXPECT_FALSE(ok((*s)->get_record("x")).has_value());
    }
}

TEST_F(SyncEngineTest, AcceptanceOfARecordOutsideTheBatchIsSkipped) {
    // With 200 changes to a batch, e1000 to e1199 go out first and e1200 is left for the second
    // push.
    for (int i = 0; i < 201; ++i) ok(store().stage_change(patch("e" + std::to_string(1000 + i), "p")));
    api_.on_state = [] { return state(0); };
    api_.on_push = [&](const std::vector<RecordChange>& changes) -> SyncResult<dto::PushResponse> {
        auto answer = FakeApi::accept_all(changes, 1);
        if (api_.pushes.size() == 1)
            answer.applied.push_back({"e1200", 999});  // queued, but not in this batch
        return answer;
    };
    const auto counts = run();
    ASSERT_TRUE(counts) << counts.error();
    // 200 from the first batch and 1 from the second. The stray acceptance of e1200 is not
    // counted, otherwise this would be 202.
    EXPECT_EQ(counts->pushed, 201u);
    ASSERT_EQ(api_.pushes.size(), 2u);
    ASSERT_EQ(api_.pushes[1].size(), 1u);
    EXPECT_EQ(api_.pushes[1][0].record_uuid, "e1200");
    // The stray version 999 was not taken as a base either: e1200 goes out with its original 0 and
    // is accepted at 1.
    EXPECT_EQ(api_.pushes[1][0].base_version, 0);
    EXPECT_EQ(ok(store().get_record("e1200"))->version, 1);
}

// A server that keeps creeping its cursor forward cannot keep a pass going:
// the pass stops after its last page, committed, and the next one goes on
// from there.
TEST_F(SyncEngineTest, APassPullsAtMostItsPagesAndTheNextGoesOn) {
    ok(store().stage_change(patch("mine", "local")));
    api_.on_state = [] { return state(1'000'000); };
    // Each page brings one record, moves the cursor by one and promises more, so it passes every
    // check on a single page. Only the limit on pages per pass can end this.
    api_.on_pull = [](std::int64_t since, std::uint32_t) {
        return dto::PullResponse{
            {server_record("r" + std::to_string(since), "R", 1)}, true, since + 1, 1'000'000};
    };
    const auto first = run();
    ASSERT_TRUE(first) << first.error();
    // With one record per page and a start at 0, the records pulled, the cursor and the number of
    // calls all equal the page limit.
    EXPECT_EQ(first->pulled, kMaxPagesPerPass);
    EXPECT_EQ(first->cursor, static_cast<std::int64_t>(kMaxPagesPerPass));
    EXPECT_EQ(api_.pulls.size(), kMaxPagesPerPass);
    EXPECT_TRUE(api_.pushes.empty());  // pushed once the pull has caught up
    EXPECT_EQ(ok(store().sync_cursor()), static_cast<std::int64_t>(kMaxPagesPerPass));
    // Names carry the cursor they were asked with, so "r499" comes from the 500th page.
    EXPECT_TRUE(ok(store().get_record("r499")).has_value());

    // Cleared so that the next check sees only the second pass, and so that the fake's own limit
    // on recorded pulls starts afresh.
    api_.pulls.clear();
    api_.on_pull = [](std::int64_t since, std::uint32_t) {
        return dto::PullResponse{{server_record("last", "L", 1)}, false, since + 1, since + 1};
    };
    const auto second = run();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(api_.pulls, (std::vector<std::int64_t>{static_cast<std::int64_t>(kMaxPagesPerPass)}));
    EXPECT_EQ(second->pulled, 1u);
    // This page is marked as the last, so the pull has caught up and the change that waited
    // through the first pass goes out.
    EXPECT_EQ(second->pushed, 1u);
    EXPECT_TRUE(queued().empty());
}

}  // namespace
}  // namespace zuv::store::sync
