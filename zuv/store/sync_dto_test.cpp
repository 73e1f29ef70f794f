/*
 * Runs the wire-record readers on literal JSON bodies, with no store or network. Accepted bodies
 * are compared with expected structs or members; refused ones are compared by their exact error
 * text, position included, so a reworded message or a shifted column fails a test. The cases cover
 * both record forms, refusals with some accepted borderline bodies among them, and unknown values
 * nested very deep.
 */
#include "zuv/store/sync_dto.hpp"

#include <gtest/gtest.h>

namespace zuv::store::sync::dto {
namespace {

// The JSON twin of record_u1, so the two must change together. It is also spliced into larger
// bodies below and has to stay one complete object.
const char* const kRecord =
    R"({"recordUuid":"u1","kind":"login","payload":"AAAA","version":3,"updatedAt":1700,"deleted":false,"serverSeq":9})";

ServerRecord record_u1() { return ServerRecord{"u1", "login", "AAAA", 3, 1700, false, 9}; }

// Folds both outcomes into one string, so accepted and refused bodies can share a table: success
// gives "ok", failure the error's text.
template <class T>
std::string failure_of(std::string_view body) {
    auto v = T::deserialize(body);
    return v ? std::string("ok") : v.error().to_string();
}

TEST(WireRecords, ReadBothFormsAndSkipUnknownKeys) {
    EXPECT_EQ(ServerRecord::deserialize(kRecord).value(), record_u1());
    EXPECT_EQ(ServerRecord::deserialize(R"(["u1","login","AAAA",3,1700,false,9])").value(), record_u1());
    // The known keys come in reverse order, and the unknown key extra comes twice, once with
    // nested content: only known keys are barred from repeating.
    EXPECT_EQ(ServerRecord::deserialize(
                  R"({"serverSeq":9,"extra":[{"a":[1,2,{"b":null}]}],"deleted":false,"updatedAt":1700,)"
                  R"("version":3,"payload":"AAAA","kind":"login","recordUuid":"u1","extra":1})")
                  .value(),
              record_u1());

    // One list mixes an object record with an array record, and the body ends in a space and a
    // newline, which do not count as trailing characters.
    auto pull = PullResponse::deserialize(std::string(R"({"records":[)") + kRecord +
                                          R"(,["u2","note","",1,2,true,3]],)" +
                                          R"("hasMore":true,"nextSince":42,"serverSeq":43} )"
                                          "\n");
    ASSERT_TRUE(pull) << pull.error().to_string();
    ASSERT_EQ(pull->records.size(), 2u);
    EXPECT_EQ(pull->records[0], record_u1());
    EXPECT_EQ(pull->records[1].record_uuid, "u2");
    EXPECT_TRUE(pull->records[1].deleted);
    EXPECT_TRUE(pull->has_more);
    EXPECT_EQ(pull->next_since, 42);

    // Record b leaves the server key out, c sends null and d sends a full record; b and c must
    // both end with an empty optional.
    auto push =
        PushResponse::deserialize(std::string(R"({"applied":[{"recordUuid":"a","version":2}],"conflicts":[)"
                                              R"({"recordUuid":"b"},{"recordUuid":"c","server":null},)"
                                              R"({"recordUuid":"d","server":)") +
                                  kRecord + R"(}],"serverSeq":5})");
    ASSERT_TRUE(push) << push.error().to_string();
    EXPECT_EQ(push->applied, (std::vector<AppliedRecord>{{"a", 2}}));
    ASSERT_EQ(push->conflicts.size(), 3u);
    EXPECT_FALSE(push->conflicts[0].server);
    EXPECT_FALSE(push->conflicts[1].server);
    EXPECT_EQ(push->conflicts[2].server, record_u1());

    EXPECT_EQ(StateResponse::deserialize(R"({"serverSeq":1,"serverTime":2,"liveRecords":3})").value(),
              (StateResponse{1, 2, 3}));
    EXPECT_EQ(PushResponse::deserialize(R"({"applied":[],"conflicts":[],"serverSeq":0})").value(),
              PushResponse{});
}

TEST(WireRecords, RefusalsNameTheFaultAndItsPlace) {
    struct Case {
        std::string body;
        std::string outcome;
    };
    // A missing field is reported at the closing brace of its object: the first body has 42
    // characters, hence column 42. If several are missing, the first in the reader's table is
    // named, here records. Keys are case-sensitive, so recorduuid is skipped as unknown and
    // recordUuid then counts as missing. A short array fails at its closing bracket, a long one at
    // the first surplus value.
    const std::vector<Case> pull_cases = {
        {R"({"records":[],"nextSince":1,"serverSeq":1})", "missing field `hasMore` at line 1 column 42"},
        {R"({"serverSeq":1})", "missing field `records` at line 1 column 15"},
        {R"({"records":null,"hasMore":false,"nextSince":1,"serverSeq":1})",
         "invalid type: null, expected a sequence at line 1 column 15"},
        {R"({"records":[{"recorduuid":"x","kind":"k","payload":"","version":1,"updatedAt":1,"deleted":false,"serverSeq":1}],)"
         R"("hasMore":false,"nextSince":1,"serverSeq":1})",
         "missing field `recordUuid` at line 1 column 110"},
        {R"({"records":[["u","k","",1,1,false]],"hasMore":false,"nextSince":1,"serverSeq":1})",
         "invalid length 6, expected struct ServerRecord with 7 elements at line 1 column 34"},
        {R"({"records":[["u","k","",1,1,false,1,1]],"hasMore":false,"nextSince":1,"serverSeq":1})",
         "trailing characters at line 1 column 37"},
        {"\xEF\xBB\xBF{\"records\":[],\"hasMore\":false,\"nextSince\":1,\"serverSeq\":1}",
         "expected value at line 1 column 1"},
        {R"({"records":[],"hasMore":false,"nextSince":1,"serverSeq":1}x)",
         "trailing characters at line 1 column 59"},
        {R"({"records":[],"hasMore":false,"nextSince":1.5,"serverSeq":1})",
         "invalid type: floating point `1.5`, expected i64 at line 1 column 45"},
        {R"(null)", "invalid type: null, expected struct PullResponse at line 1 column 4"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : pull_cases) EXPECT_EQ(failure_of<PullResponse>(c.body), c.outcome) << c.body;

    // The repeated server key is refused at column 40, where the second key ends, although the
    // first held null: a key counts as seen whatever its value.
    const std::vector<Case> conflict_cases = {
        {R"({"recordUuid":"b","server":null,"server":null})", "duplicate field `server` at line 1 column 40"},
        {R"(["b"])", "invalid length 1, expected struct Conflict with 2 elements at line 1 column 5"},
        {R"(["b",null])", "ok"},
        {R"({"server":null})", "missing field `recordUuid` at line 1 column 15"},
    };
    for (const auto& c : conflict_cases) EXPECT_EQ(failure_of<Conflict>(c.body), c.outcome) << c.body;

    const std::vector<Case> push_cases = {
        {R"({"applied":null,"conflicts":[],"serverSeq":1})",
         "invalid type: null, expected a sequence at line 1 column 15"},
        {R"({"applied":[],"conflicts":null,"serverSeq":1})",
         "invalid type: null, expected a sequence at line 1 column 30"},
        {R"([[],[],1])", "ok"},
        {R"([[],[]])", "invalid length 2, expected struct PushResponse with 3 elements at line 1 column 7"},
        {R"({"applied":[["a",1,2]],"conflicts":[],"serverSeq":1})",
         "trailing characters at line 1 column 20"},
    };
    for (const auto& c : push_cases) EXPECT_EQ(failure_of<PushResponse>(c.body), c.outcome) << c.body;

    const std::vector<Case> state_cases = {
        {R"({"serverSeq":1,"serverTime":2})", "missing field `liveRecords` at line 1 column 30"},
        {R"([1,2])", "invalid length 2, expected struct StateResponse with 3 elements at line 1 column 5"},
        {R"({"serverSeq":1,"serverTime":2,"liveRecords":3,"serverSeq":1})",
         "duplicate field `serverSeq` at line 1 column 57"},
        {R"({"server\u0053eq":1,"serverTime":2,"liveRecords":3})", "ok"},  // keys compared unescaped
    };
    for (const auto& c : state_cases) EXPECT_EQ(failure_of<StateResponse>(c.body), c.outcome) << c.body;
    EXPECT_EQ(failure_of<AppliedRecord>(R"(["a"])"),
              "invalid length 1, expected struct AppliedRecord with 2 elements at line 1 column 5");
    EXPECT_EQ(failure_of<PullResponse>(R"([[],false,1])"),
              "invalid length 3, expected struct PullResponse with 4 elements at line 1 column 12");

    // The i64 limits themselves pass, while 9223372036854775808, one above the maximum, is an
    // error and does not wrap. Numbers written as -0 or 1e3 count as floating point and are
    // refused although their values are whole.
    const std::vector<Case> record_cases = {
        {R"(["u","k","",9223372036854775807,-9223372036854775808,false,0])", "ok"},
        {R"(["u","k","",9223372036854775808,0,false,0])",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 31"},
        {R"(["u","k","",-0,0,false,0])",
         "invalid type: floating point `-0.0`, expected i64 at line 1 column 14"},
        {R"(["u","k","",1e3,0,false,0])",
         "invalid type: floating point `1000.0`, expected i64 at line 1 column 15"},
        {R"(["u","k","not base64 at all!",1,0,false,0])", "ok"},
        {R"(["u","k","",1,0,null,0])", "invalid type: null, expected a boolean at line 1 column 20"},
        {"[\"u\",\"k\",\"\",1,0,false,0]\r\n \t", "ok"},
    };
    for (const auto& c : record_cases) EXPECT_EQ(failure_of<ServerRecord>(c.body), c.outcome) << c.body;
}

TEST(WireRecords, UnknownValuesOfAnyDepthAreSkipped) {
    // At this depth a skipper using one stack frame per level could exhaust the stack, and one
    // with a lower nesting limit would refuse the body. The brackets balance, so the value is
    // valid JSON, and the three known fields after it must still be read.
    constexpr int depth = 100000;
    std::string deep(depth, '[');
    deep += std::string(depth, ']');
    std::string body = R"({"deep":)" + deep + R"(,"serverSeq":1,"serverTime":2,"liveRecords":3})";
    EXPECT_EQ(StateResponse::deserialize(body).value(), (StateResponse{1, 2, 3}));
}

}  // namespace
}  // namespace zuv::store::sync::dto
