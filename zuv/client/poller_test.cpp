/*
 * Drives the poll loop over a fake state and watches it from outside, through counters of what the
 * loop asked and a list of the reports it published. Each fixture test runs run_until on its own
 * thread, changes an answer of the fake, wakes the gate and waits, with a limit, for the effect.
 * The wake matters because the loop otherwise sleeps for up to 60 s, far beyond the 5 s the tests
 * wait. The last two tests leave the fixture and cover spawning the real thread and the exit when
 * none can be started.
 */
#include "zuv/client/poller.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace zuv::client {
namespace {

using namespace std::chrono_literals;

struct FakeError {
    std::string text;
    std::string_view message() const { return text; }
};

// A state whose answers the test sets, counting what the loop asks. A pass
// records its outcome on the gate and the gate's clock has the last word on
// due-ness, as in the application.
class FakeState {
public:
    std::expected<PollPolicy, FakeError> poll_policy() {
        std::lock_guard lock(mutex_);
        // Counted before the answer is chosen, so a failing read counts as well. Every round of
        // the loop begins with this call, which makes the counter a count of rounds.
        ++policy_reads_;
        cv_.notify_all();
        if (!policy_error_.empty()) return std::unexpected(FakeError{policy_error_});
        return PollPolicy(interval_);
    }
    // As the application's: the test's say-so, then the gate's clock.
    std::expected<bool, FakeError> poll_due() {
        std::uint64_t interval = 0;
        {
            std::lock_guard lock(mutex_);
            ++due_checks_;
            cv_.notify_all();
            // An empty due_ stands for a failing check, false for a plain no, and true leaves the
            // decision to the gate's clock.
            if (!due_) return std::unexpected(FakeError{"store lock broken"});
            if (!*due_) return false;
            // An unreadable policy falls back to the same 20 s that the loop itself uses.
            interval = policy_error_.empty() ? PollPolicy(interval_).interval_secs() : 20;
        }
        return gate_.due(interval);
    }
    std::expected<SyncReport, FakeError> sync_in_background() {
        std::unique_lock lock(mutex_);
        ++passes_;
        cv_.notify_all();
        // Leaves before the gate is told, so a failed pass changes neither the last pass time nor
        // the failure count.
        if (!pass_error_.empty()) return std::unexpected(FakeError{pass_error_});
        // The pass number travels in pulled, so a test can tell which pass a report came from.
        SyncReport report{.pulled = passes_, .at = 1, .outcome = PollOutcome::Synced};
        // Released before recording, so mutex_ is not held while the gate takes its own lock and
        // wakes a waiter.
        lock.unlock();
        gate_.record(report.outcome);
        return report;
    }
    PollGate& poll() { return gate_; }

    void set_interval(std::uint64_t seconds) {
        with_lock([&] { interval_ = seconds; });
    }
    void set_due(std::optional<bool> due) {
        with_lock([&] { due_ = due; });
    }
    void set_pass_error(std::string text) {
        with_lock([&] { pass_error_ = std::move(text); });
    }
    void set_policy_error(std::string text) {
        with_lock([&] { policy_error_ = std::move(text); });
    }

    // Waits (bounded) until `done` holds over the counters.
    bool wait_until(const std::function<bool(const FakeState&)>& done, std::chrono::milliseconds limit = 5s) {
        // The predicate runs with mutex_ held. It must use the plain accessors, because the
        // snapshot ones would lock the same mutex a second time.
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return done(*this); });
    }
    int policy_reads() const { return policy_reads_; }
    int due_checks() const { return due_checks_; }
    std::uint64_t passes() const { return passes_; }
    int snapshot_policy_reads() {
        std::lock_guard lock(mutex_);
        return policy_reads_;
    }
    int snapshot_due_checks() {
        std::lock_guard lock(mutex_);
        return due_checks_;
    }

private:
    void with_lock(const std::function<void()>& change) {
        std::lock_guard lock(mutex_);
        change();
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::uint64_t interval_ = 20;
    std::optional<bool> due_ = false;
    std::string pass_error_;
    std::string policy_error_;
    int policy_reads_ = 0;
    int due_checks_ = 0;
    std::uint64_t passes_ = 0;
    PollGate gate_;
};

// A loop over the fake state on a thread of the test's own; the long wait
// is long enough that only a wake-up ends it within the test.
class LoopFixture : public ::testing::Test {
protected:
    void start(poller::Timings timings = {.first_wait = 0ms, .max_wait = 60s}) {
        // The jthread supplies the stop token. Requesting a stop runs the loop's callback, which
        // wakes the gate and so ends even a 60 s wait.
        thread_ = std::jthread([this, timings](std::stop_token stop) {
            auto publish = [this](const SyncReport& report) {
                std::lock_guard lock(published_mutex_);
                published_.push_back(report);
                published_cv_.notify_all();
            };
            poller::run_until(state_, publish, timings, stop);
        });
    }
    bool wait_published(std::size_t count, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(published_mutex_);
        return published_cv_.wait_for(lock, limit, [&] { return published_.size() >= count; });
    }
    std::vector<SyncReport> published() {
        std::lock_guard lock(published_mutex_);
        return published_;
    }
    // Waits until the thread has been through its checks `n` times.
    bool wait_policy_reads(int n) {
        return state_.wait_until([n](const FakeState& s) { return s.policy_reads() >= n; });
    }
    // True when no further check starts within a short window: the thread is
    // asleep and nothing woke it.
    bool stays_asleep() {
        // A round starts with a policy read, so an unchanged count over 300 ms means that no round
        // began.
        int before = state_.snapshot_policy_reads();
        return !state_.wait_until([before](const FakeState& s) { return s.policy_reads() > before; }, 300ms);
    }

    FakeState state_;
    std::mutex published_mutex_;
    std::condition_variable published_cv_;
    std::vector<SyncReport> published_;
    // Declared last and so destroyed first: its destructor requests the stop and joins while the
    // state, the list and their locks still exist.
    std::jthread thread_;
};

TEST_F(LoopFixture, NoPassWhileNotDueUntilWokenAndDue) {
    start();
    ASSERT_TRUE(state_.wait_until([](const FakeState& s) { return s.due_checks() >= 1; }));
    EXPECT_TRUE(stays_asleep());
    EXPECT_EQ(state_.passes(), 0u);

    // The answer must change before the wake. The other way round, the loop could read the old
    // answer and go back to sleep for 60 s.
    state_.set_due(true);
    state_.poll().wake();
    ASSERT_TRUE(wait_published(1));
    EXPECT_EQ(published()[0].pulled, 1u);
    EXPECT_EQ(published()[0].outcome, PollOutcome::Synced);
}

TEST_F(LoopFixture, IntervalZeroRunsNothingAndRereadsTheSettingWhenWoken) {
    state_.set_interval(0);
    state_.set_due(true);
    start();
    ASSERT_TRUE(wait_policy_reads(1));
    EXPECT_TRUE(stays_asleep());
    // The fake would say yes, but with interval zero the loop goes back to waiting before it asks.
    EXPECT_EQ(state_.snapshot_due_checks(), 0);

    state_.set_interval(5);
    state_.poll().wake();
    ASSERT_TRUE(wait_published(1));
    // Recording the pass leaves a wake behind, so the loop goes round again at once. The gate's
    // clock then says not due for 5 s, and no second report follows.
    EXPECT_EQ(published().size(), 1u);
}

TEST_F(LoopFixture, AFailedPassIsPublishedAsItsTextAndNotRecorded) {
    state_.set_due(true);
    state_.set_pass_error("连不上服务器：builder error");
    start();
    ASSERT_TRUE(wait_published(1));
    EXPECT_EQ(published()[0], poller::report_for_error("连不上服务器：builder error"));
    EXPECT_EQ(published()[0],
              (SyncReport{.error = "连不上服务器：builder error", .outcome = PollOutcome::Noop}));
    // The loop publishes the error but does not record it on the gate, so there is no pass time
    // and no longer delay.
    EXPECT_EQ((*state_.poll().clock().lock())->last_pass_at, std::nullopt);
    EXPECT_EQ(state_.poll().failures(), 0u);
}

TEST_F(LoopFixture, AFailingDueCheckOrPolicyReadCountsAsNotDueOrTwentySeconds) {
    // Both answers fail here: the policy error is replaced by 20 s and the loop carries on, while
    // the failed due check sends it back to sleep.
    state_.set_due(std::nullopt);
    state_.set_policy_error("内部状态锁坏了");
    start();
    ASSERT_TRUE(state_.wait_until([](const FakeState& s) { return s.due_checks() >= 1; }));
    EXPECT_TRUE(stays_asleep());
    EXPECT_EQ(state_.passes(), 0u);

    // The unreadable setting still lets passes run (at 20 s).
    state_.set_due(true);
    state_.poll().wake();
    ASSERT_TRUE(wait_published(1));
}

TEST_F(LoopFixture, ARecordedPassWakesTheWaitingThread) {
    start();
    ASSERT_TRUE(state_.wait_until([](const FakeState& s) { return s.due_checks() >= 1; }));
    ASSERT_TRUE(stays_asleep());
    int checks = state_.snapshot_due_checks();
    // A manual pass elsewhere records on the gate.
    state_.poll().record(PollOutcome::Synced);
    ASSERT_TRUE(state_.wait_until([checks](const FakeState& s) { return s.due_checks() > checks; }));
}

TEST_F(LoopFixture, FirstCheckComesAfterTheFirstWait) {
    // Taken before the thread starts, so the measured time can only be longer than the first wait.
    auto started = std::chrono::steady_clock::now();
    start({.first_wait = 200ms, .max_wait = 60s});
    ASSERT_TRUE(wait_policy_reads(1));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
}

TEST(PollerSpawn, StartsADetachedThreadNamedZuvPollAfterOneAndAHalfSeconds) {
    // A state that reports the first check and then parks its thread for good.
    struct ParkingState {
        std::mutex mutex;
        std::condition_variable cv;
        std::string thread_name;
        std::chrono::steady_clock::time_point first_check;
        bool checked = false;
        PollGate gate;

        std::expected<PollPolicy, FakeError> poll_policy() {
            // Larger than the 16 bytes that Linux allows for a thread name with its terminator.
            char buffer[32] = {};
            pthread_getname_np(pthread_self(), buffer, sizeof buffer);
            std::unique_lock lock(mutex);
            thread_name = buffer;
            first_check = std::chrono::steady_clock::now();
            checked = true;
            cv.notify_all();
            // The condition is never true, so the thread stays here and the loop gets no further.
            // Waiting releases the mutex, which lets the test read the fields.
            cv.wait(lock, [] { return false; });
            return PollPolicy(0);
        }
        std::expected<bool, FakeError> poll_due() { return false; }
        std::expected<SyncReport, FakeError> sync_in_background() { return SyncReport{}; }
        PollGate& poll() { return gate; }
    };
    // Shared ownership is required: the detached thread outlives the test and keeps using this
    // mutex and condition variable.
    auto state = std::make_shared<ParkingState>();
    auto started = std::chrono::steady_clock::now();
    poller::spawn(state, [](const SyncReport&) {});
    std::unique_lock lock(state->mutex);
    // Testing the flag covers a notification sent before this wait began.
    ASSERT_TRUE(state->cv.wait_for(lock, 10s, [&] { return state->checked; }));
    EXPECT_EQ(state->thread_name, "zuv-poll");
    EXPECT_GE(state->first_check - started, 1500ms);
}

TEST(PollerSpawnDeathTest, ThreadThatCannotStartEndsTheProcessWith101) {
    // Runs the child by starting the test program afresh instead of only forking, since other
    // threads, such as the parked one, may exist by now.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto refuse = [](std::function<void()>) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    // The exit happens in the child process. The text is matched against its standard error, so
    // both the message and the code are checked.
    EXPECT_EXIT(poller::detail::start_or_exit(refuse, [] {}), ::testing::ExitedWithCode(101),
                "起不了轮询线程");
}

}  // namespace
}  // namespace zuv::client
