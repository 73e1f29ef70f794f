/*
 * Checks the polling schedule at three levels: the policy that clamps an interval in seconds, the
 * clock that turns recorded outcomes into a delay, and the gate that puts a lock, the wall clock
 * and a wake signal around that clock. The clock tests pass every time in as a plain number, so
 * they are exact and never wait. The gate tests use real time, and leave wide margins between the
 * expected wait and the limit they check. A wake is kept until a wait consumes it, which decides
 * the order of calls in several gate tests.
 */
#include "zuv/client/poll.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zuv::client {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Milliseconds since the epoch, the same unit as last_pass_at, so the gate tests can compare the
// two directly.
std::int64_t wall_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(PollPolicy, ClampsSeconds) {
    struct Case {
        std::uint64_t given;
        std::uint64_t kept;
    };
    // Zero passes through untouched because it means no polling at all. Any other value is forced
    // into 5 to 3600: 1 becomes 5 and 3601 becomes 3600.
    for (auto [given, kept] : std::vector<Case>{{0, 0},
                                                {1, 5},
                                                {3, 5},
                                                {5, 5},
                                                {6, 6},
                                                {20, 20},
                                                {3600, 3600},
                                                {3601, 3600},
                                                {99999, 3600},
                                                {kU64Max, 3600}}) {
        EXPECT_EQ(PollPolicy(given).interval_secs(), kept) << given;
    }
}

TEST(PollOutcome, NamesAndFailureClass) {
    struct Case {
        PollOutcome outcome;
        std::string_view name;
        bool failure;
    };
    // A conflict is not a failure, so it does not lengthen the delay.
    for (auto [outcome, expected, failure] :
         std::vector<Case>{{PollOutcome::Synced, "synced", false},
                           {PollOutcome::Noop, "noop", false},
                           {PollOutcome::Conflict, "conflict", false},
                           {PollOutcome::Unauthorized, "unauthorized", true},
                           {PollOutcome::Retryable, "retryable", true},
                           {PollOutcome::Fatal, "fatal", true},
                           {PollOutcome::Running, "running", false}}) {
        EXPECT_EQ(name(outcome), expected);
        EXPECT_EQ(is_failure(outcome), failure) << expected;
    }
    // Pins the number itself, so a new outcome placed ahead of Fatal would fail here.
    EXPECT_EQ(static_cast<int>(PollOutcome::Fatal), 5);
}

TEST(PollClock, BackOffDoublesUpToTheCeilingAndResetsOnSuccess) {
    PollClock clock;
    EXPECT_EQ(clock.delay_ms(20), 20000u);
    // Each failure doubles the base of 20000 ms. The fourth would give 320000, which the ceiling
    // cuts to 300000, and later failures stay there.
    const std::vector<std::uint64_t> after_failures = {40000, 80000, 160000, 300000, 300000, 300000};
    for (std::size_t i = 0; i < after_failures.size(); ++i) {
        clock.record(1000, PollOutcome::Retryable);
        EXPECT_EQ(clock.delay_ms(20), after_failures[i]) << "after " << i + 1 << " failures";
    }
    // One success clears the whole count, so the delay falls from 300000 straight back to 20000
    // instead of halving step by step.
    clock.record(1000, PollOutcome::Synced);
    EXPECT_EQ(clock.failures, 0u);
    EXPECT_EQ(clock.delay_ms(20), 20000u);
    EXPECT_EQ(clock.last_outcome, PollOutcome::Synced);
}

TEST(PollClock, EveryOutcomeRaisesOrResetsTheCount) {
    for (PollOutcome outcome : {PollOutcome::Unauthorized, PollOutcome::Retryable, PollOutcome::Fatal}) {
        PollClock clock;
        clock.record(5, outcome);
        clock.record(6, outcome);
        EXPECT_EQ(clock.failures, 2u) << name(outcome);
        // A failed pass moves the time too, so the longer delay runs from the latest attempt and
        // not from the last success.
        EXPECT_EQ(clock.last_pass_at, 6);
    }
    for (PollOutcome outcome : {PollOutcome::Synced, PollOutcome::Noop, PollOutcome::Conflict}) {
        // Starts from seven failures and a fatal outcome, so that both resets are visible.
        PollClock clock{.last_pass_at = 1, .failures = 7, .last_outcome = PollOutcome::Fatal};
        clock.record(9, outcome);
        EXPECT_EQ(clock.failures, 0u) << name(outcome);
        EXPECT_EQ(clock.last_outcome, outcome);
    }
}

TEST(PollClock, FailureCountStopsAtTwentyAndDelaysSaturate) {
    PollClock clock;
    // More failures than the cap of 20, which keeps the doubling bounded however long a server
    // stays away.
    for (int i = 0; i < 25; ++i) clock.record(0, PollOutcome::Fatal);
    EXPECT_EQ(clock.failures, 20u);
    EXPECT_EQ(clock.delay_ms(1), 300000u);
    // The ceiling holds also when the interval alone is longer.
    PollClock once;
    // After a single failure the doubled hour, 7200000 ms, is cut to 300000, so the retry comes
    // sooner than the normal interval would.
    once.record(0, PollOutcome::Unauthorized);
    EXPECT_EQ(once.delay_ms(3600), 300000u);
    // With no failures the ceiling does not apply: an hour stays 3600000 ms. An interval too large
    // to convert to milliseconds saturates instead of wrapping to a short delay.
    EXPECT_EQ(PollClock{}.delay_ms(3600), 3600000u);
    EXPECT_EQ(PollClock{}.delay_ms(kU64Max), kU64Max);
    EXPECT_EQ(PollClock{}.delay_ms(0), std::nullopt);
    EXPECT_EQ(clock.delay_ms(0), std::nullopt);
}

TEST(PollClock, DueAndRemaining) {
    PollClock fresh;
    // With no pass recorded the first one is due at once, whatever the time. Interval zero
    // overrides this: never due, and the largest value as the time left.
    EXPECT_TRUE(fresh.due(20, 0));
    EXPECT_FALSE(fresh.due(0, 0));
    EXPECT_EQ(fresh.remaining_ms(20, 0), 0u);
    EXPECT_EQ(fresh.remaining_ms(0, 0), kU64Max);

    PollClock clock;
    clock.record(100000, PollOutcome::Synced);
    struct Case {
        std::int64_t now;
        bool due;
        std::uint64_t remaining;
    };
    // The pass at 100000 plus 20000 makes 120000 the first due moment. The last row gives 120000
    // plus 2^63, which fits only in an unsigned result.
    for (auto [now, due, remaining] : std::vector<Case>{
             {100000, false, 20000},
             {119999, false, 1},
             {120000, true, 0},
             {500000, true, 0},
             // The clock set back: not due, and the wait grows past the delay.
             {90000, false, 30000},
             {std::numeric_limits<std::int64_t>::min(), false, 9223372036854895808ull},
         }) {
        EXPECT_EQ(clock.due(20, now), due) << now;
        EXPECT_EQ(clock.remaining_ms(20, now), remaining) << now;
    }
    EXPECT_FALSE(clock.due(0, 500000));
    EXPECT_EQ(clock.remaining_ms(0, 500000), kU64Max);
}

// Leaves the gate's clock lock broken: the exception unwinds while the guard is still held. The
// exception is caught here so that the test can go on.
void break_clock(PollGate& gate) {
    try {
        auto guard = gate.clock().lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
}

TEST(PollGate, RecordsWithTheWallClockAndWakes) {
    PollGate gate;
    EXPECT_TRUE(gate.due(20));
    // Read before the recording, so that this and the later reading bracket the stored time.
    std::int64_t before = wall_now();
    gate.record(PollOutcome::Retryable);
    EXPECT_FALSE(gate.due(20));
    EXPECT_EQ(gate.failures(), 1u);
    auto last = (*gate.clock().lock())->last_pass_at;
    ASSERT_TRUE(last);
    EXPECT_GE(*last, before);
    EXPECT_LE(*last, wall_now());
    // One failure at 20 s gives a delay of 40000 ms, so more than 30000 left proves the doubling
    // and still allows 10 s for a slow machine.
    EXPECT_GT(gate.remaining_ms(20), 30000u);
    // The recording woke the (absent) thread: its next wait ends at once.
    EXPECT_TRUE(gate.sleep_until_due(20, 10s));
}

TEST(PollGate, WakeEndsAWaitEarly) {
    PollGate gate;
    auto waiting = std::async(std::launch::async, [&] { return gate.sleep_until_due(20, 20s); });
    // A wake that arrives before the wait starts is kept, so the order of the
    // two does not matter here.
    gate.wake();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
}

TEST(PollGate, WaitsForTheTimeLeftAtMostTheMaximum) {
    PollGate gate;
    // No pass recorded: nothing left, so the full maximum.
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(gate.sleep_until_due(20, 30ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

    // A pass 4950 ms ago at 5 s: about 50 ms left, far below the maximum.
    (*gate.clock().lock())->last_pass_at = wall_now() - 4950;
    start = std::chrono::steady_clock::now();
    // The time was written straight into the clock, not through record(), so no wake is pending
    // and the wait runs out, giving false.
    EXPECT_FALSE(gate.sleep_until_due(5, 20s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(PollGate, BrokenClockLockAnswersSafely) {
    PollGate gate;
    gate.record(PollOutcome::Fatal);
    EXPECT_TRUE(gate.sleep_until_due(20, 10s));  // consume the wake of the recording
    break_clock(gate);
    // A clock that cannot be read means no pass: not due, endless time left, and zero failures
    // although one was recorded.
    EXPECT_FALSE(gate.due(20));
    EXPECT_EQ(gate.failures(), 0u);
    EXPECT_EQ(gate.remaining_ms(20), kU64Max);
    // Nothing is recorded, but the waiter is still woken.
    gate.record(PollOutcome::Fatal);
    EXPECT_TRUE(gate.sleep_until_due(20, 10s));
    // No time left counts: the full maximum.
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(gate.sleep_until_due(20, 30ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

}  // namespace
}  // namespace zuv::client
