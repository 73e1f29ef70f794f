// The background poll thread "zuv-poll": for the life of the process it asks
// the shared state whether a pass is due, runs it, hands the report to the
// publishing function and waits on the poll gate.
//
// `run` works over any state that offers `poll_policy()`, `poll_due()`,
// `sync_in_background()` (a pass that waits for a running one; each a value
// or an error with `message()`) and `poll()` (its PollGate); the application
// hands it its AppState.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "zuv/client/poll.hpp"
#include "zuv/client/sync.hpp"

namespace zuv::client::poller {

using Publish = std::function<void(const SyncReport&)>;

// The loop's two waits: once before the first check, and the longest
// single wait afterwards.
struct Timings {
    std::chrono::milliseconds first_wait{1500};
    std::chrono::milliseconds max_wait{30000};
};

// The interval used when the setting cannot be read.
inline constexpr std::uint64_t kFallbackIntervalSecs = 20;

// The report published for a pass that ended in an error instead of a
// report: the error's text, zero counts, `at` 0 and the outcome "noop".
SyncReport report_for_error(std::string message);

// The loop, until `stop` is requested (the application's never is).
template <class State, class PublishFn>
void run_until(State& state, PublishFn& publish, const Timings& timings, std::stop_token stop) {
    PollGate& gate = state.poll();
    std::stop_callback wake_on_stop(stop, [&gate] { gate.wake(); });
    std::this_thread::sleep_for(timings.first_wait);
    while (!stop.stop_requested()) {
        auto policy = state.poll_policy();
        std::uint64_t interval = policy ? policy->interval_secs() : kFallbackIntervalSecs;
        if (interval == 0) {
            gate.sleep_until_due(0, timings.max_wait);
            continue;
        }
        auto due = state.poll_due();
        if (!due || !*due) {
            gate.sleep_until_due(interval, timings.max_wait);
            continue;
        }
        auto report = state.sync_in_background();
        SyncReport failed;
        if (!report) failed = report_for_error(std::string(report.error().message()));
        publish(report ? static_cast<const SyncReport&>(*report) : failed);
        gate.sleep_until_due(interval, timings.max_wait);
    }
}

// The poll loop of the application; never returns.
template <class State, class PublishFn>
[[noreturn]] void run(std::shared_ptr<State> state, PublishFn publish) {
    for (;;) run_until(*state, publish, Timings{}, std::stop_token{});
}

namespace detail {

// Starts `body` on a new thread and lets it go; throws std::system_error
// when the thread cannot be started.
using Starter = std::function<void(std::function<void()> body)>;

// The application's starter: a thread named "zuv-poll", default stack size.
void start_poll_thread(std::function<void()> body);

// Starts `body` with `starter`; when that fails, writes "起不了轮询线程" and
// the system's error to standard error and ends the process with code 101.
void start_or_exit(const Starter& starter, std::function<void()> body);

}  // namespace detail

// Starts the poll thread over the shared state and returns at once; the
// thread is never joined.
template <class State, class PublishFn>
void spawn(std::shared_ptr<State> state, PublishFn publish) {
    detail::start_or_exit(detail::start_poll_thread,
                          [state = std::move(state), publish = std::move(publish)]() mutable {
                              run(std::move(state), std::move(publish));
                          });
}

}  // namespace zuv::client::poller
