/*
 * Checks both macros through small functions that use them: give counts its calls and fails on a
 * negative value, so a test sees both the returned result and how often the expression ran.
 */
#include "zuv/json/try.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <string>

namespace {

using Result = std::expected<int, std::string>;

// The wider error of a caller one layer up.
struct Wrapped {
    std::string text;
};
Wrapped wrap(const std::string& error) { return {"wrapped: " + error}; }

Result give(int value, int& calls) {
    ++calls;
    if (value < 0) return std::unexpected("negative " + std::to_string(value));
    return value;
}

std::expected<int, std::string> doubled(int value, int& calls) {
    ZUV_TRY_ASSIGN(const int got, give(value, calls));
    return got * 2;
}

std::expected<void, std::string> checked(int value, int& calls) {
    ZUV_TRY(give(value, calls));
    return {};
}

std::expected<int, Wrapped> doubled_wrapped(int value, int& calls) {
    ZUV_TRY_ASSIGN(const int got, give(value, calls), wrap);
    // The second use shows that the value form and the statement form both take wrap. With 5 both
    // give calls run and the counter rises by 2; with -5 the assignment above has already
    // returned, so it rises by 1.
    ZUV_TRY(give(got, calls), wrap);
    return got * 2;
}

TEST(Try, PassesTheValueOnOrReturnsTheError) {
    int calls = 0;
    EXPECT_EQ(doubled(21, calls), 42);
    EXPECT_EQ(doubled(-1, calls), std::unexpected(std::string("negative -1")));
    EXPECT_TRUE(checked(3, calls).has_value());
    EXPECT_EQ(checked(-3, calls).error(), "negative -3");
    EXPECT_EQ(calls, 4);  // each expression once
}

TEST(Try, TurnsTheErrorIntoTheCallersOwn) {
    int calls = 0;
    EXPECT_EQ(doubled_wrapped(5, calls), 10);
    EXPECT_EQ(calls, 2);
    const auto failed = doubled_wrapped(-5, calls);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text, "wrapped: negative -5");
    EXPECT_EQ(calls, 3);  // nothing after the failure runs
}

}  // namespace
