// What the flow-test runner's page tests share: the plan and the records
// the scripted commands answer with, and a fixture that starts the page
// with a plan and collects its reports.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "zuv/ui/page_harness.hpp"

namespace zuv::ui::testing {

inline const std::string kServer = "http://127.0.0.1:4567";
inline const std::string kLogin = "flow@zuv.test";
inline const std::string kPassword = "pw-old-1";
inline const std::string kNewPassword = "pw-new-2";
inline const std::string kSecret = "secret-a";
inline const std::string kSecretB = "secret-b";
inline const std::string kUuid = "0b1e6a4c-5d7e-4f00-8a11-3c2b1a000001";
inline const std::string kCode = "ZU-AAAA-BBBB-CCCC-DDDD-EEEE-FFFF-GGGG-HHHH-JJJJ";  // 47 characters
inline const std::string kTitle = "流程自检条目";
inline const std::string kTitleB = "流程自检条目（第二台改的）";
inline const std::string kUrl = "https://example.com/login";

inline json plan(const std::string& role, const json& changes = json::object()) {
    json p = {{"role", role},       {"server_url", kServer}, {"login_name", kLogin}, {"password", kPassword},
              {"uuid", kUuid},      {"secret", kSecret},     {"secret_b", kSecretB}, {"recovery_code", ""},
              {"new_password", ""}, {"password_old", ""}};
    for (auto& [key, value] : changes.items()) p[key] = value;
    return p;
}

inline json detail(const std::string& title, const std::string& password, const std::string& uuid = kUuid) {
    return {
        {"uuid", uuid},
        {"kind", "login"},
        {"title", title},
        {"category", "自检"},
        {"tags", {"自检"}},
        {"notes", "流程自检写进去的"},
        {"fields",
         {{{"key", "username"}, {"label", "用户名"}, {"ty", "text"}, {"value", kLogin}, {"secret", false}},
          {{"key", "password"}, {"label", "密码"}, {"ty", "password"}, {"value", password}, {"secret", true}},
          {{"key", "urls"}, {"label", "网址"}, {"ty", "url"}, {"value", kUrl}, {"secret", false}}}},
        {"created_at", 1},
        {"updated_at", 2},
        {"version", 1}};
}

inline json row(const std::string& title, const std::string& sync_state, const std::string& uuid = kUuid) {
    return {{"uuid", uuid},   {"kind", "login"},          {"kind_label", "登录口令"},
            {"title", title}, {"sync_state", sync_state}, {"deleted", false},
            {"updated_at", 2}};
}

inline json signed_in(const json& changes = json::object()) {
    json s = status({{"unlocked", true}, {"bound", true}, {"login_name", kLogin}, {"server_url", kServer}});
    for (auto& [key, value] : changes.items()) s[key] = value;
    return s;
}

inline const json kSaveArgs = {
    {"kind", "login"}, {"category", "自检"}, {"tags", {"自检"}}, {"notes", "流程自检写进去的"}};

inline json rewrite_args(const std::string& title, const std::string& value) {
    json a = kSaveArgs;
    a["uuid"] = kUuid;
    a["title"] = title;
    a["fields"] = {{"username", kLogin}, {"password", value}, {"urls", kUrl}};
    return a;
}

using Steps = std::vector<std::pair<std::string, std::string>>;  // (name, detail)

inline const Steps kPrologue = {{"设置服务端地址", kServer},
                                {"关掉后台轮询（免得和这里的同步撞车）", "每 0 秒（已关闭）"}};

inline Steps with_prologue(const Steps& role) {
    Steps all = kPrologue;
    all.insert(all.end(), role.begin(), role.end());
    return all;
}

// One way a run stops: the answers that lead there, and the step and the
// reason it must stop with.
struct Stop {
    const char* what;
    std::function<void(Page&)> answers;
    std::string step, reason;
};

// The answers of a password change that went through on the server.
inline void answer_a_changed_password(Page& p) {
    p.answer("login", signed_in());
    p.answer("sync_now", sync_report());
    p.answer("change_password", json{{"recovery_code", kCode}, {"rekeyed_records", 1}});
    p.answer("get_entry", detail(kTitle, kSecret));
}

class Flow : public PageTest {
protected:
    void SetUp() override {
        PageTest::SetUp();
        page.answer("set_server_url", status({{"server_url", kServer}}));
        page.answer("set_poll_interval", status({{"server_url", kServer}, {"poll_interval_secs", 0}}));
        page.answer("lock", status({{"server_url", kServer}}));
    }

    // Starts the page as the program does with a flow plan; the reports
    // the run sent, in order.
    std::vector<json> run(const json& p) {
        page.answer("flow_test_plan", p);
        page.start();
        EXPECT_TRUE(page.wait_for("window.appStarted", 30s)) << "the run did not end";
        std::vector<json> reports;
        for (const json& args : page.args_of("report_self_test")) reports.push_back(args.at("report"));
        return reports;
    }

    json done(const json& p) {
        std::vector<json> reports = run(p);
        return reports.empty() ? json() : reports.back();
    }

    // The commands the run sent after the start's status and plan, reports
    // left out.
    std::vector<std::string> commands() {
        std::vector<std::string> out;
        for (const auto& c : page.calls())
            if (c.command != "report_self_test") out.push_back(c.command);
        if (out.size() >= 2) out.erase(out.begin(), out.begin() + 2);
        return out;
    }

    static void expect_steps(const json& report, const Steps& steps) {
        json expected = json::array();
        for (const auto& [name, detail] : steps)
            expected.push_back({{"name", name}, {"ok", true}, {"detail", detail}});
        EXPECT_EQ(report.at("steps"), expected);
        EXPECT_EQ(report.at("ok"), true) << report.at("error");
        EXPECT_EQ(report.at("error"), "");
        EXPECT_EQ(report.at("stopped"), "");
    }

    // Each case on a fresh page (after what every case shares): the run of
    // the plan stops where the case says.
    void expect_each_stops(const std::vector<Stop>& cases, const json& p,
                           const std::function<void(Page&)>& shared = {}) {
        for (const Stop& c : cases) {
            SCOPED_TRACE(c.what);
            SetUp();
            if (shared) shared(page);
            c.answers(page);
            expect_stopped(done(p), c.step, c.reason);
        }
    }

    static void expect_stopped(const json& report, const std::string& step, const std::string& reason) {
        EXPECT_EQ(report.at("ok"), false);
        EXPECT_EQ(report.at("stopped"), step);
        EXPECT_EQ(report.at("error"), step + "：" + reason);
        ASSERT_FALSE(report.at("steps").empty());
        EXPECT_EQ(report["steps"].back(), (json{{"name", step}, {"ok", false}, {"detail", reason}}));
    }
};

}  // namespace zuv::ui::testing
