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

// The script is reached from the test data directory, three levels up and then into scripts. A
// move of either one breaks every launch in these tests, since judge() runs whatever stands at
// this path.
const std::string kJudge = std::string(ZUV_TEST_DATA_DIR) + "/../../../scripts/judge-launch";

// Makes one shell word of any text by putting it in single quotes, inside which a POSIX shell
// expands nothing. A single quote cannot stand there, so each becomes four characters: close the
// quotes, an escaped quote, open them again. Thus it's turns into 'it'\''s', and an empty text
// into '', which still counts as an argument.
std::string quoted(const std::string& s) {
    std::string out = "'";
    // Both branches are made std::string because the two arms of ?: need one common type.
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// What a run of the script gave back: its exit code and its standard output. The -1 stays when the
// pipe could not be opened, so a script that never ran cannot pass for one that exited with 0 or
// 1.
struct Verdict {
    int exit_code = -1;
    std::string output;
};

// Runs the script through the shell and waits for it. Each argument is quoted on its own because
// popen takes a single command line, and temporary paths or role names must arrive as one word
// each. Standard error is not captured: it goes where the test's own goes and is missing from the
// messages that print the output.
Verdict judge(const std::vector<std::string>& args) {
    std::string command = quoted(kJudge);
    for (const auto& a : args) command += " " + quoted(a);
    Verdict v;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return v;
    char buf[4096];
    // Reading goes on until fread returns 0, before pclose. Closing the pipe earlier could kill
    // the script by SIGPIPE while it still writes, and the exit code would then say nothing about
    // its verdict.
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) v.output.append(buf, n);
    int status = pclose(pipe);
    // pclose returns a wait status, not an exit code: an exit with 1 typically arrives as 256. A
    // process ended by a signal has no exit code and is given as -1, which no expectation here
    // accepts.
    v.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return v;
}

// One report as the page writes it to the log. dump() without an indent escapes line breaks inside
// strings, so a report takes exactly one line. It also writes the members in the order of their
// names, which is why the expected texts below have cmd, error, ok whatever order they were built
// in.
std::string report(const json& j) { return "[selftest] " + j.dump() + "\n"; }

// The program's own lines before any report.
const std::string kHead =
    "[zuv] 自检模式：界面启动后会跑一遍命令面自检\n"
    "[zuv] 本地库：\"/tmp/x/zuv/zuv.db\"\n"
    "[zuv] 服务端：http://127.0.0.1:8787\n"
    "[zuv] 自检模式：把 1 个窗口藏起来\n";

// The self-test's cases and some roles' steps, named as the page names them.
const std::vector<std::string> kSelfTestCases{
    "界面：进详情时右侧抽屉与底层列表同时显示（计算样式）",
    "界面：每一屏与每个浮层都必须直接挂在 body 上（嵌在别的屏里会整屏空白）",
    "界面：启动时每个浮层都必须是藏着的（按计算样式判断，不看 hidden 属性）",
    "status",
    "list_entries",
    "conflicts",
    "devices",
    "entry_kinds",
    "generate_password",
    "generate_recovery_code",
    "parse_paste",
    "flow_test_plan",
    "check_update",
    "install_update",
    "parse_import",
    "set_poll_interval",
    "rebuild_indexes",
    "事件订阅（后台同步那条通道）",
    "get_entry",
    "delete_entry",
    "save_entry",
    "sync_now",
    "change_password",
    "open_vault_with_recovery",
    "complete_recovery",
    "regenerate_recovery",
    "revoke_device",
    "resolve_conflict",
    "set_server_url",
    "set_server_url_到没人监听的端口",
    "register",
    "login",
    "remember_password",
    "remembered_login",
    "login_with_remembered",
    "forget_password",
    "lock",
};
// Steps that steps_of puts before those of a role, except for "code". They shift the numbers in
// the expected messages: a role's own first step is step 3.
const std::vector<std::string> kPrologue{"设置服务端地址", "关掉后台轮询（免得和这里的同步撞车）"};
// A step that "recover" may have as its tenth and last. It is kept out of steps_of, so the tests
// can show that the launch passes both with it and without it.
const std::string kOldPasswordRefused = "锁定之后用**旧**主密码登录 —— 必须失败";

// The steps the script expects of a role, in order: 1 for "code", which returns before the
// prologue is added, 2 + 12 = 14 for "seed", 2 + 7 = 9 for "verify" and for "recover". An unknown
// role gets the bare prologue. The expected messages quote these counts, so a step added here
// changes them too.
std::vector<std::string> steps_of(const std::string& role) {
    if (role == "code") return {"生成一份恢复码（账号还没建，所以它此刻不是凭据）"};
    std::vector<std::string> own;
    if (role == "seed")
        own = {"生成恢复码",
               "注册云库",
               "保存一条登录口令",
               "再取一次（密文解得回来）",
               "列表里能看到它，而且标着待同步",
               "推到服务器上",
               "待同步清零",
               "设备列表里有自己",
               "没有冲突",
               "锁定",
               "用主密码重新登录",
               "重新登录之后还解得开同一条"};
    if (role == "verify")
        own = {"在空库上用主密码登录",
               "从服务器拉下来",
               "列表里有第一台设备写的那一条",
               "解开它的密文（口令逐字一致）",
               "拉下来之后补上了本地索引（搜得到）",
               "本地也是干净的（没有待推送、没有冲突）",
               "点一条打开详情抽屉：抽屉与列表同时显示（计算样式）"};
    if (role == "recover")
        own = {"用恢复码打开库（**没有主密码**）",
               "设一个新主密码（这一步用的是恢复流程发的那个令牌）",
               "从服务器拉下来",
               "解开那条密文（**库密钥没变**，所以条目不用重新加密也解得开）",
               "锁定",
               "用**新**主密码登录",
               "再解开一次（新密码包着同一把库密钥）"};
    std::vector<std::string> all = kPrologue;
    all.insert(all.end(), own.begin(), own.end());
    return all;
}

// Results as they look in a healthy run on a locked vault: the three interface cases and "status"
// succeed, and the other commands fail because nothing is unlocked. With the 37 names of
// kSelfTestCases that makes 37 - 4 = 33 failures, the number in the passing verdict. Success goes
// by name and not by position, so renamed or reordered lists keep plausible results.
json self_test_results(const std::vector<std::string>& names) {
    json results = json::array();
    for (const std::string& name : names) {
        if (name.starts_with("界面："))
            results.push_back({{"cmd", name}, {"ok", true}, {"error", ""}, {"detail", "…"}});
        else if (name == "status")
            results.push_back({{"cmd", name}, {"ok", true}, {"error", ""}, {"detail", ""}});
        else
            results.push_back({{"cmd", name}, {"ok", false}, {"error", "还没有解锁"}});
    }
    return results;
}

// A passing verdict of the self-test, with `changes` laid over it. The bound count is a fixed 37
// and does not follow the results, so a test can make the two disagree or must change both.
json self_test_done(const json& changes = json::object()) {
    json done = {{"stage", "done"},
                 {"ok", true},
                 {"bound", 37},
                 {"unbound", json::array()},
                 {"negative", {{"rejected", true}, {"error", "命令 save_entry 缺少参数 kind"}}},
                 {"results", self_test_results(kSelfTestCases)}};
    // A change replaces a whole top-level member and merges nothing: a new "negative" has to bring
    // both its "rejected" and its "error". To alter something deeper, such as one result, edit the
    // returned object.
    for (auto& [key, value] : changes.items()) done[key] = value;
    return done;
}

json passed_steps(const std::vector<std::string>& names) {
    // Started as an array and not as a plain json, which would stay null, and be written so, when
    // there are no names.
    json steps = json::array();
    for (const std::string& name : names) steps.push_back({{"name", name}, {"ok", true}, {"detail", ""}});
    return steps;
}

// A passing launch of `role` runs all its steps; a failing one stops after
// the first.
json flow_done(const std::string& role, bool ok, const json& changes = json::object()) {
    // The failing launch has the same two steps whatever the role is, so it fits "verify" best,
    // the role it is used with here.
    json steps =
        ok ? passed_steps(steps_of(role))
           : json::array(
                 {{{"name", "设置服务端地址"}, {"ok", true}, {"detail", "http://127.0.0.1:1"}},
                  {{"name", "从服务器拉下来"}, {"ok", false}, {"detail", "一条都没拉下来（pulled=0）"}}});
    // For a failure, "stopped" names the step and "error" is that name, a full-width colon and the
    // step's detail. The script prints both, so the name shows up twice in its message. The ids
    // are there for each role, as the tests on missing artifacts take away or blank one at a time.
    json done = {
        {"stage", "done"},
        {"kind", "flow"},
        {"role", role},
        {"ok", ok},
        {"error", ok ? "" : "从服务器拉下来：一条都没拉下来（pulled=0）"},
        {"stopped", ok ? "" : "从服务器拉下来"},
        {"steps", steps},
        {"artifacts", {{"login_name", "a@zuv.test"}, {"uuid", "0b1e6a4c-5d7e-4f00-8a11-3c2b1a000001"}}}};
    if (role == "code")
        done["artifacts"]["recovery_code"] = "ZU-ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345-6789-ABCD";
    for (auto& [key, value] : changes.items()) done[key] = value;
    return done;
}

class JudgeLaunch : public ::testing::Test {
protected:
    // Writes `log` to a file and judges it. `mode` must not be empty, as its first word decides
    // where the file goes: "selftest" LOG, but "flow" ROLE LOG.
    Verdict judge_log(const std::vector<std::string>& mode, const std::string& log) {
        std::filesystem::path file = dir_ / "launch.log";
        // The stream is a temporary, closed and flushed at the end of this statement, so the
        // script finds the whole log. Opening it truncates the file, so a row of a table sees
        // nothing of the row before. Binary mode keeps the bytes as given, a missing last line
        // break included.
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
    // The rows with two verdicts come in both orders, so neither "any pass" nor "any failure"
    // would satisfy them. The first row has a line after its verdict that is no report and must be
    // passed over. The cut-off reports come without and with a line break at the end: a finished
    // line is no proof of a finished report.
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
         "ok: role verify, 9 steps"},
        {"a later failing report wins over an earlier pass",
         {"flow", "verify"},
         report(flow_done("verify", true)) + report(flow_done("verify", false)),
         1,
         "FAILED: role verify failed at step \"从服务器拉下来\": 从服务器拉下来：一条都没拉下来（pulled=0）"},
        {"a later pass wins over an earlier failure",
         {"flow", "verify"},
         report(flow_done("verify", false)) + report(flow_done("verify", true)),
         0,
         "ok: role verify, 9 steps"},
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
        // Further lines may follow, such as steps or artifacts, and are left to other tests.
        // Without a line break find gives npos, and substr then takes the whole output.
        EXPECT_EQ(v.output.substr(0, v.output.find('\n')), row.first_line);
    }
}

TEST_F(JudgeLaunch, ASelfTestPassesOnlyWhenBoundProbedAndItsInterfaceCasesPass) {
    json failed_interface = self_test_done();
    // Index 2 is the last of the three interface cases. The report's own "ok" stays true, so the
    // script has to look at the results to notice.
    failed_interface["results"][2] = {
        {"cmd", "界面：启动时每个浮层都必须是藏着的（按计算样式判断，不看 hidden 属性）"},
        {"ok", false},
        {"error", "这些浮层在启动时是显示着的：editor=flex"}};
    const json unbound =
        json::array({{{"cmd", "devices"}, {"ok", false}, {"error", "命令 devices 缺少参数 x"}}});
    std::vector<std::string> renamed = kSelfTestCases, swapped = kSelfTestCases, cut = kSelfTestCases,
                             extra = kSelfTestCases;
    // The messages count from 1: index 17 is case 18, and swapping indexes 3 and 4 is first
    // noticed at case 4, where "list_entries" stands in place of "status".
    renamed[17] = "事件订阅";
    std::swap(swapped[3], swapped[4]);
    cut.pop_back();
    extra.push_back("unlock");
    struct Row {
        const char* what;
        json done;
        std::string problem;
    };
    // Several rows leave "ok" true and spoil one other thing, so a script that trusted that flag
    // would fail them. "The last case cut off" keeps a bound count of 37 beside 36 results; "a
    // case more" raises both to 38, so agreement between the two is not enough.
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
        {"a case renamed", self_test_done({{"results", self_test_results(renamed)}}),
         "case 18 is \"事件订阅\", not \"事件订阅（后台同步那条通道）\""},
        {"two cases swapped", self_test_done({{"results", self_test_results(swapped)}}),
         "case 4 is \"list_entries\", not \"status\""},
        {"the last case cut off", self_test_done({{"results", self_test_results(cut)}}),
         "36 cases, not 37: case 37 \"lock\" is missing"},
        {"a case more", self_test_done({{"bound", 38}, {"results", self_test_results(extra)}}),
         "38 cases, not 37: case 38 \"unlock\" is extra"},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.what);
        Verdict v = judge_log({"selftest"}, report(row.done));
        EXPECT_EQ(v.exit_code, 1) << v.output;
        EXPECT_NE(v.output.find("FAILED: the self-test did not pass:"), std::string::npos) << v.output;
        // The problem must be a whole indented line, so a longer message that merely contains it
        // does not match. Other problems may be listed beside it.
        EXPECT_NE(v.output.find("\n  " + row.problem + "\n"), std::string::npos) << v.output;
    }
}

TEST_F(JudgeLaunch, AFlowLaunchPassesOnlyWithEveryStepOfItsRoleOkAndItsArtifact) {
    // Keeps the first `keep` steps. It must not exceed the role's count, since resize would then
    // add steps with empty names.
    auto cut = [](const std::string& role, std::size_t keep) {
        std::vector<std::string> names = steps_of(role);
        names.resize(keep);
        return passed_steps(names);
    };
    std::vector<std::string> renamed = steps_of("verify"), swapped = steps_of("verify"),
                             extra = steps_of("verify"), recover_old = steps_of("recover"),
                             recover_other = steps_of("recover");
    // Index 3 is step 4: two of the prologue, then the second of the role's own. The steps added
    // to `extra` and `recover_other` repeat names the role already has, so a check that merely
    // knows the names would let them through.
    renamed[3] = "从服务器拉";
    std::swap(swapped[4], swapped[5]);
    extra.push_back("从服务器拉下来");
    recover_old.push_back(kOldPasswordRefused);
    recover_other.push_back("锁定");
    json not_ok = passed_steps(steps_of("verify"));
    // Just the step says it failed; the report around it still says ok.
    not_ok[3]["ok"] = false;
    not_ok[3]["detail"] = "一条都没拉下来（pulled=0）";
    json no_code = flow_done("code", true);
    // The artifact is missing altogether here and present but empty in blank_uuid. Both are
    // reported as not being among the artifacts.
    no_code["artifacts"].erase("recovery_code");
    json blank_uuid = flow_done("seed", true);
    blank_uuid["artifacts"]["uuid"] = "";

    struct Row {
        const char* what;
        std::string role;
        json done;
        std::string problem;  // empty: the launch passes
    };
    // Each report here claims success, so a failure comes from the script's own comparison with
    // the role's steps and artifacts. Only the two "recover" rows at the top, nine steps and ten
    // with the refused password, are to pass.
    const std::vector<Row> table{
        {"recover without the old password", "recover", flow_done("recover", true), ""},
        {"recover with the old password refused", "recover",
         flow_done("recover", true, {{"steps", passed_steps(recover_old)}}), ""},
        {"code with no step", "code", flow_done("code", true, {{"steps", json::array()}}),
         "0 steps, not 1: step 1 \"生成一份恢复码（账号还没建，所以它此刻不是凭据）\" is missing"},
        {"seed cut short", "seed", flow_done("seed", true, {{"steps", cut("seed", 13)}}),
         "13 steps, not 14: step 14 \"重新登录之后还解得开同一条\" is missing"},
        {"verify cut short", "verify", flow_done("verify", true, {{"steps", cut("verify", 2)}}),
         "2 steps, not 9: step 3 \"在空库上用主密码登录\" is missing"},
        {"recover cut short", "recover", flow_done("recover", true, {{"steps", cut("recover", 8)}}),
         "8 steps, not 9: step 9 \"再解开一次（新密码包着同一把库密钥）\" is missing"},
        {"recover with a last step that is not the optional one", "recover",
         flow_done("recover", true, {{"steps", passed_steps(recover_other)}}),
         "10 steps, not 9: step 10 \"锁定\" is extra"},
        {"a step renamed", "verify", flow_done("verify", true, {{"steps", passed_steps(renamed)}}),
         "step 4 is \"从服务器拉\", not \"从服务器拉下来\""},
        {"two steps swapped", "verify", flow_done("verify", true, {{"steps", passed_steps(swapped)}}),
         "step 5 is \"解开它的密文（口令逐字一致）\", not \"列表里有第一台设备写的那一条\""},
        {"a step more", "verify", flow_done("verify", true, {{"steps", passed_steps(extra)}}),
         "10 steps, not 9: step 10 \"从服务器拉下来\" is extra"},
        {"a step not ok under a report that says ok", "verify",
         flow_done("verify", true, {{"steps", not_ok}}),
         "step \"从服务器拉下来\" is not ok: 一条都没拉下来（pulled=0）"},
        {"code without its recovery code", "code", no_code, "no recovery_code among the artifacts"},
        {"seed with a blank entry", "seed", blank_uuid, "no uuid among the artifacts"},
        {"a role the chain does not have", "dance", flow_done("dance", true, {{"steps", cut("verify", 2)}}),
         "no such role: dance"},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.what);
        Verdict v = judge_log({"flow", row.role}, report(row.done));
        if (row.problem.empty()) {
            EXPECT_EQ(v.exit_code, 0) << v.output;
            EXPECT_TRUE(v.output.starts_with("ok: role " + row.role + ", ")) << v.output;
            continue;
        }
        EXPECT_EQ(v.exit_code, 1) << v.output;
        EXPECT_TRUE(v.output.starts_with("FAILED: role " + row.role + " says ok but did not pass:\n"))
            << v.output;
        EXPECT_NE(v.output.find("\n  " + row.problem + "\n"), std::string::npos) << v.output;
    }
}

// Judges the same passing log twice, with the data directory as a further argument. The first run
// must pass with the directory empty, which shows that the second fails because of the file and
// not because of the log.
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
    // Compared as a whole, so an extra, missing or reordered line fails too. A failed launch gives
    // its steps with their details and none of its artifacts, though the report holds them.
    EXPECT_EQ(
        failed.output,
        "FAILED: role verify failed at step \"从服务器拉下来\": 从服务器拉下来：一条都没拉下来（pulled=0）\n"
        "  ok 设置服务端地址: http://127.0.0.1:1\n"
        "  FAILED 从服务器拉下来: 一条都没拉下来（pulled=0）\n");

    json code = flow_done("code", true);
    Verdict passed = judge_log({"flow", "code"}, report(code));
    EXPECT_EQ(passed.exit_code, 0);
    // The artifacts come in the order of their names, and the steps of a passing launch are not
    // listed. The count is printed as it is, hence "1 steps".
    EXPECT_EQ(passed.output,
              "ok: role code, 1 steps\n"
              "artifact login_name a@zuv.test\n"
              "artifact recovery_code ZU-ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345-6789-ABCD\n"
              "artifact uuid 0b1e6a4c-5d7e-4f00-8a11-3c2b1a000001\n");

    // A value that could change what the driver runs is refused.
    code["artifacts"]["uuid"] = "x; rm -rf /";
    Verdict unsafe = judge_log({"flow", "code"}, report(code));
    EXPECT_EQ(unsafe.exit_code, 1);
    // The failure is the entire output: not even login_name, which is plain and comes before uuid,
    // is printed. A driver reading the artifact lines thus gets none from a refused report.
    EXPECT_EQ(unsafe.output, "FAILED: artifact uuid is not a plain value: \"x; rm -rf /\"\n");
}

}  // namespace
}  // namespace zuv::desktop
