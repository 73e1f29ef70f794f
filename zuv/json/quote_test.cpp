/*
 * Checks both quoting rules against tables of raw texts and the exact output wanted. The two
 * tables share several inputs, which shows where the rules part: NUL, DEL and the C1 controls come
 * out differently.
 */
#include "zuv/json/quote.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace zuv::json {
namespace {

TEST(QuotedPath, QuotesAndEscapesAsTheLinesShowIt) {
    // The NUL entry gives its length, since a string built from the bare literal would end at the
    // NUL.
    const std::pair<std::string, std::string> cases[] = {
        {"/data/zuv/zuv.db", R"("/data/zuv/zuv.db")"},
        {"C:\\Users\\李\\zuv", R"("C:\\Users\\李\\zuv")"},
        {"a\"b", R"("a\"b")"},
        {"tab\there\nline\rcr", R"("tab\there\nline\rcr")"},
        {std::string("nul\0x", 5), R"("nul\0x")"},
        {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
        {"\xc2\x85", R"("\u{85}")"},
        {"bad\xff\xfe", R"("bad\xFF\xFE")"},
        {"é中文", R"("é中文")"},
    };
    for (const auto& [raw, shown] : cases) EXPECT_EQ(quoted_path(raw), shown) << shown;
}

// DEL and U+0085 stay raw here, while quoted_path escapes them.
TEST(Quoted, EscapesWhatAJsonStringMayHold) {
    const std::pair<std::string, std::string> cases[] = {
        {"abc", R"("abc")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"tab\there\nline\rcr", R"("tab\there\nline\rcr")"},
        {std::string("nul\0x\x1f", 6), R"("nul\u{0}x\u{1f}")"},
        {"\x7f\xc2\x85", "\"\x7f\xc2\x85\""},
        {"é中文", R"("é中文")"},
    };
    for (const auto& [raw, shown] : cases) EXPECT_EQ(json::quoted(raw), shown) << shown;
}

}  // namespace
}  // namespace zuv::json
