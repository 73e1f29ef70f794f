#include "zuv/json/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zuv::json {
namespace {

TEST(Utf8, AcceptsWellFormedTextOnly) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", true},  // é 中 😀
        {"\xF4\x8F\xBF\xBF", true},                      // U+10FFFF
        {"\xEF\xBF\xBF", true},                          // a noncharacter is still well formed
        {std::string("a\0b", 3), true},
        {"\xC0\xAF", false},          // overlong "/"
        {"\xE0\x80\xAF", false},      // overlong, three bytes
        {"\xED\xA0\x80", false},      // a surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xE4\xB8", false},          // cut short
        {"\x80", false},              // a lone continuation byte
        {"\xFF", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

// Long runs of ASCII are read in steps of several bytes: a sequence is judged
// the same wherever it falls in them, up to the text's last byte.
TEST(Utf8, JudgesASequenceTheSameAtEveryPlaceInALongText) {
    const std::pair<std::string, bool> sequences[] = {
        {"\xE4\xB8\xAD", true}, {"\xF0\x9F\x98\x80", true}, {"\xED\xA0\x80", false},
        {"\x80", false},        {"\xE4\xB8", false},
    };
    for (const auto& [sequence, valid] : sequences) {
        for (std::size_t before = 0; before <= 17; ++before) {
            for (std::size_t after : {std::size_t{0}, std::size_t{3}, std::size_t{9}}) {
                const std::string text = std::string(before, 'a') + sequence + std::string(after, 'b');
                EXPECT_EQ(is_valid_utf8(text), valid) << testing::PrintToString(text);
            }
        }
    }
}

}  // namespace
}  // namespace zuv::json
