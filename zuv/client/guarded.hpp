// A value behind a mutex that remembers when a holder failed.
//
// A holder that leaves its scope by an exception (the guard is released
// during stack unwinding) may have left the value half-changed, so the lock
// marks itself broken: every later `lock()` is refused with `LockBroken`
// (the mutex is released again at once). Nothing repairs a broken lock; the
// shared state lives for the whole process and its callers answer with their
// own text ("内部状态锁坏了", or the store's).
//
// `lock_ignoring_broken()` exists only for waiting on a condition variable
// and for flags that cannot be half-changed: it hands out the guard whatever
// the state.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <expected>
#include <mutex>
#include <utility>

namespace zuv::client {

struct LockBroken {
    friend bool operator==(LockBroken, LockBroken) = default;
};

template <class T>
class Guarded {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(other.owner_), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

        ~Guard() {
            if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) {
                owner_->broken_.store(true, std::memory_order_release);
            }
        }

        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

        // Waits on `cv` with this lock for at most `timeout` or until `done`
        // holds; true when `done` held at the end.
        template <class Rep, class Period, class Pred>
        bool wait_for(std::condition_variable& cv, std::chrono::duration<Rep, Period> timeout, Pred done) {
            return cv.wait_for(lock_, timeout, std::move(done));
        }

        // Releases the lock before the guard goes away.
        void unlock() {
            if (lock_.owns_lock()) lock_.unlock();
        }

    private:
        friend class Guarded;
        explicit Guard(Guarded& owner)
            : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}

        Guarded* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    template <class... Args>
    explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    std::expected<Guard, LockBroken> lock() {
        Guard guard(*this);
        if (broken_.load(std::memory_order_acquire)) return std::unexpected(LockBroken{});
        return guard;
    }

    Guard lock_ignoring_broken() { return Guard(*this); }

    bool is_broken() const { return broken_.load(std::memory_order_acquire); }

private:
    std::mutex mutex_;
    std::atomic<bool> broken_{false};
    T value_;
};

}  // namespace zuv::client
