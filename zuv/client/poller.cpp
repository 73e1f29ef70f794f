/*
 * Holds the parts of the poller that need no template: the report for a failed pass and the start
 * of the thread.
 */
#include "zuv/client/poller.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace zuv::client::poller {

SyncReport report_for_error(std::string message) {
    SyncReport report;
    report.error = std::move(message);
    report.outcome = PollOutcome::Noop;
    return report;
}

namespace detail {

void start_poll_thread(std::function<void()> body) {
    std::thread thread([body = std::move(body)] {
        pthread_setname_np(pthread_self(), "zuv-poll");
        body();
    });
    thread.detach();
}

void start_or_exit(const Starter& starter, std::function<void()> body) {
    try {
        // A thread that cannot be created throws here; what body throws later happens on the new
        // thread and never reaches this handler.
        starter(std::move(body));
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "起不了轮询线程：%s\n", error.what());
        std::fflush(stderr);
        std::exit(101);
    }
}

}  // namespace detail
}  // namespace zuv::client::poller
