/*
 * Compares the exact bytes that write_string, Writer and Value produce, since the output has no
 * white space and a fixed order to rely on.
 */
#include "zuv/json/writer.hpp"

#include <gtest/gtest.h>

namespace zuv::json {
namespace {

TEST(Writer, EscapesOnlyQuotesBackslashesAndControlCharacters) {
    std::string out;
    // The length is passed because the text holds a NUL, where a bare literal would end: 19 counts
    // every byte up to the z.
    write_string(out, std::string("q\"b\\s/\b\t\n\f\r\x01\x1f\x7f\xE4\xB8\xAD\0z", 19));
    EXPECT_EQ(out, "\"q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xE4\xB8\xAD\\u0000z\"");
}

TEST(Writer, WritesTokensCompactlyInTheGivenOrder) {
    Writer w;
    w.begin_object().key("z").integer(-5).key("a").begin_array().boolean(true).null().string("x").end_array();
    w.key("o").begin_object().end_object().end_object();
    EXPECT_EQ(w.str(), R"({"z":-5,"a":[true,null,"x"],"o":{}})");
}

TEST(Value, ObjectsKeepKeysInByteOrder) {
    Value v = Value::object();
    v["updatedAt"] = std::int64_t{9};
    v["baseVersion"] = 0;
    v["recordUuid"] = "u";
    v["Zed"] = true;          // capitals sort before small letters
    v["\xC3\xA9"] = nullptr;  // bytes above 0x7F sort last
    Value list = Value::array();
    list.push_back(v);
    list.push_back(Value::object());
    // The middle piece is an ordinary literal because a raw string would not read the \x escapes.
    EXPECT_EQ(list.dump(), R"([{"Zed":true,"baseVersion":0,"recordUuid":"u","updatedAt":9,")"
                           "\xC3\xA9"
                           R"(":null},{}])");
    EXPECT_EQ(Value::array().dump(), "[]");
}

}  // namespace
}  // namespace zuv::json
