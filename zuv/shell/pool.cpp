/*
 * Runs queued tasks in order of arrival on a fixed set of threads, which sleep on one condition
 * variable and share the queue and stop flag under one mutex.
 */
#include "zuv/shell/pool.hpp"

#include <pthread.h>

#include <string>

namespace zuv::shell {

WorkerPool::WorkerPool(std::size_t threads) {
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this] { work(); });
        std::string name = "zuv-pool-" + std::to_string(i);
        // Linux allows 15 characters in a thread name; the prefix takes 9, leaving six for the
        // index.
        pthread_setname_np(threads_.back().native_handle(), name.c_str());
    }
}

WorkerPool::~WorkerPool() { stop(); }

bool WorkerPool::submit(Task& task) {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
    wake_.notify_one();
    return true;
}

void WorkerPool::stop() {
    std::deque<Task> dropped;
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        dropped.swap(queue_);
    }
    wake_.notify_all();
    // Done after the lock is released, so destructors of captured objects do not run while mu_ is
    // held.
    dropped.clear();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

void WorkerPool::work() {
    for (;;) {
        Task task;
        {
            std::unique_lock lock(mu_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;  // stopping
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            task();
        } catch (...) {
            // A task's failure is its own; the pool keeps working.
        }
    }
}

}  // namespace zuv::shell
