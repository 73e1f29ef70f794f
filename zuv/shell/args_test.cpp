/*
 * Checks what each Args reader accepts and how the refusals are worded. A table of JSON snippets
 * runs through `read`, which turns differently typed results into JSON so that one loop can
 * compare them all. Two further tests look at the texts themselves, one for the exact wording
 * about a key and one for unknown command names. The table and the unknown names also go through
 * `matches_refusal_pattern`, so rewording a refusal can fail here even when the reading still
 * works.
 */
#include "zuv/shell/args.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace zuv::shell {
namespace {

// The page's self-test tells the shell's refusals from a command's own
// failures by this pattern.
bool matches_refusal_pattern(const std::string& text) {
    // Static, so the expression is compiled once and not for every row.
    static const std::regex english("missing required key|invalid args", std::regex::icase);
    // The refusals tested here match through the Chinese words: those about a key contain "参数",
    // and so does the tail of the unknown-command text.
    return std::regex_search(text, english) || text.find("缺少") != std::string::npos ||
           text.find("参数") != std::string::npos;
}

// One read of one key, shown as JSON: the value read (null for none), or
// {"refused": text}.
nlohmann::json read(const std::string& kind, const Args& args, std::string_view key) {
    auto show = [](const auto& r) -> nlohmann::json {
        // Tested first, because dereferencing an `expected` that holds an error is undefined.
        if (!r) return {{"refused", r.error().text}};
        // True for the optional kinds only. Their result is unwrapped twice, once from the
        // `expected` and once from the `optional`, and an empty optional shows as null.
        if constexpr (requires { r->has_value(); }) {
            if (!r->has_value()) return nullptr;
            return nlohmann::json(**r);
        } else {
            return nlohmann::json(*r);
        }
    };
    if (kind == "text") return show(args.text(key));
    if (kind == "optional text") return show(args.optional_text(key));
    if (kind == "optional list") return show(args.optional_text_list(key));
    if (kind == "optional map") return show(args.optional_text_map(key));
    if (kind == "bool") return show(args.boolean(key));
    if (kind == "optional bool") return show(args.optional_boolean(key));
    if (kind == "u64") return show(args.u64(key));
    if (kind == "i64") return show(args.i64(key));
    if (kind == "optional u16") return show(args.optional_u16(key));
    if (kind == "any") return show(args.any(key));
    // Without this failure a misspelt kind would pass in a row that expects null.
    ADD_FAILURE() << "no kind " << kind;
    return nullptr;
}

// One row of the table. Both `args` and `read` are parsed as JSON, except that a bare `refused` is
// a marker; it cannot be mistaken for a text read, which would carry its own quotes.
struct Case {
    const char* kind;
    const char* args;  // the argument value as the page sends it
    const char* read;  // what reading key "k" gives; "refused" for a refusal
};

// The number rows sit on the edges of each range. 2.0 and 1e3 are whole in value but are parsed as
// floating point, as is 18446744073709551616, one past the 64-bit maximum, so u64 refuses all
// three. 9223372036854775808 still parses as unsigned, and i64 refuses it by its range check.
TEST(Args, EachKindReadsWhatItAcceptsAndRefusesTheRest) {
    const Case cases[] = {
        {"text", R"({"k": "abc"})", R"("abc")"},
        {"text", R"({"k": ""})", R"("")"},
        {"text", R"({})", "refused"},
        {"text", R"({"k": null})", "refused"},
        {"text", R"({"k": 5})", "refused"},
        {"text", R"({"K": "abc"})", "refused"},  // keys are exact
        {"optional text", R"({})", "null"},
        {"optional text", R"({"k": null})", "null"},
        {"optional text", R"({"k": "x"})", R"("x")"},
        {"optional text", R"({"k": 5})", "refused"},
        {"optional list", R"({"k": ["a", "b"]})", R"(["a", "b"])"},
        {"optional list", R"({"k": []})", R"([])"},
        {"optional list", R"({"k": ["a", 1]})", "refused"},
        {"optional list", R"({"k": "a"})", "refused"},
        {"optional list", R"({"k": null})", "null"},
        {"optional map", R"({"k": {"username": "u"}})", R"({"username": "u"})"},
        {"optional map", R"({"k": {"n": 1}})", "refused"},
        {"optional map", R"({"k": {"b": true}})", "refused"},
        {"optional map", R"({"k": []})", "refused"},
        {"bool", R"({"k": true})", "true"},
        {"bool", R"({"k": false})", "false"},
        {"bool", R"({})", "refused"},
        {"bool", R"({"k": 1})", "refused"},
        {"optional bool", R"({"k": "yes"})", "refused"},
        {"optional bool", R"({"k": null})", "null"},
        {"u64", R"({"k": 20})", "20"},
        {"u64", R"({"k": 0})", "0"},
        {"u64", R"({"k": 18446744073709551615})", "18446744073709551615"},
        {"u64", R"({"k": 18446744073709551616})", "refused"},
        {"u64", R"({"k": -1})", "refused"},
        {"u64", R"({"k": 2.5})", "refused"},
        {"u64", R"({"k": 2.0})", "refused"},
        {"u64", R"({"k": 1e3})", "refused"},
        {"u64", R"({"k": "20"})", "refused"},
        {"u64", R"({"k": null})", "refused"},
        {"i64", R"({"k": 1})", "1"},
        {"i64", R"({"k": -9223372036854775808})", "-9223372036854775808"},
        {"i64", R"({"k": 9223372036854775807})", "9223372036854775807"},
        {"i64", R"({"k": 9223372036854775808})", "refused"},
        {"i64", R"({"k": "1"})", "refused"},
        {"i64", R"({"k": -1.5})", "refused"},
        {"optional u16", R"({"k": 65535})", "65535"},
        {"optional u16", R"({"k": 70000})", "refused"},
        {"optional u16", R"({"k": -1})", "refused"},
        {"optional u16", R"({"k": null})", "null"},
        {"optional u16", R"({})", "null"},
        {"any", R"({"k": null})", "null"},
        {"any", R"({"k": {"stage": "start"}})", R"({"stage": "start"})"},
        {"any", R"({})", "refused"},
        // Arguments that are not an object read as if every key were absent.
        {"text", R"(["k"])", "refused"},
        {"text", R"("k")", "refused"},
        {"optional text", R"([1, 2])", "null"},
        {"optional bool", R"(null)", "null"},
    };
    for (const Case& c : cases) {
        // Names the row in a failure message, since all rows share the same assertions.
        SCOPED_TRACE(std::string(c.kind) + " " + c.args);
        // A named variable, because Args keeps a reference to the JSON and not a copy.
        nlohmann::json args = nlohmann::json::parse(c.args);
        nlohmann::json got = read(c.kind, Args("some_command", args), "k");
        // Wrapped in a string to compare the characters; two `const char*` would compare as
        // addresses.
        if (std::string(c.read) == "refused") {
            // ASSERT and not EXPECT, as the next line needs the "refused" entry. A failure here
            // ends the test and leaves the later rows unchecked.
            ASSERT_TRUE(got.is_object() && got.contains("refused")) << got.dump();
            std::string text = got["refused"].get<std::string>();
            EXPECT_NE(text.find("some_command"), std::string::npos) << text;
            // The refusals put a space before the key, as in "缺少参数 k".
            EXPECT_NE(text.find(" k"), std::string::npos) << text;
            EXPECT_TRUE(matches_refusal_pattern(text)) << text;
        } else {
            // Compared as JSON values, so spacing does not matter, and a signed 1 from `i64`
            // equals the unsigned 1 that the parser yields.
            EXPECT_EQ(got, nlohmann::json::parse(c.read));
        }
    }
}

// `recordKind` does not stand in for `kind`, and -1 is present but has the wrong sign, so the two
// reads give the two different wordings. The texts are compared whole, which also pins the space
// before the 0.
TEST(Args, AMissingKeyAndAWrongValueSayWhich) {
    nlohmann::json args = {{"recordKind", "login"}, {"title", "x"}, {"seconds", -1}};
    auto missing = Args("save_entry", args).text("kind");
    // Must stop the test on failure, because `error()` may only be called when there is no value.
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "命令 save_entry 缺少参数 kind");
    auto wrong = Args("set_poll_interval", args).u64("seconds");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().text,
              "命令 set_poll_interval 的参数 seconds 不对：要的是 0 到 18446744073709551615 之间的整数");
}

TEST(Args, AnUnknownCommandIsRefusedByName) {
    // Near misses of a plausible name, by case, trailing space and length, and the empty name.
    for (const char* name : {"Status", "status ", "save", ""}) {
        Refusal r = unknown_command(name);
        // The brackets pin both ends of the name: the trailing space of "status " has to survive,
        // and the empty name has to show as 「」, where a search for the bare empty string would
        // succeed in any text.
        EXPECT_NE(r.text.find("「" + std::string(name) + "」"), std::string::npos) << r.text;
        EXPECT_TRUE(matches_refusal_pattern(r.text)) << r.text;
    }
}

}  // namespace
}  // namespace zuv::shell
