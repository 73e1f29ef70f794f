/*
 * Exercises when releasing a guard marks its value as broken. The cases are a normal release, a
 * release caused by an exception thrown under the lock, and a lock both taken and released while
 * an unrelated exception unwinds.
 */
#include "zuv/client/guarded.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace zuv::client {
namespace {

// Fails while holding the lock, the way a holder that aborts would.
template <class T>
void fail_while_holding(Guarded<T>& guarded) {
    try {
        auto guard = guarded.lock();
        ASSERT_TRUE(guard.has_value());
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
}

TEST(Guarded, NormalReleaseKeepsTheLockUsable) {
    Guarded<std::string> value("a");
    {
        auto guard = value.lock();
        ASSERT_TRUE(guard);
        **guard += "b";
    }
    // The first guard's scope has to end before this call, since the mutex is not recursive.
    auto again = value.lock();
    ASSERT_TRUE(again);
    EXPECT_EQ(**again, "ab");
    EXPECT_FALSE(value.is_broken());
}

TEST(Guarded, ReleaseDuringUnwindingBreaksTheLockForGood) {
    Guarded<int> value(1);
    // The guard is taken with no exception in flight and destroyed with one, and 1 > 0 sets the
    // mark.
    fail_while_holding(value);
    EXPECT_TRUE(value.is_broken());
    EXPECT_EQ(value.lock().error(), LockBroken{});
    EXPECT_FALSE(value.lock().has_value());
    // The refused lock is released again: the value can still be reached on purpose.
    EXPECT_EQ(*value.lock_ignoring_broken(), 1);
}

TEST(Guarded, LockTakenAndReleasedInsideADestructorDuringUnwindingStaysWhole) {
    Guarded<int> value(0);
    struct TouchOnDestroy {
        Guarded<int>& value;
        ~TouchOnDestroy() {
            auto guard = value.lock();
            if (guard) ++**guard;
        }
    };
    try {
        // Built before the throw, so its destructor runs during unwinding. The count is 1 both
        // when the guard is taken and when it is released, so nothing is marked and the increment
        // stays.
        TouchOnDestroy touch{value};
        throw std::runtime_error("unrelated failure");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(value.is_broken());
    EXPECT_EQ(**value.lock(), 1);
}

}  // namespace
}  // namespace zuv::client
