// The flow-test runner: one step with and without an expected failure,
// `waitFor`, the reports, and each role's steps against scripted commands:
// what each step sends, what it reports, and where a failed check stops the
// run.
#include "zuv/ui/flow_test_support.hpp"

namespace zuv::ui::testing {
namespace {

// Checks the flow-test runner from the inside out: first its step and wait helpers called directly
// in the page, then whole runs of the code, seed, verify, edit, conflict, servercopy, bulk, change
// and recover roles. A run is driven by its plan and by scripted command answers, and is judged by
// its reports and the arguments it sent. Queued replies are consumed before the standing answer,
// so their order has to match the order of the run's calls, beginning with the status call the
// page makes at its start. Tests that run twice call SetUp() again for a fresh page.
class FlowRunner : public Flow {};

// Calls makeFlowStep directly, without a plan. A step appends one record to the array it was made
// with, and on failure also rejects with the step name, "：" and the same detail, which is what
// later ends a run.
TEST_F(FlowRunner, AStepWithAndWithoutAnExpectedFailureReason) {
    page.start();
    ASSERT_TRUE(page.wait_for("window.appStarted"));
    // One call of a step: the action to run, the failure it expects, and both visible effects, the
    // record and how the promise settled.
    struct Row {
        const char* what;
        std::string action;  // the body of an async function
        std::string fails;   // a pattern, or empty
        json record;
        // Either "resolved" or "rejected: " followed by the error's message, as the script below
        // builds it.
        std::string outcome;
    };
    // A result is turned into text (3 becomes "3") and null into an empty detail. With a pattern
    // given the meaning flips: success is a failure, and a rejection passes if its message
    // matches. The TypeError text is JavaScriptCore's wording, so that row depends on the engine
    // the page runs in.
    const std::vector<Row> table{
        {"success", "return 3;", "", {{"name", "步"}, {"ok", true}, {"detail", "3"}}, "resolved"},
        {"success without a result",
         "return null;",
         "",
         {{"name", "步"}, {"ok", true}, {"detail", ""}},
         "resolved"},
        {"a command's failure",
         "throw { message: '还没有解锁' };",
         "",
         {{"name", "步"}, {"ok", false}, {"detail", "还没有解锁"}},
         "rejected: 步：还没有解锁"},
        {"a throw",
         "null.x;",
         "",
         {{"name", "步"}, {"ok", false}, {"detail", "null is not an object (evaluating 'null.x')"}},
         "rejected: 步：null is not an object (evaluating 'null.x')"},
        {"an expected failure that succeeded",
         "return 'fine';",
         "bad_credentials",
         {{"name", "步"}, {"ok", false}, {"detail", "本该失败却成功了"}},
         "rejected: 步：本该失败却成功了"},
        {"an expected failure for the wrong reason",
         "throw { message: '连不上服务器' };",
         "bad_credentials",
         {{"name", "步"}, {"ok", false}, {"detail", "失败的原因不对：连不上服务器"}},
         "rejected: 步：失败的原因不对：连不上服务器"},
        {"an expected failure for the right reason",
         "throw { message: 'bad_credentials：账号名或密码不正确' };",
         "bad_credentials",
         {{"name", "步"}, {"ok", true}, {"detail", "按预期被拒绝了：bad_credentials：账号名或密码不正确"}},
         "resolved"},
    };
    for (const Row& row : table) {
        // Builds a fresh records array per row, so exactly one record is expected. The action is
        // pasted in as source and must therefore be complete statements, while the pattern goes
        // through lit() and becomes a RegExp. The catch turns a rejection into a value, so
        // page.run itself succeeds even for the failing rows.
        Outcome o = page.run(
            "const records = []; const step = app._app.makeFlowStep(records);"
            "const options = " +
            (row.fails.empty() ? std::string("undefined") : "{ fails: new RegExp(" + lit(row.fails) + ") }") +
            "; let outcome;"
            "try { await step('步', async () => { " +
            row.action +
            " }, options); outcome = 'resolved'; }"
            "catch (e) { outcome = 'rejected: ' + e.message; }"
            "return { records, outcome };");
        // Must hold before o.value is read below; a script error would leave no value to compare.
        ASSERT_TRUE(o.ok()) << row.what << ": " << o;
        EXPECT_EQ(o.value->at("records"), json::array({row.record})) << row.what;
        EXPECT_EQ(o.value->at("outcome"), row.outcome) << row.what;
    }
}

// Covers three waits in one script: a condition that holds at once, one that throws until a 50 ms
// timer fires, and one that stays false until its 100 ms limit. The label passed to waitFor is
// what the timeout message ends with.
TEST_F(FlowRunner, WaitForChecksAtOnceTreatsAThrowAsNotYetAndGivesUpWhenTheTimeIsUp) {
    page.start();
    ASSERT_TRUE(page.wait_for("window.appStarted"));
    // settle() maps both outcomes to strings so that a rejection does not end the script. The
    // count pushed after the first wait must be 1: the condition is tested immediately and not
    // again once it holds. The second wait has a 10000 ms limit, far above the 50 ms it needs, so
    // a slow machine does not make it time out.
    Outcome o = page.run(R"(
        const w = app._app.waitFor;
        const results = [];
        const settle = (p) => p.then(() => 'resolved', (e) => 'rejected: ' + e.message);
        let checks = 0;
        results.push(await settle(w(() => { checks += 1; return true; }, '马上成立')));
        results.push(checks);
        let ready = false;
        setTimeout(() => { ready = true; }, 50);
        results.push(await settle(w(() => { if (!ready) throw new Error('not yet'); return true; }, '过一会儿成立', 10000)));
        results.push(await settle(w(() => false, '永远不成立', 100)));
        return results;)");
    ASSERT_TRUE(o.ok()) << o;
    EXPECT_EQ(*o.value, json::array({"resolved", 1, "resolved", "rejected: 等待超时：永远不成立"}));
}

// The role is looked up before anything is announced or sent. The one report is therefore the
// final one, with no steps and an empty "stopped", because no step was running when the error
// arose.
TEST_F(FlowRunner, AnUnknownRoleEndsAtOnceWithoutAFlowStartReport) {
    std::vector<json> reports = run(plan("nobody"));
    // Guards the index below and also proves that no flow-start report came first.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], (json{{"stage", "done"},
                                {"kind", "flow"},
                                {"role", "nobody"},
                                {"ok", false},
                                {"error", "认不出来的角色：nobody"},
                                {"stopped", ""},
                                {"steps", json::array()},
                                {"artifacts", {{"login_name", kLogin}, {"uuid", kUuid}}}}));
    // Not even the opening set_server_url was sent; commands() has already dropped the start's
    // status and plan calls.
    EXPECT_TRUE(commands().empty());
}

// The blank server address, login name and uuid show that this role needs none of them. It is also
// a role whose report carries the code itself, in the step's detail and in the artifacts, whereas
// seed prints just its length.
TEST_F(FlowRunner, TheCodeRoleRunsItsOneStepWithoutTheOpeningSteps) {
    page.answer("generate_recovery_code", kCode);
    std::vector<json> reports = run(plan("code", {{"server_url", ""}, {"login_name", ""}, {"uuid", ""}}));
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0], (json{{"stage", "flow-start"}, {"role", "code"}, {"steps", 1}}));
    expect_steps(reports[1], {{"生成一份恢复码（账号还没建，所以它此刻不是凭据）", kCode}});
    EXPECT_EQ(reports[1].at("artifacts"), (json{{"login_name", ""}, {"uuid", ""}, {"recovery_code", kCode}}));
    // The absence of set_server_url and set_poll_interval proves that the opening steps were
    // skipped.
    EXPECT_EQ(commands(), std::vector<std::string>{"generate_recovery_code"});

    // A fresh page, so that the calls and reports of the first run do not mix with those of the
    // failing one.
    SetUp();
    page.answer("generate_recovery_code", "XY-1");
    json failed = done(plan("code"));
    expect_stopped(failed, "生成一份恢复码（账号还没建，所以它此刻不是凭据）", "恢复码形状不对：XY-1");
    // The artifact is added after the shape check has passed, so a refused code does not reach
    // whoever reads the artifacts.
    EXPECT_FALSE(failed.at("artifacts").contains("recovery_code"));
}

// The plan's address ends in a slash and the scripted status returns it without one. The step
// compares the two exactly, so this small difference counts as an address that was not taken.
TEST_F(FlowRunner, AServerAddressThatDidNotTakeStopsTheRunAtTheFirstStep) {
    page.answer("set_server_url", status({{"server_url", kServer}}));
    std::vector<json> reports = run(plan("seed", {{"server_url", kServer + "/"}}));
    // The announced number is the planned total, 2 opening steps plus 12 of the role, even though
    // the run ends at the first.
    EXPECT_EQ(reports.front(), (json{{"stage", "flow-start"}, {"role", "seed"}, {"steps", 14}}));
    expect_stopped(reports.back(), "设置服务端地址", "设置之后状态里是「" + kServer + "」");
    // Steps after the failed one leave no record, so the list is shorter than the announced 14.
    EXPECT_EQ(reports.back().at("steps").size(), 1u);
    // The poll interval was not touched either: a failed step keeps the next command from being
    // sent.
    EXPECT_EQ(commands(), std::vector<std::string>{"set_server_url"});
}

// Adds nothing to Flow; a suite name of its own lets the seed and verify tests be picked with a
// gtest filter.
class FlowSeedVerify : public Flow {};

// Walks the whole first-device path once and pins down the order of the commands, their arguments
// and the detail of each step.
TEST_F(FlowSeedVerify, SeedRegistersWithThePlansCodeSavesTheEntryAndPushesIt) {
    page.answer("register", signed_in());
    page.answer("save_entry", detail(kTitle, kSecret));
    page.answer("get_entry", detail(kTitle, kSecret));
    // The foreign row comes first and is already synced. A step that simply took the first row
    // would see the wrong state and stop, so the entry has to be looked up.
    page.answer("list_entries", json::array({row("别的", "synced", "other"), row(kTitle, "dirty")}));
    // The push step takes its "推了 1 条" from the pushed count here.
    page.answer("sync_now", sync_report({{"pushed", 1}, {"noop", false}, {"outcome", "pushed"}}));
    // Here the entries count supplies the "1 条" that the pending-cleared step reports.
    page.answer("status", status({{"entries", 1}}));
    // The other device is listed first, so the step must go by the "current" flag to report
    // "这台电脑".
    page.answer("devices", json::array({{{"device_id", 1}, {"device_name", "另一台"}, {"current", false}},
                                        {{"device_id", 2}, {"device_name", "这台电脑"}, {"current", true}}}));
    page.answer("login", signed_in());
    std::vector<json> reports = run(plan("seed", {{"recovery_code", kCode}}));
    // Both reports are indexed below: the announcement and the final one.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0], (json{{"stage", "flow-start"}, {"role", "seed"}, {"steps", 14}}));
    expect_steps(reports[1], with_prologue({{"生成恢复码", "ZU-…（任务书给的，47 字符）"},
                                            {"注册云库", kLogin},
                                            {"保存一条登录口令", kUuid},
                                            {"再取一次（密文解得回来）", "口令一致"},
                                            {"列表里能看到它，而且标着待同步", "登录口令"},
                                            {"推到服务器上", "推了 1 条"},
                                            {"待同步清零", "1 条"},
                                            {"设备列表里有自己", "这台电脑"},
                                            {"没有冲突", "0 条"},
                                            {"锁定", "已锁定"},
                                            {"用主密码重新登录", kLogin},
                                            {"重新登录之后还解得开同一条", "口令一致"}}));
    // Unlike the code role, seed leaves the recovery code out of its artifacts.
    EXPECT_EQ(reports[1].at("artifacts"), (json{{"login_name", kLogin}, {"uuid", kUuid}}));
    // generate_recovery_code is missing because the plan supplied a code. The second get_entry
    // follows the lock and the new sign-in, so it checks that the entry still opens after signing
    // in again.
    EXPECT_EQ(commands(),
              (std::vector<std::string>{"set_server_url", "set_poll_interval", "register", "save_entry",
                                        "get_entry", "list_entries", "sync_now", "status", "devices",
                                        "conflicts", "lock", "login", "get_entry"}));
    EXPECT_EQ(page.args_of("set_server_url")[0], (json{{"url", kServer}}));
    EXPECT_EQ(page.args_of("set_poll_interval")[0], (json{{"seconds", 0}}));
    // The command arguments are compared key for key, so renaming one, such as loginName or
    // recoveryCode, on one side alone fails here.
    EXPECT_EQ(page.args_of("register")[0],
              (json{{"loginName", kLogin}, {"password", kPassword}, {"recoveryCode", kCode}}));
    // The arguments of a new entry: uuid is null because none exists yet, while the edit and
    // conflict tests send kUuid. The fields go out as a plain key-to-value object, not as the list
    // of labelled fields that detail() returns.
    json save = kSaveArgs;
    save["uuid"] = nullptr;
    save["title"] = kTitle;
    save["fields"] = {{"username", kLogin}, {"password", kSecret}, {"urls", kUrl}};
    EXPECT_EQ(page.args_of("save_entry")[0], save);
    EXPECT_EQ(page.args_of("get_entry"), (std::vector<json>(2, json{{"uuid", kUuid}})));
    // Unused filters are sent as explicit nulls, so the keys must be present.
    EXPECT_EQ(page.args_of("list_entries")[0],
              (json{{"keyword", nullptr}, {"kind", nullptr}, {"include_deleted", nullptr}}));
    EXPECT_EQ(page.args_of("login")[0], (json{{"loginName", kLogin}, {"password", kPassword}}));
}

// plan() leaves recovery_code empty, which makes the role generate one. The run is cut short at
// save_entry because the steps of interest come earlier.
TEST_F(FlowSeedVerify, SeedWithoutACodeMakesOneAndReportsOnlyItsShape) {
    const std::string made = "ZU-KKKK-LLLL-MMMM-NNNN-PPPP-QQQQ-RRRR-SSSS-TTTT";
    page.answer("generate_recovery_code", made);
    page.answer("register", signed_in());
    page.fail("save_entry", "还没有解锁");
    json report = done(plan("seed"));
    // Index 2 is the role's first step, after the two opening ones. Its detail lacks the "任务书给的"
    // that a code from the plan gets.
    EXPECT_EQ(report["steps"][2],
              (json{{"name", "生成恢复码"}, {"ok", true}, {"detail", "ZU-…（47 字符）"}}));
    // The registration gets the full code, although the report shows only its length.
    EXPECT_EQ(page.args_of("register")[0].at("recoveryCode"), made);
    expect_stopped(report, "保存一条登录口令", "还没有解锁");
    EXPECT_EQ(report.dump().find(made), std::string::npos) << "the code itself went into the report";
}

// The cases follow the order of the steps. A case scripts what the run needs to get as far as the
// failing check.
TEST_F(FlowSeedVerify, SeedChecksStopTheRunWithTheirTexts) {
    const std::vector<Stop> table{
        {"registration left the vault locked",
         [](Page& p) {
             // The command itself succeeds; the step reads the returned state and stops because
             // unlocked is false.
             p.answer("register", signed_in({{"unlocked", false}}));
         },
         "注册云库", "注册之后没有解锁"},
        {"the saved value differs",
         [](Page& p) {
             p.answer("register", signed_in());
             // The reply of save_entry is compared with the secret that was sent, so a value
             // altered on the way back is caught before any get_entry.
             p.answer("save_entry", detail(kTitle, "something else"));
         },
         "保存一条登录口令", "保存回给界面的口令和交上去的不一样"},
        {"the list marks it synced",
         [](Page& p) {
             p.answer("register", signed_in());
             p.answer("save_entry", detail(kTitle, kSecret));
             p.answer("get_entry", detail(kTitle, kSecret));
             // A row that has just been saved must still wait for its push; "synced" at this point
             // would mean the change was not marked.
             p.answer("list_entries", json::array({row(kTitle, "synced")}));
         },
         "列表里能看到它，而且标着待同步", "同步状态是 synced"},
        {"the pass failed",
         [](Page& p) {
             p.answer("register", signed_in());
             p.answer("save_entry", detail(kTitle, kSecret));
             p.answer("get_entry", detail(kTitle, kSecret));
             p.answer("list_entries", json::array({row(kTitle, "dirty")}));
             // A failed pass is still a normal reply of the command. The failure sits in its
             // "error" field, which the step has to check itself.
             p.answer("sync_now", sync_report({{"error", "连不上服务器"}, {"outcome", "retryable"}}));
         },
         "推到服务器上", "同步报错：连不上服务器"},
    };
    expect_each_stops(table, plan("seed", {{"recovery_code", kCode}}));
}

// The same scheme for the second device: it must begin empty, receive the entry, decrypt it, find
// it by search and show it on screen.
TEST_F(FlowSeedVerify, VerifyChecksStopTheRunWithTheirTexts) {
    // The common path up to the list: signed in, one entry pulled and the right password. Cases
    // that need another value set their own answer afterwards, which replaces this one.
    auto pulled = [](Page& p) {
        p.answer("login", signed_in());
        p.answer("sync_now", sync_report({{"pulled", 1}}));
        p.answer("get_entry", detail(kTitle, kSecret));
    };
    const std::vector<Stop> table{
        {"the new device already holds entries",
         [](Page& p) {
             // Without an empty start, an entry found later could have been there before the pull,
             // so the role refuses to go on.
             p.answer("login", signed_in({{"entries", 2}}));
         },
         "在空库上用主密码登录", "这台新设备登录后本地就有 2 条"},
        {"nothing pulled",
         [](Page& p) {
             p.answer("login", signed_in());
             // The default report has pulled = 0, the number quoted in the reason.
             p.answer("sync_now", sync_report());
         },
         "从服务器拉下来", "一条都没拉下来（pulled=0）"},
        {"a tombstone",
         [&](Page& p) {
             pulled(p);
             // row() marks its entry as not deleted, so the flag is changed on a copy before it is
             // scripted.
             json tomb = row(kTitle, "synced");
             tomb["deleted"] = true;
             p.answer("list_entries", json::array({tomb}));
         },
         "列表里有第一台设备写的那一条", "这一条在服务器上是墓碑"},
        {"another value",
         [&](Page& p) {
             pulled(p);
             p.answer("list_entries", json::array({row(kTitle, "synced")}));
             // Replaces the answer set by pulled(); the second secret stands for a decryption that
             // works but gives the wrong value.
             p.answer("get_entry", detail(kTitle, kSecretB));
         },
         "解开它的密文（口令逐字一致）", "第二台设备解出来的口令和第一台写进去的不一样"},
        {"the search finds nothing",
         [&](Page& p) {
             pulled(p);
             p.answer("list_entries", json::array({row(kTitle, "synced")}));
             // The first reply feeds the listing, the second the search by username. The entry is
             // thus listed but not searchable, which is exactly the state the step tells apart.
             p.reply("list_entries", Reply::value(json::array({row(kTitle, "synced")})));
             p.reply("list_entries", Reply::value(json::array()));
         },
         "拉下来之后补上了本地索引（搜得到）", "按用户名搜不到那一条（索引没补上）"},
        {"the list is empty on screen",
         [&](Page& p) {
             pulled(p);
             p.answer("status", signed_in());
             // Taken by the page's start; later status calls get the signed-in answer above.
             p.reply("status", Reply::value(status()));
             // These two replies cover the listing step and the search step. When the page then
             // loads its own list it gets the empty standing answer, and there is no row to click.
             p.reply("list_entries", Reply::value(json::array({row(kTitle, "synced")})));
             p.reply("list_entries", Reply::value(json::array({row(kTitle, "synced")})));
             p.answer("list_entries", json::array());
         },
         "点一条打开详情抽屉：抽屉与列表同时显示（计算样式）", "列表里一行都没有，点不进详情"},
    };
    expect_each_stops(table, plan("verify"));
}

// Groups the roles that change an entry on two devices: edit, which must stay free of conflicts,
// and conflict and servercopy, which must meet one and settle it in opposite ways.
class FlowConflicts : public Flow {};

// Syncing before the change is what keeps this role free of conflicts: the new value is based on
// the server's latest version. The second half scripts a conflict all the same and expects the
// push step to stop.
TEST_F(FlowConflicts, EditMovesTheServerAheadWithoutAConflict) {
    page.answer("login", signed_in({{"entries", 1}}));
    // The first pass gets this reply (pulled 1, pushed 0), and the pass after the change gets the
    // standing one (pushed 1).
    page.reply("sync_now", Reply::value(sync_report({{"pulled", 1}})));
    page.answer("sync_now", sync_report({{"pushed", 1}}));
    page.answer("get_entry", detail(kTitle, kSecret));
    page.answer("save_entry", detail(kTitleB, kSecretB));
    json report = done(plan("edit"));
    expect_steps(report, with_prologue({{"登录（这台设备上还留着上一条同步下来的记录）", kLogin},
                                        {"同步一次（把本地对齐到服务端最新版本）", "拉了 1 条、推了 0 条"},
                                        {"先确认拿到的还是第一台写的那个口令", "一致"},
                                        {"把它改成第二个口令", "已改成另一个值（标题也换了）"},
                                        {"推上去（**这一步不该有冲突**：本地是以服务端最新版本为 base 改的）",
                                         "推了 1 条（服务端版本往前走了）"},
                                        {"待同步清零", "0 条"}}));
    // The change goes out under the existing uuid with both the title and the password replaced,
    // which lets later roles tell the two versions apart.
    EXPECT_EQ(page.args_of("save_entry")[0], rewrite_args(kTitleB, kSecretB));

    SetUp();
    page.answer("login", signed_in({{"entries", 1}}));
    // The aligning pass is clean, so the conflict appears first in the push after the change, the
    // step that forbids it.
    page.reply("sync_now", Reply::value(sync_report()));
    page.answer("sync_now", sync_report({{"conflicts", 1}}));
    page.answer("get_entry", detail(kTitle, kSecret));
    page.answer("save_entry", detail(kTitleB, kSecretB));
    expect_stopped(done(plan("edit")), "推上去（**这一步不该有冲突**：本地是以服务端最新版本为 base 改的）",
                   "不该有冲突，实际 1 条");
}

// The sign-in is followed by a local change without a sync, so the device works from an old
// version. The first pass must then report a conflict, and after "keep mine" the second pass
// pushes the local side.
TEST_F(FlowConflicts, ConflictKeepsTheLocalSideAndItsTitle) {
    page.answer("login", signed_in({{"entries", 1}}));
    page.answer("save_entry", detail(kTitle, kSecret));
    // The report carries an error text along with the conflict. The step accepts that here, since
    // the conflict is the result it wants; seed's push step stops on an error.
    page.reply("sync_now",
               Reply::value(sync_report({{"pulled", 1}, {"conflicts", 1}, {"error", "有 1 条冲突"}})));
    page.answer("sync_now", sync_report({{"pushed", 1}}));
    page.answer("conflicts",
                json::array({{{"uuid", kUuid}, {"title", "流程自检条目"}, {"server_version", 2}}}));
    page.answer("get_entry", detail(kTitle, kSecret));
    // The first listing shows the row in conflict. Later listings, after resolving and after the
    // push, get the synced row, and the title is checked in each.
    page.reply("list_entries", Reply::value(json::array({row(kTitle, "conflict")})));
    page.answer("list_entries", json::array({row(kTitle, "synced")}));
    page.answer("resolve_conflict", nullptr);
    page.answer("status", signed_in());
    // Queued for the page's start, so that the closing check reads the signed-in status with
    // nothing pending or in conflict.
    page.reply("status", Reply::value(status()));
    json report = done(plan("conflict"));
    expect_steps(
        report, with_prologue({{"登录（**故意不先同步**：要的就是一个落后的 base 版本）", "本地停在旧版本上"},
                               {"本地改一条（还没推）", "本地已改，未推送"},
                               {"同步：拉取不盖掉本地改动，推送必须撞上冲突", "检测到 1 条冲突"},
                               {"冲突列表里有这一条", "标题：流程自检条目"},
                               {"详情里还是**本地**那个值（没被服务端那份盖掉）", "还是我这份"},
                               {"列表里那条还在，标着冲突", kTitle},
                               {"选择「保留我的」", "已选择保留本地那份"},
                               {"解决之后标题还在（这一格曾经丢过索引）", kTitle},
                               {"再同步一次：把「我的」推上去", "推了 1 条"},
                               {"冲突清了、待同步也清了", "0 / 0"},
                               {"推完之后标题还在", kTitle}}));
    EXPECT_EQ(page.args_of("save_entry")[0], rewrite_args(kTitle, kSecret));
    // use_local is true for keeping this device's side; servercopy sends false for the same
    // command.
    EXPECT_EQ(page.args_of("resolve_conflict")[0], (json{{"uuid", kUuid}, {"use_local", true}}));
}

TEST_F(FlowConflicts, ConflictChecksStopTheRunWithTheirTexts) {
    // Gets a case past the sign-in and the local change, up to the first sync.
    auto opening = [](Page& p) {
        p.answer("login", signed_in({{"entries", 1}}));
        p.answer("save_entry", detail(kTitle, kSecret));
    };
    const std::vector<Stop> table{
        {"a change waits on the device",
         [](Page& p) {
             // An unsent change would muddy the counts that later steps rely on, so the role stops
             // right after the sign-in.
             p.answer("login", signed_in({{"pending", 1}}));
         },
         "登录（**故意不先同步**：要的就是一个落后的 base 版本）", "这台设备上不该有未推送的改动"},
        {"the pass pushed over the server's version",
         [&](Page& p) {
             opening(p);
             // A conflict is reported, yet one record was pushed too. The step checks both
             // numbers, because a push is meant to go through as a whole or not at all.
             p.answer("sync_now", sync_report({{"pushed", 1}, {"conflicts", 1}}));
         },
         "同步：拉取不盖掉本地改动，推送必须撞上冲突",
         "冲突时一条都不该推上去（推送是整批事务），实际推了 1"},
        {"the pull overwrote the local change",
         [&](Page& p) {
             opening(p);
             // A pull without a conflict is the bad outcome here: the local change may have been
             // overwritten without a word.
             p.answer("sync_now", sync_report({{"pulled", 1}}));
         },
         "同步：拉取不盖掉本地改动，推送必须撞上冲突",
         "没检测到冲突（conflicts=0）—— 本地那份改动可能被服务端盖掉了"},
        {"the detail shows the other device's value",
         [&](Page& p) {
             opening(p);
             p.answer("sync_now", sync_report({{"conflicts", 1}}));
             // The blank title does not stop the conflict-list step, since the run gets on to the
             // detail check that this case is about.
             p.answer("conflicts", json::array({{{"uuid", kUuid}, {"title", ""}}}));
             p.answer("get_entry", detail(kTitleB, kSecretB));
         },
         "详情里还是**本地**那个值（没被服务端那份盖掉）",
         "详情里出现了第二台设备那个值 —— 本地改动被盖掉了"},
        {"resolving lost the title",
         [&](Page& p) {
             opening(p);
             p.answer("sync_now", sync_report({{"conflicts", 1}}));
             p.answer("conflicts", json::array({{{"uuid", kUuid}, {"title", kTitle}}}));
             p.answer("get_entry", detail(kTitle, kSecret));
             // The title is present while the conflict is open and blank once it is resolved. The
             // quotation marks in the reason are therefore empty.
             p.reply("list_entries", Reply::value(json::array({row(kTitle, "conflict")})));
             p.answer("list_entries", json::array({row("", "dirty")}));
             p.answer("resolve_conflict", nullptr);
         },
         "解决之后标题还在（这一格曾经丢过索引）", "解决之后标题变成了「」—— 本地明文索引没补回来"},
    };
    expect_each_stops(table, plan("conflict"));
}

// Drives the page by hand instead of through run(), which would block until the end: the test has
// to step in while the run is still waiting for conflicts.
TEST_F(FlowConflicts, ServerCopyTakesTheServersSideAskingConflictsAndListAtOnce) {
    page.answer("login", signed_in({{"entries", 1}}));
    page.answer("save_entry", detail(kTitle, kSecret));
    // The first pass meets the conflict. The last one gets the empty report, so it pushes 0, as it
    // should once the local side has been dropped.
    page.reply("sync_now", Reply::value(sync_report({{"conflicts", 1}})));
    page.answer("sync_now", sync_report());
    page.answer("resolve_conflict", nullptr);
    page.answer("get_entry", detail(kTitleB, kSecretB));
    page.answer("list_entries", json::array({row(kTitleB, "synced")}));
    // Keeps the conflicts call unanswered until the test releases it.
    page.hold("conflicts");
    page.answer("flow_test_plan", plan("servercopy"));
    page.start();
    // Both are on their way before either is answered.
    ASSERT_TRUE(page.wait_held("conflicts"));
    // If the runner asked one after the other, list_entries would not be sent while conflicts is
    // held, and this wait would fail.
    ASSERT_TRUE(page.wait_for_calls("list_entries"));
    // The empty list tells the step that the conflict is gone; with that the run can finish.
    ASSERT_TRUE(page.release("conflicts", Reply::value(json::array())));
    ASSERT_TRUE(page.wait_for("window.appStarted"));
    // The final report is the last one sent, after the flow-start announcement.
    json report = page.args_of("report_self_test").back().at("report");
    expect_steps(
        report, with_prologue({{"登录（**故意不先同步**：要的就是一个落后的 base 版本）", "本地停在旧版本上"},
                               {"本地改成**自己**那一份（还没推）", "本地已改，未推送"},
                               {"同步：必须撞上冲突", "检测到 1 条冲突"},
                               {"选择「用服务器上的」", "已选择用服务端那份"},
                               {"详情里换成了**第二台设备**那一份（口令和标题都换了）", "已经是服务端那份"},
                               {"冲突清了、列表显示的是服务端那份（标题不能丢）", kTitleB},
                               {"再同步一次：什么都没得推（本地已丢弃，服务端不该涨版本）", "推了 0 条"}}));
    EXPECT_EQ(page.args_of("resolve_conflict")[0], (json{{"uuid", kUuid}, {"use_local", false}}));
}

// Covers what can go wrong after choosing the server's side: the value, the title and the closing
// pass.
TEST_F(FlowConflicts, ServerCopyChecksStopTheRunWithTheirTexts) {
    // Leads to the point after the choice. The conflict is a queued reply, so a later pass falls
    // through to whatever standing answer the case sets.
    auto resolved = [](Page& p) {
        p.answer("login", signed_in({{"entries", 1}}));
        p.answer("save_entry", detail(kTitle, kSecret));
        p.reply("sync_now", Reply::value(sync_report({{"conflicts", 1}})));
        p.answer("resolve_conflict", nullptr);
    };
    const std::vector<Stop> table{
        {"the local value stayed",
         [&](Page& p) {
             resolved(p);
             p.answer("get_entry", detail(kTitle, kSecret));
         },
         "详情里换成了**第二台设备**那一份（口令和标题都换了）",
         "详情里还是我本地那份 —— 服务端那份没落下来"},
        {"the server's title did not arrive",
         [&](Page& p) {
             resolved(p);
             // The password is the server's but the title is still the local one, which proves
             // that the two are checked separately.
             p.answer("get_entry", detail(kTitle, kSecretB));
         },
         "详情里换成了**第二台设备**那一份（口令和标题都换了）",
         "详情里的标题是「流程自检条目」—— 服务端那份的标题没落下来"},
        {"the last pass pushed",
         [&](Page& p) {
             resolved(p);
             p.answer("get_entry", detail(kTitleB, kSecretB));
             p.answer("list_entries", json::array({row(kTitleB, "synced")}));
             // Used by the closing pass, as the conflict reply has been spent by then. One pushed
             // record means that the discarded side was sent after all.
             p.answer("sync_now", sync_report({{"pushed", 1}}));
         },
         "再同步一次：什么都没得推（本地已丢弃，服务端不该涨版本）", "推了 1 条 —— 本地那份本该被丢弃"},
    };
    expect_each_stops(table, plan("servercopy"));
}

// Groups the roles around the account and its contents: bulk import, password change and recovery.
class FlowAccount : public Flow {};

// One recognised row as parse_import returns it. The rows share kSecretB as their password, so a
// single search of the report can show whether it leaked.
json preview(const std::string& title, const std::string& user) {
    return {{"kind", "login"},     {"title", title},
            {"category", nullptr}, {"tags", json::array()},
            {"notes", ""},         {"fields", {{"username", user}, {"password", kSecretB}}},
            {"needs_title", false}};
}

// Recognising and saving are separate commands, and the counts prove it: 4 entries at sign-in,
// still 4 after parse_import, then 4 + 3 = 7 after the three saves.
TEST_F(FlowAccount, BulkRecognisesThreeRowsStoresNothingThenSavesAndPushesThem) {
    page.answer("login", signed_in({{"entries", 4}}));
    page.answer("parse_import", json::array({preview("批量甲", "bulk-a"), preview("批量乙", "bulk-b"),
                                             preview("批量丙", "bulk-c")}));
    page.reply("status", Reply::value(status()));  // the start's
    // Read after recognising and before saving, so it has to repeat the 4 of the sign-in; the
    // standing answer below serves the calls after the saves.
    page.reply("status", Reply::value(signed_in({{"entries", 4}})));
    page.answer("status", signed_in({{"entries", 7}}));
    // The contents are arbitrary: the run passes although they match none of the three rows.
    page.answer("save_entry", detail("x", "y"));
    // The rows come back in another order and with an unrelated one among them, so the step must
    // match titles, not positions. Its "4 条" counts these rows, not the 7 of the status.
    page.answer("list_entries", json::array({row("批量丙", "dirty", "c"), row("批量甲", "dirty", "a"),
                                             row("批量乙", "dirty", "b"), row(kTitle, "synced")}));
    page.answer("sync_now", sync_report({{"pushed", 3}}));
    // An empty uuid and secret show that this role does without them; its rows take their password
    // from secret_b.
    json report = done(plan("bulk", {{"uuid", ""}, {"secret", ""}}));
    expect_steps(report, with_prologue({{"登录（这一轮用它来批量导入）", "4 条（导入前）"},
                                        {"识别一段 CSV（三条）", "3 条：批量甲、批量乙、批量丙"},
                                        {"识别本身**不该**往库里写任何东西", "还是 4 条"},
                                        {"逐条保存（界面上是「全部导入」那一下）", "7 条"},
                                        {"三条都在列表里（标题对得上）", "4 条"},
                                        {"推上去", "推了 3 条"}}));
    // The text is compared in full, including the header line, the column order and the final line
    // break, because that is what the recogniser is given.
    EXPECT_EQ(page.args_of("parse_import")[0], (json{{"kind", "login"},
                                                     {"text",
                                                      "name,url,username,password,note\n"
                                                      "批量甲,https://example.com/a,bulk-a," +
                                                          kSecretB +
                                                          ",第一条\n"
                                                          "批量乙,https://example.org/b,bulk-b," +
                                                          kSecretB +
                                                          ",第二条\n"
                                                          "批量丙,https://example.net/c,bulk-c," +
                                                          kSecretB + ",第三条\n"}}));
    std::vector<json> saves = page.args_of("save_entry");
    // One save per row; the check also guards the index below.
    ASSERT_EQ(saves.size(), 3u);
    // The middle row shows that the saves keep the order of the previews. The preview's fields are
    // passed on, needs_title is dropped, and a null uuid marks a new entry.
    EXPECT_EQ(saves[1], (json{{"uuid", nullptr},
                              {"kind", "login"},
                              {"title", "批量乙"},
                              {"category", nullptr},
                              {"tags", json::array()},
                              {"notes", ""},
                              {"fields", {{"username", "bulk-b"}, {"password", kSecretB}}}}));
    // Nothing of the bulk values goes into the report.
    EXPECT_EQ(report.dump().find(kSecretB), std::string::npos);
}

// Stops the role while recognising or directly after it, before any row is saved.
TEST_F(FlowAccount, BulkChecksStopTheRunWithTheirTexts) {
    const std::vector<Stop> table{
        {"an untitled preview",
         [](Page& p) {
             // Three rows are returned, so the count passes and the title check is what fails.
             json untitled = preview("批量乙", "bulk-b");
             untitled["needs_title"] = true;
             p.answer("parse_import",
                      json::array({preview("批量甲", "bulk-a"), untitled, preview("批量丙", "c")}));
         },
         "识别一段 CSV（三条）", "这三条都该有标题"},
        {"two previews",
         [](Page& p) {
             // Here the count is wrong: the reason quotes the 2 that were recognised.
             p.answer("parse_import", json::array({preview("批量甲", "a"), preview("b", "b")}));
         },
         "识别一段 CSV（三条）", "应当认出三条，实际 2"},
        {"recognising stored something",
         [](Page& p) {
             p.answer("parse_import",
                      json::array({preview("批量甲", "a"), preview("批量乙", "b"), preview("批量丙", "c")}));
             // The start takes this reply and the check after recognising sees 5. The 4 it is
             // compared with comes from the sign-in answer shared by the cases.
             p.reply("status", Reply::value(status()));
             p.answer("status", signed_in({{"entries", 5}}));
         },
         "识别本身**不该**往库里写任何东西", "只是识别了一下，条目数就变了（4 → 5）"},
    };
    // The shared answer is set on the fresh page before a case adds its own, so a case could still
    // replace it.
    expect_each_stops(table, plan("bulk"), [](Page& p) { p.answer("login", signed_in({{"entries", 4}})); });
}

// The checks of the change role that need no dialog; those that read the dialog are in the
// interface tests.
TEST_F(FlowAccount, ChangeChecksStopTheRunWithTheirTexts) {
    const std::vector<Stop> table{
        {"no new code",
         [](Page& p) {
             p.answer("login", signed_in());
             p.answer("sync_now", sync_report());
             // The command succeeds but returns an empty code. The step treats that as a failure,
             // since the user would be left without a valid recovery code.
             p.answer("change_password", json{{"recovery_code", ""}, {"rekeyed_records", 0}});
         },
         "改主密码（旧 → 新）", "没有回一份新恢复码 —— 旧的那份已经作废了，用户必须拿到新的"},
        {"the device lost its sign-in",
         [&](Page& p) {
             answer_a_changed_password(p);
             // The pass before the change is fine and the one after it reports an expired sign-in.
             // This pins the failure to the handover of the token.
             p.reply("sync_now", Reply::value(sync_report()));
             p.answer("sync_now", sync_report({{"error", "登录过期了"}, {"outcome", "unauthorized"}}));
         },
         "换完之后**本机立刻还能同步**（令牌交接的那一格）", "换完密码之后同步失败了：登录过期了"},
    };
    expect_each_stops(table, plan("change", {{"new_password", kNewPassword}}));
}

// Runs the role twice, without and with the old password in the plan. The old password is
// optional: given, it adds one last step that expects a refusal; left empty, that step is not even
// counted.
TEST_F(FlowAccount, RecoverOpensWithTheCodeBindsOnTheNewPasswordAndOptionallyRefusesTheOld) {
    const Steps recover = {{"用恢复码打开库（**没有主密码**）", "库密钥拿回来了（还没接上账号）"},
                           {"设一个新主密码（这一步用的是恢复流程发的那个令牌）",
                            "ZU-…（47 字符），重包了 0 份本地密文，账号已接上"},
                           {"从服务器拉下来", "拉了 4 条"},
                           {"解开那条密文（**库密钥没变**，所以条目不用重新加密也解得开）", "口令一致"},
                           {"锁定", "已锁定"},
                           {"用**新**主密码登录", "新密码可用"},
                           {"再解开一次（新密码包着同一把库密钥）", "口令一致"}};
    // The main password is blank on purpose, because the role has to manage with the recovery code
    // alone.
    const json p =
        plan("recover",
             {{"password", ""}, {"secret_b", ""}, {"recovery_code", kCode}, {"new_password", kNewPassword}});
    for (const std::string& old : std::vector<std::string>{"", kPassword}) {
        SCOPED_TRACE("password_old \"" + old + "\"");
        // Each pass needs its own page, or replies and recorded calls of the first would carry
        // over to the second.
        SetUp();
        // The vault is unlocked but not bound and has no login name: the recovery code opens the
        // data before the account is connected.
        page.answer("open_vault_with_recovery", signed_in({{"bound", false}, {"login_name", ""}}));
        page.answer("complete_recovery", json{{"recovery_code", kCode}, {"rekeyed_records", 0}});
        // The start uses this one; the step that sets the new password then reads the signed-in
        // status and finds the account bound.
        page.reply("status", Reply::value(status()));
        page.answer("status", signed_in());
        page.answer("sync_now", sync_report({{"pulled", 4}}));
        page.answer("get_entry", detail(kTitle, kSecret));
        // The new password is accepted once. A second sign-in happens only in the pass with an old
        // password and gets the failure below.
        page.reply("login", Reply::value(signed_in()));
        page.fail("login", "bad_credentials：账号名或密码不正确");
        json changes = p;
        changes["password_old"] = old;
        std::vector<json> reports = run(changes);
        Steps expected = with_prologue(recover);
        if (!old.empty())
            expected.push_back({"锁定之后用**旧**主密码登录 —— 必须失败",
                                "按预期被拒绝了：bad_credentials：账号名或密码不正确"});
        // The announced count follows the plan: 2 + 7 = 9 steps, or 10 with the old password.
        EXPECT_EQ(reports.front().at("steps"), expected.size());
        expect_steps(reports.back(), expected);
        EXPECT_EQ(page.args_of("open_vault_with_recovery")[0],
                  (json{{"login_name", kLogin}, {"recovery_code", kCode}}));
        // No old password is sent along, in contrast to change_password.
        EXPECT_EQ(page.args_of("complete_recovery")[0], (json{{"new_password", kNewPassword}}));
        EXPECT_EQ(page.args_of("login")[0], (json{{"loginName", kLogin}, {"password", kNewPassword}}));
        // Without an old password there was a single sign-in, and index 1 would be out of range.
        if (!old.empty()) {
            EXPECT_EQ(page.args_of("login")[1], (json{{"loginName", kLogin}, {"password", kPassword}}));
        }
    }
}

// The first case reports the account as bound right after opening, which is too early; the second
// still reports it as unbound after the new password was set. The binding has to appear exactly
// between these two steps.
TEST_F(FlowAccount, RecoverChecksStopTheRunWithTheirTexts) {
    const std::vector<Stop> table{
        {"the binding already stored", [](Page& p) { p.answer("open_vault_with_recovery", signed_in()); },
         "用恢复码打开库（**没有主密码**）", "打开库之后不该已经是「已接账号」—— 那一步还没做"},
        {"the binding not stored",
         [](Page& p) {
             p.answer("open_vault_with_recovery", signed_in({{"bound", false}}));
             p.answer("complete_recovery", json{{"recovery_code", kCode}, {"rekeyed_records", 0}});
             // complete_recovery succeeds, but the status asked for afterwards is what decides, so
             // a binding that was not stored is noticed.
             p.answer("status", signed_in({{"bound", false}}));
         },
         "设一个新主密码（这一步用的是恢复流程发的那个令牌）",
         "设完新密码之后还是没有接到账号上（绑定没落盘）"},
        {"another key",
         [](Page& p) {
             p.answer("open_vault_with_recovery", signed_in({{"bound", false}}));
             p.answer("complete_recovery", json{{"recovery_code", kCode}, {"rekeyed_records", 0}});
             p.answer("status", signed_in());
             p.answer("sync_now", sync_report({{"pulled", 1}}));
             // The step expects no failure, so the command's own message becomes the reason
             // unchanged.
             p.fail("get_entry", "解不开这一条");
         },
         "解开那条密文（**库密钥没变**，所以条目不用重新加密也解得开）", "解不开这一条"},
    };
    expect_each_stops(table, plan("recover", {{"recovery_code", kCode}, {"new_password", kNewPassword}}));
}

}  // namespace
}  // namespace zuv::ui::testing
