/*
 * Feeds literal and generated request bodies to parse_object and checks acceptance, refusal
 * sentences and the values built. The later tests put parsed objects behind Fields and check its
 * typed readers and the failure it remembers. Each Fields is built on a named Json, because it
 * holds a reference to the object and not a copy. Refusal texts are compared word for word, so
 * rewording a message in the parser or in Fields breaks these tests.
 */
#include "zuv/server/body.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zuv::server::body {
namespace {

using namespace std::string_literals;

TEST(BodyTest, OnlyWellFormedObjectsWithoutRepeatedKeysAreAccepted) {
    struct Case {
        std::string text;
        bool accepted;
    };
    // Where a row embeds NUL bytes, the s suffix keeps them: a plain literal would end at the
    // first one, and "{}\0" would turn into the accepted "{}". The \xff row holds a byte that
    // occurs in no UTF-8 text, the \x01 row a raw control character, which JSON allows only in
    // escaped form.
    const Case cases[] = {
        {"{}", true},
        {" {\"a\":1}\r\n\t", true},
        {R"({"a":{"k":1},"b":{"k":2},"c":[{"k":1},{"k":2}]})", true},  // equal keys in different objects
        {R"({"中文":"值","e":"\u00e9"})", true},
        {"", false},
        {"null", false},
        {"[]", false},
        {"1", false},
        {R"("text")", false},
        {"{", false},
        {R"({"a":1,})", false},
        {R"({"a":1} x)", false},
        {R"({"a":1}{})", false},
        {R"({"a":1,"a":1})", false},
        {R"({"a":null,"a":null})", false},
        {R"({"a":{"b":1,"b":2}})", false},
        {R"({"a":[{"b":1,"b":2}]})", false},
        {"{\"a\":\"\xff\"}", false},
        {"{\"a\":\"\x01\"}", false},
        {"{'a':1}", false},
        // A NUL is no part of JSON text, after the object, inside it or in a string.
        {"{}\0"s, false},
        {"{}\0{\"a\":1}"s, false},
        {"{\"a\":1}\0 x"s, false},
        {"\0{}"s, false},
        {"{\"a\":1\0}"s, false},
        {"{\"a\":\"x\0y\"}"s, false},
        {"{\"a\":" + std::string(40, '[') + std::string(40, ']') + "}", false},
        {"{\"a\":" + std::string(20, '[') + std::string(20, ']') + "}", true},
        // The bound: 32 levels with the body's own object, one past it, far past it.
        {"{\"a\":" + std::string(31, '[') + std::string(31, ']') + "}", true},
        {"{\"a\":" + std::string(32, '[') + std::string(32, ']') + "}", false},
        {"{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}", false},
    };
    for (const Case& c : cases) {
        auto parsed = parse_object(c.text);
        EXPECT_EQ(parsed.has_value(), c.accepted) << c.text;
        if (!parsed) {
            EXPECT_FALSE(parsed.error().empty());
        }
    }
    EXPECT_EQ(parse_object(R"({"a":1,"a":2})").error(), "请求体里的键「a」出现了不止一次");
    // These brackets are never closed, so the text is malformed as well; the depth refusal has to
    // come when level 33 opens, before the missing end is noticed.
    EXPECT_EQ(parse_object("{\"a\":" + std::string(100000, '[')).error(), "请求体嵌套太深");
    auto nul = parse_object("{}\0x"s);
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error(), "请求体不是合法的 JSON");
}

// {"a":[…]} holding `n` values: the body's object, the array and n - 2
// elements of the given text.
std::string body_of_values(std::size_t n, std::string_view element) {
    std::string text = "{\"a\":[";
    // Starting at 2 accounts for the object and the array: n = 5 appends for i = 2, 3 and 4, which
    // gives 1 + 1 + 3 values.
    for (std::size_t i = 2; i < n; ++i) text.append(i > 2 ? "," : "").append(element);
    return text + "]}";
}

TEST(BodyTest, ABodyHoldsAtMostTheBoundOfValues) {
    const std::string refusal = "请求体里的值太多：最多 100000 个";
    struct Case {
        std::size_t values;
        std::string_view element;
        bool accepted;
    };
    // Tries the bound itself and one value past it, with changing elements, since containers,
    // strings, numbers and null each count as one value.
    const Case cases[] = {
        {kMaxValues, "{}", true},         {kMaxValues, "1", true},         {kMaxValues + 1, "{}", false},
        {kMaxValues + 1, "\"x\"", false}, {kMaxValues + 1, "null", false}, {4 * kMaxValues, "[]", false},
    };
    for (const Case& c : cases) {
        const auto parsed = parse_object(body_of_values(c.values, c.element));
        ASSERT_EQ(parsed.has_value(), c.accepted) << c.values << " of " << c.element;
        if (c.accepted) {
            EXPECT_EQ((*parsed)["a"].size(), c.values - 2);
        } else {
            EXPECT_EQ(parsed.error(), refusal);
        }
    }
    // Members count as their values; keys are not values.
    std::string members = "{";
    // 99,999 members and the enclosing object make exactly 100,000 values. The numbered keys all
    // differ, so the refusal of repeated keys cannot come first; "last" is then value 100,001.
    for (std::size_t i = 1; i < kMaxValues; ++i)
        members += (i > 1 ? ",\"" : "\"") + std::to_string(i) + "\":0";
    EXPECT_TRUE(parse_object(members + "}"));
    EXPECT_EQ(parse_object(members + ",\"last\":0}").error(), refusal);
}

TEST(BodyTest, TheBuiltValueIsTheTextsValue) {
    const std::string text = R"({"s":"x","n":-3,"u":18446744073709551615,"f":1.5,"t":true,"z":null,)"
                             R"("o":{"a":[1,{"b":[]},[[]]],"c":{}},"e":[]})";
    const auto parsed = parse_object(text);
    ASSERT_TRUE(parsed);
    // This comparison calls numbers of different kinds equal when their values match, so the kinds
    // are checked separately.
    EXPECT_EQ(*parsed, Json::parse(text));
    EXPECT_TRUE((*parsed)["u"].is_number_unsigned());
    EXPECT_TRUE((*parsed)["n"].is_number_integer());
}

TEST(BodyTest, IntegersMustBeWholeNumbersThatFitSixtyFourBits) {
    struct Case {
        const char* value;
        bool accepted;
        std::int64_t expected;
    };
    // 2^63 - 1 and -2^63 just fit. 2^63 fits only an unsigned 64-bit integer and 2^64 not even
    // that. 1.0 and 1e3 are whole in value but refused for the way they are written.
    const Case cases[] = {
        {"0", true, 0},
        {"-5", true, -5},
        {"9223372036854775807", true, INT64_MAX},
        {"-9223372036854775808", true, INT64_MIN},
        {"9223372036854775808", false, 0},
        {"18446744073709551616", false, 0},
        {"1.0", false, 0},
        {"1e3", false, 0},
        {"\"1\"", false, 0},
        {"null", false, 0},
        {"true", false, 0},
    };
    for (const Case& c : cases) {
        // Each value in the table is valid JSON, so the unchecked dereference holds and a refusal
        // can come only from Fields.
        const Json object = *parse_object(std::string(R"({"n":)") + c.value + "}");
        Fields fields(object);
        const std::int64_t n = fields.integer("n");
        EXPECT_EQ(!fields.failure().has_value(), c.accepted) << c.value;
        if (c.accepted) {
            EXPECT_EQ(n, c.expected);
        }
    }
}

TEST(BodyTest, FieldsRememberTheFirstRefusalByName) {
    const Json object = *parse_object(R"({"s":"x","e":"","b":true,"o":{"inner":1},"a":[],"n":"no","f":1})");
    {
        Fields fields(object);
        EXPECT_EQ(fields.text("s"), "x");
        EXPECT_EQ(fields.text("e"), "");
        EXPECT_TRUE(fields.flag("b"));
        EXPECT_NE(fields.object("o"), nullptr);
        EXPECT_NE(fields.array("a"), nullptr);
        EXPECT_FALSE(fields.failure());
    }
    struct Case {
        void (*read)(Fields&);
        const char* message;
    };
    const Case cases[] = {
        {[](Fields& f) { f.text("missing"); }, "请求体缺少「changes[1].missing」"},
        {[](Fields& f) { f.text("e", true); }, "「changes[1].e」不能为空"},
        {[](Fields& f) {
             // "n" holds the string "no", so this read succeeds and the refusal comes from the
             // integer reader.
             f.text("n");
             f.integer("n");
         },
         "「changes[1].n」应当是整数"},
        {[](Fields& f) { f.flag("f"); }, "「changes[1].f」应当是true 或 false"},
        {[](Fields& f) { f.object("a"); }, "「changes[1].a」应当是对象"},
        {[](Fields& f) {
             f.array("o");
             // This second failure must not replace the one about "o".
             f.text("missing");
         },
         "「changes[1].o」应当是数组"},
    };
    for (const Case& c : cases) {
        Fields fields(object, "changes[1]");
        c.read(fields);
        ASSERT_TRUE(fields.failure());
        EXPECT_EQ(*fields.failure(), c.message);
        // After a refusal every reader answers an empty value.
        EXPECT_EQ(fields.text("s"), "");
        // "o" is a real object in this body, so only the earlier refusal explains the nullptr.
        EXPECT_EQ(fields.object("o"), nullptr);
    }
}

}  // namespace
}  // namespace zuv::server::body
