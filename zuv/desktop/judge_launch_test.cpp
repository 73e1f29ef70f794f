// How scripts/verify-flow judges one test-mode launch by its standard error
// (scripts/judge-launch): the last report line is the verdict, and
// everything short of a clean pass of the expected run fails the launch.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zuv/store/test_util.hpp"

namespace zuv::desktop {
namespace {

using nlohmann::json;
using store::testing::TempDir;

const std::string kJudge = std::string(ZUV_TEST_DATA_DIR) + "/../../../scripts/judge-launch";

std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct Verdict {
    int exit_code = -1;
    std::string output;
};

Verdict judge(const std::vector<std::string>& args) {
    std::string command = quoted(kJudge);
    for (const auto& a : args) command += " " + quoted(a);
    Verdict v;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return v;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) v.output.append(buf, n);
    int status = pclose(pipe);
    v.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return v;
}

std::string report(const json& j) { return "[selftest] " + j.dump() + "\n"; }

// The program's own lines before any report.
const std::string kHead =
    "[zuv] 自检模式：界面启动后会跑一遍命令面自检\n"
    "[zuv] 本地库：\"/tmp/x/zuv/zuv.db\"\n"
    "[zuv] 服务端：http://127.0.0.1:8787\n"
    "[zuv] 自检模式：把 1 个窗口藏起来\n";

json self_test_done(const json& changes = json::object()) {
    json results = json::array();
    for (const char* name : {"界面：进详情时右侧抽屉与底层列表同时显示（计算样式）",
                             "界面：每一屏与每个浮层都必须直接挂在 body 上（嵌在别的屏里会整屏空白）",
                             "界面：启动时每个浮层都必须是藏着的（按计算样式判断，不看 hidden 属性）"})
        results.push_back({{"cmd", name}, {"ok", true}, {"error", ""}, {"detail", "…"}});
    results.push_back({{"cmd", "status"}, {"ok", true}, {"error", ""}, {"detail", ""}});
    for (int i = 4; i < 37; ++i)
        results.push_back({{"cmd", "cmd" + std::to_string(i)}, {"ok", false}, {"error", "还没有解锁"}});
    json done = {{"stage", "done"},
                 {"ok", true},
                 {"bound", 37},
                 {"unbound", json::array()},
                 {"negative", {{"rejected", true}, {"error", "命令 save_entry 缺少参数 kind"}}},
                 {"results", results}};
    for (auto& [key, value] : changes.items()) done[key] = value;
    return done;
}

json flow_done(const std::string& role, bool ok, const json& changes = json::object()) {
    json steps = json::array({{{"name", "设置服务端地址"}, {"ok", true}, {"detail", "http://127.0.0.1:1"}}});
    if (!ok)
        steps.push_back(
            {{"name", "从服务器拉下来"}, {"ok", false}, {"detail", "一条都没拉下来（pulled=0）"}});
    json done = {
        {"stage", "done"},
        {"kind", "flow"},
        {"role", role},
        {"ok", ok},
        {"error", ok ? "" : "从服务器拉下来：一条都没拉下来（pulled=0）"},
        {"stopped", ok ? "" : "从服务器拉下来"},
        {"steps", steps},
        {"artifacts", {{"login_name", "a@zuv.test"}, {"uuid", "0b1e6a4c-5d7e-4f00-8a11-3c2b1a000001"}}}};
    for (auto& [key, value] : changes.items()) done[key] = value;
    return done;
}

class JudgeLaunch : public ::testing::Test {
protected:
    Verdict judge_log(const std::vector<std::string>& mode, const std::string& log) {
        std::filesystem::path file = dir_ / "launch.log";
        std::ofstream(file, std::ios::binary) << log;
        std::vector<std::string> args = mode;
        args.insert(args[0] == "selftest" ? args.begin() + 1 : args.end(), file.string());
        return judge(args);
    }

    TempDir dir_;
};

TEST_F(JudgeLaunch, TheLastReportLineIsTheVerdict) {
    const json start = {{"stage", "start"}, {"cases", 37}};
    const json case_login = {{"stage", "case"}, {"cmd", "login"}};
    const json flow_start = {{"stage", "flow-start"}, {"role", "verify"}, {"steps", 9}};
    struct Row {
        const char* what;
        std::vector<std::string> mode;
        std::string log;
        int exit_code;
        std::string first_line;
    };
    const std::vector<Row> table{
        {"a passing self-test",
         {"selftest"},
         kHead + report(start) + report(case_login) + report(self_test_done()) + "Xvfb: closing\n",
         0,
         "ok: self-test 37/37 bound, probe refused, interface cases ok (33 commands failed on their own, as "
         "expected)"},
        {"a passing flow launch",
         {"flow", "verify"},
         kHead + report(flow_start) + report(flow_done("verify", true)),
         0,
         "ok: role verify, 1 steps"},
        {"a later failing report wins over an earlier pass",
         {"flow", "verify"},
         report(flow_done("verify", true)) + report(flow_done("verify", false)),
         1,
         "FAILED: role verify failed at step \"从服务器拉下来\": 从服务器拉下来：一条都没拉下来（pulled=0）"},
        {"a later pass wins over an earlier failure",
         {"flow", "verify"},
         report(flow_done("verify", false)) + report(flow_done("verify", true)),
         0,
         "ok: role verify, 1 steps"},
        {"a cut-off last line",
         {"selftest"},
         kHead + report(self_test_done()) + "[selftest] {\"cmd\":\"lo",
         1,
         "FAILED: the last report is cut off: {\"cmd\":\"lo"},
        {"a last line that is no JSON",
         {"selftest"},
         kHead + "[selftest] {\"stage\":\"done\",\"ok\":tru\n",
         1,
         "FAILED: the last report is cut off: {\"stage\":\"done\",\"ok\":tru"},
        {"a failed start",
         {"flow", "seed"},
         kHead + report({{"stage", "start-failed"},
                         {"error", "流程自检的任务书里少了 ZUV_FLOW_SECRET（由 scripts/verify-flow 填）"}}),
         1,
         "FAILED: the page did not start: 流程自检的任务书里少了 ZUV_FLOW_SECRET（由 scripts/verify-flow "
         "填）"},
        {"no report at all",
         {"selftest"},
         kHead + "(zuv:77): Gtk-WARNING **: cannot open display\n",
         1,
         "FAILED: no [selftest] report at all: the page never reported"},
        {"an empty log",
         {"flow", "code"},
         "",
         1,
         "FAILED: no [selftest] report at all: the page never reported"},
        {"a run that hung in a case",
         {"selftest"},
         kHead + report(start) + report(case_login),
         1,
         "FAILED: no verdict: the last report is stage \"case\" (case \"login\")"},
        {"the wrong role",
         {"flow", "edit"},
         report(flow_done("verify", true)),
         1,
         "FAILED: the launch played role \"verify\", not edit"},
        {"a self-test verdict where a flow launch was expected",
         {"flow", "seed"},
         report(self_test_done()),
         1,
         "FAILED: the verdict is not a flow-test report"},
        {"a flow verdict where the self-test was expected",
         {"selftest"},
         report(flow_done("seed", true)),
         1,
         "FAILED: the verdict is a flow-test report, not the self-test's"},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.what);
        Verdict v = judge_log(row.mode, row.log);
        EXPECT_EQ(v.exit_code, row.exit_code) << v.output;
        EXPECT_EQ(v.output.substr(0, v.output.find('\n')), row.first_line);
    }
}

TEST_F(JudgeLaunch, ASelfTestPassesOnlyWhenBoundProbedAndItsInterfaceCasesPass) {
    json failed_interface = self_test_done();
    failed_interface["results"][2] = {
        {"cmd", "界面：启动时每个浮层都必须是藏着的（按计算样式判断，不看 hidden 属性）"},
        {"ok", false},
        {"error", "这些浮层在启动时是显示着的：editor=flex"}};
    const json unbound =
        json::array({{{"cmd", "devices"}, {"ok", false}, {"error", "命令 devices 缺少参数 x"}}});
    struct Row {
        const char* what;
        json done;
        std::string problem;
    };
    const std::vector<Row> table{
        {"a case unbound", self_test_done({{"ok", false}, {"unbound", unbound}}),
         "unbound: [{\"cmd\":\"devices\",\"error\":\"命令 devices 缺少参数 x\",\"ok\":false}]"},
        {"the probe accepted",
         self_test_done({{"ok", false}, {"negative", {{"rejected", false}, {"error", "本该失败却成功了"}}}}),
         "the wrong-keys probe was not refused: 本该失败却成功了"},
        {"fewer cases bound", self_test_done({{"bound", 36}}), "bound is 36, not 37"},
        {"an interface case failed", failed_interface,
         "interface case failed: 界面：启动时每个浮层都必须是藏着的（按计算样式判断，不看 hidden 属性）: "
         "这些浮层在启动时是显示着的：editor=flex"},
        {"the runner's own failure",
         self_test_done({{"ok", false}, {"negative", {{"rejected", false}, {"error", "boom"}}}}),
         "the wrong-keys probe was not refused: boom"},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.what);
        Verdict v = judge_log({"selftest"}, report(row.done));
        EXPECT_EQ(v.exit_code, 1) << v.output;
        EXPECT_NE(v.output.find("FAILED: the self-test did not pass:"), std::string::npos) << v.output;
        EXPECT_NE(v.output.find("\n  " + row.problem + "\n"), std::string::npos) << v.output;
    }
}

TEST_F(JudgeLaunch, ARememberedPasswordLeftInTheDataDirectoryFailsTheSelfTest) {
    std::filesystem::path data = dir_ / "zuv";
    std::filesystem::create_directories(data);
    std::filesystem::path log = dir_ / "selftest.log";
    std::ofstream(log) << report(self_test_done());
    EXPECT_EQ(judge({"selftest", log.string(), data.string()}).exit_code, 0);
    std::ofstream(data / "remembered.cred") << "x";
    Verdict v = judge({"selftest", log.string(), data.string()});
    EXPECT_EQ(v.exit_code, 1);
    EXPECT_NE(v.output.find("a remembered password was left behind: remembered.cred"), std::string::npos)
        << v.output;
}

TEST_F(JudgeLaunch, AFailedFlowLaunchListsItsStepsAndAPassingOneItsArtifacts) {
    Verdict failed = judge_log({"flow", "verify"}, report(flow_done("verify", false)));
    EXPECT_EQ(
        failed.output,
        "FAILED: role verify failed at step \"从服务器拉下来\": 从服务器拉下来：一条都没拉下来（pulled=0）\n"
        "  ok 设置服务端地址: http://127.0.0.1:1\n"
        "  FAILED 从服务器拉下来: 一条都没拉下来（pulled=0）\n");

    json code = flow_done("code", true);
    code["artifacts"]["recovery_code"] = "ZU-ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345-6789-ABCD";
    Verdict passed = judge_log({"flow", "code"}, report(code));
    EXPECT_EQ(passed.exit_code, 0);
    EXPECT_EQ(passed.output,
              "ok: role code, 1 steps\n"
              "artifact login_name a@zuv.test\n"
              "artifact recovery_code ZU-ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345-6789-ABCD\n"
              "artifact uuid 0b1e6a4c-5d7e-4f00-8a11-3c2b1a000001\n");

    // A value that could change what the driver runs is refused.
    code["artifacts"]["uuid"] = "x; rm -rf /";
    Verdict unsafe = judge_log({"flow", "code"}, report(code));
    EXPECT_EQ(unsafe.exit_code, 1);
    EXPECT_EQ(unsafe.output, "FAILED: artifact uuid is not a plain value: \"x; rm -rf /\"\n");
}

}  // namespace
}  // namespace zuv::desktop
