/*
 * Pins down both directions of the shell protocol. Incoming text goes through parse_message, which
 * gives either no message or one that may carry the marks unreadable and too_deep, so the tests
 * check both whether a message came back and how it is marked. Outgoing text is checked by is_json
 * and then wrapped by the envelope makers, whose output is compared byte for byte or parsed back
 * with nlohmann::json. The depth tests share nested(), which builds values around the bound
 * kMaxArgumentDepth, and the last test covers wiping strings in place.
 */
#include "zuv/shell/protocol.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace zuv::shell {
namespace {

// The rows spell this token out in their text, so changing it here alone turns messages expected
// to be taken into dropped ones. The "another token" row differs from it in the last character
// only.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

// An invocation may come without "args", but a field its kind needs must be there with the right
// type. The id of a listen must be a whole number above zero: 1 is taken, while 0, -1 and 1.5 are
// not.
TEST(Messages, OnlyWellFormedMessagesWithTheTokenAreTaken) {
    struct Case {
        const char* text;
        bool taken;
    } cases[] = {
        {R"({"t":"0123456789abcdef0123456789abcdef","d":"doc","k":"invoke","cmd":"status","args":{}})", true},
        {R"({"t":"0123456789abcdef0123456789abcdef","d":"doc","k":"invoke","cmd":"status"})", true},
        {R"({"t":"0123456789abcdef0123456789abcdef","d":"doc","k":"pump"})", true},
        {R"({"t":"0123456789abcdef0123456789abcdef","d":"doc","k":"listen","event":"zuv://sync","id":1})",
         true},
        {R"({"t":"0123456789abcdef0123456789abcdef","d":"doc","k":"window","op":"close"})", true},
        {R"({"t":"0123456789abcdef0123456789abcdef","d":"doc","k":"key"})", true},
        {R"({"d":"doc","k":"pump"})", false},                                         // no token
        {R"({"t":"","d":"doc","k":"pump"})", false},                                  // empty token
        {R"({"t":"0123456789abcdef0123456789abcdee","d":"doc","k":"pump"})", false},  // another token
        {R"({"t":"0123456789abcdef0123456789abcdef","k":"pump"})", false},            // no document
        {R"({"t":"0123456789abcdef0123456789abcdef","d":"doc","k":"other"})", false},
        {R"({"t":"0123456789abcdef0123456789abcdef","d":"doc","k":"invoke","cmd":5})", false},
        {R"({"t":"0123456789abcdef0123456789abcdef","d":"doc","k":"listen","event":"e","id":0})", false},
        {R"({"t":"0123456789abcdef0123456789abcdef","d":"doc","k":"listen","event":"e","id":-1})", false},
        {R"({"t":"0123456789abcdef0123456789abcdef","d":"doc","k":"listen","event":"e","id":1.5})", false},
        {R"({"t":"0123456789abcdef0123456789abcdef","d":"doc","k":"listen","id":1})", false},
        {R"({"t":"0123456789abcdef0123456789abcdef","d":"doc","k":"window"})", false},
        {R"(["t"])", false},
        {R"({"t":"0123456789abcdef0123456789abcdef","d":"doc","k":"pump")", false},  // cut short
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_message(c.text, kToken).has_value(), c.taken) << c.text;
}

TEST(Messages, AnInvocationKeepsItsArguments) {
    auto m = parse_message(
        R"({"t":"0123456789abcdef0123456789abcdef","d":"doc-1","k":"invoke","cmd":"save_entry","args":{"z":1,"a":[true]}})",
        kToken);
    // Stops the test here when nothing was read, since the lines below dereference the optional.
    ASSERT_TRUE(m);
    EXPECT_EQ(m->kind, Message::Kind::Invoke);
    EXPECT_EQ(m->document, "doc-1");
    EXPECT_EQ(m->command, "save_entry");
    // Compared by value: nlohmann::json sorts the keys of an object, so "z" standing before "a" in
    // the text makes no difference.
    EXPECT_EQ(m->args, nlohmann::json::parse(R"({"z":1,"a":[true]})"));
}

// An escape for half of a UTF-16 pair names no character. Such a message still comes back, marked
// unreadable and with its command filled in, whereas other ill-formed text gives no message at
// all.
TEST(Messages, ALoneSurrogateMakesATokenBearingMessageUnreadable) {
    // Ends right after "cmd":, so each row supplies the command as a JSON literal with its own
    // quotes.
    const std::string head = R"({"t":"0123456789abcdef0123456789abcdef","d":"doc","k":"invoke","cmd":)";
    struct Case {
        std::string cmd, args;
        bool unreadable;
        std::string command;  // as read
    } cases[] = {
        {R"("echo")", R"({"x":"a\ud800b"})", true, "echo"},            // a lone high surrogate
        {R"("echo")", R"({"x":"\udc00"})", true, "echo"},              // a lone low one
        {R"("echo")", R"({"x":"\ud800\ud800\udc00"})", true, "echo"},  // a high one before a pair
        {R"("echo")", R"({"\ud83d":1})", true, "echo"},                // in a key
        {R"("ec\ud800ho")", "{}", true, "ec\xef\xbf\xbdho"},           // in the name, read as U+FFFD
        {R"("echo")", R"({"x":"\ud83d\ude00"})", false, "echo"},       // a pair is one character
        {R"("echo")", R"({"x":"\\ud800"})", false, "echo"},            // an escaped backslash, then text
    };
    for (const auto& c : cases) {
        std::string text = head + c.cmd + R"(,"args":)" + c.args + "}";
        SCOPED_TRACE(text);
        auto m = parse_message(text, kToken);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->unreadable, c.unreadable);
        EXPECT_EQ(m->command, c.command);
    }
    // Without the token it is dropped like any other message.
    EXPECT_FALSE(parse_message(
        R"({"t":"0123456789abcdef0123456789abcdee","d":"doc","k":"invoke","cmd":"\ud800"})", kToken));
    // Only lone surrogates are mended; anything else ill-formed is still dropped.
    EXPECT_FALSE(parse_message(head + R"("echo","args":{"x":"\ud800"})", kToken));
}

TEST(Messages, ArgumentsAreReadAsTheJsonTheyAre) {
    // Ends right after "args":, so a row is the bare value and the caller adds the brace that
    // closes the message.
    const std::string head =
        R"({"t":"0123456789abcdef0123456789abcdef","d":"doc","k":"invoke","cmd":"x","args":)";
    // The number rows sit on the limits of the integer types: 18446744073709551615 is the largest
    // unsigned 64-bit value and -9223372036854775808 the smallest signed one. One step past
    // either, the number is read as a double instead of being refused.
    const char* taken[] = {
        "null",
        "true",
        R"({"n":0,"neg":-7,"big":18446744073709551615,"min":-9223372036854775808,"f":1.5,"e":1e3})",
        R"({"past":18446744073709551616,"neg_past":-9223372036854775809})",
        R"({"s":"a\"b\\c\/\b\f\n\r\t\u00e9\ud83d\ude00","中文":"值","":""})",
        R"( { "a" : [ 1 , { "b" : [ ] } , [ [ ] ] ] , "c" : { } } )",
        R"({"many":[{},{},{},[],[],"",0,null]})",
    };
    for (const char* args : taken) {
        SCOPED_TRACE(args);
        auto m = parse_message(head + args + "}", kToken);
        ASSERT_TRUE(m);
        EXPECT_FALSE(m->unreadable);
        const nlohmann::json expected = nlohmann::json::parse(args);
        EXPECT_EQ(m->args, expected);
        // Equality alone would let 1 pass for 1.0, as nlohmann::json compares numbers across
        // types. Dumped text keeps them apart, since a double is written with its fraction: 1e3
        // comes out as 1000.0.
        EXPECT_EQ(m->args.dump(), expected.dump());  // the same types of number too
    }
    // A key given twice: the last value counts.
    auto twice = parse_message(head + R"({"a":"first","a":["second"]}})", kToken);
    ASSERT_TRUE(twice);
    // The two values differ in type as well, so the later one must replace the string rather than
    // be merged with it.
    EXPECT_EQ(twice->args, nlohmann::json::parse(R"({"a":["second"]})"));
    // Each of these breaks the grammar or a limit on its own: 01 has a leading zero, 1. has no
    // digit after the point, 1e400 is past a double's range, and \x01 is a raw control character
    // inside a string.
    const char* dropped[] = {
        R"({"a":1,})", R"({"a":1 "b":2})", R"([1,])",  R"({"a"})", R"({1:2})",  "nul", "01", "1.", "1e400",
        "+1",          "\"\x01\"",         "\"\xff\"", "\"\\x\"",  R"("\u12")", "'a'",
    };
    for (const char* args : dropped) EXPECT_FALSE(parse_message(head + args + "}", kToken)) << args;
    // The brace inside the row already closes the message, so what follows is trailing text. A
    // second complete value, as in the next line, is refused just the same.
    EXPECT_FALSE(parse_message(head + "1} x", kToken));
    EXPECT_FALSE(parse_message(head + "1}{}", kToken));
}

// Answers have no depth bound: 100000 arrays inside one another are accepted when closed and
// refused when left open. The check therefore must not use stack in proportion to the depth.
TEST(Envelopes, AnAnswerIsCheckedToBeOneJsonValue) {
    const struct {
        std::string text;
        bool json;
    } rows[] = {
        {"null", true},
        {" 1 ", true},
        {R"({"a":[1,-2.5e3,"\u00e9\ud83d\ude00",true,{}],"b":null})", true},
        {"\"中文\"", true},
        {std::string(100000, '[') + std::string(100000, ']'), true},
        {"", false},
        {"{", false},
        {"[1,]", false},
        {R"({"a":1} x)", false},
        {"1 2", false},
        {"\"\xff\"", false},
        {"\"a\x01\"", false},
        {"NaN", false},
        {"{'a':1}", false},
        {std::string(100000, '['), false},
        // Held to the rules messages are read by.
        {R"("\ud800")", false},
        {R"(["a\udc00b"])", false},
        {R"({"\ud83d":1})", false},
        {"1e400", false},
        {R"({"a":[-2.5E+999]})", false},
        {"1e308", true},
    };
    // Only the first 40 bytes are shown on failure, because the nested rows run to as many as
    // 200000.
    for (const auto& row : rows) EXPECT_EQ(is_json(row.text), row.json) << row.text.substr(0, 40);
}

TEST(Envelopes, AnAnswerTravelsAsAsciiTextOfTheSameValue) {
    std::vector<std::string> rows = {
        R"({"a":[1,"x\"y",null]})",                      // ASCII stays as it is
        "\"中文\"",                                      // three bytes a character
        "[\"é ü\",\"\xc2\x80\"]",                        // two bytes
        "{\"😀\":\"a😀b\"}",                               // four bytes: a pair of escapes
        R"(["\u00e9\ud83d\ude00","\\中"])",              // escapes already there, a backslash before one
        "\"\xef\xbf\xbf\xe2\x80\xa8\xf4\x8f\xbf\xbf\"",  // U+FFFF, U+2028, U+10FFFF
        "\"\"",
    };
    // Runs of ASCII are copied several bytes a step: a character beyond ASCII
    // is escaped wherever it falls after one.
    for (std::size_t before = 0; before <= 17; ++before)
        rows.push_back("\"" + std::string(before, 'a') + "中😀" + std::string(9, 'b') + "é\"");
    // The loop above puts 0 to 17 letters before the first wide character, so it lands on each
    // offset of a step of 8 or 16 bytes. The letters after it make the copying start again in the
    // middle of the string.
    for (const auto& text : rows) {
        // The envelope makers are handed JSON text, so a row that is not JSON would make the
        // checks below meaningless.
        ASSERT_TRUE(is_json(text)) << text;
        for (const auto& [made, key] : {std::pair{resolved(text), "ok"}, std::pair{rejected(text), "err"}}) {
            // Both ends of the range matter: where char is signed, a byte of 0x80 or more is
            // negative and fails the first test, and where it is unsigned it fails the second.
            EXPECT_TRUE(std::all_of(made.begin(), made.end(), [](char c) { return c > 0 && c < 0x7f; }))
                << made;
            EXPECT_EQ(nlohmann::json::parse(made), (nlohmann::json{{key, nlohmann::json::parse(text)}}))
                << made;
            // Made in a buffer reserved for exactly its size: an envelope that
            // outgrew its reservation leaves a copy of the answer behind.
            std::string exact;
            // The capacities are compared with each other and not with the size, because a string
            // may hold more than was asked for. A short one, for instance, has the capacity of its
            // built-in buffer.
            exact.reserve(made.size());
            EXPECT_EQ(made.capacity(), exact.capacity()) << made;
        }
    }
    EXPECT_EQ(resolved(R"({"a":1})"), R"({"ok":{"a":1}})");
    EXPECT_EQ(resolved("\"中\""), R"({"ok":"\u4e2d"})");
    // The character is U+1F600. Less 0x10000 that is 0xF600, whose upper ten bits 0x3D give d83d
    // and whose lower ten bits 0x200 give de00.
    EXPECT_EQ(rejected("\"😀\""), R"({"err":"\ud83d\ude00"})");
}

// JSON text `levels` deep: arrays and objects in turn around `inner`.
std::string nested(std::size_t levels, std::string_view inner = R"("x")") {
    // Odd levels are arrays and even ones objects, so nested(3) is [{"k":["x"]}]. The inner value
    // adds no level when it is a scalar.
    std::string open, close;
    for (std::size_t level = 1; level <= levels; ++level) {
        open += level % 2 ? "[" : R"({"k":)";
        close += level % 2 ? "]" : "}";
    }
    // The closing marks were collected from the outermost inwards but are needed the other way
    // round: nested(2) collects ]} and has to end in }].
    std::reverse(close.begin(), close.end());
    return open + std::string(inner) + close;
}

// The bound is inclusive: arguments exactly kMaxArgumentDepth deep are kept, and one level more
// sets too_deep.
TEST(Messages, ArgumentsDeeperThanTheBoundAreLeftOutAndTheInvocationMarked) {
    const std::string head = R"({"t":"0123456789abcdef0123456789abcdef","d":"doc",)";
    const struct {
        std::size_t levels;
        bool too_deep;
    } rows[] = {{kMaxArgumentDepth, false}, {kMaxArgumentDepth + 1, true}, {100000, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.levels);
        auto m =
            parse_message(head + R"("k":"invoke","cmd":"echo","args":)" + nested(row.levels) + "}", kToken);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->command, "echo");
        EXPECT_EQ(m->too_deep, row.too_deep);
        EXPECT_FALSE(m->unreadable);
        // Too deep means that nothing is kept, not even the levels above the bound: args is then
        // null. A handler must look at too_deep before taking null for what was sent.
        EXPECT_EQ(m->args, row.too_deep ? nlohmann::json() : nlohmann::json::parse(nested(row.levels)));
        // Deep and unreadable at once: the surrogate is what the message is refused for.
        auto both = parse_message(
            head + R"("k":"invoke","cmd":"echo\ud800","args":)" + nested(row.levels) + "}", kToken);
        ASSERT_TRUE(both);
        EXPECT_TRUE(both->unreadable);
        EXPECT_EQ(both->too_deep, row.too_deep);
        // Another kind never reads what was left out.
        auto pump = parse_message(head + R"("k":"pump","junk":)" + nested(row.levels) + "}", kToken);
        ASSERT_TRUE(pump);
        EXPECT_EQ(pump->kind, Message::Kind::Pump);
        EXPECT_FALSE(pump->too_deep);
    }
}

// Leaving a value out does not exempt it from being checked. Each inner value sits in a "junk"
// field that no kind uses, once 3 levels down and once past the bound, and must have the same
// effect on the message in both places.
TEST(Messages, WhatLiesBelowTheBoundIsHeldToTheRulesOfTheRest) {
    const std::string head = R"({"t":"0123456789abcdef0123456789abcdef","d":"doc",)";
    const std::string kinds[] = {
        R"("k":"pump")",
        R"("k":"listen","event":"zuv://sync","id":1)",
        R"("k":"window","op":"close")",
        R"("k":"invoke","cmd":"echo")",
    };
    enum class Then { Taken, Unreadable, Dropped };
    // The two bytes \xe4\xb8 are the start of a three-byte character, and \xc0\xaf is a two-byte
    // spelling of a slash, which UTF-8 forbids. The value -1.5e308 still fits, as doubles reach
    // about 1.8e308.
    const struct {
        const char* inner;
        Then then;
    } rows[] = {
        {"\"\xff\"", Then::Dropped},          // not UTF-8
        {"\"a\xe4\xb8\"", Then::Dropped},     // cut short
        {"{\"\xc0\xaf\":1}", Then::Dropped},  // an overlong form, in a key
        {"1e400", Then::Dropped},             // past a double's range
        {"-1.5E+999", Then::Dropped},
        {R"("\udc00")", Then::Unreadable},  // a lone surrogate
        {R"(["\ud800\u0041"])", Then::Unreadable},
        {"\"\\ud83d\\ude00\\u00e9\xe4\xb8\xad\"", Then::Taken},  // well-formed
        {"-1.5e308", Then::Taken},
    };
    for (const std::string& kind : kinds) {
        for (const auto& row : rows) {
            // The same below the bound and above it.
            for (std::size_t levels : {std::size_t{3}, kMaxArgumentDepth + 1}) {
                const std::string text = head + kind + R"(,"junk":)" + nested(levels, row.inner) + "}";
                // PrintToString writes the ill-formed bytes as escapes, which keeps the trace
                // printable.
                SCOPED_TRACE(kind + " " + testing::PrintToString(row.inner) + " " + std::to_string(levels));
                auto m = parse_message(text, kToken);
                EXPECT_EQ(m.has_value(), row.then != Then::Dropped);
                // Dropped rows leave no message whose mark could be read.
                if (m) {
                    EXPECT_EQ(m->unreadable, row.then == Then::Unreadable);
                }
            }
        }
    }
}

TEST(Messages, DepthIsCountedWithoutRecursion) {
    const struct {
        const char* text;
        // A scalar has depth 0 and each array or object around it adds one; among siblings the
        // deepest counts, so [1,[2,[3]],{}] is 3.
        std::size_t levels;  // the depth: deeper than one less, not deeper than itself
    } rows[] = {{"1", 0},
                {R"("s")", 0},
                {"[]", 1},
                {"{}", 1},
                {R"({"a":1})", 1},
                {R"({"a":[1]})", 2},
                {R"([1,[2,[3]],{}])", 3}};
    for (const auto& row : rows) {
        const nlohmann::json v = nlohmann::json::parse(row.text);
        EXPECT_FALSE(nests_deeper_than(v, row.levels)) << row.text;
        // For a depth of 0, levels - 1 would wrap round to the largest size_t, so the comparison
        // comes first and both sides are false. For {"a":[1]}, the value must be deeper than 1.
        EXPECT_EQ(row.levels > 0 && nests_deeper_than(v, row.levels - 1), row.levels > 0) << row.text;
    }
    // A walk that called itself once per level could run out of stack at 100000 levels.
    EXPECT_TRUE(nests_deeper_than(nlohmann::json::parse(nested(100000)), kMaxArgumentDepth));
    EXPECT_FALSE(nests_deeper_than(nlohmann::json::parse(nested(100000)), 100000));
}

TEST(Envelopes, CarryTheValueInTheOrderItWasWritten) {
    // Had the value been parsed into nlohmann::json and dumped again, "alpha" would come first.
    // The text itself has to be carried over.
    EXPECT_EQ(resolved(R"({"zeta":1,"alpha":2})"), R"({"ok":{"zeta":1,"alpha":2}})");
    EXPECT_EQ(rejected(R"({"message":"没有"})"), R"({"err":{"message":"\u6ca1\u6709"}})");
    EXPECT_EQ(refused({"缺少 \"k\"\n"}), R"({"err":"\u7f3a\u5c11 \"k\"\n"})");
    EXPECT_EQ(json_string("a\"b\\c\n\x01"), R"("a\"b\\c\n\u0001")");
    // The event is plain text and gets quoted and escaped, but the payload is already JSON and
    // goes in as it stands: "null" becomes null, not a string.
    EXPECT_EQ(
        delivery_batch({{"zuv://sync", 3, R"({"pulled":1})"}, {"x\"y", 4, "null"}}),
        R"([{"event":"zuv://sync","id":3,"payload":{"pulled":1}},{"event":"x\"y","id":4,"payload":null}])");
    EXPECT_EQ(delivery_batch({}), "[]");
}

TEST(Envelopes, WipingClearsEveryString) {
    nlohmann::json v = nlohmann::json::parse(R"({"password":"hunter2","nested":[{"x":"secret"}, 5]})");
    // Points at the string's own bytes before the wipe. Reading through it afterwards is valid
    // only because wiping overwrites them in place and neither frees nor reallocates the buffer.
    const char* p = v["password"].get_ref<const std::string&>().data();
    wipe_strings(v);
    EXPECT_EQ(std::string(p, 7), std::string(7, '\0'));
    // The length stays 6 after wiping: the characters turn to zero but the string is not emptied.
    EXPECT_EQ(v["nested"][0]["x"].get<std::string>(), std::string(6, '\0'));
    EXPECT_EQ(v["nested"][1], 5);
}

}  // namespace
}  // namespace zuv::shell
