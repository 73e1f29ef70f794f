/*
 * Checks that a key press is recognised by its time and key code together, and that the memory of
 * given presses reaches back exactly sixteen.
 */
#include "zuv/shell/given_keys.hpp"

#include <gtest/gtest.h>

namespace zuv::shell::detail {
namespace {

TEST(GivenKeys, OnlyAPressGivenBeforeIsTakenForOneHandedBack) {
    GivenKeys given;
    struct Case {
        std::uint32_t time;
        std::uint16_t keycode;
        bool handed_back;
        const char* what;
    };
    const Case cases[] = {
        {1000, 9, false, "Escape pressed"},
        {1000, 9, true, "the same Escape handed back"},
        {1000, 9, true, "and again: still the one given"},
        {1030, 9, false, "Escape pressed again (a new time)"},
        {1030, 37, false, "Ctrl pressed in the same millisecond"},
        {1030, 37, true, "that Ctrl handed back"},
        {1031, 38, false, "a key held down repeats with new times"},
        {1032, 38, false, "..."},
    };
    // The cases share one object and depend on their order, since each new press is remembered for
    // those after it.
    for (const auto& c : cases) EXPECT_EQ(given.handed_back(c.time, c.keycode), c.handed_back) << c.what;
}

TEST(GivenKeys, ARecentPressIsKnownAfterFifteenOthersAndAnOlderOneIsForgotten) {
    GivenKeys given;
    EXPECT_FALSE(given.handed_back(1, 10));
    // Press 1 took slot 0 and these fifteen fill slots 1 to 15, so the next new press overwrites
    // slot 0.
    for (std::uint32_t t = 2; t <= 16; ++t) EXPECT_FALSE(given.handed_back(t, 10));
    // A recognised press stores nothing, so asking does not renew its place.
    EXPECT_TRUE(given.handed_back(1, 10)) << "the sixteenth latest press is still known";
    EXPECT_FALSE(given.handed_back(17, 10));
    EXPECT_FALSE(given.handed_back(1, 10)) << "seventeen presses later it is a new one";
}

}  // namespace
}  // namespace zuv::shell::detail
