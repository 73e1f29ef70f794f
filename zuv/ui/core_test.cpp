// The page core: its helpers, the status display and sync chip, the start-up
// choice, manual and background sync under the busy rule, the account menu
// and Escape.
#include "zuv/ui/page_harness.hpp"

namespace zuv::ui::testing {
namespace {

// Drives the app that zuvApp.createApp builds, inside a real page whose program side is played by
// the harness. Replies, failures and held commands are arranged first, because the start reads the
// status at once and chooses its screen from it; background passes are imitated by emitting sync
// reports. Once started, the app is reached from scripts as app, with its inner functions under
// app._app and its shared state under app._state. Tests replace some of those functions to see
// whether they are called, and set or read the state to follow the busy rule and the last sync
// failure.
class Core : public PageTest {
protected:
    // Starts the interface on the log-in screen (a locked vault).
    void start_locked() {
        // With no status arranged, the start reads the harness's default one, which describes a
        // locked vault. Waiting for appStarted as well as the view means the commands of the start
        // are already recorded when a test begins to count them.
        page.start();
        ASSERT_TRUE(page.wait_for("window.appStarted && !el('view-login').hidden"));
    }
};

TEST_F(Core, DescribeErrorTurnsAnyFailureIntoOneSentence) {
    // Falsy values, 0 and the empty string among them, give the unknown-error sentence. A string
    // is kept, a non-empty message is taken from an object, and anything else is converted to
    // text: { message: '' } is an object without a usable message and so becomes [object Object],
    // and 42 becomes "42".
    json got = page.js(R"([undefined, null, false, 0, '', 'text as it is', { message: 'from a record' },
        new Error('from a script'), { message: '' }, { code: 7 }, 42]
        .map((v) => zuvApp.describeError(v)))");
    EXPECT_EQ(got,
              json::array({"未知错误", "未知错误", "未知错误", "未知错误", "未知错误", "text as it is",
                           "from a record", "from a script", "[object Object]", "[object Object]", "42"}));
    EXPECT_EQ(page.js("zuvApp.describeError()"), "未知错误");
    // Pins the whole public surface of zuvApp: a new export fails here until it is added to the
    // list.
    EXPECT_EQ(page.js("Object.keys(zuvApp).sort()"), json::array({"createApp", "describeError"}));
}

TEST_F(Core, FormatTimeWritesLocalTimeWithLeadingZeros) {
    // The app is created but not started, which is enough to reach its helpers and sends no
    // command.
    page.run("window.app = zuvApp.createApp(zuvBridge, window);");
    // The dates are built from local parts, so the expected texts hold in any time zone. Months
    // count from zero: month 0 is written 01 and month 11 is written 12. The year 999 is padded to
    // 0999, and a time of 0 counts as no time and gives an empty text instead of a date in 1970.
    json got = page.js(R"([
        [0, null, undefined].map((v) => app._app.formatTime(v)),
        app._app.formatTime(new Date(2024, 0, 5, 3, 4).getTime()),
        app._app.formatTime(new Date(2024, 11, 31, 23, 59).getTime()),
        app._app.formatTime(new Date(2023, 9, 10, 0, 0).getTime()),
        app._app.formatTime(new Date(999, 1, 2, 12, 30).getTime())])");
    EXPECT_EQ(got, json::array({json::array({"", "", ""}), "2024-01-05 03:04", "2024-12-31 23:59",
                                "2023-10-10 00:00", "0999-02-02 12:30"}));
}

TEST_F(Core, CreatingAnInstanceTouchesNothingAndOffersItsActions) {
    json before = page.js("document.body.innerHTML.length");
    json members = page.js("Object.keys(zuvApp.createApp(zuvBridge, window)).sort()");
    EXPECT_EQ(page.js("document.body.innerHTML.length"), before);
    // The exact list of enumerable members, so adding or removing an action means changing it
    // here. The other tests also use app._app, which is absent from this list because it does not
    // show up in Object.keys.
    EXPECT_EQ(members, json::array({"_clearDetail",
                                    "_closeEditor",
                                    "_closeImport",
                                    "_closeVaultRecoveryDialog",
                                    "_doSync",
                                    "_finishRecover",
                                    "_openEditor",
                                    "_openImport",
                                    "_openPasswordDialog",
                                    "_openRecover",
                                    "_openSettings",
                                    "_parseImport",
                                    "_refreshEntries",
                                    "_renderEditorFields",
                                    "_runImport",
                                    "_saveEditor",
                                    "_savePassword",
                                    "_selectEntry",
                                    "_showLogin",
                                    "_showRegister",
                                    "_state",
                                    "_submitLogin",
                                    "_submitRecoverCode",
                                    "_submitRecoverPassword",
                                    "_submitRegister",
                                    "start"}));
    EXPECT_TRUE(page.calls().empty());
    // An object without a document is turned away with a sentence of its own, before any element
    // is looked up on it.
    Outcome outside = page.run("zuvApp.createApp(zuvBridge, { location: 1 });");
    EXPECT_EQ(outside.error, json("Error: createApp 需要一个浏览器环境（window）"));
}

TEST_F(Core, TheSyncChipShowsTheFirstMatchingStateFailureFirst) {
    start_locked();
    // The failure is separate from the status record: it lives in the app's state, and the chip is
    // drawn from both together.
    struct Row {
        std::string sync_error;
        json status;
        std::string text, cls, title;
    };
    // The rows run from the strongest state to the weakest, and the upper ones also carry weaker
    // states. The first has an error, 3 pending and 1 conflict and shows the error; the second has
    // 5 pending and 2 conflicts and shows the conflicts.
    const std::vector<Row> table{
        {"连不上服务器：timeout", status({{"bound", true}, {"pending", 3}, {"conflicts", 1}}), "同步失败",
         "chip warn", "连不上服务器：timeout"},
        {"", status({{"bound", true}, {"pending", 5}, {"conflicts", 2}}), "冲突 2 条", "chip warn",
         "有改动撞在一起了，去「设置 → 冲突」里选一个版本"},
        {"", status({{"bound", true}, {"pending", 3}}), "待同步 3 条", "chip pending", "点一下立即同步"},
        {"", status({{"bound", false}}), "未接账号", "chip", "本地库的数据不会离开这台机器"},
        {"", status({{"bound", true}}), "已同步", "chip ok", "已经是最新的"},
    };
    for (const auto& row : table) {
        // syncError is set before applyStatus because applyStatus does the drawing. All rows share
        // one page, so each drawing must also replace the class and title left by the row before.
        page.run("app._state.syncError = " + lit(row.sync_error) + "; app._app.applyStatus(" +
                 row.status.dump() + ");");
        EXPECT_EQ(
            page.js("[el('sync-state').textContent, el('sync-state').className, el('sync-state').title]"),
            json::array({row.text, row.cls, row.title}))
            << row.status.dump();
    }
}

TEST_F(Core, AStatusRecordFillsTheAccountTextsAndTheServerField) {
    // Read before the app is started, so these are the texts the page carries in its own markup.
    EXPECT_EQ(page.js("[el('sync-state').textContent, el('sync-state').title, el('account-name').textContent,"
                      " el('account-id').textContent]"),
              json::array({"未同步", "点一下立即同步", "本地用户", "密库已安全解锁"}));
    start_locked();
    auto texts = [&] {
        return page.js(
            "[el('account-name').textContent, el('account-id').textContent,"
            " el('settings-account').textContent, el('settings-server').value]");
    };
    page.run("app._app.applyStatus(" + status({{"server_url", "https://vault.example"}}).dump() + ");");
    EXPECT_EQ(texts(), json::array({"本地用户", "仅保存在这台设备", "本地库（还没有接账号）",
                                    "https://vault.example"}));
    // Fields not named here take the defaults of status(), which is where the server address
    // expected below comes from. It also shows that a later record replaces the address of the
    // earlier one.
    page.run("app._app.applyStatus(" + status({{"bound", true}, {"login_name", "alice"}}).dump() + ");");
    EXPECT_EQ(texts(), json::array({"alice", "密库已安全解锁", "已接账号：alice", "http://127.0.0.1:8787"}));
    // A bound account with an empty name falls back to the local user's name in the menu, while
    // the settings line keeps its prefix with nothing after it. A null address leaves the field
    // empty instead of showing the word null.
    page.run("app._app.applyStatus(" +
             status({{"bound", true}, {"login_name", ""}, {"server_url", nullptr}}).dump() + ");");
    EXPECT_EQ(texts(), json::array({"本地用户", "密库已安全解锁", "已接账号：", ""}));
}

TEST_F(Core, StartShowsTheLogInScreenForALockedVault) {
    start_locked();
    EXPECT_TRUE(page.hidden("boot"));
    // The order is part of the check: status first, then the flow test plan, and the remembered
    // login last, once the log-in screen is chosen. entry_kinds is not asked for while the vault
    // is locked.
    EXPECT_EQ(page.names(), (std::vector<std::string>{"status", "flow_test_plan", "remembered_login"}));
    EXPECT_EQ(page.app().listener_count("main"), 1u);  // subscribed before the status was read
    EXPECT_TRUE(page.hidden("view-main"));
}

TEST_F(Core, StartEntersTheMainViewOfAnUnlockedVault) {
    page.answer("status", status({{"unlocked", true}, {"bound", true}, {"login_name", "alice"}}));
    page.start();
    ASSERT_TRUE(page.wait_for("window.appStarted"));
    EXPECT_FALSE(page.hidden("view-main"));
    EXPECT_TRUE(page.hidden("view-login"));
    EXPECT_EQ(page.count("entry_kinds"), 1u);
    EXPECT_EQ(page.count("status"), 2u);  // the start's own read, then the main view's
    EXPECT_EQ(page.text("account-name"), "alice");
    // The remembered login belongs to the log-in screen, which this start skips.
    EXPECT_EQ(page.count("remembered_login"), 0u);
}

TEST_F(Core, StartHandsTheSelfTestAndTheFlowTestToTheirRunners) {
    page.answer("status", status({{"self_test", true}}));
    // The app is built by hand instead of through page.start, so that the runners can be replaced
    // between its creation and its start.
    page.run(R"(window.app = zuvApp.createApp(zuvBridge, window);
        app._app.runSelfTest = () => { window.ran = 'self-test'; };
        app._app.runFlowTest = (plan) => { window.ran = plan; };
        await app.start();)");
    EXPECT_EQ(page.js("window.ran"), "self-test");
    // The self-test flag in the status settles the choice, so the start does not go on to ask for
    // a flow test plan.
    EXPECT_EQ(page.count("flow_test_plan"), 0u);

    // A fresh page drops the self-test status arranged above; with it still in place the flow test
    // would not be reached.
    page.reset();
    json plan = {{"role", "seed"}, {"server_url", "http://127.0.0.1:1"}};
    page.answer("flow_test_plan", plan);
    page.run(R"(window.app = zuvApp.createApp(zuvBridge, window);
        app._app.runFlowTest = (plan) => { window.ran = plan; };
        await app.start();)");
    // The runner gets the plan exactly as the program sent it, and with a plan present neither the
    // log-in screen nor the main view is opened.
    EXPECT_EQ(page.js("window.ran"), plan);
    EXPECT_TRUE(page.hidden("view-login"));
    EXPECT_TRUE(page.hidden("view-main"));
}

TEST_F(Core, AFailedStartIsReportedAndShownOnTheLogInScreen) {
    struct Row {
        std::string failing;
        bool unlocked;
    };
    // The three commands cover the stages of a start. entry_kinds is requested on the way into the
    // main view, so its row needs an unlocked vault to get that far.
    for (const Row& row : {Row{"status", false}, Row{"flow_test_plan", false}, Row{"entry_kinds", true}}) {
        page.reset();
        // The order matters for the status row: the failure is arranged after the answer for the
        // same command and takes its place.
        page.answer("status", status({{"unlocked", row.unlocked}}));
        page.fail(row.failing, "打不开本地库：磁盘满了");
        page.start();
        ASSERT_TRUE(page.wait_for("window.appStarted")) << row.failing;
        const json report = {{"report", {{"stage", "start-failed"}, {"error", "打不开本地库：磁盘满了"}}}};
        // args_of returns the arguments of every such call, so comparing with a list of one also
        // proves that the failure is reported once.
        EXPECT_EQ(page.args_of("report_self_test"), std::vector<json>{report}) << row.failing;
        // This holds for the entry_kinds row too: although the vault is unlocked, a failed start
        // ends on the log-in screen and not in a half-filled main view.
        EXPECT_FALSE(page.hidden("view-login")) << row.failing;
        EXPECT_TRUE(page.hidden("view-main")) << row.failing;
        EXPECT_EQ(page.text("login-output"), "打不开本地库：磁盘满了");
        EXPECT_TRUE(page.has_class("login-output", "error"));
    }
}

// The page of this fixture does not start by itself, which lets the other tests arrange replies
// first and then call page.start.
TEST_F(Core, WithNoAutoStartTheBootLineStaysAndNoControlReacts) {
    // A timer queued now runs after the page's own start task.
    page.run("await new Promise((resolve) => setTimeout(resolve, 0));");
    page.click("to-register");
    page.click("login-go");
    EXPECT_FALSE(page.hidden("boot"));
    EXPECT_TRUE(page.hidden("view-register"));
    EXPECT_TRUE(page.calls().empty());
}

TEST_F(Core, WithoutTheFlagThePageStartsItselfOnce) {
    // The argument true lets the page start on its own.
    page.reset(true);
    ASSERT_TRUE(page.wait_for("!el('view-login').hidden"));
    // remembered_login is the last command of a locked start, so once it has arrived the counts
    // below cover the whole start; a second start would show as another status call or another
    // listener.
    ASSERT_TRUE(page.wait_for_calls("remembered_login"));
    EXPECT_EQ(page.count("status"), 1u);
    EXPECT_TRUE(page.hidden("boot"));
    EXPECT_EQ(page.app().listener_count("main"), 1u);
}

TEST_F(Core, AMissingElementStopsTheStartWithItsNameOnTheBootLine) {
    // The extra script runs before the page's own, so the replaced lookup is in place when the app
    // collects its elements. It hides login-go and passes other names on to the original function.
    page.reset(true,
               "const byId = Document.prototype.getElementById;"
               "Document.prototype.getElementById = function (id) {"
               "  return id === 'login-go' ? null : byId.call(this, id); };");
    ASSERT_TRUE(page.wait_for("el('boot').textContent !== '正在打开本地库…'"));
    EXPECT_EQ(page.text("boot"), "界面启动失败：界面上没有这个元素：login-go");
    EXPECT_FALSE(page.hidden("boot"));
    // The elements are looked up before any command is sent, so a broken page does not reach the
    // program.
    EXPECT_TRUE(page.calls().empty());
}

TEST_F(Core, AManualSyncKeepsItsFailureOnTheChipUntilASyncSucceeds) {
    page.answer("status", status({{"unlocked", true}, {"bound", true}, {"pending", 3}}));
    page.start();
    ASSERT_TRUE(page.wait_for("window.appStarted"));

    // The list reload is replaced by a counter: it has to stay at 0 after a failed sync and reach
    // 1 after a successful one.
    page.run("window.listed = 0; app._app.refreshEntries = () => { window.listed += 1; };");

    page.reply("sync_now", Reply::error("连不上服务器：拒绝连接"));
    page.reply("status", Reply::error("内部状态锁坏了"));  // the re-read fails too
    page.run("await app._doSync();");
    // The title still holds the sync's own sentence and not that of the failed status read. busy
    // is false again, because a failed sync that left it set would block the next one.
    EXPECT_EQ(
        page.js("[el('sync-state').textContent, el('sync-state').title, app._state.busy, window.listed]"),
        json::array({"同步失败", "连不上服务器：拒绝连接", false, 0}));

    // The next sync is accepted; one that succeeds (even pulling nothing)
    // clears the failure and reads list and status again.
    page.answer("sync_now", sync_report({{"pulled", 0}}));
    page.click("sync-state");
    // Both conditions are awaited because the list and status are read again within the same
    // action; the counters are reliable once it is no longer busy.
    ASSERT_TRUE(page.wait_for("el('sync-state').textContent === '待同步 3 条' && !app._state.busy"));
    EXPECT_EQ(page.count("sync_now"), 2u);
    EXPECT_EQ(page.js("window.listed"), 1);
    EXPECT_EQ(page.js("app._state.lastSync.outcome"), "noop");

    // A report carrying an error marks the chip as failed as well.
    page.answer("sync_now", sync_report({{"error", "服务器返回 500（x）：y"}, {"outcome", "retryable"}}));
    // Here the command itself succeeds and the failure sits inside the report, so _doSync has to
    // look at the error field and not only at a rejection.
    page.run("await app._doSync();");
    EXPECT_EQ(page.text("sync-state"), "同步失败");
}

// A manual sync asked for while a background pass runs does not run: its
// report says "running", and the failure on the chip stands until a pass
// that ran says otherwise.
TEST_F(Core, AManualSyncDuringABackgroundPassKeepsTheFailure) {
    page.answer("status", status({{"unlocked", true}, {"bound", true}}));
    page.start();
    ASSERT_TRUE(page.wait_for("window.appStarted"));
    page.emit_sync(sync_report({{"error", "连不上服务器：超时"}, {"noop", false}, {"outcome", "retryable"}}));
    ASSERT_TRUE(page.wait_for("el('sync-state').textContent === '同步失败'"));

    // This report has no error, so taking it for a finished sync would wrongly clear the chip.
    page.answer("sync_now", sync_report({{"noop", false}, {"outcome", "running"}}));
    page.run("await app._doSync();");
    EXPECT_EQ(page.count("sync_now"), 1u);
    // lastSync still says retryable: the running report is not stored, and the last pass that
    // really ran stays on record.
    EXPECT_EQ(page.js("[el('sync-state').textContent, el('sync-state').title, app._state.lastSync.outcome]"),
              json::array({"同步失败", "连不上服务器：超时", "retryable"}));
}

// A pass that moved records, pulled or pushed, reached the server: it ends
// an earlier failure. One that changed nothing leaves it.
TEST_F(Core, ABackgroundPassClearsAFailureOnlyWhenItMovedRecords) {
    page.answer("status", status({{"unlocked", true}, {"bound", true}}));
    page.start();
    ASSERT_TRUE(page.wait_for("window.appStarted"));

    // Both directions are tried in one page. Every round starts by emitting a failure, since the
    // round before ended with the chip cleared.
    for (const char* moved : {"pulled", "pushed"}) {
        SCOPED_TRACE(moved);
        page.emit_sync(sync_report({{"error", "连不上服务器：超时"}}));
        ASSERT_TRUE(page.wait_for("el('sync-state').textContent === '同步失败'"));
        EXPECT_EQ(page.attr("sync-state", "title"), "连不上服务器：超时");

        // A pass that moved nothing still makes the page read the status. Waiting for one call
        // more than before proves the event was handled, so the unchanged chip is a decision and
        // not a delay.
        std::size_t statuses = page.count("status");
        page.emit_sync(sync_report({{"pulled", 0}}));
        ASSERT_TRUE(page.wait_for_calls("status", statuses + 1));
        page.run("await zuvBridge.status();");  // the refresh's reply has been drawn by now
        EXPECT_EQ(page.text("sync-state"), "同步失败");

        page.emit_sync(sync_report({{moved, 1}, {"noop", false}, {"outcome", "synced"}}));
        ASSERT_TRUE(page.wait_for("el('sync-state').textContent === '已同步'"));
        EXPECT_EQ(page.js(std::string("app._state.lastSync.") + moved), 1);
    }
}

TEST_F(Core, ASyncEventDuringABusyActionRecordsTheReportAndRedrawsNothing) {
    start_locked();
    // Holding the reply keeps the sign-in unfinished, and the app busy, for as long as the test
    // needs.
    page.hold("login");
    page.type("login-name", "alice");
    page.type("login-password", "correct horse");
    page.click("login-go");
    ASSERT_TRUE(page.wait_held("login"));
    std::size_t calls = page.calls().size();

    page.emit_sync(sync_report({{"error", "连不上服务器：超时"}}));
    ASSERT_TRUE(page.wait_for("app._state.syncError === '连不上服务器：超时'"));
    // A manual sync is refused while the sign-in runs.
    page.click("sync-state");
    page.run("await app._doSync();");
    // The total stays the same, so neither the two attempts at a manual sync nor the sync event
    // itself sent a command.
    EXPECT_EQ(page.calls().size(), calls);
    EXPECT_EQ(page.text("sync-state"), "未接账号");

    // The next status refresh still shows the failure.
    page.release("login", Reply::error("密码不对"));
    ASSERT_TRUE(page.wait_for("!app._state.busy"));
    page.run("await app._app.refreshStatus();");
    EXPECT_EQ(page.text("sync-state"), "同步失败");
}

TEST_F(Core, TheAccountMenuOpensOnAClickAndThePointerOnlyKeepsItOpen) {
    page.answer("status", status({{"unlocked", true}, {"bound", true}}));
    page.start();
    ASSERT_TRUE(page.wait_for("window.appStarted"));
    // Returns the visible state together with aria-expanded, so every check also proves that the
    // two agree.
    auto open = [&] {
        return page.js("[!el('account-menu').hidden, el('account-toggle').getAttribute('aria-expanded')]");
    };
    const std::string enter = "el('account-cluster').dispatchEvent(new PointerEvent('pointerenter'));";
    const std::string leave = "el('account-cluster').dispatchEvent(new PointerEvent('pointerleave'));";
    // The focus event is sent to the button and has to bubble to reach a listener on the
    // surrounding cluster; the pointer events above are sent to the cluster itself.
    const std::string focus =
        "el('account-toggle').dispatchEvent(new FocusEvent('focusin', { bubbles: true }));";

    EXPECT_EQ(open(), json::array({false, "false"}));
    // The pointer passing over the avatar and the focus arriving open
    // nothing; the click that follows them opens the menu and the next one
    // closes it.
    page.run(enter + focus);
    EXPECT_EQ(open(), json::array({false, "false"}));
    page.click("account-toggle");
    EXPECT_EQ(open(), json::array({true, "true"}));
    page.click("account-toggle");
    EXPECT_EQ(open(), json::array({false, "false"}));
    page.click("account-toggle");
    EXPECT_EQ(open(), json::array({true, "true"}));

    // Leaving and coming back (by the pointer or the focus) before the close
    // fires keeps it open.
    for (const std::string& back : {enter, focus}) {
        // The 300 ms outlast the delayed close that leaving sets off, so a close that was not
        // cancelled would show up here as a shut menu.
        page.run(leave + back + "await new Promise((resolve) => setTimeout(resolve, 300));");
        EXPECT_EQ(open(), json::array({true, "true"})) << back;
    }
    page.run(leave);
    ASSERT_TRUE(page.wait_for("el('account-menu').hidden"));
    // Coming back after it closed does not open it again.
    page.run(enter);
    EXPECT_EQ(open(), json::array({false, "false"}));

    // A click outside the cluster closes it; one inside does not.
    page.click("account-toggle");
    page.run("el('account-name').click();");
    EXPECT_EQ(open(), json::array({true, "true"}));
    page.run("document.querySelector('.sidebar').click();");
    EXPECT_EQ(open(), json::array({false, "false"}));

    // Escape closes it, and so does switching to a view that is not the
    // main view or the drawer.
    page.click("account-toggle");
    page.key("Escape");
    EXPECT_EQ(open(), json::array({false, "false"}));
    page.click("account-toggle");
    // The detail drawer lies beside the main view and leaves the menu alone; settings replaces the
    // main view and closes it.
    page.run("app._app.showView('detail');");
    EXPECT_EQ(open(), json::array({true, "true"}));
    page.run("app._app.showView('settings');");
    EXPECT_EQ(open(), json::array({false, "false"}));
}

TEST_F(Core, EscapeClosesTheDrawerButNeverAnOverlay) {
    page.answer("status", status({{"unlocked", true}, {"bound", true}}));
    page.start();
    ASSERT_TRUE(page.wait_for("window.appStarted"));
    // The replacement counts its calls and switches back to the main view, so the second Escape
    // finds no drawer open. The editor is simply made visible, without going through the app's own
    // way of opening it.
    page.run(
        R"(window.drawerClosed = 0; app._app.backToList = () => { window.drawerClosed += 1; app._app.showView('main'); };
        app._app.showView('detail'); el('editor').hidden = false;)");
    page.key("Escape");
    // The overlay lies on top, yet Escape goes past it to the drawer, so what is typed in an open
    // editor is not lost to a stray key.
    EXPECT_EQ(page.js("window.drawerClosed"), 1);
    EXPECT_FALSE(page.hidden("editor"));
    page.key("Escape");  // no drawer now: only the menu would close
    EXPECT_EQ(page.js("window.drawerClosed"), 1);
    EXPECT_FALSE(page.hidden("editor"));
}

}  // namespace
}  // namespace zuv::ui::testing
