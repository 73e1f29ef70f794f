#include "zuv/crypto/text.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace zuv::crypto::text {
namespace {

using namespace std::string_view_literals;

// White space is the White_Space property; an ill-formed sequence is never
// white space and ends the trimming where it stands.
TEST(Trimming, TheStartAloneOrBothEnds) {
    struct Case {
        std::string_view in;
        std::string_view start;  // trim_start
        std::string_view both;   // trim
    };
    const Case cases[] = {
        {"", "", ""},
        {" \t\r\n\v\f", "", ""},
        {"  a b  ", "a b  ", "a b"},
        {"\u3000\u00A0\u0085\u2028x\u3000", "x\u3000", "x"},
        {"\x1C"
         "a ",
         "\x1C"
         "a ",
         "\x1C"
         "a"},                                               // a separator control, not white space
        {"\u200Ba", "\u200Ba", "\u200Ba"},                   // zero width, not white space
        {" \x80 a", "\x80 a", "\x80 a"},                     // a lone continuation byte
        {" \xE3\x80", "\xE3\x80", "\xE3\x80"},               // U+3000 cut short
        {"\xED\xA0\x80 ", "\xED\xA0\x80 ", "\xED\xA0\x80"},  // a surrogate's bytes
        {"a\xE3\x80\x80", "a\xE3\x80\x80", "a"},
        {"\0 "sv, "\0 "sv, "\0"sv},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trim_start(c.in), c.start) << c.in;
        EXPECT_EQ(trim(c.in), c.both) << c.in;
        EXPECT_EQ(is_blank(c.in), c.both.empty()) << c.in;
    }
}

}  // namespace
}  // namespace zuv::crypto::text
