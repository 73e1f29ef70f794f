// The command-surface self-test: the refusal pattern, the cases with the
// keys they send, the end record, and the three interface checks on the real
// page and on broken copies of it.
#include "zuv/ui/page_harness.hpp"

namespace zuv::ui::testing {
namespace {

// The entry id that the page's get_entry and delete_entry cases send. The page holds its own copy,
// so the two must stay the same.
const char* const kUuid = "11111111-1111-4111-8111-111111111111";

// Cases are reached in two ways. run_self_test lets the page run them all by itself and reads the
// outcome from the reports it sent; run_case calls one case by its position on a page that
// start_on_login has brought up. A test picks one way, since the whole run begins only when the
// start's status says self_test.
class SelfTest : public PageTest {
protected:
    // Starts the page as the program does in its self-test mode and waits
    // for the run to end; the reports it sent, in order.
    std::vector<json> run_self_test() {
        // Arranged before the start, because status is the first command the page sends and its
        // reply switches the run on.
        page.answer("status", status({{"self_test", true}}));
        page.start();
        // EXPECT rather than ASSERT, since a fatal assertion needs a function that returns void.
        // After a timeout the reports sent so far are still returned, which shows how far the run
        // came.
        EXPECT_TRUE(page.wait_for("window.appStarted", 30s)) << "the run did not end";
        std::vector<json> reports;
        for (const json& args : page.args_of("report_self_test")) reports.push_back(args.at("report"));
        return reports;
    }

    // The save case fails as a locked vault's does; the wrong-keys probe
    // after it is refused as the shell refuses it.
    void refuse_the_probe() {
        // The order of these two matters: replies queued for a command are used up one per call,
        // so the save case takes the first and the probe, which is the last command of the run,
        // takes the second. Swapped, the save case would be listed as unbound and the probe would
        // count as not rejected.
        page.reply("save_entry", Reply::error("还没有解锁"));
        page.reply("save_entry", Reply::refusal("命令 save_entry 缺少参数 kind"));
    }

    // The end record in a normal run. With no report at all it is a null value, and reading a key
    // from that with at() throws, so the calling test fails instead of passing on nothing.
    json last_report() {
        std::vector<json> reports = run_self_test();
        return reports.empty() ? json() : reports.back();
    }

    // Runs case `index` on its own, on a started page: {ok, value} or
    // {ok, error}.
    json run_case(int index) {
        // The index is the position in the page's case list, so adding or moving a case there
        // shifts the numbers used below: 0 to 2 are the interface checks, 12 is check_update. The
        // script catches the case's own failure and returns it as a value; the outcome itself is
        // not ok only when the script breaks, for instance on an index past the end.
        Outcome o = page.run("const c = app._app.selfTestCases()[" + std::to_string(index) +
                             "];"
                             "try { return { ok: true, value: await c.action() }; }"
                             "catch (e) { return { ok: false, error: zuvApp.describeError(e) }; }");
        EXPECT_TRUE(o.ok()) << o;
        // A script that gave no value becomes null, which equals none of the expected objects, so
        // the comparison in the test fails too.
        return o.value.value_or(json());
    }

    void start_on_login() {
        page.start();
        ASSERT_TRUE(page.wait_for("window.appStarted && !el('view-login').hidden"));
    }
};

// A refusal means that the arguments did not fit the command, and it marks a case as unbound. An
// ordinary failure, such as a locked vault, proves that the command was reached, so the pattern
// must not match it.
TEST_F(SelfTest, TheRefusalPatternMatchesTheShellsRefusalsOnly) {
    start_on_login();
    struct Row {
        std::string text;
        bool refusal;
    };
    // The English wordings match in any letter case. "missing key" is the near miss: without
    // "required" it is no refusal.
    const std::vector<Row> table{
        {"missing required key kind", true},
        {"command save_entry: Missing Required Key `kind`", true},
        {"INVALID ARGS for set_poll_interval", true},
        {"命令 save_entry 缺少参数 kind", true},
        {"命令 set_poll_interval 的参数 seconds 不对：要的是 0 到 18446744073709551615 之间的整数", true},
        {"找不到命令「no_such」，这次调用的参数没有交给任何命令", true},
        {"还没有解锁", false},
        {"连不上服务器：Couldn't connect to server", false},
        {"自检模式下不安装更新（那会改这台机器上的安装，而且应用会中途退出）", false},
        {"missing key", false},
        {"", false},
    };
    // The texts contain quotes and backticks, so each has to be turned into a script literal
    // before it is put into the expression.
    for (const Row& row : table)
        EXPECT_EQ(page.js("app._app.isArgumentRefusal(" + lit(row.text) + ")"), row.refusal) << row.text;

    // The shell's own not-found refusal, as it really arrives.
    Outcome real = page.run(
        "try { await window.__zuvShell.invoke('no_such_command', {}); return 'resolved'; }"
        "catch (e) { const s = zuvApp.describeError(e); return [s, app._app.isArgumentRefusal(s)]; }");
    ASSERT_TRUE(real.ok()) << real;
    // The script returns the pair of text and verdict, so index 1 is the verdict. Had the call
    // resolved, the value would be a plain string and at(1) would throw, which fails the test as
    // well.
    EXPECT_EQ(real.value->at(1), true) << real.value->dump();
}

TEST_F(SelfTest, ABoundRunCallsEveryCommandInOrderWithThePagesKeysAndPasses) {
    refuse_the_probe();
    page.answer("generate_password", "Ab3$Ab3$Ab3$");
    page.answer("check_update", json{{"available", false},
                                     {"current_version", "0.1.14"},
                                     {"version", nullptr},
                                     {"notes", nullptr},
                                     {"pub_date", nullptr}});
    std::vector<json> reports = run_self_test();

    // Every call but the reports: the start's status, the log-in screen's
    // remembered_login (interface case 1 ends there), the cases, the probe.
    std::vector<std::pair<std::string, json>> calls;
    // The reports are left out because they come between all the cases and are checked on their
    // own below.
    for (const auto& c : page.calls())
        if (c.command != "report_self_test") calls.emplace_back(c.command, c.args);
    const json empty = json::object();
    // 36 calls: 2 from the start, 33 from cases and the probe. The other 4 of the 37 cases, the
    // three interface checks and the event subscription, send no command. The probe at the end
    // says recordKind where the save case says kind, which is the wrong key it is there to try.
    const std::vector<std::pair<std::string, json>> expected{
        {"status", empty},
        {"remembered_login", empty},
        {"status", empty},
        {"list_entries", {{"keyword", nullptr}, {"kind", nullptr}, {"include_deleted", nullptr}}},
        {"conflicts", empty},
        {"devices", empty},
        {"entry_kinds", empty},
        {"generate_password", {{"length", 12}}},
        {"generate_recovery_code", empty},
        {"parse_paste", {{"kind", "login"}, {"text", "用户名: a\n密码: b"}}},
        {"flow_test_plan", empty},
        {"check_update", empty},
        {"install_update", empty},
        {"parse_import",
         {{"kind", "login"}, {"text", "name,url,username,password\n示例,https://example.com,a,b"}}},
        {"set_poll_interval", {{"seconds", 20}}},
        {"rebuild_indexes", empty},
        {"get_entry", {{"uuid", kUuid}}},
        {"delete_entry", {{"uuid", kUuid}}},
        {"save_entry",
         {{"uuid", nullptr},
          {"kind", "login"},
          {"title", "自检"},
          {"category", nullptr},
          {"tags", json::array()},
          {"notes", ""},
          {"fields", {{"username", "selftest"}}}}},
        {"sync_now", empty},
        {"change_password", {{"old_password", "x"}, {"new_password", "kkkkkkkk"}}},
        {"open_vault_with_recovery", {{"login_name", "a@b.c"}, {"recovery_code", "LL-5"}}},
        {"complete_recovery", {{"new_password", "kkkkkkkk"}}},
        {"regenerate_recovery", empty},
        {"revoke_device", {{"device_id", 1}}},
        {"resolve_conflict", {{"uuid", "u"}, {"use_local", true}}},
        {"set_server_url", {{"url", "http://example.com"}}},
        {"set_server_url", {{"url", "http://127.0.0.1:1"}}},
        {"register", {{"loginName", "selftest@zuv.test"}, {"password", "x"}, {"recoveryCode", "LL-5"}}},
        {"login", {{"loginName", "selftest@zuv.test"}, {"password", "x"}}},
        {"remember_password", {{"loginName", "selftest@zuv.test"}, {"password", "probe-secretkey-9"}}},
        {"remembered_login", empty},
        {"login_with_remembered", empty},
        {"forget_password", empty},
        {"lock", empty},
        {"save_entry", {{"recordKind", "login"}, {"title", "x"}}},
    };
    // Fatal, because the loop below indexes both lists with the same counter.
    ASSERT_EQ(calls.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(calls[i].first, expected[i].first) << "call " << i;
        EXPECT_EQ(calls[i].second, expected[i].second) << "call " << i << " " << calls[i].first;
    }

    // The start report, one case report before each case, the end report.
    ASSERT_EQ(reports.size(), 39u);
    EXPECT_EQ(reports.front(), (json{{"stage", "start"}, {"cases", 37}}));
    const json& done = reports.back();
    ASSERT_EQ(done.at("results").size(), 37u);
    // The start report takes index 0, so case i is at i + 1; the last, i = 36, is report 37, just
    // before the end report at 38.
    for (std::size_t i = 0; i < 37; ++i)
        EXPECT_EQ(reports[i + 1], (json{{"stage", "case"}, {"cmd", done["results"][i]["cmd"]}}));
    EXPECT_EQ(done.at("stage"), "done");
    EXPECT_EQ(done.at("ok"), true);
    EXPECT_EQ(done.at("bound"), 37);
    EXPECT_EQ(done.at("unbound"), json::array());
    EXPECT_EQ(done.at("negative"), (json{{"rejected", true}, {"error", "命令 save_entry 缺少参数 kind"}}));

    // Results by name: a text reply is the detail, any other reply leaves it
    // empty, a command's own failure is recorded and the run goes on.
    auto result = [&](const std::string& cmd) {
        // Returns the first match, which matters for set_server_url, as it has two cases. An
        // unknown name gives null.
        for (const json& r : done["results"])
            if (r["cmd"] == cmd) return r;
        return json();
    };
    // These positions are fixed on purpose: run_case addresses the interface checks by index.
    EXPECT_EQ(done["results"][0]["cmd"], "界面：进详情时右侧抽屉与底层列表同时显示（计算样式）");
    EXPECT_EQ(done["results"][17]["cmd"], "事件订阅（后台同步那条通道）");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(done["results"][i]["ok"], true) << done["results"][i].dump();
    EXPECT_EQ(result("generate_password"),
              (json{{"cmd", "generate_password"}, {"ok", true}, {"error", ""}, {"detail", "Ab3$Ab3$Ab3$"}}));
    EXPECT_EQ(result("status"), (json{{"cmd", "status"}, {"ok", true}, {"error", ""}, {"detail", ""}}));
    EXPECT_EQ(result("check_update")["detail"], "已经是最新（当前 0.1.14）");
    EXPECT_EQ(result("事件订阅（后台同步那条通道）")["detail"], "ok");
    // The whole object is compared, so this also shows that a failed case has no detail key, while
    // a passed one has an empty error.
    EXPECT_EQ(result("save_entry"), (json{{"cmd", "save_entry"}, {"ok", false}, {"error", "还没有解锁"}}));
    // No reply was arranged for sync_now, so the harness answers with an error of its own. That is
    // a failure and not a refusal, which is why unbound stays empty above.
    EXPECT_EQ(result("sync_now"),
              (json{{"cmd", "sync_now"}, {"ok", false}, {"error", "测试没有安排命令 sync_now 的回答"}}));

    // The page stands on the log-in screen, as before the run.
    EXPECT_FALSE(page.hidden("view-login"));
    EXPECT_TRUE(page.hidden("view-detail"));
    EXPECT_TRUE(page.hidden("view-main"));
}

// The verdict needs both halves. If the probe were accepted, wrong keys would go unnoticed, and an
// empty unbound list would prove nothing.
TEST_F(SelfTest, TheEndRecordPassesOnlyWithNothingUnboundAndTheProbeRefused) {
    struct Row {
        const char* what;
        bool refuse_devices;  // a command whose key the page would misspell
        Reply probe;
        bool ok;
        json negative;
    };
    const std::vector<Row> table{
        {"all bound, probe refused",
         false,
         Reply::refusal("invalid args `kind` for command `save_entry`"),
         true,
         {{"rejected", true}, {"error", "invalid args `kind` for command `save_entry`"}}},
        {"one unbound, probe refused",
         true,
         Reply::refusal("命令 save_entry 缺少参数 kind"),
         false,
         {{"rejected", true}, {"error", "命令 save_entry 缺少参数 kind"}}},
        {"all bound, probe accepted",
         false,
         Reply::value(json::object()),
         false,
         {{"rejected", false}, {"error", "本该失败却成功了"}}},
        {"all bound, probe failed as a command",
         false,
         Reply::error("还没有解锁"),
         false,
         {{"rejected", false}, {"error", "还没有解锁"}}},
        {"one unbound, probe accepted",
         true,
         Reply::value(json::object()),
         false,
         {{"rejected", false}, {"error", "本该失败却成功了"}}},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.what);
        // Each row is a run of its own, so the reset comes first and the replies are arranged
        // after it.
        page.reset();
        if (row.refuse_devices) page.reply("devices", Reply::refusal("命令 devices 缺少参数 device_filter"));
        page.reply("save_entry", Reply::error("还没有解锁"));
        // The second save_entry reply goes to the probe, as in refuse_the_probe, but here it
        // differs from row to row.
        page.reply("save_entry", row.probe);
        json done = last_report();
        EXPECT_EQ(done.at("stage"), "done");
        EXPECT_EQ(done.at("ok"), row.ok);
        // The count stays 37 in the rows where devices is refused too; only the unbound list tells
        // them apart.
        EXPECT_EQ(done.at("bound"), 37);
        EXPECT_EQ(done.at("negative"), row.negative);
        json unbound = json::array();
        if (row.refuse_devices)
            unbound.push_back(
                {{"cmd", "devices"}, {"ok", false}, {"error", "命令 devices 缺少参数 device_filter"}});
        EXPECT_EQ(done.at("unbound"), unbound);
    }
}

TEST_F(SelfTest, AnEndReportThatCannotBeSentIsFollowedByTheRunnersFailureReport) {
    refuse_the_probe();
    // 38 is the start report plus 37 case reports. These go out, so the error queued next meets
    // the 39th report, the end record.
    for (int i = 0; i < 38; ++i) page.reply("report_self_test", Reply::value(nullptr));
    page.reply("report_self_test", Reply::error("写不进标准错误"));
    std::vector<json> reports = run_self_test();
    ASSERT_EQ(reports.size(), 40u);
    // A report is recorded when the page sends it, even if the reply is an error, so the record
    // that failed is still here at index 38.
    EXPECT_EQ(reports[38].at("ok"), true);  // the one that failed to go out
    const json& failure = reports.back();
    EXPECT_EQ(failure.at("stage"), "done");
    EXPECT_EQ(failure.at("ok"), false);
    EXPECT_EQ(failure.at("bound"), 37);
    EXPECT_EQ(failure.at("unbound"), json::array());
    // The probe itself was refused in this run, but in the failure report this field carries the
    // sending error instead.
    EXPECT_EQ(failure.at("negative"), (json{{"rejected", false}, {"error", "写不进标准错误"}}));
    EXPECT_EQ(failure.at("results"), reports[38].at("results"));
}

TEST_F(SelfTest, TheUpdateCheckIsReportedAsWhatItSaw) {
    start_on_login();
    struct Row {
        json reply;
        std::string detail;
    };
    // The last row has no version key and a null current_version, which is shown as a question
    // mark.
    const std::vector<Row> table{
        {{{"available", true}, {"version", "0.2.0"}, {"current_version", "0.1.14"}},
         "有新版本 0.2.0（当前 0.1.14）"},
        {{{"available", false}, {"version", nullptr}, {"current_version", "0.1.14"}},
         "已经是最新（当前 0.1.14）"},
        {{{"available", false}, {"current_version", nullptr}}, "已经是最新（当前 ?）"},
    };
    for (const Row& row : table) {
        page.answer("check_update", row.reply);
        EXPECT_EQ(run_case(12), (json{{"ok", true}, {"value", row.detail}})) << row.reply.dump();
    }
    page.fail("check_update", "更新功能没配好：没有公钥");
    // A failed check stays a failure with its own text; it is not reported as "already up to
    // date".
    EXPECT_EQ(run_case(12), (json{{"ok", false}, {"error", "更新功能没配好：没有公钥"}}));
}

// Adds nothing to the fixture; it only puts the interface tests into a suite of their own name.
class SelfTestInterface : public SelfTest {};

TEST_F(SelfTestInterface, TheRealPagePassesAllThreeAndStaysOnTheLogInScreen) {
    start_on_login();
    // The check has to open the drawer to measure it, so the lines after it make sure that the
    // log-in screen is back and the drawer hidden.
    EXPECT_EQ(run_case(0), (json{{"ok", true}, {"value", "详情抽屉 display=flex，底层列表 display=grid"}}));
    EXPECT_FALSE(page.hidden("view-login"));
    EXPECT_TRUE(page.hidden("view-detail"));
    EXPECT_EQ(run_case(1), (json{{"ok", true}, {"value", "11 个节点都直接挂在 body 上"}}));
    EXPECT_EQ(run_case(2), (json{{"ok", true}, {"value", "6 个浮层都藏好了"}}));
}

TEST_F(SelfTestInterface, AnOverlayNestedInsideAViewIsNamedWithItsParent) {
    start_on_login();
    page.run(
        "el('view-main').appendChild(el('editor'));"
        "const box = document.createElement('div'); document.body.appendChild(box); "
        "box.appendChild(el('password'));");
    // appendChild moves a node, so both overlays still exist but one level too deep. A parent with
    // an id is named by it; the new box has none and is named by its tag, DIV.
    EXPECT_EQ(run_case(1),
              (json{{"ok", false},
                    {"error",
                     "这些没有直接挂在 body 上：editor 挂在 #view-main 里面、password 挂在 #DIV 里面"
                     "（嵌在某个 .view 里的话，那一屏被 showView 藏起来时它们就再也显示不出来 —— "
                     "「点进详情就黑屏」就是这个形状）"}}));
}

TEST_F(SelfTestInterface, AnOverlayWithoutTheHiddenRuleIsNamedWithItsDisplay) {
    start_on_login();
    // The page's style sheet without its [hidden] rule: the overlays' own
    // flex layout wins.
    page.run(
        "const sheet = Array.from(document.styleSheets).find((s) => s.href && s.href.endsWith('app.css'));"
        "const rules = Array.from(sheet.cssRules);"
        "sheet.deleteRule(rules.findIndex((r) => r.selectorText === '[hidden]'));");
    // All six overlays counted in the passing test are named here. Their hidden attributes are
    // untouched, so only a check of the computed display can notice this.
    EXPECT_EQ(
        run_case(2),
        (json{{"ok", false},
              {"error",
               "这些浮层在启动时是显示着的：view-recover=flex、import=flex、editor=flex、password=flex、"
               "new-recovery=flex、new-vault-recovery=flex"
               "（多半是 CSS 里某条作者样式盖掉了 [hidden]，比如 `.overlay { display: flex }`）"}}));
}

TEST_F(SelfTestInterface, AHiddenDrawerOrListFailsTheDrawerCheckByComputedStyle) {
    start_on_login();
    // Marked important so that it wins over the page's own rules although it comes first; index 0
    // lets the next step delete it again.
    page.run("document.styleSheets[0].insertRule('#view-detail { display: none !important; }', 0);");
    EXPECT_EQ(run_case(0),
              (json{{"ok", false},
                    {"error", "#view-detail 算出来的 display 是 none —— 用户看到的会是「整屏只剩背景色」"}}));
    // The check puts the screen back even when it fails.
    EXPECT_FALSE(page.hidden("view-login"));
    // The drawer's rule goes first, otherwise the check would stop at the drawer again and never
    // reach the list.
    page.run(
        "document.styleSheets[0].deleteRule(0);"
        "document.styleSheets[0].insertRule('#view-main { display: none !important; }', 0);");
    EXPECT_EQ(run_case(0), (json{{"ok", false},
                                 {"error", "进了详情抽屉，底层列表（#view-main）却被藏起来：display=none"}}));
}

TEST_F(SelfTestInterface, AMissingElementFailsItsChecksAndTheRunGoesOn) {
    refuse_the_probe();
    // Renamed before the run starts. The second and third checks both look this element up and
    // fail by its old name; the first does not need it.
    page.run("el('new-recovery').id = 'new-recovery-renamed';");
    json done = last_report();
    ASSERT_EQ(done.at("results").size(), 37u);
    EXPECT_EQ(done["results"][1]["error"], "界面上没有这个元素：new-recovery");
    EXPECT_EQ(done["results"][2]["error"], "界面上没有这个元素：new-recovery");
    EXPECT_EQ(done["results"][0]["ok"], true);
    EXPECT_EQ(done["results"][3]["cmd"], "status");
    // The interface checks are judged from the results, not by the binding verdict.
    EXPECT_EQ(done.at("ok"), true);
}

}  // namespace
}  // namespace zuv::ui::testing
