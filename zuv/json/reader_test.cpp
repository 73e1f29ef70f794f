/*
 * Feeds JSON texts to the reader and compares what comes out with exact expected results. The
 * helper functions build two sample records through `read_record` and `read_list`, the way a real
 * caller would, and `read_outcome` flattens either the finished record or the refusal into one
 * string, so that a table row needs just an input and a text. Further tests go to the reader
 * directly for escapes, number kinds, skipped strings and deep nesting. Texts are kept in
 * variables or literals that outlive the reader, because it holds only a view of them.
 */
#include "zuv/json/reader.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>

namespace zuv::json {
namespace {

// A small record with every field type the readers use: text, integer, flag,
// an optional nested record and a list.
struct Inner {
    std::string name;
    std::int64_t n = 0;
};

// Reached from `read_outcome` through `read_outer`. The member initialisers matter only for
// `inner`, the one field that may be left out; a missing required field makes the whole read fail.
struct Outer {
    std::string id;
    std::int64_t version = 0;
    bool deleted = false;
    // Stays empty both when the key is absent and when its value is null, so the finished record
    // does not tell these two apart.
    std::optional<Inner> inner;
    std::vector<std::string> tags;
};

// Accepts both record forms, since `read_record` picks the form and calls back with an index into
// `fields`. The order of `fields` therefore does double duty: it must match the branches of the
// lambda and it is the order of the values in the array form, so `["j",5]` gives name "j" and n 5.
Result<Inner> read_inner(Reader& r) {
    Inner v;
    static constexpr std::array<Field, 2> fields{{{"name"}, {"n"}}};
    auto seen = read_record(r, "struct Inner", fields, [&](std::size_t i) -> Result<void> {
        if (i == 0) {
            auto s = r.read_string();
            if (!s) return std::unexpected(s.error());
            v.name = *s;
        } else {
            auto n = r.read_i64();
            if (!n) return std::unexpected(n.error());
            v.n = *n;
        }
        return {};
    });
    // The presence flags are not needed after this check: both fields are required, so success
    // means that both were read.
    if (!seen) return std::unexpected(seen.error());
    return v;
}

// Same scheme as `read_inner`, with one optional field. Optional counts only in the object form:
// an array must still hold a value at that place, so `["c",7,false,null]` stops at index 4 and is
// refused as length 4 of 5.
Result<Outer> read_outer(Reader& r) {
    Outer v;
    static constexpr std::array<Field, 5> fields{
        {{"id"}, {"version"}, {"deleted"}, {"inner", false}, {"tags"}}};
    auto seen = read_record(r, "struct Outer", fields, [&](std::size_t i) -> Result<void> {
        switch (i) {
            case 0: {
                auto s = r.read_string();
                if (!s) return std::unexpected(s.error());
                v.id = *s;
                return {};
            }
            case 1: {
                auto n = r.read_i64();
                if (!n) return std::unexpected(n.error());
                v.version = *n;
                return {};
            }
            case 2: {
                auto b = r.read_bool();
                if (!b) return std::unexpected(b.error());
                v.deleted = *b;
                return {};
            }
            case 3: {
                // The null has to be taken before `read_inner`, which would refuse it as an
                // invalid type. `read_record` marks the field as seen before calling here, so a
                // null counts as present and a second `inner` key is a duplicate.
                auto null = r.read_null_if_present();
                if (!null) return std::unexpected(null.error());
                if (*null) return {};
                auto in = read_inner(r);
                if (!in) return std::unexpected(in.error());
                v.inner = *in;
                return {};
            }
            // Index 4, the tags. `read_record` passes only indexes below the size of `fields`, so
            // nothing else lands here, and having a default lets every path return a value.
            default: {
                auto list = read_list<std::string>(r, [](Reader& rr) { return rr.read_string(); });
                if (!list) return std::unexpected(list.error());
                v.tags = *list;
                return {};
            }
        }
    });
    if (!seen) return std::unexpected(seen.error());
    return v;
}

// Turns a read into one comparable line. `["c",7,false,{"name":"i","n":2},["t"]]` becomes "ok c 7
// inner=i:2 #t", and a refusal becomes its message followed by the line and column.
std::string read_outcome(std::string_view input) {
    auto v = read_document<Outer>(input, read_outer);
    if (!v) return v.error().to_string();
    std::string s = "ok " + v->id + " " + std::to_string(v->version) + (v->deleted ? " deleted" : "");
    // Written only when a nested record was read, so a null and an absent `inner` give the same
    // outcome.
    if (v->inner) s += " inner=" + v->inner->name + ":" + std::to_string(v->inner->n);
    for (const auto& t : v->tags) s += " #" + t;
    return s;
}

// Holds strings rather than literals because some inputs are put together at run time, such as a 1
// followed by 309 zeros.
struct Case {
    std::string input;
    std::string outcome;
};

// Pins messages and places byte for byte. The column is the number of bytes consumed on the line,
// so changing even a space in an input can move the expected column. In `{"id":"a","id":"b"}` the
// second key ends at byte 14 and its colon is still unread, hence column 14.
TEST(Reader, RecordsAndTheirRefusals) {
    // Scalars of the wrong type are consumed before the failure is placed, containers are not:
    // with the same text before it, null for `tags` gives column 49 and `{}` gives 45. Integers
    // fail in two ways: 9223372036854775808 still fits unsigned 64 bits and is an invalid value,
    // while 18446744073709551616 does not and is reported as floating point. Among the skipped
    // numbers, 1 with 309 zeros exceeds the largest double, 1 with 308 does not, and -1e-400 is
    // too small to represent yet accepted.
    const std::vector<Case> cases = {
        // Both forms, keys in any order, unknown keys skipped.
        {R"({"id":"a","version":3,"deleted":false,"tags":[]})", "ok a 3"},
        {R"({"tags":["x","y"],"deleted":true,"version":-1,"id":"b","zz":{"q":[1,{"r":null}]}})",
         "ok b -1 deleted #x #y"},
        {R"(["c",7,false,{"name":"i","n":2},["t"]])", "ok c 7 inner=i:2 #t"},
        {R"(["c",7,false,null,[]])", "ok c 7"},
        {R"({"id":"d","version":1,"deleted":false,"tags":[],"inner":["j",5]})", "ok d 1 inner=j:5"},
        {" \n\t{\"id\":\"e\",\"version\":0,\"deleted\":false,\"tags\":[]} \r\n ", "ok e 0"},
        {R"({"Id":"x","id":"f","version":1,"deleted":false,"tags":[],"Id":2})", "ok f 1"},
        // Duplicates, even after null, and missing fields in declaration order.
        {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
        {R"({"inner":null,"inner":null,"id":"a"})", "duplicate field `inner` at line 1 column 21"},
        {R"({"version":1,"tags":[]})", "missing field `id` at line 1 column 23"},
        {R"({"id":"a","tags":[]})", "missing field `version` at line 1 column 20"},
        {"{}", "missing field `id` at line 1 column 2"},
        // Array form length.
        {R"(["c",7,false,null])",
         "invalid length 4, expected struct Outer with 5 elements at line 1 column 18"},
        {R"(["c",7,false,null,[],1])", "trailing characters at line 1 column 22"},
        {R"(["c",7,false,null,[],])", "trailing comma at line 1 column 22"},
        // Wrong types.
        {R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
        {R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 7"},
        {R"({"id":"a","version":"1"})", "invalid type: string \"1\", expected i64 at line 1 column 23"},
        {R"({"id":"a","version":1,"deleted":1})",
         "invalid type: integer `1`, expected a boolean at line 1 column 33"},
        {R"({"id":"a","version":1,"deleted":false,"tags":null})",
         "invalid type: null, expected a sequence at line 1 column 49"},
        {R"({"id":"a","version":1,"deleted":false,"tags":{}})",
         "invalid type: map, expected a sequence at line 1 column 45"},
        {"true", "invalid type: boolean `true`, expected struct Outer at line 1 column 4"},
        {"\"x\"", "invalid type: string \"x\", expected struct Outer at line 1 column 3"},
        // Integers: the signed 64-bit range exactly; nothing with a fraction.
        {R"(["a",9223372036854775807,false,null,[]])", "ok a 9223372036854775807"},
        {R"(["a",-9223372036854775808,false,null,[]])", "ok a -9223372036854775808"},
        {R"(["a",9223372036854775808,false,null,[]])",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 24"},
        {R"(["a",-9223372036854775809,false,null,[]])",
         "invalid type: floating point `-9223372036854775808.0`, expected i64 at line 1 column 25"},
        {R"(["a",18446744073709551616,false,null,[]])",
         "invalid type: floating point `18446744073709551616.0`, expected i64 at line 1 column 25"},
        {R"(["a",1.0,false,null,[]])", "invalid type: floating point `1.0`, expected i64 at line 1 column 8"},
        {R"(["a",1e3,false,null,[]])",
         "invalid type: floating point `1000.0`, expected i64 at line 1 column 8"},
        {R"(["a",-0,false,null,[]])", "invalid type: floating point `-0.0`, expected i64 at line 1 column 7"},
        {R"(["a",1e999,false,null,[]])", "number out of range at line 1 column 10"},
        {R"(["a",01,false,null,[]])", "invalid number at line 1 column 7"},
        {R"(["a",1.,false,null,[]])", "invalid number at line 1 column 8"},
        {R"(["a",-x,false,null,[]])", "invalid number at line 1 column 7"},
        // Syntax.
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {R"({"id":"a")", "EOF while parsing an object at line 1 column 9"},
        {R"({"id":"a)", "EOF while parsing a string at line 1 column 8"},
        {R"(["a",1,false,null,[)", "EOF while parsing a list at line 1 column 19"},
        {R"({"id")", "EOF while parsing an object at line 1 column 5"},
        {R"({"id" "a"})", "expected `:` at line 1 column 7"},
        {R"({"id":"a" "b"})", "expected `,` or `}` at line 1 column 11"},
        {R"(["a" 1])", "expected `,` or `]` at line 1 column 6"},
        {R"({"id":"a",})", "trailing comma at line 1 column 11"},
        {R"({id:1})", "key must be a string at line 1 column 2"},
        {R"({"id":nul})", "expected ident at line 1 column 10"},
        {R"({"id":tru})", "expected ident at line 1 column 10"},
        {R"({"id":"\q"})", "invalid escape at line 1 column 9"},
        {R"({"id":"\u12"})", "invalid escape at line 1 column 13"},
        {R"({"id":"\u12)", "EOF while parsing a string at line 1 column 11"},
        {R"({"id":"\ud800x"})", "unexpected end of hex escape at line 1 column 14"},
        {R"({"id":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 13"},
        {"{\"id\":\"a\x01\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
        {"{\"id\":\"\xff\"}", "invalid unicode code point at line 1 column 9"},
        {"{\"\xc0\xaf\":1}", "invalid unicode code point at line 1 column 5"},
        {"[\"a\",1,false,null,[]] x", "trailing characters at line 1 column 23"},
        {"{\n\"id\":\"a\",\n\"id\":\"b\"}", "duplicate field `id` at line 3 column 4"},
        // A skipped value must still be well formed.
        {R"({"zz":[1,2,}, "id":"a"})", "expected value at line 1 column 12"},
        {R"({"zz":{"a" 1}})", "expected `:` at line 1 column 12"},
        {R"({"zz":{1:2}})", "key must be a string at line 1 column 8"},
        {R"({"zz":[1 2]})", "expected `,` or `]` at line 1 column 10"},
        {R"({"zz":[)", "EOF while parsing a list at line 1 column 7"},
        {R"({"zz":{"a":1)", "EOF while parsing an object at line 1 column 12"},
        {R"({"zz":"\x"})", "invalid escape at line 1 column 9"},
        {R"({"zz":01})", "invalid number at line 1 column 8"},
        // ... and held to the rules of the typed reads, at the same places.
        {R"({"zz":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 13"},
        {R"({"zz":"\ud800x"})", "unexpected end of hex escape at line 1 column 14"},
        {R"({"zz":["\ud800\u0041"]})", "lone leading surrogate in hex escape at line 1 column 20"},
        {"{\"zz\":\"\xff\"}", "invalid unicode code point at line 1 column 9"},
        {"{\"zz\":{\"\xc0\xaf\":1}}", "invalid unicode code point at line 1 column 11"},
        {"{\"zz\":\"a\xe4\xb8\\n\"}", "invalid unicode code point at line 1 column 13"},
        {R"({"zz":[1e400]})", "number out of range at line 1 column 12"},
        {R"({"zz":-1.5E+999})", "number out of range at line 1 column 15"},
        {R"({"zz":1)" + std::string(309, '0') + "}", "number out of range at line 1 column 316"},
        {R"({"zz":["\ud83d\ude00","\u00e9\u4e2d",1e308,-1e-400,1)" + std::string(308, '0') +
             R"(.5],"id":"g","version":2,"deleted":false,"tags":[]})",
         "ok g 2"},
    };
    for (const auto& c : cases) {
        // A non-fatal check, so one run reports each row that differs, with its input.
        EXPECT_EQ(read_outcome(c.input), c.outcome) << "input: " << c.input;
    }
}

TEST(Reader, DecodesEscapesIntoUtf8) {
    // The raw literal hands the backslashes to the reader untouched. The last two escapes are a
    // surrogate pair: 0x10000 + (0x3D << 10) + 0x200 gives U+1F600, which is F0 9F 98 80 in UTF-8.
    auto v = read_document<std::string>(R"("a\"\\\/\b\f\n\r\t\u00e9\u4e2d\ud83d\ude00")",
                                        [](Reader& r) { return r.read_string(); });
    // Must be fatal, because the next line dereferences the result.
    ASSERT_TRUE(v) << v.error().to_string();
    EXPECT_EQ(*v, "a\"\\/\b\f\n\r\t\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
}

TEST(Reader, ReadsANumberOfAnyForm) {
    using Type = Reader::Number::Type;
    // The type is what separates neighbouring rows at the limits. As doubles, 18446744073709551615
    // and 18446744073709551616 both round to 2^64, and the two rows around -2^63 are equal as
    // well. Likewise -0.0 compares equal to 0.
    const struct {
        const char* text;
        std::optional<Type> type;  // nothing: refused
        double value;
    } rows[] = {
        {"0", Type::Unsigned, 0},
        {"18446744073709551615", Type::Unsigned, 18446744073709551615.0},
        {"-1", Type::Signed, -1},
        {"-9223372036854775808", Type::Signed, -9223372036854775808.0},
        {"-9223372036854775809", Type::Float, -9223372036854775809.0},
        {"18446744073709551616", Type::Float, 18446744073709551616.0},
        {"-0", Type::Float, 0},
        {"1.5", Type::Float, 1.5},
        {"-2e3", Type::Float, -2000},
        {"1e400", std::nullopt, 0},
        {"01", std::nullopt, 0},
        {"1.", std::nullopt, 0},
        {"+1", std::nullopt, 0},
        {"\"1\"", std::nullopt, 0},
        {"", std::nullopt, 0},
    };
    for (const auto& row : rows) {
        auto n = read_document<Reader::Number>(row.text, [](Reader& r) { return r.read_number(); });
        // Fatal, so that past this point the result and the expected type are either both there or
        // both empty; the `continue` below then guards both dereferences.
        ASSERT_EQ(n.has_value(), row.type.has_value()) << row.text;
        if (!n) continue;
        EXPECT_EQ(n->type, *row.type) << row.text;
        // Only the member named by `type` carries the value, the others keep their zero defaults.
        const double got = n->type == Type::Unsigned ? static_cast<double>(n->u)
                           : n->type == Type::Signed ? static_cast<double>(n->i)
                                                     : n->f;
        EXPECT_EQ(got, row.value) << row.text;
    }
}

// A skipped string is scanned several bytes a step: its end, an escape or a
// control character is found wherever it falls.
TEST(Reader, SkipsAStringTheSameWhereverItsSpecialBytesFall) {
    struct Case {
        std::string inner;  // what stands at the place in the string
        bool ok;
    };
    // The bare quote is refused because it ends the string early and leaves text where a comma or
    // bracket must follow. The escaped quote and escaped backslash must not end it.
    const Case cases[] = {
        {"", true},      {"\\\"", true},  {"\\\\", true}, {"\\u4e2d", true}, {"\xE4\xB8\xAD", true},
        {"\x01", false}, {"\x1F", false}, {"\n", false},  {"\"", false},     {"\\x", false},
    };
    for (const auto& c : cases) {
        // Eighteen consecutive offsets put the special bytes at every position of any scanning
        // step up to eighteen bytes long. The lengths after them vary how much input is left, down
        // to the four bytes `",1]`.
        for (std::size_t before = 0; before <= 17; ++before) {
            for (std::size_t after : {std::size_t{0}, std::size_t{5}, std::size_t{11}}) {
                const std::string text =
                    "[\"" + std::string(before, 'a') + c.inner + std::string(after, 'b') + "\",1]";
                Reader r(text);
                // The element 1 and the closing bracket after the string make a skip that stops
                // too early or too late show up as a failure. `finish` runs only if the skip
                // succeeded.
                const bool ok = r.skip_value() && r.finish();
                EXPECT_EQ(ok, c.ok) << testing::PrintToString(text);
            }
        }
    }
}

TEST(Reader, SkipsDeeplyNestedUnknownValuesWithoutRecursion) {
    constexpr std::size_t depth = 100000;
    std::string deep;
    // Even levels open an object and odd ones an array, so both kinds of bracket alternate on the
    // stack; a depth of 2 would give `{"k":[1]}`.
    for (std::size_t i = 0; i < depth; ++i) deep += (i % 2 ? "[" : "{\"k\":");
    deep += "1";
    // Closes from the innermost level outwards with the same parity test. The decrement inside the
    // condition lets the unsigned index reach 0 without wrapping in the body.
    for (std::size_t i = depth; i-- > 0;) deep += (i % 2 ? "]" : "}");
    const std::string doc = R"({"junk":)" + deep + R"(,"id":"a","version":1,"deleted":false,"tags":[]})";
    // The known fields come after the junk, so they are read correctly only if the skip ended
    // exactly at the matching outer bracket.
    EXPECT_EQ(read_outcome(doc), "ok a 1");

    // Cut short, it fails instead of overflowing anything.
    const std::string cut = R"({"junk":)" + deep.substr(0, deep.size() / 2);
    auto v = read_document<Outer>(cut, read_outer);
    ASSERT_FALSE(v);
    // `deep` is 400001 bytes, of which the first 300000 are openers, so the cut at 200000 falls
    // among them, just after the opening quote of a key. Only the common start of the message is
    // checked, not which construct was open.
    EXPECT_NE(v.error().message.find("EOF while parsing"), std::string::npos);
}

}  // namespace
}  // namespace zuv::json
