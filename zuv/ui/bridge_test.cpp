// The bridge: each member sends its command with exactly the keys the
// program reads, replies and rejections pass through unchanged, the sync
// subscription leaves no listener behind, and outside the shell every call
// is refused with one sentence.
#include "zuv/ui/page_harness.hpp"

namespace zuv::ui::testing {
namespace {

// Runs scripts inside a loaded page that call zuvBridge, and compares what comes out on both sides
// of it. Towards the program, the harness records the command name and arguments of the calls that
// arrive; towards the page, replies arranged beforehand decide whether a call resolves or rejects.
// Subscriptions are judged by the number of listeners the shell holds for the window main. Because
// unsubscribing reaches the shell as a message of its own, a test makes another round trip through
// the bridge before it trusts that number.
class Bridge : public PageTest {};

// One row of the table below. The arguments are compared as a whole JSON value, so a key too many
// or too few fails the row just as a wrong value does.
struct Mapping {
    std::string call;  // script run in the page
    std::string command;
    json args;
};

TEST_F(Bridge, EachMemberSendsItsCommandWithTheKeysTheProgramReads) {
    // Several rows pin how missing values travel. An omitted or empty keyword or kind is sent as
    // null, while include_deleted tells null from false and turns 1 into true. Zero is kept by
    // setPollInterval but makes generatePassword fall back to 20. The password ' pw ' keeps its
    // spaces. Key spelling differs between commands (loginName in login, login_name in
    // open_vault_with_recovery) and has to match exactly.
    const std::vector<Mapping> table{
        {"zuvBridge.status()", "status", json::object()},
        {"zuvBridge.lock()", "lock", json::object()},
        {"zuvBridge.setServerUrl('https://a.example')", "set_server_url", {{"url", "https://a.example"}}},
        {"zuvBridge.register('alice', 'pw 1', 'ZU-1')",
         "register",
         {{"loginName", "alice"}, {"password", "pw 1"}, {"recoveryCode", "ZU-1"}}},
        {"zuvBridge.login('alice', ' pw ')", "login", {{"loginName", "alice"}, {"password", " pw "}}},
        {"zuvBridge.rememberPassword('alice', 'pw')",
         "remember_password",
         {{"loginName", "alice"}, {"password", "pw"}}},
        {"zuvBridge.forgetPassword()", "forget_password", json::object()},
        {"zuvBridge.rememberedLogin()", "remembered_login", json::object()},
        {"zuvBridge.loginWithRemembered()", "login_with_remembered", json::object()},
        {"zuvBridge.listEntries()",
         "list_entries",
         {{"keyword", nullptr}, {"kind", nullptr}, {"include_deleted", nullptr}}},
        {"zuvBridge.listEntries('', '', false)",
         "list_entries",
         {{"keyword", nullptr}, {"kind", nullptr}, {"include_deleted", false}}},
        {"zuvBridge.listEntries('abc', 'bank', 1)",
         "list_entries",
         {{"keyword", "abc"}, {"kind", "bank"}, {"include_deleted", true}}},
        {"zuvBridge.listEntries(null, null, null)",
         "list_entries",
         {{"keyword", nullptr}, {"kind", nullptr}, {"include_deleted", nullptr}}},
        {"zuvBridge.getEntry('u-1')", "get_entry", {{"uuid", "u-1"}}},
        // The caller's object itself: keys it leaves out are not added.
        {"zuvBridge.saveEntry({ kind: 'login', title: 't' })",
         "save_entry",
         {{"kind", "login"}, {"title", "t"}}},
        {"zuvBridge.deleteEntry('u-2')", "delete_entry", {{"uuid", "u-2"}}},
        {"zuvBridge.entryKinds()", "entry_kinds", json::object()},
        {"zuvBridge.parsePaste('login', 'a\\nb')", "parse_paste", {{"kind", "login"}, {"text", "a\nb"}}},
        {"zuvBridge.parseImport('bank', 'x')", "parse_import", {{"kind", "bank"}, {"text", "x"}}},
        {"zuvBridge.reportSelfTest({ stage: 'start' })",
         "report_self_test",
         {{"report", {{"stage", "start"}}}}},
        {"zuvBridge.reportSelfTest(null)", "report_self_test", {{"report", nullptr}}},
        {"zuvBridge.__selfTestWrongArgs()", "save_entry", {{"recordKind", "login"}, {"title", "x"}}},
        {"zuvBridge.flowTestPlan()", "flow_test_plan", json::object()},
        {"zuvBridge.syncNow()", "sync_now", json::object()},
        {"zuvBridge.rebuildIndexes()", "rebuild_indexes", json::object()},
        {"zuvBridge.setPollInterval(0)", "set_poll_interval", {{"seconds", 0}}},
        {"zuvBridge.changePassword('old', 'new')",
         "change_password",
         {{"old_password", "old"}, {"new_password", "new"}}},
        {"zuvBridge.openVaultWithRecovery('alice', 'ZU-2')",
         "open_vault_with_recovery",
         {{"login_name", "alice"}, {"recovery_code", "ZU-2"}}},
        {"zuvBridge.completeRecovery('n')", "complete_recovery", {{"new_password", "n"}}},
        {"zuvBridge.regenerateRecovery()", "regenerate_recovery", json::object()},
        {"zuvBridge.devices()", "devices", json::object()},
        {"zuvBridge.revokeDevice(7)", "revoke_device", {{"device_id", 7}}},
        {"zuvBridge.conflicts()", "conflicts", json::object()},
        {"zuvBridge.resolveConflict('u-3')", "resolve_conflict", {{"uuid", "u-3"}, {"use_local", false}}},
        {"zuvBridge.resolveConflict('u-3', 'yes')",
         "resolve_conflict",
         {{"uuid", "u-3"}, {"use_local", true}}},
        {"zuvBridge.generateRecoveryCode()", "generate_recovery_code", json::object()},
        {"zuvBridge.generatePassword()", "generate_password", {{"length", 20}}},
        {"zuvBridge.generatePassword(0)", "generate_password", {{"length", 20}}},
        {"zuvBridge.generatePassword(32)", "generate_password", {{"length", 32}}},
        {"zuvBridge.checkUpdate()", "check_update", json::object()},
        {"zuvBridge.installUpdate()", "install_update", json::object()},
    };
    // Both lists are collected first and compared once after the loop, so one run shows the
    // mismatches of the whole table. The script text leads each entry and tells which member a
    // difference belongs to.
    json sent = json::array();
    json expected = json::array();
    for (const auto& row : table) {
        // The count before the call proves that the row sent exactly one command. With none sent,
        // back() would return the previous row's command; with two, the first would go unnoticed.
        std::size_t before = page.calls().size();
        // A rejection is swallowed because only the outgoing command matters here; the command is
        // recorded whether or not it gets a good answer.
        Outcome o = page.run("try { await " + row.call + "; } catch (_) {}");
        ASSERT_TRUE(o.ok()) << row.call << ": " << o;
        ASSERT_EQ(page.calls().size(), before + 1) << row.call;
        const Recorded& call = page.calls().back();
        sent.push_back({row.call, call.command, call.args});
        expected.push_back({row.call, row.command, row.args});
    }
    EXPECT_EQ(sent, expected);

    // Every command of the program is reached, and the bridge offers no
    // general invoke.
    std::set<std::string> reached;
    for (const auto& c : page.calls()) reached.insert(c.command);
    // Comparing sets works in both directions: a program command without a row fails, and so does
    // a sent command the program does not list. Repeated commands, such as the four list_entries
    // rows, count once.
    EXPECT_EQ(reached, std::set<std::string>(command_names().begin(), command_names().end()));
    EXPECT_EQ(page.js("Object.keys(zuvBridge).filter((k) => /invoke|call/i.test(k))"), json::array());
    EXPECT_EQ(page.js("zuvBridge.isDesktop"), true);
}

TEST_F(Bridge, RepliesAndRejectionsPassThroughUnchanged) {
    // The title holds markup on purpose: it has to arrive as the same characters, neither escaped
    // nor stripped.
    page.answer("get_entry", {{"uuid", "u"}, {"title", "<b>x</b>"}});
    // The two kinds of failure differ in shape. An error reaches the page as an object with a
    // message, a refusal as a bare string, and the bridge must not turn one into the other.
    page.reply("delete_entry", Reply::error("没有这条记录"));
    page.reply("status", Reply::refusal("命令 status 缺少参数 x"));
    // Each failing call has its own try, so one rejection does not keep the later ones from
    // running. The caught value itself is stored, not its message, so that its shape is compared
    // too. The last call sends save_entry, for which no reply was arranged.
    Outcome o = page.run(R"(const out = {};
        out.reply = await zuvBridge.getEntry('u');
        try { await zuvBridge.deleteEntry('u'); } catch (e) { out.error = e; }
        try { await zuvBridge.status(); } catch (e) { out.refusal = e; }
        try { await zuvBridge.__selfTestWrongArgs(); } catch (e) { out.unanswered = e; }
        return out;)");
    ASSERT_TRUE(o.ok()) << o;
    // The outer parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(*o.value, (json{{"reply", {{"uuid", "u"}, {"title", "<b>x</b>"}}},
                              {"error", {{"message", "没有这条记录"}}},
                              {"refusal", "命令 status 缺少参数 x"},
                              {"unanswered", {{"message", "测试没有安排命令 save_entry 的回答"}}}}));
}

TEST_F(Bridge, TheSyncSubscriptionDeliversPayloadsAndLeavesNoListenerBehind) {
    // Subscribed, then unsubscribed before the shell confirmed it; a second
    // subscription stays. Two round trips through the shell later, every
    // message of the first has been handled.
    ASSERT_TRUE(page.run(R"(window.early = []; window.kept = [];
        const off = zuvBridge.onSync((p) => early.push(p));
        off();
        window.offKept = zuvBridge.onSync((p) => kept.push(p));
        await zuvBridge.status(); await zuvBridge.status();)")
                    .ok());
    // The count would be 2 if the early unsubscribe had been lost while the shell was still
    // confirming the subscription.
    EXPECT_EQ(page.app().listener_count("main"), 1u);
    page.emit_sync(sync_report({{"pulled", 2}}));
    ASSERT_TRUE(page.wait_for("kept.length === 1"));
    EXPECT_EQ(page.js("kept[0].pulled"), 2);
    // Checked after the kept callback has received the same event, so an empty list means the
    // first callback was left out, not that the event is still on its way.
    EXPECT_EQ(page.js("early.length"), 0);

    // An event without a payload reaches the callback as null.
    EXPECT_TRUE(page.app().handle().emit("zuv://sync", "null").has_value());
    ASSERT_TRUE(page.wait_for("kept.length === 2"));
    EXPECT_EQ(page.js("kept[1]"), nullptr);

    // Unsubscribed once established: removed at once.
    ASSERT_TRUE(page.run("offKept(); await zuvBridge.status();").ok());
    // The status call in the script above gives the removal time to reach the shell before the
    // listeners are counted.
    EXPECT_EQ(page.app().listener_count("main"), 0u);
}

TEST_F(Bridge, TheEventProbeResolvesOkAndLeavesNoSubscription) {
    // The probe's result is kept aside while one more round trip runs, so a removal it sent has
    // been handled when the count is read.
    Outcome o =
        page.run("const r = await zuvBridge.__selfTestEventChannel(); await zuvBridge.status(); return r;");
    ASSERT_TRUE(o.ok()) << o;
    EXPECT_EQ(*o.value, "ok");
    EXPECT_EQ(page.app().listener_count("main"), 0u);
}

// A frame of the page's own origin gets no script interface from the shell:
// there the page runs as it would in a plain browser.
TEST_F(Bridge, OutsideTheShellEveryCallIsRefusedWithOneSentence) {
    // The load listener is added in the same turn as the frame, before the frame's document can
    // finish loading, so the event cannot be missed.
    ASSERT_TRUE(page.run(R"(const frame = document.createElement('iframe');
        frame.src = 'index.html'; frame.id = 'plain';
        document.body.appendChild(frame);
        await new Promise((resolve) => frame.addEventListener('load', resolve));)")
                    .ok());
    // A script expression, pasted into the scripts below. The helper el searches the outer page,
    // so elements inside the frame are looked up through the frame's own document.
    const std::string frame = "el('plain').contentWindow";
    ASSERT_TRUE(page.wait_for(frame + ".zuvBridge !== undefined"));
    EXPECT_EQ(page.js(frame + ".zuvBridge.isDesktop"), false);
    // Ordinary commands share one sentence and the event probe has its own. onSync does not throw
    // here: it still returns a function that can be called at once, and the callback stays
    // uncalled.
    Outcome o = page.run("const b = " + frame + R"(.zuvBridge; const out = [];
        for (const call of [() => b.status(), () => b.login('a', 'b'), () => b.__selfTestEventChannel()]) {
          try { await call(); out.push('resolved'); } catch (e) { out.push(e.message); }
        }
        let called = false; b.onSync(() => { called = true; })(); out.push(called);
        return out;)");
    ASSERT_TRUE(o.ok()) << o;
    EXPECT_EQ(*o.value,
              json::array({"这个界面必须在 ZUV 密库桌面端里运行", "这个界面必须在 ZUV 密库桌面端里运行",
                           "这个页面不在 ZUV 密库桌面端的外壳里运行，没有事件接口", false}));
    // The page there starts itself on the log-in screen and says why it
    // cannot go on; nothing reached the program.
    ASSERT_TRUE(page.wait_for(frame + ".document.getElementById('login-output').textContent !== ''"));
    EXPECT_EQ(page.js(frame + ".document.getElementById('login-output').textContent"),
              "这个界面要在 ZUV 密库桌面端里打开。");
    EXPECT_EQ(page.js(frame + ".document.getElementById('login-output').className"), "output error");
    EXPECT_EQ(page.js(frame + ".document.getElementById('view-login').hidden"), false);
    // The record covers the outer page as well, which has not started itself in this fixture, so
    // even a single command sent by the frame's start would show up.
    EXPECT_TRUE(page.calls().empty());
}

TEST_F(Bridge, OnlyZuvBridgeIsLeftOnTheWindow) {
    // bridge.js and app.js together add exactly zuvBridge and zuvApp.
    Outcome o = page.run(R"(const frame = document.createElement('iframe');
        frame.src = 'about:blank'; document.body.appendChild(frame);
        const plain = new Set(Object.getOwnPropertyNames(frame.contentWindow));
        return Object.getOwnPropertyNames(window).filter((k) => !plain.has(k) && !k.startsWith('__zuv') && !/^[0-9]+$/.test(k)).sort();)");
    ASSERT_TRUE(o.ok()) << o;
    EXPECT_EQ(*o.value, json::array({"zuvApp", "zuvBridge"}));
}

}  // namespace
}  // namespace zuv::ui::testing
