/*
 * Exercises the pool with real threads: that tasks run on its workers, what stop() does to running
 * and queued tasks, and that a throwing task leaves its worker usable. Pools of one thread make
 * the order of tasks predictable. Promises and atomic flags mark the points reached, and polling
 * loops have a 10 second deadline so that a failure does not hang them.
 */
#include "zuv/shell/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>

namespace zuv::shell {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, RunsEveryTaskOffTheCallingThread) {
    std::atomic<int> ran{0};
    std::mutex mu;
    std::set<std::thread::id> threads;
    {
        WorkerPool pool(4);
        for (int i = 0; i < 200; ++i) {
            WorkerPool::Task t = [&] {
                {
                    std::lock_guard lock(mu);
                    threads.insert(std::this_thread::get_id());
                }
                ++ran;
            };
            ASSERT_TRUE(pool.submit(t));
        }
        // Leaving the scope destroys the pool, and that drops tasks still queued, so all 200 must
        // have run first.
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (ran < 200 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(ran, 200);
    EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

TEST(WorkerPool, StopWaitsForRunningTasksAndDropsQueuedOnes) {
    // With a single worker, the second task cannot start while the first one spins on `release`.
    WorkerPool pool(1);
    std::promise<void> started;
    std::atomic<bool> release{false}, finished{false};
    WorkerPool::Task slow = [&] {
        started.set_value();
        while (!release) std::this_thread::sleep_for(1ms);
        finished = true;
    };
    ASSERT_TRUE(pool.submit(slow));
    // Without this wait stop() could find the slow task still queued and drop it.
    started.get_future().wait();
    // Queued behind the running task; destroyed unrun by stop().
    auto marker = std::make_shared<int>(0);
    // Expires once the queued task, holder of the only shared_ptr, is destroyed, which shows the
    // drop without running the task.
    std::weak_ptr<int> watch = marker;
    std::atomic<bool> queued_ran{false};
    WorkerPool::Task queued = [&queued_ran, m = std::move(marker)] { queued_ran = true; };
    ASSERT_TRUE(pool.submit(queued));
    std::atomic<bool> finished_at_stop{false};
    std::thread stopper([&] {
        pool.stop();
        finished_at_stop = finished.load();
    });
    // stop() drops the queued task first, then waits for the running one.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!watch.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(watch.expired());
    // Still false because `release` is not set yet: the queued task went before the running one
    // ended.
    EXPECT_FALSE(finished);
    release = true;
    stopper.join();
    EXPECT_TRUE(finished_at_stop);
    EXPECT_FALSE(queued_ran);
    // After stopping, a task is given back untouched.
    bool later_ran = false;
    WorkerPool::Task later = [&] { later_ran = true; };
    EXPECT_FALSE(pool.submit(later));
    ASSERT_TRUE(later);
    later();
    EXPECT_TRUE(later_ran);
}

TEST(WorkerPool, AFailingTaskDoesNotStopThePool) {
    WorkerPool pool(1);
    WorkerPool::Task bad = [] { throw std::runtime_error("task failed"); };
    ASSERT_TRUE(pool.submit(bad));
    std::promise<void> done;
    WorkerPool::Task good = [&] { done.set_value(); };
    // Runs on the same thread that caught the exception, as the pool has no other.
    ASSERT_TRUE(pool.submit(good));
    EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace zuv::shell
