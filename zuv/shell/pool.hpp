// The worker pool on which the shell runs asynchronous commands.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zuv::shell {

class WorkerPool {
public:
    using Task = std::move_only_function<void()>;

    explicit WorkerPool(std::size_t threads);
    ~WorkerPool();

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues the task, moving it from `task`; once stopped, false and
    // `task` is left as it was.
    bool submit(Task& task);

    // Takes no more tasks, destroys the queued ones unrun, waits for the
    // running ones. Idempotent; the destructor calls it. Never from a task.
    void stop();

private:
    void work();

    std::mutex mu_;
    std::condition_variable wake_;
    std::deque<Task> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace zuv::shell
