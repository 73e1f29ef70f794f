/*
 * Turns the outcome of each pass into the wait before the next one. PollClock does the arithmetic
 * on times handed to it, while PollGate takes the clock's lock, supplies the current time and puts
 * the caller to sleep. Recording a pass or resetting the clock changes the state first and wakes
 * the sleeper afterwards, so a woken thread that asks again sees the new state.
 */
#include "zuv/client/poll.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "zuv/store/sync.hpp"

namespace zuv::client {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) return kU64Max;
    return out;
}

}  // namespace

std::string_view name(PollOutcome outcome) {
    switch (outcome) {
        case PollOutcome::Synced:
            return "synced";
        case PollOutcome::Noop:
            return "noop";
        case PollOutcome::Conflict:
            return "conflict";
        case PollOutcome::Unauthorized:
            return "unauthorized";
        case PollOutcome::Retryable:
            return "retryable";
        case PollOutcome::Fatal:
            return "fatal";
        case PollOutcome::Running:
            return "running";
    }
    return "fatal";
}

// Conflict is not among them, so recording one sets the failure count back to 0 just as a success
// does.
bool is_failure(PollOutcome outcome) {
    return outcome == PollOutcome::Unauthorized || outcome == PollOutcome::Retryable ||
           outcome == PollOutcome::Fatal;
}

void serialize(json::Writer& out, PollOutcome outcome) { out.string(name(outcome)); }

void serialize_field(json::Writer& out, PollOutcome outcome) {
    out.key("outcome");
    serialize(out, outcome);
}

PollPolicy::PollPolicy(std::uint64_t seconds)
    : interval_secs_(seconds == 0 ? 0 : std::clamp(seconds, kMinSecs, kMaxSecs)) {}

std::optional<std::uint64_t> PollClock::delay_ms(std::uint64_t interval_secs) const {
    if (interval_secs == 0) return std::nullopt;
    std::uint64_t base = saturating_mul(interval_secs, 1000);
    if (failures == 0) return base;
    // With an interval of 60 and 3 failures, 60000 x 8 = 480000 is cut to 300000. The cap holds
    // only after a failure: an interval of 3600 waits 3600000 ms after a success. Bounding the
    // exponent keeps the shift valid even if the public count was set higher.
    std::uint64_t doubled = saturating_mul(base, std::uint64_t{1} << std::min(failures, kMaxFailures));
    return std::min(doubled, kMaxDelayMs);
}

bool PollClock::due(std::uint64_t interval_secs, std::int64_t now) const {
    auto delay = delay_ms(interval_secs);
    if (!delay) return false;
    if (!last_pass_at) return true;
    // The difference of two 64-bit times can overflow 64 bits, so it is taken in 128.
    __int128 elapsed = static_cast<__int128>(now) - *last_pass_at;
    if (elapsed < 0) elapsed = 0;
    return elapsed >= static_cast<__int128>(*delay);
}

std::uint64_t PollClock::remaining_ms(std::uint64_t interval_secs, std::int64_t now) const {
    auto delay = delay_ms(interval_secs);
    if (!delay) return kU64Max;
    if (!last_pass_at) return 0;
    __int128 left = static_cast<__int128>(*delay) - (static_cast<__int128>(now) - *last_pass_at);
    if (left <= 0) return 0;
    if (left > static_cast<__int128>(kU64Max)) return kU64Max;
    return static_cast<std::uint64_t>(left);
}

void PollClock::record(std::int64_t now, PollOutcome outcome) {
    last_pass_at = now;
    last_outcome = outcome;
    failures = is_failure(outcome) ? std::min(failures + 1, kMaxFailures) : 0;
}

bool PollGate::due(std::uint64_t interval_secs) {
    auto clock = clock_.lock();
    if (!clock) return false;
    return (*clock)->due(interval_secs, store::sync::now());
}

void PollGate::record(PollOutcome outcome) {
    // The clock's guard ends with this statement, before wake() takes the other mutex.
    if (auto clock = clock_.lock()) (*clock)->record(store::sync::now(), outcome);
    wake();
}

void PollGate::reset() {
    if (auto clock = clock_.lock()) **clock = PollClock{};
    wake();
}

void PollGate::wake() {
    {
        std::lock_guard lock(wake_mutex_);
        woken_ = true;
    }
    wakeup_.notify_all();
}

bool PollGate::sleep_until_due(std::uint64_t interval_secs, std::chrono::milliseconds max_wait) {
    std::uint64_t left = 0;
    if (auto clock = clock_.lock()) left = (*clock)->remaining_ms(interval_secs, store::sync::now());

    auto max_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(max_wait.count(), 0));
    // A pass already due must not give a zero wait, or a calling loop would spin. With 1200 ms
    // left and a maximum of 5000 the wait is 1200.
    std::uint64_t wait_ms = (interval_secs == 0 || left == 0) ? max_ms : std::min(left, max_ms);

    std::unique_lock lock(wake_mutex_);
    // The predicate is tested before blocking, so a kept wake-up returns at once, and a spurious
    // one resumes the wait.
    bool woken = wakeup_.wait_for(lock, std::chrono::milliseconds(wait_ms), [this] { return woken_; });
    // Several wake-ups before this point count as one.
    woken_ = false;
    return woken;
}

std::uint64_t PollGate::remaining_ms(std::uint64_t interval_secs) {
    auto clock = clock_.lock();
    if (!clock) return kU64Max;
    return (*clock)->remaining_ms(interval_secs, store::sync::now());
}

std::uint32_t PollGate::failures() {
    auto clock = clock_.lock();
    if (!clock) return 0;
    return (*clock)->failures;
}

}  // namespace zuv::client
