/*
 * Checks SemVer::parse and precedence against tables of version texts. The first test covers which
 * texts are accepted and how an accepted one is split into its fields; the second parses pairs and
 * compares them in both directions, so a new case needs only a new row.
 */
#include "zuv/shell/semver.hpp"

#include <gtest/gtest.h>

namespace zuv::shell {
namespace {

TEST(SemVer, ReadsVersionsAndRefusesMalformedOnes) {
    struct Case {
        std::string_view text;
        bool valid;
    };
    // The 64-bit limit is tested from both sides: 18446744073709551615 is the largest value that
    // fits, and the last row is one more.
    const Case cases[] = {
        {"0.1.14", true},
        {"1.2.3-alpha.1", true},
        {"1.2.3-0.3.7", true},
        {"1.2.3-x.7.z.92", true},
        {"1.2.3+build.5", true},
        {"1.2.3-rc.1+20250131.sha-5114f85", true},
        {"1.0.0--", true},
        {"18446744073709551615.0.0", true},
        {"", false},
        {"1", false},
        {"1.2", false},
        {"1.2.3.4", false},
        {"v1.2.3", false},
        {" 1.2.3", false},
        {"1.2.3 ", false},
        {"01.2.3", false},
        {"1.02.3", false},
        {"1.2.03", false},
        {"1.2.3-01", false},  // numeric pre-release identifier with a leading zero
        {"1.2.3-", false},
        {"1.2.3-a..b", false},
        {"1.2.3+", false},
        {"1.2.3+a..b", false},
        {"1.2.3-a_b", false},
        {"1.2.x", false},
        {"-1.2.3", false},
        {"18446744073709551616.0.0", false},  // beyond 64 bits
    };
    // EXPECT lets the remaining rows run after a failure, and the streamed text tells which row it
    // was.
    for (const Case& c : cases) EXPECT_EQ(SemVer::parse(c.text).has_value(), c.valid) << c.text;

    // The three numbers differ in value and length, so fields that were swapped or cut short would
    // show.
    auto v = SemVer::parse("1.22.333-rc.1+exp.sha");
    // Stops the test here if parsing failed, because the lines below dereference `v`.
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, 1u);
    EXPECT_EQ(v->minor, 22u);
    EXPECT_EQ(v->patch, 333u);
    EXPECT_EQ(v->pre_release, (std::vector<std::string>{"rc", "1"}));
    EXPECT_EQ(v->build, "exp.sha");
}

TEST(SemVer, OrdersByPrecedence) {
    struct Case {
        std::string_view a;
        std::string_view b;
        std::strong_ordering expected;
    };
    using O = std::strong_ordering;
    // Several rows would come out the other way in a plain text comparison: "beta.2" against
    // "beta.11", for example, where "2" sorts after "11" as text.
    const Case cases[] = {
        {"0.1.15", "0.1.14", O::greater},
        {"0.1.14", "0.1.14", O::equal},
        {"0.1.13", "0.1.14", O::less},
        {"0.2.0", "0.1.99", O::greater},
        {"1.0.0", "0.99.99", O::greater},
        {"0.1.10", "0.1.9", O::greater},     // numbers, not texts
        {"0.1.15-rc.1", "0.1.15", O::less},  // a pre-release ranks below its release
        {"0.1.15-rc.1", "0.1.14", O::greater},
        {"1.0.0-alpha", "1.0.0-alpha.1", O::less},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta", O::less},  // numbers below words
        {"1.0.0-alpha.beta", "1.0.0-beta", O::less},
        {"1.0.0-beta.2", "1.0.0-beta.11", O::less},
        {"1.0.0-beta.11", "1.0.0-rc.1", O::less},
        {"1.0.0-Z", "1.0.0-a", O::less},                 // words by their bytes
        {"0.1.14+build.2", "0.1.14+build.1", O::equal},  // build metadata does not count
        {"0.1.14+build.9", "0.1.14", O::equal},
        {"0.1.15+1", "0.1.14+99", O::greater},
    };
    for (const Case& c : cases) {
        auto a = SemVer::parse(c.a);
        auto b = SemVer::parse(c.b);
        // Both must hold a version before they are dereferenced; a row that does not parse ends
        // the whole test, not just its own turn.
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        EXPECT_EQ(precedence(*a, *b), c.expected) << c.a << " vs " << c.b;
        // Swapping the operands must mirror the result: 0 <=> less is greater, and equal stays
        // equal.
        EXPECT_EQ(precedence(*b, *a), 0 <=> precedence(*a, *b)) << c.b << " vs " << c.a;
    }
}

}  // namespace
}  // namespace zuv::shell
