// Recovery with the recovery code, the master-password dialog, the
// new-recovery overlay and the regeneration of the code: the page's own
// checks, the "ZU-" guard, the copied-acknowledgement rule, and that codes
// and passwords leave the page with their dialog.
#include <algorithm>

#include "zuv/ui/vault_fixtures.hpp"

namespace zuv::ui::testing {
namespace {

// The code that scripted replies hand out, while kOldCode is the one a user types. They differ so
// that a search of the page can tell which of them was left behind.
const std::string kCode = "ZU-AB12-CD34-EF56-GH78-JK90-LM12-NP34-QR56-ST78";
const std::string kOldCode = "ZU-OLD1-OLD2-OLD3-OLD4-OLD5-OLD6-OLD7-OLD8-OLD9";

// Takes json rather than a string so that tests can also reply with null, a number or an empty
// code.
json change_result(const json& code) { return {{"recovery_code", code}, {"rekeyed_records", 1}}; }

// Drives the recovery view through its three steps: name and old code, new password, new code. The
// helpers expect to be called in that order, starting from the login view.
class Recovery : public VaultTest {
protected:
    void start_on_login() {
        page.answer("entry_kinds", kinds());
        page.start();
        ASSERT_TRUE(page.wait_for("window.appStarted && !el('view-login').hidden"));
    }
    // The login name is typed even when it is empty, which overwrites one left from before; the
    // recovery view takes its own name from that field.
    void open_recover(const std::string& login_name = "") {
        page.type("login-name", login_name);
        page.click("to-recover");
        ASSERT_FALSE(page.hidden("view-recover"));
    }
    // One flag per step, true when it shows, in the order code, password, new code. Step two, for
    // instance, reads [false, true, false].
    json steps() {
        return page.js(
            "['recover-step-code', 'recover-step-password', 'recover-step-code-new']"
            ".map((id) => !el(id).hidden)");
    }
    // The secrets this view can hold: three inputs and the new code as shown. The account name is
    // left out because it may stay when the view is left.
    json recover_inputs() {
        return page.js(
            "['recover-code', 'recover-new', 'recover-new2'].map((id) => el(id).value)"
            ".concat([el('recover-new-code').textContent])");
    }
    // Needs the view on step one. The reply says the vault is unlocked, so from here on leaving
    // the view has to lock it again.
    void pass_step_one() {
        page.answer("open_vault_with_recovery", status({{"unlocked", true}, {"bound", false}}));
        page.type("recover-name", "alice");
        page.type("recover-code", kOldCode);
        page.click("recover-go");
        ASSERT_TRUE(page.wait_for("!el('recover-step-password').hidden && !app._state.busy"));
    }
    void type_new(const std::string& a, const std::string& b) {
        page.type("recover-new", a);
        page.type("recover-new2", b);
    }
};

TEST_F(Recovery, OpensOnStepOneWithTheLoginNameAndChecksItsInputs) {
    start_on_login();
    // Put into the field while the view is still hidden, to show that opening clears what an
    // earlier visit left.
    page.type("recover-code", "stale");
    open_recover("  alice  ");
    EXPECT_EQ(page.value("recover-name"), "alice");
    EXPECT_EQ(steps(), json::array({true, false, false}));
    EXPECT_EQ(recover_inputs(), json::array({"", "", "", ""}));
    EXPECT_TRUE(page.disabled("recover-done"));
    EXPECT_EQ(page.js("document.activeElement.id"), "recover-name");
    EXPECT_TRUE(page.hidden("view-login")) << "the recovery view replaces every other view";

    // Each pair blanks one of the two fields, and spaces or tabs count as blank. The explicit
    // std::string gives both pairs the same type, which the braced list needs.
    for (const auto& [name, code] : {std::pair{"   ", kOldCode}, std::pair{"alice", std::string(" \t ")}}) {
        page.type("recover-name", name);
        page.type("recover-code", code);
        page.click("recover-go");
        EXPECT_EQ(page.text("recover-output"), "账号名和恢复码都要填。");
        EXPECT_TRUE(page.has_class("recover-output", "error"));
    }
    barrier();
    EXPECT_EQ(page.count("open_vault_with_recovery"), 0u);

    // A refusal must leave step one as it was, ready for another try.
    page.fail("open_vault_with_recovery", "恢复码格式不对");
    page.type("recover-name", " alice ");
    page.type("recover-code", " " + kOldCode + " ");
    page.click("recover-go");
    ASSERT_TRUE(page.wait_for("el('recover-output').textContent === '恢复码格式不对'"));
    // The name and the code are trimmed for the call, while the input itself keeps its spaces.
    EXPECT_EQ(page.args_of("open_vault_with_recovery")[0],
              (json{{"login_name", "alice"}, {"recovery_code", kOldCode}}));
    EXPECT_EQ(steps(), json::array({true, false, false}));
    EXPECT_EQ(page.value("recover-code"), " " + kOldCode + " ") << "the inputs stay";
    EXPECT_FALSE(page.disabled("recover-go"));
}

TEST_F(Recovery, TheThreeStepsEndInTheVaultAndTheCodeMustBeAcknowledged) {
    start_on_login();
    open_recover("alice");
    pass_step_one();
    EXPECT_EQ(page.js("document.activeElement.id"), "recover-new");

    // The page's own checks send nothing.
    for (const auto& [a, b, message] : {std::tuple{"1234567", "1234567", "新密码太短了，至少 8 个字符。"},
                                        std::tuple{"12345678", "12345679", "两遍新密码不一样。"}}) {
        // The first pair has 7 characters, one below the minimum. The second has exactly 8, so it
        // passes the length check and fails on the comparison.
        type_new(a, b);
        page.click("recover-finish");
        EXPECT_EQ(page.text("recover-output"), message);
    }
    barrier();
    EXPECT_EQ(page.count("complete_recovery"), 0u);

    page.answer("complete_recovery", change_result(kCode));
    type_new("new-password-1", "new-password-1");
    page.click("recover-finish");
    ASSERT_TRUE(page.wait_for("!el('recover-step-code-new').hidden"));
    EXPECT_EQ(page.args_of("complete_recovery")[0], (json{{"new_password", "new-password-1"}}));
    EXPECT_EQ(steps(), json::array({false, false, true}));
    // As the new code appears, the old code and both password inputs are emptied in the same step.
    EXPECT_EQ(recover_inputs(), json::array({"", "", "", kCode}));
    EXPECT_FALSE(anywhere(kOldCode));
    EXPECT_FALSE(anywhere("new-password-1"));

    // The button follows the checkbox both ways: ticking enables it, and clearing the tick
    // disables it again.
    EXPECT_TRUE(page.disabled("recover-done"));
    page.check("recover-new-ack", true);
    EXPECT_FALSE(page.disabled("recover-done"));
    page.check("recover-new-ack", false);
    EXPECT_TRUE(page.disabled("recover-done"));

    // Installed before the click, so that the copied text ends up in window.__copied where the
    // test can read it.
    fake_clipboard();
    page.click("recover-new-copy");
    ASSERT_TRUE(page.wait_for("window.__copied.length === 1"));
    EXPECT_EQ(page.js("window.__copied[0]"), kCode);

    // The status has to say unlocked before the last click, which is expected to lead into the
    // main view.
    page.answer("status", kUnlocked);
    page.check("recover-new-ack", true);
    page.click("recover-done");
    ASSERT_TRUE(page.wait_for("!el('view-main').hidden"));
    EXPECT_TRUE(page.hidden("view-recover"));
    EXPECT_FALSE(anywhere(kCode));
    EXPECT_EQ(page.js("app._state.recover"), nullptr);
}

TEST_F(Recovery, ACodeThatIsNotAZuCodeIsNeverShown) {
    start_on_login();
    open_recover("alice");
    pass_step_one();
    const std::string tail = "）。旧恢复码已经作废，请到「设置 → 重新生成恢复码」再取一份并抄下来。";
    struct Case {
        json reply;
        // The received value as JSON text: strings keep their quotes, a number stands bare, and a
        // missing field reads as null.
        std::string received;
    };
    const Case cases[] = {
        {json{{"rekeyed_records", 1}}, "null"},
        {change_result(""), "\"\""},
        {change_result("XX-1234"), "\"XX-1234\""},
        {change_result(42), "42"},
    };
    // A reply without a usable code leaves the view on step two, so the cases can follow one
    // another without passing step one again.
    for (const auto& c : cases) {
        page.answer("complete_recovery", c.reply);
        type_new("new-password-1", "new-password-1");
        page.click("recover-finish");
        ASSERT_TRUE(
            page.wait_for("el('recover-output').textContent.startsWith('恢复完成了') && !app._state.busy"));
        // The message has to say that recovery itself succeeded, because the old code is void by
        // then and the user must fetch another one.
        EXPECT_EQ(page.text("recover-output"),
                  "恢复完成了，但没有拿到新的恢复码（收到的是：" + c.received + tail);
        EXPECT_EQ(steps(), json::array({false, true, false})) << c.received;
        EXPECT_EQ(page.text("recover-new-code"), "");
    }
}

TEST_F(Recovery, LeavingEmptiesTheCodesAndLocksAVaultOpenedOnTheCode) {
    start_on_login();

    // Before step 1 succeeded there is nothing to lock.
    open_recover("alice");
    page.type("recover-code", kOldCode);
    page.click("recover-cancel");
    ASSERT_FALSE(page.hidden("view-login"));
    EXPECT_EQ(recover_inputs(), json::array({"", "", "", ""}));
    EXPECT_EQ(page.value("recover-name"), "alice") << "the name stays";
    barrier();
    EXPECT_EQ(page.count("lock"), 0u);

    // Scripted once for the rounds below, each of which leaves a vault that step one has opened.
    page.answer("lock", kLocked);
    // Round 2 leaves at the password step, before complete_recovery is sent. Round 3 sends it
    // first and leaves with the new code on screen, not yet acknowledged.
    for (int leave_at = 2; leave_at <= 3; ++leave_at) {
        // Taken anew in each round, so a lock from the round before cannot satisfy the wait.
        std::size_t locks = page.count("lock");
        open_recover("alice");
        pass_step_one();
        type_new("new-password-1", "new-password-1");
        if (leave_at == 3) {
            page.answer("complete_recovery", change_result(kCode));
            page.click("recover-finish");
            ASSERT_TRUE(page.wait_for("!el('recover-step-code-new').hidden"));
        }
        page.click("recover-cancel");
        ASSERT_TRUE(page.wait_for_calls("lock", locks + 1)) << "step " << leave_at;
        EXPECT_FALSE(page.hidden("view-login"));
        EXPECT_EQ(recover_inputs(), json::array({"", "", "", ""})) << "step " << leave_at;
        EXPECT_FALSE(anywhere(kCode));
        EXPECT_FALSE(anywhere(kOldCode));

        open_recover("alice");
        EXPECT_EQ(steps(), json::array({true, false, false})) << "the next opening starts again";
        // Back to the login view, where the next round's open_recover() starts.
        page.click("recover-cancel");
    }

    // While a step's command runs, leaving waits for it.
    open_recover("alice");
    pass_step_one();
    // The reply carries the new code, so closing the view while the call is out would lose it. The
    // button is disabled, and a click on it must change nothing.
    page.hold("complete_recovery");
    type_new("new-password-1", "new-password-1");
    page.click("recover-finish");
    ASSERT_TRUE(page.wait_held("complete_recovery"));
    EXPECT_TRUE(page.disabled("recover-cancel"));
    page.click("recover-cancel");
    EXPECT_FALSE(page.hidden("view-recover"));
    page.release("complete_recovery", Reply::value(change_result(kCode)));
    ASSERT_TRUE(page.wait_for("!el('recover-step-code-new').hidden"));
    EXPECT_EQ(page.text("recover-new-code"), kCode) << "the new code is not lost";
}

// Opening the vault with the code starts a session of its own: a sync
// failure of the session before leaves the chip.
TEST_F(Recovery, OpeningWithTheCodeTakesTheOldSessionsFailureOffTheChip) {
    start_on_login();
    page.emit_sync(sync_report({{"error", "登录状态已失效，请重新登录（这台设备的令牌已经过期或被踢了）"},
                                {"noop", false},
                                {"outcome", "unauthorized"}}));
    // The failure must have reached the state first; otherwise the empty error checked at the end
    // would prove nothing.
    ASSERT_TRUE(page.wait_for("app._state.syncError !== ''"));
    open_recover();
    pass_step_one();
    // The reply in pass_step_one() has bound set to false, hence the chip's text for a vault
    // without an account.
    EXPECT_EQ(page.js("[app._state.syncError, el('sync-state').textContent]"), json::array({"", "未接账号"}));
}

// Starts from an unlocked vault with the settings open, since the buttons for changing the
// password and for regenerating the code are both used from there.
class PasswordDialog : public VaultTest {
protected:
    void open_dialog() {
        start_unlocked();
        page.run("app._openSettings();");
        ASSERT_TRUE(page.wait_for("!el('view-settings').hidden"));
        page.click("to-change-password");
        ASSERT_FALSE(page.hidden("password"));
    }
    void type_all(const std::string& old, const std::string& a, const std::string& b) {
        page.type("password-old", old);
        page.type("password-new", a);
        page.type("password-new2", b);
    }
    json inputs() {
        return page.js("['password-old', 'password-new', 'password-new2'].map((id) => el(id).value)");
    }
};

TEST_F(PasswordDialog, ChecksLocallyFirstAndKeepsTheInputsOnARefusal) {
    open_dialog();
    EXPECT_EQ(page.js("document.activeElement.id"), "password-old");
    struct Case {
        std::string old, a, b, message;
    };
    // Each row passes the checks before the one it fails. With all three fields empty the current
    // password is asked for first; 7 characters are too short; the last row has 8 characters on
    // both sides and differs in the final one.
    const Case cases[] = {
        {"", "", "", "请填当前密码。"},
        {"old-password", "1234567", "1234567", "新密码太短了，至少 8 个字符。"},
        {"old-password", "12345678", "1234567x", "两遍新密码不一样。"},
    };
    for (const auto& c : cases) {
        type_all(c.old, c.a, c.b);
        page.click("password-save");
        EXPECT_EQ(page.text("password-output"), c.message);
        EXPECT_TRUE(page.has_class("password-output", "error"));
    }
    barrier();
    EXPECT_EQ(page.count("change_password"), 0u);

    // This refusal comes from the command, not from the page's own checks. The inputs stay so that
    // the user can correct them, and cancelling is what empties them.
    page.fail("change_password", "当前密码不对");
    type_all("wrong-password", "new-password-1", "new-password-1");
    page.click("password-save");
    ASSERT_TRUE(page.wait_for("el('password-output').textContent === '当前密码不对'"));
    EXPECT_EQ(page.args_of("change_password")[0],
              (json{{"old_password", "wrong-password"}, {"new_password", "new-password-1"}}));
    EXPECT_EQ(inputs(), json::array({"wrong-password", "new-password-1", "new-password-1"}));
    EXPECT_FALSE(page.disabled("password-save"));

    page.click("password-cancel");
    EXPECT_TRUE(page.hidden("password"));
    EXPECT_EQ(inputs(), json::array({"", "", ""}));
}

TEST_F(PasswordDialog, TheNewCodeIsHandedOverOnlyWhenItIsAZuCode) {
    open_dialog();
    // The wording covers both changing the password and regenerating the code, so it speaks of the
    // password change with an "if".
    const std::string refusal_tail =
        "）。如果刚才那一步是「换密码」，它**已经生效**了，而旧恢复码已经作废 —— 请立刻到「设置 → "
        "重新生成恢复码」再取一份并抄下来。";
    // The password has changed even though the code is unusable. That is why the inputs are
    // emptied as after a success, while the dialog stays open to show the message.
    page.answer("change_password", change_result("not-a-code"));
    type_all("old-password", "new-password-1", "new-password-1");
    page.click("password-save");
    ASSERT_TRUE(page.wait_for("!app._state.busy && el('password-output').textContent !== ''"));
    EXPECT_EQ(page.text("password-output"), "没有拿到新的恢复码（收到的是：\"not-a-code\"" + refusal_tail);
    EXPECT_FALSE(page.hidden("password")) << "the dialog stays, with empty inputs";
    EXPECT_EQ(inputs(), json::array({"", "", ""}));
    EXPECT_TRUE(page.hidden("new-recovery"));

    page.answer("change_password", change_result(kCode));
    // Taken before the click, because a successful change must make the page read the status
    // again.
    std::size_t statuses = page.count("status");
    type_all("old-password", "new-password-1", "new-password-1");
    page.click("password-save");
    ASSERT_TRUE(page.wait_for("!el('new-recovery').hidden"));
    EXPECT_TRUE(page.hidden("password"));
    EXPECT_EQ(inputs(), json::array({"", "", ""}));
    EXPECT_EQ(page.text("new-recovery-code"), kCode);
    // The state holds the code as long as the overlay shows it; closing the overlay has to clear
    // both places.
    EXPECT_EQ(page.js("app._state.pendingNewRecovery"), kCode);
    EXPECT_TRUE(page.wait_for_calls("status", statuses + 1));

    EXPECT_TRUE(page.disabled("new-recovery-done"));
    page.check("new-recovery-ack", true);
    EXPECT_FALSE(page.disabled("new-recovery-done"));
    fake_clipboard();
    page.click("new-recovery-copy");
    ASSERT_TRUE(page.wait_for("window.__copied.length === 1"));
    EXPECT_EQ(page.js("window.__copied[0]"), kCode);
    // Counted afresh: closing the overlay must cause a status read of its own, apart from the one
    // after the change.
    statuses = page.count("status");
    page.click("new-recovery-done");
    EXPECT_TRUE(page.hidden("new-recovery"));
    EXPECT_EQ(page.js("[el('new-recovery-code').textContent, app._state.pendingNewRecovery]"),
              json::array({"", ""}));
    EXPECT_FALSE(anywhere(kCode));
    EXPECT_TRUE(page.wait_for_calls("status", statuses + 1));

    // A fresh code shown again asks for a fresh acknowledgement.
    page.run("app._app.showNewRecoveryDialog(" + lit(kCode) + ");");
    // The box was ticked the last time the overlay was open, and that tick must not carry over to
    // the next showing.
    EXPECT_EQ(page.js("[el('new-recovery-ack').checked, el('new-recovery-done').disabled]"),
              json::array({false, true}));
}

// While the change runs "取消" waits, so the answer that the password has
// changed without a new code is read in the dialog that is still showing.
TEST_F(PasswordDialog, CancelWaitsForTheChange) {
    open_dialog();
    // Held so that the test can try to cancel while the change is still running.
    page.hold("change_password");
    type_all("old-password", "new-password-1", "new-password-1");
    page.click("password-save");
    ASSERT_TRUE(page.wait_held("change_password"));
    EXPECT_TRUE(page.disabled("password-cancel"));
    page.click("password-cancel");
    EXPECT_FALSE(page.hidden("password"));

    // A null code means the password has changed but there is nothing to hand over, which the user
    // can read only if the dialog is still open.
    page.release("change_password", Reply::value(change_result(nullptr)));
    ASSERT_TRUE(page.wait_for("!app._state.busy"));
    EXPECT_FALSE(page.hidden("password"));
    EXPECT_TRUE(page.displayed("password-output"));
    EXPECT_TRUE(page.text("password-output").starts_with("没有拿到新的恢复码（收到的是：null）"));
    EXPECT_FALSE(page.disabled("password-cancel"));
    // Once the change has ended, the same button works again.
    page.click("password-cancel");
    EXPECT_TRUE(page.hidden("password"));
}

// The brightest colour channel that the window shows in the element's box
// (box: left, top, right, bottom in the page), read from the display at
// once: what is on screen, not what the page would draw now, so it can be
// read while a command holds the main loop.
int brightest_shown(const json& box) {
    // The box is given relative to the web view, but the picture is taken from the toplevel
    // window, so its corner is translated first.
    GtkWidget* view = GTK_WIDGET(find_view());
    GtkWidget* top = gtk_widget_get_toplevel(view);
    int x = 0, y = 0;
    // Every failure to read the screen gives -1, which no real channel value can be. Callers must
    // rule it out before testing an upper limit, since -1 would pass one.
    if (!gtk_widget_translate_coordinates(view, top, box[0].get<int>(), box[1].get<int>(), &x, &y)) return -1;
    // The size is right minus left by bottom minus top: a box of 100, 200, 160, 230 gives a
    // picture of 60 by 30. The caller owns the returned pixbuf, hence the unref below.
    GdkPixbuf* shot =
        gdk_pixbuf_get_from_window(gtk_widget_get_window(top), x, y, box[2].get<int>() - box[0].get<int>(),
                                   box[3].get<int>() - box[1].get<int>());
    if (!shot) return -1;
    // Rows can be padded, so a pixel is found by the stride and not by width times channels. A
    // fourth channel would be alpha, which the loop over three leaves out.
    const int channels = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
    const guchar* pixels = gdk_pixbuf_read_pixels(shot);
    int best = 0;
    for (int row = 0; row < gdk_pixbuf_get_height(shot); ++row)
        for (int col = 0; col < gdk_pixbuf_get_width(shot); ++col)
            for (int c = 0; c < 3; ++c) best = std::max(best, int{pixels[row * stride + col * channels + c]});
    g_object_unref(shot);
    return best;
}

// The change holds the window's main loop, as every such command does in the
// program, so what the window shows as it starts stays for the whole change:
// "取消" must already be drawn faded then.
TEST_F(PasswordDialog, TheButtonsAreDrawnDisabledBeforeTheChangeHoldsTheWindow) {
    open_dialog();
    type_all("old-password", "new-password-1", "new-password-1");
    // Rounded inwards, so that no pixel from outside the button is measured: a left edge of 10.4
    // becomes 11 and a right edge of 70.6 becomes 70.
    const json box = page.js(
        "(() => { const b = el('password-cancel').getBoundingClientRect(); return [Math.ceil(b.left),"
        " Math.ceil(b.top), Math.floor(b.right), Math.floor(b.bottom)]; })()");
    // Its text, drawn in --text (241, 243, 239) on the card, at 45 % once disabled.
    ASSERT_TRUE(page.shown()) << "the window does not show what the page drew";
    // The reading for the enabled button. Its text peaks near 243, and without this check a dark
    // or covered window would pass the test for faded text below.
    ASSERT_GT(brightest_shown(box), 230) << "the dialog is not on screen";
    // Stays at -1 if the hook does not run or cannot read the screen, and the check for at least 0
    // then fails.
    int shown = -1;
    // The hook reads the display while the command runs, so it sees what had been drawn by then
    // and not what the page would draw afterwards.
    page.on_run("change_password", [&] { shown = brightest_shown(box); });
    page.answer("change_password", change_result(kCode));
    page.click("password-save");
    ASSERT_TRUE(page.wait_for_calls("change_password"));
    EXPECT_GE(shown, 0);
    // At 45 % the brightest channel gives about 109 of its 243, and the card behind adds 55 % of
    // its own value. A card channel of 40 would add 22 and make 131, still under the limit, while
    // enabled text is far above it.
    EXPECT_LT(shown, 140) << "the window still showed \"取消\" as it looks enabled";
    // Lets the reply be handled to the end before the test is over.
    ASSERT_TRUE(page.wait_for("!el('new-recovery').hidden"));
}

TEST_F(PasswordDialog, RegeneratingShowsTheCodeOrSaysWhatWentWrong) {
    open_dialog();
    // The dialog is needed here just for the way into the settings, which hold the button for
    // regenerating.
    page.click("password-cancel");

    // While the call is held, the progress text can be checked: it shows without the error style,
    // and the button is disabled against a second request.
    page.hold("regenerate_recovery");
    page.click("to-regenerate-recovery");
    ASSERT_TRUE(page.wait_held("regenerate_recovery"));
    EXPECT_EQ(page.text("recovery-output"), "正在生成…");
    EXPECT_FALSE(page.has_class("recovery-output", "error"));
    EXPECT_TRUE(page.disabled("to-regenerate-recovery"));
    page.release("regenerate_recovery", Reply::error("请求太频繁，稍后再试"));
    ASSERT_TRUE(page.wait_for("el('recovery-output').textContent === '请求太频繁，稍后再试'"));
    EXPECT_TRUE(page.has_class("recovery-output", "error"));
    EXPECT_TRUE(page.hidden("new-recovery"));
    EXPECT_FALSE(page.disabled("to-regenerate-recovery"));

    // A call that succeeds with null must be reported like a bad code, and the overlay must not
    // open without a code to show.
    page.answer("regenerate_recovery", nullptr);
    page.click("to-regenerate-recovery");
    ASSERT_TRUE(page.wait_for(
        "el('recovery-output').textContent.startsWith('没有拿到新的恢复码（收到的是：null）')"));
    EXPECT_TRUE(page.hidden("new-recovery"));

    page.answer("regenerate_recovery", kCode);
    // Called directly and awaited, so the overlay and the cleared progress text can be checked at
    // once without polling.
    Outcome o = page.run("await app._app.regenerateRecovery();");
    ASSERT_TRUE(o.ok()) << o;
    EXPECT_FALSE(page.hidden("new-recovery"));
    EXPECT_TRUE(page.hidden("recovery-output")) << "正在生成… is cleared";
    EXPECT_EQ(page.text("new-recovery-code"), kCode);
    EXPECT_EQ(page.js("app._state.pendingNewRecovery"), kCode);
}

}  // namespace
}  // namespace zuv::ui::testing
