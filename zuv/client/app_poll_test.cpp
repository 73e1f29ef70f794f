/*
 * Runs sync passes and the poll schedule of the application state against scripted fake backends,
 * then checks the returned report, the poll clock and the store. A test queues the answers a pass
 * will ask for, in the order state, pull, push, and starts the pass through sync_once (manual) or
 * sync_in_background (poll thread). Both feed the same clock, whose failure count and last outcome
 * decide when poll_due next says yes, and that also needs an installed session and a bound vault.
 * The wake-up tests run the real poll loop on its own thread, with CountingView between loop and
 * state and PublishedReports collecting what the loop emits.
 */
#include "zuv/client/app.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "zuv/client/app_test_support.hpp"
#include "zuv/client/fake_backend.hpp"
#include "zuv/client/poller.hpp"
#include "zuv/crypto/record.hpp"

namespace zuv::client {
namespace {

using namespace std::chrono_literals;
using testing::AppStateTest;
using testing::entry;
using testing::FakeBackend;
using testing::key_of;
using testing::patch_for;
using testing::server_record;
using testing::session_for;
using testing::TestState;
namespace dto = store::sync::dto;

// The application starts its poll thread over this very state type.
[[maybe_unused]] constexpr auto kSpawnForTheApplication = &poller::spawn<AppState, poller::Publish>;

// ---------------------------------------------------------------- poll settings

TEST_F(AppStateTest, PollPolicyReadsTheStoredSetting) {
    // With nothing stored yet the policy falls back to 20 seconds, the same value that unreadable
    // settings give below.
    EXPECT_EQ(state().poll_policy()->interval_secs(), 20u);
    struct Case {
        std::string stored;
        std::uint64_t secs;
    };
    // Outer spaces and a leading plus are accepted. A minus, letters, a lone plus or an inner
    // space make the text unreadable and give the default 20. What parses is then clamped: 3 rises
    // to 5 and 99999 falls to 3600, while 0 is kept as it is. The two long numbers sit on either
    // side of the 64-bit limit: the first still parses and is clamped to 3600, the second is one
    // too large, so it counts as unreadable and gives 20.
    for (const auto& [stored, secs] : std::vector<Case>{{" 7 ", 7},
                                                        {"+30", 30},
                                                        {"-5", 20},
                                                        {"abc", 20},
                                                        {"", 20},
                                                        {"+", 20},
                                                        {"1 0", 20},
                                                        {"18446744073709551615", 3600},
                                                        {"18446744073709551616", 20},
                                                        {"0", 0},
                                                        {"3", 5},
                                                        {"99999", 3600}}) {
        set_meta("poll_interval_secs", stored);
        EXPECT_EQ(state().poll_policy()->interval_secs(), secs) << '"' << stored << '"';
    }
}

// Clamping happens before the write, so the store holds "5" after a request for 2 and a later read
// needs no correction. Zero passes the clamp unchanged and is stored as "0"; it must not be raised
// to the minimum of 5.
TEST_F(AppStateTest, SetPollIntervalStoresTheClampedValue) {
    EXPECT_EQ(state().set_poll_interval(2)->interval_secs(), 5u);
    EXPECT_EQ(*(*state().store())->get_meta("poll_interval_secs"), "5");
    EXPECT_EQ(state().set_poll_interval(0)->interval_secs(), 0u);
    EXPECT_EQ(*(*state().store())->get_meta("poll_interval_secs"), "0");
    EXPECT_EQ(state().set_poll_interval(99999)->interval_secs(), 3600u);
}

// The steps build on each other: each one up to the first true removes one reason for not being
// due, so the order of set_session and bind shows which condition held the poll back.
TEST_F(AppStateTest, PollDueNeedsASessionABoundVaultAndTheClock) {
    EXPECT_FALSE(*state().poll_due());  // locked
    ASSERT_TRUE(state().set_session(session_for(key_)));
    EXPECT_FALSE(*state().poll_due());  // not bound
    bind();
    EXPECT_TRUE(*state().poll_due());  // no pass recorded yet
    // Recording a pass stamps the clock with the present moment, so the 20 second interval has
    // only just begun and the poll is no longer due.
    state().poll().record(PollOutcome::Synced);
    EXPECT_FALSE(*state().poll_due());
    // Zero turns background polling off. Taken as an ordinary interval of no length it would be
    // due at once, right after the recorded pass.
    set_meta("poll_interval_secs", "0");
    EXPECT_FALSE(*state().poll_due());
}

// ---------------------------------------------------------------- session

TEST_F(AppStateTest, FailedPassesBecomeReportsAndLengthenTheWait) {
    // Runs four failing passes in a row on one state, so the clock's failure count carries over
    // from one case to the next.
    ASSERT_TRUE(state().set_session(session_for(key_)));
    bind();
    // One conflict already waits in the store.
    {
        // The block ends the store handle's life before the passes below start.
        auto store = state().store();
        ASSERT_TRUE(
            (*store)->stage_change(patch_for(key_, entry("11111111-0000-4000-8000-000000000001", "Old"))));
        // The change is queued first and then marked as conflicted. This single row is why every
        // report in the loop says one conflict, even though those passes end before they pull or
        // push.
        ASSERT_TRUE((*store)->mark_conflict("11111111-0000-4000-8000-000000000001",
                                            store::ConflictSides{.local_payload = {1},
                                                                 .local_kind = "login",
                                                                 .server_payload = {2},
                                                                 .server_kind = "login",
                                                                 .server_version = 2,
                                                                 .server_updated_at = 1,
                                                                 .server_deleted = false,
                                                                 .local_deleted = false}));
    }
    using store::sync::SyncError;
    // The last field is the running count after the case, not what the case adds, so the cases
    // can't be reordered without changing the numbers.
    struct Case {
        SyncError error;
        std::string text;
        PollOutcome outcome;
        std::uint32_t failures;
    };
    // The first three errors take the count to 1, 2 and 3, whatever their outcome. A conflict
    // waits for the user rather than for a retry, so it sets the count back to 0.
    std::vector<Case> cases = {
        {SyncError::network("error sending request"), "暂时同步不了，稍后会自动重试：error sending request",
         PollOutcome::Retryable, 1},
        {SyncError::unauthorized(), "登录状态已失效，请重新登录（这台设备的令牌已经过期或被踢了）",
         PollOutcome::Unauthorized, 2},
        {SyncError::failed("服务端回了不合法的 base64"), "同步无法继续：服务端回了不合法的 base64",
         PollOutcome::Fatal, 3},
        {SyncError::conflicts({}), "有冲突要处理：到设置页里选保留哪一份", PollOutcome::Conflict, 0},
    };
    for (const auto& c : cases) {
        // A fresh backend whose state call fails ends the pass at its first question. That is why
        // pulled, pushed and cursor are all 0, while noop stays false: a failed pass must not look
        // like one that found nothing to do.
        FakeBackend& backend = factory_.add();
        backend.state_answers.push_back(std::unexpected(c.error));
        // Taken before the pass, as the lower bound for the report's own time.
        auto started = store::sync::now();
        auto report = state().sync_once();
        // A failure of the pass still comes back as a value: the error text is inside the report,
        // and the result itself is an error only when no pass could be started, as at the end of
        // this test.
        ASSERT_TRUE(report) << c.text;
        EXPECT_EQ(report->error, c.text);
        EXPECT_EQ(report->outcome, c.outcome);
        EXPECT_EQ(report->pulled, 0u);
        EXPECT_EQ(report->pushed, 0u);
        EXPECT_EQ(report->cursor, 0);
        EXPECT_FALSE(report->noop);
        EXPECT_EQ(report->conflicts, 1u);
        EXPECT_GE(report->at, started);
        EXPECT_EQ(state().poll().failures(), c.failures) << c.text;
    }
    // The conversion is called directly here, without a pass, so the clock is not touched; the
    // second argument, 9, comes back as the time of the report.
    auto local = sync::report_of_failure(SyncError::local_store(store::StoreError::lock_poisoned()), 9);
    EXPECT_EQ(local.error, "本地库出错：本地库的内部锁坏了（有线程在持锁时 panic）");
    EXPECT_EQ(local.outcome, PollOutcome::Fatal);
    EXPECT_EQ(local.at, 9);

    // No backend: a command error, nothing recorded.
    auto before = *(*state().poll().clock().lock());
    // With the factory failing there is no backend to run a pass on. The caller gets the command
    // error itself, and comparing the whole clock with the copy taken before shows that neither
    // the failure count nor the last pass moved.
    factory_.script->failure = CommandError("连不上服务器：builder error");
    EXPECT_EQ(state().sync_once().error().message(), "连不上服务器：builder error");
    EXPECT_EQ(*(*state().poll().clock().lock()), before);
}

TEST_F(AppStateTest, NoopPassReportsTheServersSequence) {
    // The stored cursor equals the server_seq of the answer below, and no change is queued, so the
    // state call alone settles the pass; no pull or push answer is scripted.
    set_meta("sync_cursor", "12");
    FakeBackend& backend = factory_.add();
    backend.state_answers.push_back(
        dto::StateResponse{.server_seq = 12, .server_time = 0, .live_records = 0});
    auto report = state().sync_once();
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->noop);
    EXPECT_EQ(report->outcome, PollOutcome::Noop);
    EXPECT_EQ(report->cursor, 12);
    EXPECT_EQ(report->error, "");
    EXPECT_NE(report->serialize().find(R"("noop":true)"), std::string::npos);
    // A no-op that did ask the server is recorded on the clock, unlike the no-op of an unfinished
    // recovery further down, which leaves the clock empty.
    EXPECT_EQ((*state().poll().clock().lock())->last_outcome, PollOutcome::Noop);
}

// Pulled payloads are sealed, so the search text has to be made on this device by opening them
// after the pull. The test checks that the pass does this by itself.
TEST_F(AppStateTest, PassThatPulledRebuildsTheMissingSearchTexts) {
    ASSERT_TRUE(state().set_session(session_for(key_)));
    bind();
    auto mail = entry("22222222-0000-4000-8000-000000000001", "Mail Box");
    auto bank = entry("22222222-0000-4000-8000-000000000002", "Bank");
    auto foreign = entry("22222222-0000-4000-8000-000000000003", "Sealed elsewhere");
    FakeBackend& backend = factory_.add();
    backend.state_answers.push_back(dto::StateResponse{.server_seq = 3});
    // The third record is sealed with a different key from the session's. It is stored and counted
    // like the others, giving pulled = 3, and must not make the pass fail.
    backend.pull_answers.push_back(
        dto::PullResponse{.records = {server_record(key_, mail, 1, 1), server_record(key_, bank, 1, 2),
                                      server_record(key_of(0x01), foreign, 1, 3)},
                          .has_more = false,
                          .next_since = 3,
                          .server_seq = 3});

    auto report = state().sync_once();
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->pulled, 3u);
    EXPECT_EQ(report->cursor, 3);
    EXPECT_EQ(report->outcome, PollOutcome::Synced);
    EXPECT_EQ(report->error, "");

    auto store = state().store();
    // The expected texts come from the plain entries, so a match shows the stored payload was
    // opened with the session's key and indexed again.
    EXPECT_EQ((*(*store)->get_record(mail.uuid))->search_text, mail.search_blob());
    EXPECT_EQ((*(*store)->get_record(bank.uuid))->search_text, bank.search_blob());
    // What does not open keeps its empty text.
    EXPECT_EQ((*(*store)->get_record(foreign.uuid))->search_text, "");
    // Only changed rows count.
    EXPECT_EQ(*sync::rebuild_indexes(key_, **store), 0);
}

// Fills the store through a remote page with empty search texts, then checks the count that
// rebuild_indexes returns and the narrower rebuild of one record.
TEST_F(AppStateTest, RebuildCountsOnlyRowsWhoseTextChanged) {
    auto a = entry("33333333-0000-4000-8000-000000000001", "Alpha");
    auto b = entry("33333333-0000-4000-8000-000000000002", "Beta");
    auto store = state().store();
    std::vector<store::RemoteRecord> page;
    // Two rows that open with key_ and have no search text yet, so both have something to gain
    // from a rebuild.
    for (const auto* e : {&a, &b}) {
        page.push_back(store::RemoteRecord{.record_uuid = e->uuid,
                                           .kind = "login",
                                           .payload = *crypto::record::seal_payload(key_, *e),
                                           .search_text = "",
                                           .version = 1,
                                           .updated_at = 5,
                                           .deleted = false});
    }
    // Three bytes that are no sealed payload. This row is passed over without an error, so the
    // first rebuild reports 2 of the 3 rows and the second 0, as the texts already match.
    page.push_back(store::RemoteRecord{.record_uuid = "33333333-0000-4000-8000-000000000003",
                                       .kind = "login",
                                       .payload = {1, 2, 3},
                                       .search_text = "",
                                       .version = 1,
                                       .updated_at = 5,
                                       .deleted = false});
    ASSERT_TRUE((*store)->apply_remote_page(page, 3));
    EXPECT_EQ(*sync::rebuild_indexes(key_, **store), 2);
    EXPECT_EQ(*sync::rebuild_indexes(key_, **store), 0);

    // One record: its queued change wins over its stored row.
    auto edited = entry(a.uuid, "Alpha edited");
    // Record a now exists twice: the stored row holding "Alpha" and a queued change holding "Alpha
    // edited". The queued text checked below must match the edited entry; a rebuild from the
    // stored row would give the older one.
    ASSERT_TRUE((*store)->stage_change(patch_for(key_, edited)));
    ASSERT_TRUE((*store)->set_search_text(a.uuid, ""));
    ASSERT_TRUE(sync::rebuild_entry_index(key_, **store, a.uuid));
    EXPECT_EQ((*(*store)->pending_change(a.uuid))->search_text, edited.search_blob());
    // Neither an unknown record nor a key that doesn't open the payload counts as a failure. The
    // last check shows that the wrong key also leaves the existing text of b in place instead of
    // emptying it.
    EXPECT_TRUE(sync::rebuild_entry_index(key_, **store, "no-such-record"));
    EXPECT_TRUE(sync::rebuild_entry_index(key_of(9), **store, b.uuid));
    EXPECT_EQ((*(*store)->get_record(b.uuid))->search_text, b.search_blob());
}

// The report's conflict number is the total waiting in the store, not the number this pass found:
// one is marked beforehand and two come from the refused push, which makes 3.
TEST_F(AppStateTest, PassThatMarksConflictsCountsTheStoresTotal) {
    ASSERT_TRUE(state().set_session(session_for(key_)));
    bind();
    std::vector<crypto::EntryPayload> entries = {entry("44444444-0000-4000-8000-000000000001", "One"),
                                                 entry("44444444-0000-4000-8000-000000000002", "Two"),
                                                 entry("44444444-0000-4000-8000-000000000003", "Three")};
    {
        auto store = state().store();
        // All three changes are queued before the first is marked, which leaves the second and
        // third for the push.
        for (const auto& e : entries) ASSERT_TRUE((*store)->stage_change(patch_for(key_, e)));
        ASSERT_TRUE((*store)->mark_conflict(entries[0].uuid, store::ConflictSides{.local_payload = {1},
                                                                                  .local_kind = "login",
                                                                                  .server_payload = {2},
                                                                                  .server_kind = "login",
                                                                                  .server_version = 1,
                                                                                  .server_updated_at = 1,
                                                                                  .server_deleted = false,
                                                                                  .local_deleted = false}));
    }
    FakeBackend& backend = factory_.add();
    // The server's sequence is no further than the local cursor, but queued changes remain, so
    // this is not a no-op and the pass goes on to pull and push.
    backend.state_answers.push_back(dto::StateResponse{.server_seq = 0});
    backend.pull_answers.push_back(
        dto::PullResponse{.records = {}, .has_more = false, .next_since = 0, .server_seq = 0});
    // The two rejections cover both shapes of a conflict: one without a server record and one that
    // carries it. Both have to be marked in the store to reach the total.
    store::sync::ConflictError rejection{
        .conflicts = {dto::Conflict{.record_uuid = entries[1].uuid, .server = std::nullopt},
                      dto::Conflict{.record_uuid = entries[2].uuid,
                                    .server = server_record(key_, entries[2], 4, 9)}},
        .server_seq = 9};
    backend.push_answers.push_back(std::unexpected(store::sync::SyncError::conflicts(rejection)));

    auto report = state().sync_once();
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->outcome, PollOutcome::Conflict);
    EXPECT_EQ(report->conflicts, 3u);
    // Conflicts met while pushing are a normal end of a pass and leave the error text empty. The
    // same kind of error from the state call, in the failure table above, does produce a text.
    EXPECT_EQ(report->error, "");
    EXPECT_EQ(state().poll().failures(), 0u);
}

// A change the server refuses even alone stays queued and every report names
// it; but a pass that got everything else through is no failure for the
// poll clock, which keeps to the interval instead of backing off.
TEST_F(AppStateTest, AChangeRefusedAsTooLargeIsNamedButDoesNotSlowThePasses) {
    ASSERT_TRUE(state().set_session(session_for(key_)));
    bind();
    auto big = entry("66666666-0000-4000-8000-000000000001", "大附件");
    auto small = entry("66666666-0000-4000-8000-000000000002", "小条目");
    ASSERT_TRUE((*state().store())->stage_change(patch_for(key_, big)));
    ASSERT_TRUE((*state().store())->stage_change(patch_for(key_, small)));
    // Builds a new error on each call, since several push answers need one of their own.
    const auto refused = [] {
        return std::unexpected(store::sync::SyncError::too_large("payload_too_large：请求体太大了"));
    };

    // Three passes, because one alone could not show that the failure count stays at 0 while the
    // same refusal comes back again and again.
    for (int pass = 0; pass < 3; ++pass) {
        FakeBackend& backend = factory_.add();
        backend.state_answers.push_back(dto::StateResponse{.server_seq = 0});
        backend.pull_answers.push_back(
            dto::PullResponse{.records = {}, .has_more = false, .next_since = 0, .server_seq = 0});
        if (pass == 0) {
            // Both together, then the big one alone, are refused; the small
            // one goes out by itself.
            backend.push_answers.push_back(refused());
            backend.push_answers.push_back(refused());
            backend.push_answers.push_back(
                dto::PushResponse{.applied = {dto::AppliedRecord{.record_uuid = small.uuid, .version = 1}},
                                  .conflicts = {},
                                  .server_seq = 1});
        } else {
            // The small change left the queue in the first pass, so only the big one is pushed
            // now. A single refusal is already a refusal of that change alone, and there is
            // nothing left to split.
            backend.push_answers.push_back(refused());
        }

        auto report = state().sync_once();
        ASSERT_TRUE(report) << report.error();
        EXPECT_EQ(report->error,
                  "有 1 条改动太大，服务器不收，还留在待同步里：「大附件」；其余的改动都同步了。"
                  "请把它删短一些或拆成几条再保存");
        // Report and clock disagree on purpose here: the report says Fatal so that the user sees
        // the text, while the clock below is given Synced with no failures.
        EXPECT_EQ(report->outcome, PollOutcome::Fatal);
        // The small change is counted once, in the pass that delivered it; the big one remains as
        // the single pending change after every pass.
        EXPECT_EQ(report->pushed, pass == 0 ? 1u : 0u);
        EXPECT_EQ(*(*state().store())->pending_count(), 1);

        auto clock = *(*state().poll().clock().lock());
        EXPECT_EQ(clock.failures, 0u) << "pass " << pass;
        EXPECT_EQ(clock.last_outcome, PollOutcome::Synced);
        // Without failures the wait is the bare interval turned into milliseconds, with no
        // back-off added.
        EXPECT_EQ(clock.delay_ms(kDefaultPollIntervalSecs), kDefaultPollIntervalSecs * 1000);
    }
}

// A manual pass never waits behind a running pass: it answers at once with
// the report "running" (not the no-op of a pass that found nothing to do) and
// records nothing, while the running pass goes on.
TEST_F(AppStateTest, AManualPassAnswersAtOnceWhileAPassRuns) {
    ASSERT_TRUE(state().set_session(session_for(key_)));
    bind();
    auto e = entry("55555555-0000-4000-8000-000000000001", "Once");
    ASSERT_TRUE((*state().store())->stage_change(patch_for(key_, e)));

    // Two signals hold the background pass at a known point: first_inside says that it has reached
    // its state call, and release_first lets it go on.
    std::promise<void> first_inside;
    std::promise<void> release_first;
    auto release = release_first.get_future().share();
    FakeBackend& first = factory_.add();
    // The callback blocks the thread that runs the pass, inside its server call. The flag makes
    // sure the promise is set once only, because a second set_value would throw.
    first.on_call = [&, signalled = false](std::string_view name) mutable {
        if (name == "state" && !signalled) {
            signalled = true;
            first_inside.set_value();
            release.wait();
        }
    };
    first.state_answers.push_back(dto::StateResponse{.server_seq = 0});
    first.pull_answers.push_back(
        dto::PullResponse{.records = {}, .has_more = false, .next_since = 0, .server_seq = 0});
    first.push_answers.push_back(
        dto::PushResponse{.applied = {dto::AppliedRecord{.record_uuid = e.uuid, .version = 1}},
                          .conflicts = {},
                          .server_seq = 1});

    auto background = std::async(std::launch::async, [&] { return state().sync_in_background(); });
    // The manual pass may start only after this signal. Started earlier it could be first in line
    // and become the running pass itself.
    ASSERT_EQ(first_inside.get_future().wait_for(5s), std::future_status::ready);
    // It must come back while the other pass is still held inside its first
    // server call.
    auto asked = std::async(std::launch::async, [&] { return state().sync_once(); });
    const bool answered = asked.wait_for(10s) == std::future_status::ready;
    // Released before the assertion, because a failed ASSERT leaves the test body, and the future
    // returned by std::async waits in its destructor for its thread. A background pass still held
    // there would hang the test instead of failing it.
    release_first.set_value();
    ASSERT_TRUE(answered) << "the manual pass waited for the running one";
    const auto manual = asked.get();
    ASSERT_TRUE(manual) << manual.error();
    // The time can't be known in advance, so it is copied from the report itself to let the whole
    // struct be compared, and is checked separately just below.
    EXPECT_EQ(*manual, (SyncReport{.pulled = 0,
                                   .pushed = 0,
                                   .conflicts = 0,
                                   .noop = false,
                                   .cursor = 0,
                                   .error = "",
                                   .at = manual->at,
                                   .outcome = PollOutcome::Running}));
    EXPECT_GT(manual->at, 0);
    EXPECT_EQ(factory_.script->asked_for.size(), 1u);  // no backend was made for it

    auto a = background.get();
    ASSERT_TRUE(a) << a.error();
    // The held pass was not disturbed by the manual request: it still pushes the queued change and
    // empties the queue.
    EXPECT_EQ(a->pushed, 1u);
    EXPECT_EQ(a->outcome, PollOutcome::Synced);
    EXPECT_EQ(*(*state().store())->pending_count(), 0);
}

// A background pass waits for a manual one to end, then runs its own: the
// two never overlap, and the batch goes out once.
TEST_F(AppStateTest, ABackgroundPassWaitsForAManualOne) {
    // The reverse of the test above: here the manual pass holds the turn, and the background one
    // has to wait for it rather than answer "running".
    ASSERT_TRUE(state().set_session(session_for(key_)));
    bind();
    auto e = entry("55555555-0000-4000-8000-000000000002", "Once");
    ASSERT_TRUE((*state().store())->stage_change(patch_for(key_, e)));

    std::promise<void> first_inside;
    std::promise<void> release_first;
    auto release = release_first.get_future().share();
    // Set once the first pass has made its last server call; the second
    // pass's calls must all come after it.
    std::atomic<bool> first_pushed{false};
    // Written by the second pass's thread and read by the test, hence atomic like the flag before
    // it.
    std::atomic<bool> second_called_early{false};

    FakeBackend& first = factory_.add();
    first.on_call = [&, signalled = false](std::string_view name) mutable {
        if (name == "state" && !signalled) {
            signalled = true;
            first_inside.set_value();
            release.wait();
        }
        // Set when the push call begins. Up to then any call on the second backend means that the
        // two passes overlap.
        if (name == "push") first_pushed = true;
    };
    first.state_answers.push_back(dto::StateResponse{.server_seq = 0});
    first.pull_answers.push_back(
        dto::PullResponse{.records = {}, .has_more = false, .next_since = 0, .server_seq = 0});
    first.push_answers.push_back(
        dto::PushResponse{.applied = {dto::AppliedRecord{.record_uuid = e.uuid, .version = 1}},
                          .conflicts = {},
                          .server_seq = 1});
    // Needs no lock: only the second pass appends to it, and the test reads it after get() has
    // returned that pass's result.
    std::vector<std::string> second_calls;
    FakeBackend& second = factory_.add();
    second.on_call = [&](std::string_view name) {
        if (!first_pushed.load()) second_called_early = true;
        second_calls.emplace_back(name);
    };
    // The second pass only pulls the change the first one pushed.
    second.state_answers.push_back(dto::StateResponse{.server_seq = 1});
    // The record is the change the first pass pushed, at the version the server gave it. Pulling
    // it back counts as 1 pulled and must not turn into a conflict with the device's own copy.
    second.pull_answers.push_back(dto::PullResponse{
        .records = {server_record(key_, e, 1, 1)}, .has_more = false, .next_since = 1, .server_seq = 1});

    auto manual = std::async(std::launch::async, [&] { return state().sync_once(); });
    // Makes certain that the manual pass has its turn before the background one is started;
    // otherwise the scheduler would decide which of them goes first.
    ASSERT_EQ(first_inside.get_future().wait_for(5s), std::future_status::ready);
    auto background = std::async(std::launch::async, [&] { return state().sync_in_background(); });
    // The background pass is held back while the manual one runs.
    EXPECT_EQ(background.wait_for(200ms), std::future_status::timeout);
    release_first.set_value();

    auto a = manual.get();
    auto b = background.get();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->pushed, 1u);
    EXPECT_EQ(a->outcome, PollOutcome::Synced);
    EXPECT_EQ(b->pushed, 0u);
    EXPECT_EQ(b->pulled, 1u);
    // No push in the list: the second pass looked at the queue after the first had emptied it, so
    // the change was not sent twice.
    EXPECT_EQ(second_calls, (std::vector<std::string>{"state", "pull"}));
    EXPECT_FALSE(second_called_early.load());
    EXPECT_EQ(*(*state().store())->pending_count(), 0);
    EXPECT_EQ(*(*state().store())->conflict_count(), 0);
}

// ---------------------------------------------------------------- wake-ups

// The loop over the real state, counting how often it reads the setting.
struct CountingView {
    explicit CountingView(TestState& s) : state(s) {}

    // Held by reference, so the state must outlive the view. The loop works on the real state and
    // not on a copy.
    TestState& state;
    // Guards reads, which the loop's thread raises while the test's thread waits for it.
    std::mutex mutex;
    std::condition_variable cv;
    int reads = 0;

    // The loop reads the setting each time it wakes, so the number of reads stands for the number
    // of wake-ups. It is raised before the call is passed on and announced after the lock is
    // released.
    FlowResult<PollPolicy> poll_policy() {
        {
            std::lock_guard lock(mutex);
            ++reads;
        }
        cv.notify_all();
        return state.poll_policy();
    }
    // These go straight through, so due checks, passes and the gate the loop sleeps on are the
    // application's own, and a wake-up sent by the real state reaches the loop.
    FlowResult<bool> poll_due() { return state.poll_due(); }
    FlowResult<SyncReport> sync_in_background() { return state.sync_in_background(); }
    PollGate& poll() { return state.poll(); }

    int count() {
        std::lock_guard lock(mutex);
        return reads;
    }
    // True when the loop has read the setting more than `before` times
    // within `window`.
    bool reads_beyond(int before, std::chrono::milliseconds window) {
        std::unique_lock lock(mutex);
        // The condition is tested before waiting and again at the timeout, so a read that came
        // before this call already counts when it lies beyond the given number.
        return cv.wait_for(lock, window, [&] { return reads > before; });
    }
    // Starts from the count at the moment of the call, so a wake-up that has already been handled
    // goes unnoticed. To watch for the effect of an action, take count() before the action and use
    // reads_beyond.
    bool reads_again_within(std::chrono::milliseconds window) { return reads_beyond(count(), window); }
    // Waits until the loop has gone quiet (asleep with nothing pending).
    bool settle() {
        // One window of 300 ms without a read counts as quiet. A loop that keeps reading is given
        // up on after 20 windows, about six seconds at most, so a busy loop fails the test instead
        // of hanging it.
        for (int i = 0; i < 20; ++i) {
            if (!reads_again_within(300ms)) return true;
        }
        return false;
    }
};

// The reports the poll thread publishes, as they come.
struct PublishedReports {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<SyncReport> reports;

    // Called on the loop's thread, so the report is copied into the list under the lock and the
    // waiting test is woken.
    void operator()(const SyncReport& report) {
        std::lock_guard lock(mutex);
        reports.push_back(report);
        cv.notify_all();
    }
    // True once `n` reports have come, within five seconds.
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 5s, [&] { return reports.size() >= n; });
    }
    // Returns a copy, since a reference into the vector could dangle once the loop adds another
    // report.
    SyncReport at(std::size_t i) {
        std::lock_guard lock(mutex);
        return reports.at(i);
    }
    // Needs at least one report, so wait_for(1) or more has to succeed first. It gives the newest
    // report, which may be later than the one waited for.
    SyncReport last() {
        std::lock_guard lock(mutex);
        return reports.back();
    }
};

// Tells wake-ups apart by counting setting reads. Each part first lets the loop go quiet, then
// acts once, so that a further read can be put down to that action.
TEST_F(AppStateTest, SessionAndIntervalWakeThePollThreadButLockDoesNot) {
    bind();
    // The view and the report list are declared before the thread. Locals are destroyed in reverse
    // order, so the jthread asks the loop to stop and joins it while both still exist.
    CountingView view(state());
    PublishedReports publish;
    // One backend for each pass the test may run: after the first session, after the second, and
    // the manual one. All of them answer that there is nothing new.
    for (int i = 0; i < 3; ++i) factory_.add().state_answers.push_back(dto::StateResponse{.server_seq = 0});

    std::jthread loop([&](std::stop_token stop) {
        // The longest sleep of 60 seconds is far beyond the windows used below, so a read seen
        // within five seconds comes from a wake-up and not from a sleep that ran out.
        poller::run_until(view, publish, poller::Timings{.first_wait = 0ms, .max_wait = 60s}, stop);
    });

    // Locked: the thread checks once and sleeps.
    ASSERT_TRUE(view.settle());
    EXPECT_EQ(factory_.script->asked_for.size(), 0u);

    // Installing a session wakes it, and the first pass runs at once.
    ASSERT_TRUE(state().set_session(session_for(key_)));
    ASSERT_TRUE(publish.wait_for(1));
    EXPECT_TRUE(publish.at(0).noop);
    ASSERT_TRUE(view.settle());

    // Locking does not wake it.
    ASSERT_TRUE(state().lock());
    EXPECT_FALSE(view.reads_again_within(300ms));

    // Changing the interval does.
    int before = view.count();
    // The vault is locked at this point, so the loop wakes and reads the new setting but has no
    // pass to run.
    ASSERT_TRUE(state().set_poll_interval(30));
    EXPECT_TRUE(view.reads_beyond(before, 5s));
    ASSERT_TRUE(view.settle());

    // So does a manual pass, by recording.
    ASSERT_TRUE(state().set_session(session_for(key_)));
    // Installing the session wakes the loop as well. That must be over before the count is taken,
    // or its reads would pass for the effect of the manual pass.
    ASSERT_TRUE(view.settle());
    before = view.count();
    ASSERT_TRUE(state().sync_once());
    EXPECT_TRUE(view.reads_beyond(before, 5s));
}

// ---------------------------------------------------------------- another address

constexpr std::string_view kOtherServer = "https://other.example";

TEST_F(AppStateTest, APassForAnotherAddressSaysItNeedsASignInThereAndSendsNothing) {
    bind();
    // The session belongs to its own server, and the address is changed only afterwards, so the
    // two differ while the vault stays open.
    ASSERT_TRUE(state().set_session(session_for(key_, "session-token")));
    ASSERT_TRUE(state().set_server_url(kOtherServer));
    // Shared with the callback by value, because the fake backend belongs to the factory and stays
    // alive after this body's locals are gone.
    auto calls = std::make_shared<std::atomic<int>>(0);
    factory_.add(std::string(kOtherServer)).on_call = [calls](std::string_view) { ++*calls; };

    auto report = state().sync_once();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->error,
              "密码库还开着，但服务端地址换成了 https://other.example，这台设备还没有在那里登录；"
              "在新地址上登录之后才会同步");
    EXPECT_EQ(report->outcome, PollOutcome::Unauthorized);
    // Both are unsigned counts, so a sum of 0 proves that each of them is 0.
    EXPECT_EQ(report->pushed + report->pulled, 0u);
    EXPECT_EQ(*calls, 0);  // the token is kept from it, and nothing is asked of it
    EXPECT_EQ((*state().client())->token(), std::nullopt);
    EXPECT_TRUE(state().is_unlocked());
    // Counted as a failure, so background passes against the wrong address back off.
    EXPECT_EQ(state().poll().failures(), 1u);

    // Back on the session's own server the pass runs, with its token.
    FakeBackend& home = factory_.add();
    home.state_answers.push_back(dto::StateResponse{.server_seq = 0});
    // Spelled with a slash at the end and still recognised as the session's own server. The manual
    // pass then runs at once, although a failure had been counted.
    ASSERT_TRUE(state().set_server_url("https://vault.example/"));
    report = state().sync_once();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->error, "");
    EXPECT_EQ(report->outcome, PollOutcome::Noop);
}

// The failures counted against another address do not hold the passes back
// once the address is back: the poll thread runs one at once by itself.
TEST_F(AppStateTest, AnAddressChangedAndRestoredWithThePollRunningSyncsAgainAtOnce) {
    bind();
    CountingView view(state());
    PublishedReports publish;
    // Two backends for the session's own server: one for the first pass and one for the pass after
    // the address is restored. The pass between them is turned away for lack of a sign-in.
    for (int i = 0; i < 2; ++i) factory_.add().state_answers.push_back(dto::StateResponse{.server_seq = 0});

    std::jthread loop([&](std::stop_token stop) {
        poller::run_until(view, publish, poller::Timings{.first_wait = 0ms, .max_wait = 60s}, stop);
    });
    ASSERT_TRUE(state().set_session(session_for(key_)));
    ASSERT_TRUE(publish.wait_for(1));
    EXPECT_EQ(publish.last().error, "");

    // A pass for the other address comes at once and says what happened.
    ASSERT_TRUE(state().set_server_url(kOtherServer));
    // The first pass has only just been recorded and the interval is 20 seconds, so a second
    // report within five seconds shows that the change of address made a pass due by itself.
    ASSERT_TRUE(publish.wait_for(2));
    EXPECT_EQ(publish.last().outcome, PollOutcome::Unauthorized);
    EXPECT_EQ(publish.last().error, sync::not_signed_in_at(kOtherServer));
    ASSERT_TRUE(view.settle());

    // Restored: the next pass runs at once, not after the back-off.
    ASSERT_TRUE(state().set_server_url("https://vault.example"));
    // The refused pass left one failure on the clock. If that still counted, the third report
    // would come after at least the full interval and this five second wait would run out.
    ASSERT_TRUE(publish.wait_for(3));
    EXPECT_EQ(publish.last().error, "");
    EXPECT_EQ(publish.last().outcome, PollOutcome::Noop);
    EXPECT_EQ(state().poll().failures(), 0u);
}

// ---------------------------------------------------------------- recovery

TEST_F(AppStateTest, NoPassRunsOnASessionThatOnlyCompletesARecovery) {
    bind();
    // A session without a sign-in token, carrying just the recovery token. The vault is open and
    // bound, so the kind of session is the one thing that keeps the poll from being due.
    auto session = session_for(key_, std::nullopt);
    session.set_recovery_token("recovery-token");
    ASSERT_TRUE(state().set_session(std::move(session)));
    auto calls = std::make_shared<std::atomic<int>>(0);
    factory_.add().on_call = [calls](std::string_view) { ++*calls; };

    EXPECT_FALSE(*state().poll_due());
    // Asking by hand gives a quiet no-op: no error, no call to the server, and no pass time on the
    // clock.
    auto report = state().sync_once();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->error, "");
    EXPECT_TRUE(report->noop);
    EXPECT_EQ(*calls, 0);
    EXPECT_EQ((*state().poll().clock().lock())->last_pass_at, std::nullopt);

    // The sign-in token that completes the recovery makes it a full session.
    ASSERT_TRUE(state().with_session([](Session& s) { s.set_token("sign-in-token"); }));
    // Due at once, because the no-op above was not recorded and the clock has still seen no pass.
    // Recording it would have delayed the first real pass by an interval.
    EXPECT_TRUE(*state().poll_due());
}

// A recovery opened on one address and still open after the address
// changed: its token belongs to the first server and is sent nowhere else,
// so no pass can run until a sign-in at the new address, and each pass,
// background ones too, says so as for any session on another address.
TEST_F(AppStateTest, ARecoveryOpenedOnAnotherAddressSaysWhyNoPassRuns) {
    bind();
    auto session = session_for(key_, std::nullopt);
    session.set_recovery_token("recovery-token");
    ASSERT_TRUE(state().set_session(std::move(session)));
    ASSERT_TRUE(state().set_server_url(kOtherServer));
    auto calls = std::make_shared<std::atomic<int>>(0);
    factory_.add(std::string(kOtherServer)).on_call = [calls](std::string_view) { ++*calls; };

    // Due here, though the same session is not due at its own address: the poll thread has to run
    // a pass for the message to reach the user without a manual sync.
    EXPECT_TRUE(*state().poll_due());
    auto report = state().sync_once();
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->error, sync::not_signed_in_at(kOtherServer));
    EXPECT_EQ(report->outcome, PollOutcome::Unauthorized);
    EXPECT_EQ(*calls, 0);
    EXPECT_EQ((*state().client())->token(), std::nullopt);
    // Treated like any other pass that lacks a sign-in, so repeated background attempts are spaced
    // out.
    EXPECT_EQ(state().poll().failures(), 1u);

    // Back on the address it was opened on, it waits for its completion.
    ASSERT_TRUE(state().set_server_url("https://vault.example"));
    // The address alone changed, not the session, and the answer goes back to "not due": the rule
    // compares the current address with the session's each time it is asked.
    EXPECT_FALSE(*state().poll_due());
    report = state().sync_once();
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->error, "");
    EXPECT_TRUE(report->noop);
}

}  // namespace
}  // namespace zuv::client
