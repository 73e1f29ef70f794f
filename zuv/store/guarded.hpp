#pragma once

// A value behind a mutex that counts as broken once a holder failed while
// holding it: a guard released during stack unwinding marks the lock broken,
// and every later attempt to lock it is refused.

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace zuv::store {

template <class T>
class Guarded {
public:
    template <class... Args>
    explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Exclusive access for as long as it lives.
    class Lock {
    public:
        Lock(Lock&& other) noexcept = default;
        Lock& operator=(Lock&&) = delete;
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        ~Lock() {
            if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) {
                owner_->broken_.store(true);
            }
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

    // Waits for the lock; nothing when it is broken (released again at once).
    std::optional<Lock> lock() { return admit(std::unique_lock<std::mutex>(mutex_)); }

    // The lock if it is free and not broken, else nothing.
    std::optional<Lock> try_lock() {
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return std::nullopt;
        return admit(std::move(lock));
    }

    bool is_broken() const noexcept { return broken_.load(); }

private:
    std::optional<Lock> admit(std::unique_lock<std::mutex> lock) {
        if (broken_.load()) return std::nullopt;
        return Lock(this, std::move(lock));
    }

    std::mutex mutex_;
    std::atomic<bool> broken_{false};
    T value_;
};

}  // namespace zuv::store
