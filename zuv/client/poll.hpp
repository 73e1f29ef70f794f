// When the next background pass is due: the interval policy, the back-off
// clock and the gate the poll thread waits on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "zuv/json/writer.hpp"
#include "zuv/store/guarded.hpp"

namespace zuv::client {

// The class of one pass. Its JSON form is its name as a string.
enum class PollOutcome : std::uint8_t {
    Synced = 0,        // ran, not a no-op, no conflicts recorded
    Noop = 1,          // nothing to do on either side
    Conflict = 2,      // conflicts recorded, or the server refused with conflicts
    Unauthorized = 3,  // the server no longer accepts the session's token
    Retryable = 4,     // network problem or busy server
    Fatal = 5,         // any other failure
    Running = 6,       // not run: another pass was running (never recorded)
};

// "synced", "noop", "conflict", "unauthorized", "retryable", "fatal" or
// "running".
std::string_view name(PollOutcome outcome);
// The three outcomes that lengthen the next wait.
bool is_failure(PollOutcome outcome);

// Writes the outcome as a JSON string value.
void serialize(json::Writer& out, PollOutcome outcome);
// Writes the member "outcome" with the outcome's name into an open object.
void serialize_field(json::Writer& out, PollOutcome outcome);

// The background interval in whole seconds: 0 (off) or 5 to 3600.
class PollPolicy {
public:
    static constexpr std::uint64_t kMinSecs = 5;
    static constexpr std::uint64_t kMaxSecs = 3600;

    // 0 stays 0; 1 to 5 become 5; above 3600 becomes 3600.
    explicit PollPolicy(std::uint64_t seconds);

    std::uint64_t interval_secs() const { return interval_secs_; }
    friend bool operator==(PollPolicy, PollPolicy) = default;

private:
    std::uint64_t interval_secs_;
};

// The back-off clock. Times are milliseconds since the epoch.
struct PollClock {
    static constexpr std::uint32_t kMaxFailures = 20;
    static constexpr std::uint64_t kMaxDelayMs = 300000;

    std::optional<std::int64_t> last_pass_at{};
    std::uint32_t failures = 0;
    std::optional<PollOutcome> last_outcome{};  // written, never read

    // The wait after the last pass: interval x 1000 ms, doubled for each
    // consecutive failure and then at most 300000 ms; absent for interval 0.
    std::optional<std::uint64_t> delay_ms(std::uint64_t interval_secs) const;
    // False for interval 0; true before the first pass; else whether the
    // delay has run out (a clock set back counts as no time elapsed).
    bool due(std::uint64_t interval_secs, std::int64_t now) const;
    // Delay minus time elapsed, never below 0 (longer than the delay when the
    // clock was set back); 0 before the first pass; the largest value for
    // interval 0.
    std::uint64_t remaining_ms(std::uint64_t interval_secs, std::int64_t now) const;
    void record(std::int64_t now, PollOutcome outcome);

    friend bool operator==(const PollClock&, const PollClock&) = default;
};

// The clock under its lock (the poll-clock lock), and the condition variable
// the poll thread waits on.
//
// A wake-up that comes while the thread is not waiting (it is checking
// whether a pass is due) is kept and ends its next wait at once, so no
// wake-up is ever lost. The kept wake-up is a flag under a mutex of its own,
// never held together with the clock's lock; nothing that can fail runs
// under it, so waiting and waking work even when the clock's lock is broken.
class PollGate {
public:
    PollGate() = default;

    // PollClock::due with the current time; a broken lock answers false.
    bool due(std::uint64_t interval_secs);
    // Records a pass now (nothing when the lock is broken), then wakes.
    void record(PollOutcome outcome);
    // Forgets the passes recorded so far, their failures with them, so the
    // next pass is due at once; then wakes.
    void reset();
    void wake();
    // Waits until the next pass is due, at most `max_wait`, or until woken;
    // the full `max_wait` when no time is left or no pass can come due.
    // True when woken before the time ran out.
    bool sleep_until_due(std::uint64_t interval_secs, std::chrono::milliseconds max_wait);

    // PollClock::remaining_ms now, the largest value on a broken lock.
    std::uint64_t remaining_ms(std::uint64_t interval_secs);
    // The failure count, 0 on a broken lock.
    std::uint32_t failures();

    // The clock under its lock, for tests.
    store::Guarded<PollClock>& clock() { return clock_; }

private:
    store::Guarded<PollClock> clock_;
    std::mutex wake_mutex_;
    std::condition_variable wakeup_;
    bool woken_ = false;  // under wake_mutex_
};

}  // namespace zuv::client
