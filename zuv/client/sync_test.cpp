/*
 * Pins down the two texts a SyncReport produces, its JSON form and its summary for the user. The
 * JSON is compared as exact text, so a change in key order, spacing or escaping fails the test.
 */
#include "zuv/client/sync.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zuv::client {
namespace {

TEST(SyncReport, JsonKeepsItsKeyOrderAndEscapes) {
    struct Case {
        SyncReport report;
        std::string json;
    };
    // The last case holds the largest unsigned and the smallest signed 64-bit value, which would
    // come out wrong if the writer went through a double or the other signedness. The minimum is
    // spelled as a subtraction because its magnitude does not fit the signed type as a literal.
    std::vector<Case> cases = {
        {SyncReport{.noop = true, .cursor = 42, .at = 1700000000000, .outcome = PollOutcome::Noop},
         R"({"pulled":0,"pushed":0,"conflicts":0,"noop":true,"cursor":42,"error":"","at":1700000000000,"outcome":"noop"})"},
        {SyncReport{.pulled = 3,
                    .pushed = 1,
                    .conflicts = 2,
                    .cursor = 7,
                    .at = 5,
                    .outcome = PollOutcome::Conflict},
         R"({"pulled":3,"pushed":1,"conflicts":2,"noop":false,"cursor":7,"error":"","at":5,"outcome":"conflict"})"},
        {SyncReport{
             .error = "暂时同步不了，稍后会自动重试：\"x\"\n", .at = -1, .outcome = PollOutcome::Retryable},
         "{\"pulled\":0,\"pushed\":0,\"conflicts\":0,\"noop\":false,\"cursor\":0,"
         "\"error\":\"暂时同步不了，稍后会自动重试：\\\"x\\\"\\n\",\"at\":-1,\"outcome\":\"retryable\"}"},
        {SyncReport{.pulled = 18446744073709551615ull,
                    .cursor = -9223372036854775807 - 1,
                    .outcome = PollOutcome::Synced},
         R"({"pulled":18446744073709551615,"pushed":0,"conflicts":0,"noop":false,"cursor":-9223372036854775808,"error":"","at":0,"outcome":"synced"})"},
    };
    for (const auto& [report, json] : cases) EXPECT_EQ(report.serialize(), json);

    // These two outcomes do not occur in the table above; only the end of the text is checked,
    // which also keeps the outcome as the last key.
    for (PollOutcome outcome : {PollOutcome::Unauthorized, PollOutcome::Fatal}) {
        SyncReport report{.outcome = outcome};
        EXPECT_TRUE(report.serialize().ends_with(",\"outcome\":\"" + std::string(name(outcome)) + "\"}"));
    }
}

TEST(SyncReport, Summary) {
    EXPECT_EQ((SyncReport{.pulled = 3, .pushed = 1, .outcome = PollOutcome::Synced}).summary(),
              "拉取 3 条，推送 1 条");
    EXPECT_EQ((SyncReport{.noop = true}).summary(), "没有变化");
    // The error wins even though the report is also marked as a no-op and has a count.
    EXPECT_EQ((SyncReport{.pulled = 3, .noop = true, .error = "登录状态已失效"}).summary(), "登录状态已失效");
}

}  // namespace
}  // namespace zuv::client
