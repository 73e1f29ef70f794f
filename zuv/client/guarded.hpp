// Stand-in for the store's lock type until it lands on main; same interface.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace zuv::store {

// Holds a value that can be reached only through a Lock, which keeps the mutex for its lifetime.
// If a Lock is destroyed by an exception that began after it was taken, the value may be half
// changed, so the object is marked broken and lock() returns nullopt from then on. A Lock points
// back to its owner and must not outlive it.
template <class T>
class Guarded {
public:
    template <class... Args>
    explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    class Lock {
    public:
        Lock(Lock&& other) noexcept = default;
        Lock& operator=(Lock&&) = delete;
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        ~Lock() {
            // A moved-from guard owns nothing and is skipped. Counts are compared, not tested
            // against zero, so a guard taken during unwinding, with 1 at entry and 1 at exit,
            // marks nothing. The mutex is released after this body, so the next holder sees the
            // mark.
            if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) owner_->broken_.store(true);
        }

        T& operator*() const noexcept { return owner_->value_; }
        T* operator->() const noexcept { return &owner_->value_; }

    private:
        friend class Guarded;
        Lock(Guarded* owner, std::unique_lock<std::mutex> lock) noexcept
            : owner_(owner), lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}

        Guarded* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_at_entry_;
    };

    std::optional<Lock> lock() {
        std::unique_lock<std::mutex> lock(mutex_);
        // Tested under the mutex, so a waiter sees a mark set by the holder before it; returning
        // releases the mutex.
        if (broken_.load()) return std::nullopt;
        return Lock(this, std::move(lock));
    }

    bool is_broken() const noexcept { return broken_.load(); }

private:
    std::mutex mutex_;
    std::atomic<bool> broken_{false};
    T value_;
};

}  // namespace zuv::store
