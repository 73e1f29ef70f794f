// The dispatcher: which names are commands, which arguments are refused (and
// which key a refusal names, in the order the keys are read), and that a
// refused call leaves nothing behind.
#include "zuv/desktop/dispatch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string_view>

#include "zuv/desktop/startup.hpp"
#include "zuv/desktop/test_support.hpp"

namespace zuv::desktop {
namespace {

using nlohmann::json;
using testing::DesktopTest;

// How the page's self-test tells an argument refusal from a command error.
bool matches_refusal_pattern(const std::string& text) {
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return lower.find("missing required key") != std::string::npos ||
           lower.find("invalid args") != std::string::npos || text.find("缺少") != std::string::npos ||
           text.find("参数") != std::string::npos;
}

struct Case {
    std::string command;
    std::string args;     // JSON text
    std::string refused;  // the key the refusal names; empty: the command ran
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.command << " " << c.args; }

const Case kCases[] = {
    // Arguments that are not an object read as if every key were absent.
    {"status", "{}", ""},
    {"status", R"({"unknown":1})", ""},
    {"status", "[1,2]", ""},
    {"status", R"("text")", ""},
    {"get_entry", "[]", "uuid"},
    {"get_entry", R"({"uuid":null})", "uuid"},
    {"get_entry", R"({"uuid":5})", "uuid"},
    {"list_entries", "{}", ""},
    {"list_entries", R"(["a"])", ""},
    {"list_entries", R"({"keyword":null,"kind":null,"include_deleted":null})", ""},
    {"list_entries", R"({"include_deleted":"yes"})", "include_deleted"},
    {"list_entries", R"({"keyword":3,"include_deleted":"yes"})", "keyword"},
    // save_entry: the self-test's wrong-keys probe, the read order, every kind.
    {"save_entry", R"({"recordKind":"login","title":"x"})", "kind"},
    {"save_entry", R"({"uuid":5,"title":"x"})", "uuid"},
    {"save_entry", R"({"uuid":null,"kind":"login","title":"x"})", ""},
    {"save_entry", R"({"kind":"login"})", "title"},
    {"save_entry", R"({"kind":"login","title":"x","category":false})", "category"},
    {"save_entry", R"({"kind":"login","title":"x","tags":["a",1]})", "tags"},
    {"save_entry", R"({"kind":"login","title":"x","tags":"a"})", "tags"},
    {"save_entry", R"({"kind":"login","title":"x","notes":[]})", "notes"},
    {"save_entry", R"({"kind":"login","title":"x","fields":{"username":1}})", "fields"},
    {"save_entry", R"({"kind":"cdkey","title":"x","fields":{"redeemed":true}})", "fields"},
    {"save_entry", R"({"kind":"login","title":"x","fields":["a"]})", "fields"},
    {"delete_entry", "{}", "uuid"},
    {"set_poll_interval", R"({"seconds":20})", ""},
    {"set_poll_interval", R"({"seconds":0})", ""},
    {"set_poll_interval", R"({"seconds":18446744073709551615})", ""},
    {"set_poll_interval", R"({"seconds":-1})", "seconds"},
    {"set_poll_interval", R"({"seconds":2.5})", "seconds"},
    {"set_poll_interval", R"({"seconds":1e3})", "seconds"},
    {"set_poll_interval", R"({"seconds":"20"})", "seconds"},
    {"set_poll_interval", R"({"seconds":18446744073709551616})", "seconds"},
    {"revoke_device", R"({"device_id":1})", ""},
    {"revoke_device", R"({"device_id":-9223372036854775808})", ""},
    {"revoke_device", R"({"device_id":"1"})", "device_id"},
    {"revoke_device", R"({"device_id":9223372036854775808})", "device_id"},
    {"generate_password", "{}", ""},
    {"generate_password", R"({"length":null})", ""},
    {"generate_password", R"({"length":65535})", ""},
    {"generate_password", R"({"length":70000})", "length"},
    {"generate_password", R"({"length":-1})", "length"},
    {"resolve_conflict", R"({"uuid":"a"})", "use_local"},
    {"resolve_conflict", R"({"use_local":true})", "uuid"},
    {"resolve_conflict", R"({"uuid":"a","use_local":"true"})", "use_local"},
    {"report_self_test", R"({"report":null})", ""},
    {"report_self_test", "{}", "report"},
    // The three commands whose keys are camelCase, and the one that is not.
    {"register", R"({"login_name":"a","password":"p","recoveryCode":"c"})", "loginName"},
    {"register", R"({"loginName":"a","password":1,"recoveryCode":7})", "password"},
    {"register", R"({"loginName":"a","password":"p","recovery_code":"c"})", "recoveryCode"},
    {"login", R"({"login_name":"a","password":"p"})", "loginName"},
    {"remember_password", R"({"loginName":"a"})", "password"},
    {"open_vault_with_recovery", R"({"loginName":"a","recovery_code":"c"})", "login_name"},
    {"open_vault_with_recovery", R"({"login_name":"a","recoveryCode":"c"})", "recovery_code"},
    {"change_password", R"({"new_password":"x"})", "old_password"},
    {"change_password", R"({"old_password":"x","new_password":null})", "new_password"},
    {"complete_recovery", "{}", "new_password"},
    {"set_server_url", R"({"url":null})", "url"},
    {"parse_paste", R"({"kind":"login"})", "text"},
    {"parse_import", R"({"text":"x"})", "kind"},
};

// One process for the whole table: each row is a call on the same unlocked
// vault, judged on its own.
TEST_F(DesktopTest, RefusesTheFirstUnreadableKeyAndLeavesNothingBehind) {
    unlock();
    for (const Case& c : kCases) {
        SCOPED_TRACE(::testing::PrintToString(c));
        const std::int64_t before = queued();
        ::testing::internal::CaptureStderr();
        Answer answer = run(c.command, json::parse(c.args));
        const std::string printed = ::testing::internal::GetCapturedStderr();

        if (c.refused.empty()) {
            EXPECT_NE(answer.kind, Answer::Kind::Refuse) << answer.text;
            continue;
        }
        ASSERT_EQ(answer.kind, Answer::Kind::Refuse) << answer.text;
        EXPECT_NE(answer.text.find(c.command), std::string::npos) << answer.text;
        EXPECT_NE(answer.text.find(" " + c.refused), std::string::npos) << answer.text;
        EXPECT_TRUE(matches_refusal_pattern(answer.text)) << answer.text;
        EXPECT_EQ(queued(), before);
        EXPECT_EQ(printed, "");
    }
}

// JSON text of arguments `levels` deep, {"report": [{"k": [ ... "x" ... ]}]}
// with arrays and objects in turn below the outer object.
std::string nested_arguments(std::size_t levels) {
    std::string open = R"({"report":)", close = "}";
    for (std::size_t level = 2; level <= levels; ++level) {
        open += level % 2 ? R"({"k":)" : "[";
        close += level % 2 ? "}" : "]";
    }
    std::reverse(close.begin(), close.end());
    return open + R"("x")" + close;
}

TEST_F(DesktopTest, ArgumentsDeeperThanTheBoundAreRefusedBeforeAnythingReadsThem) {
    const struct {
        std::size_t levels;
        bool refused;
    } rows[] = {
        {shell::kMaxArgumentDepth, false},
        {shell::kMaxArgumentDepth + 1, true},
        {100000, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.levels);
        const json arguments = json::parse(nested_arguments(row.levels));
        ASSERT_EQ(shell::nests_deeper_than(arguments, shell::kMaxArgumentDepth), row.refused);
        ::testing::internal::CaptureStderr();
        Answer report = run("report_self_test", arguments);
        const std::string printed = ::testing::internal::GetCapturedStderr();
        if (!row.refused) {
            EXPECT_EQ(report, (Answer{Answer::Kind::Resolve, "null"}));
            EXPECT_EQ(printed.rfind("[selftest] [{\"k\":[{\"k\":", 0), 0u) << printed.substr(0, 80);
            continue;
        }
        const Answer refusal{Answer::Kind::Refuse, shell::too_deep_arguments("report_self_test").text};
        EXPECT_EQ(report, refusal);
        EXPECT_TRUE(matches_refusal_pattern(report.text)) << report.text;
        EXPECT_EQ(printed, "");
        // Refused before the first key is read, whatever the command.
        EXPECT_EQ(run("save_entry", arguments).text, shell::too_deep_arguments("save_entry").text);
    }
    EXPECT_EQ(shell::too_deep_arguments("report_self_test").text,
              "命令 report_self_test 的参数嵌套太深：超过 64 层");
    EXPECT_EQ(run("status").kind, Answer::Kind::Resolve);  // and the program goes on
}

TEST_F(DesktopTest, OnlyTheWholeExactNamesAreCommands) {
    // The page's bridge reaches every name of the table (zuv/ui/bridge_test.cpp).
    ASSERT_EQ(command_table().size(), 33u);
    std::set<std::string_view> seen;
    for (const Command& command : command_table()) {
        const std::string name(command.name);
        EXPECT_TRUE(seen.insert(command.name).second) << name << " twice";
        EXPECT_TRUE(is_command(name)) << name;
        // Every command but the two of the worker pool runs here.
        EXPECT_EQ(command.on_pool(), name == "check_update" || name == "install_update") << name;
        EXPECT_EQ(run_command(name, json::object(), state_.get()).has_value(), !command.on_pool()) << name;
        // Without the state a command that takes it is refused, and one that
        // does not runs as before.
        if (auto bare = run_command(name, json::object(), nullptr)) {
            const bool no_state =
                bare->kind == Answer::Kind::Refuse && bare->text.find("共享状态") != std::string::npos;
            EXPECT_EQ(no_state, command.takes_state) << name << ": " << bare->text;
        }
    }
    for (const std::string name : {"Status", "status ", " status", "save", "save_entry_", "", "STATUS"}) {
        EXPECT_FALSE(is_command(name)) << name;
        EXPECT_FALSE(run_command(name, json::object(), state_.get())) << name;
    }
}

TEST_F(DesktopTest, ACommandErrorIsTheMessageRecordAlone) {
    Answer answer = run("get_entry", {{"uuid", "x"}});
    EXPECT_EQ(answer.kind, Answer::Kind::Reject);
    EXPECT_EQ(answer.text, R"({"message":"还没有解锁"})");
}

TEST_F(DesktopTest, TheSyncEventCarriesTheTextThatSyncNowAnswers) {
    Answer answer = run("sync_now");
    ASSERT_EQ(answer.kind, Answer::Kind::Resolve) << answer.text;
    json j = json::parse(answer.text);
    client::SyncReport report{j["pulled"], j["pushed"], j["conflicts"], j["noop"],
                              j["cursor"], j["error"],  j["at"],        client::PollOutcome::Noop};
    for (auto outcome :
         {client::PollOutcome::Synced, client::PollOutcome::Noop, client::PollOutcome::Conflict,
          client::PollOutcome::Unauthorized, client::PollOutcome::Retryable, client::PollOutcome::Fatal})
        if (client::name(outcome) == j["outcome"].get<std::string>()) report.outcome = outcome;
    EXPECT_NE(report.error, "");  // nothing listens on the address
    EXPECT_EQ(sync_event_payload(report), answer.text);
}

TEST_F(DesktopTest, TheStateIsReadBeforeAnyKey) {
    auto answer = run_command("get_entry", json::object(), nullptr);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->kind, Answer::Kind::Refuse);
    EXPECT_EQ(answer->text.find("uuid"), std::string::npos) << answer->text;
    // A command without the state runs without one.
    auto plain = run_command("generate_recovery_code", json::object(), nullptr);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->kind, Answer::Kind::Resolve);
}

}  // namespace
}  // namespace zuv::desktop
