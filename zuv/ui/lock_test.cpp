// Locking the vault: every overlay and dialog closes, and no password,
// recovery code or entry plaintext is left anywhere in the page.
#include "zuv/ui/page_harness.hpp"

namespace zuv::ui::testing {
namespace {

const json kUnlocked = status({{"unlocked", true}, {"bound", true}, {"login_name", "alice"}});
const json kLocked = status({{"unlocked", false}, {"bound", true}, {"login_name", "alice"}});

class Lock : public PageTest {
protected:
    void start_unlocked() {
        page.answer("status", kUnlocked);
        page.start();
        ASSERT_TRUE(page.wait_for("window.appStarted && !el('view-main').hidden"));
    }

    // Puts a secret everywhere one can be: every password input, the code
    // inputs and elements of every dialog, the editor, the paste and import
    // texts, the detail drawer; and opens every overlay and dialog.
    void fill_every_secret_place() {
        Outcome o = page.run(R"(
            const secret = (n) => 'SECRET-' + n;
            let n = 0;
            for (const input of document.querySelectorAll('input[type="password"]')) input.value = secret(n++);
            el('recover-code').value = 'ZU-RECOVER-INPUT';
            app._app.showVaultRecoveryDialog('ZU-VAULT-CODE');
            el('new-recovery-code').textContent = 'ZU-NEW-CODE';
            app._state.pendingNewRecovery = 'ZU-NEW-CODE';
            el('new-recovery-ack').checked = true; el('new-recovery-done').disabled = false;
            el('recover-new-code').textContent = 'ZU-RECOVERED-CODE';
            el('recover-new-ack').checked = true; el('recover-done').disabled = false;
            el('editor-name').value = 'SECRET-title';
            el('editor-notes').value = 'SECRET-notes';
            const field = document.createElement('input');
            field.type = 'text'; field.id = 'field-password'; field.value = 'SECRET-field';
            el('editor-fields').appendChild(field);
            app._state.editor = { uuid: 'u', isNew: false, values: { password: 'SECRET-field' } };
            el('paste-text').value = 'SECRET-paste';
            el('import-text').value = 'SECRET-import';
            const row = document.createElement('li'); row.textContent = 'SECRET-import-row';
            el('import-list').appendChild(row);
            app._state.import = [{ preview: { fields: { password: 'SECRET-import' } }, title: 't' }];
            app._app.showView('detail');
            el('detail-empty').hidden = true; el('detail-body').hidden = false;
            el('detail-body').textContent = 'SECRET-detail';
            app._state.detail = { fields: [{ value: 'SECRET-detail' }] }; app._state.selected = 'u';
            app._state.recover = { loginName: 'alice' };
            for (const id of ['import', 'editor', 'password', 'new-recovery', 'view-recover']) el(id).hidden = false;
            return n;)");
        ASSERT_TRUE(o.ok()) << o;
        ASSERT_EQ(o.value->get<int>(), 8);  // log-in, registration (2), recovery (2), password dialog (3)
    }
};

TEST_F(Lock, LeavesNoSecretInAnyInputOrElementAndClosesEveryOverlay) {
    start_unlocked();
    fill_every_secret_place();
    page.answer("lock", kLocked);
    page.click("account-toggle");
    page.click("do-lock");
    ASSERT_TRUE(page.wait_for("!el('view-login').hidden"));

    // Every input and text area, and the whole text of the document.
    EXPECT_EQ(page.js(R"(Array.from(document.querySelectorAll('input, textarea'))
        .filter((n) => /SECRET|ZU-/.test(n.value)).map((n) => n.id))"),
              json::array());
    EXPECT_EQ(page.js("document.body.textContent.match(/SECRET[-\\w]*|ZU-[-\\w]*/g)"), nullptr);
    EXPECT_EQ(page.js("Array.from(document.querySelectorAll('.overlay, .view')).filter((n) => "
                      "!n.hidden).map((n) => n.id)"),
              json::array({"view-login"}));
    EXPECT_EQ(page.js("[app._state.pendingVaultRecovery, app._state.pendingNewRecovery, app._state.editor,"
                      " app._state.import, app._state.detail, app._state.selected, app._state.recover]"),
              json::array({"", "", nullptr, nullptr, nullptr, nullptr, nullptr}));
    // Every confirmation starts unticked again, with its button disabled.
    EXPECT_EQ(
        page.js("['new-vault-recovery', 'new-recovery', 'recover-new'].map((p) => el(p + '-ack').checked)"),
        json::array({false, false, false}));
    EXPECT_EQ(
        page.js(
            "['new-vault-recovery-done', 'new-recovery-done', 'recover-done'].map((id) => el(id).disabled)"),
        json::array({true, true, true}));

    // The rest of what the lock does: the status applied, the menu closed,
    // the meter reset, the log-in screen ready.
    EXPECT_TRUE(page.hidden("account-menu"));
    EXPECT_EQ(page.text("register-strength-label"), "未设置");
    EXPECT_TRUE(page.disabled("login-go"));
    EXPECT_EQ(page.js("app._state.status.unlocked"), false);
    EXPECT_TRUE(page.wait_for_calls("remembered_login"));
    EXPECT_EQ(page.count("lock"), 1u);
}

TEST_F(Lock, KeepsWhatIsNoSecret) {
    start_unlocked();
    page.run(
        "el('login-name').value = 'alice'; el('recover-name').value = 'alice';"
        " el('search').value = 'bank';");
    page.answer("lock", kLocked);
    page.click("do-lock");
    ASSERT_TRUE(page.wait_for("!el('view-login').hidden"));
    EXPECT_EQ(page.js("[el('login-name').value, el('recover-name').value, el('search').value]"),
              json::array({"alice", "alice", "bank"}));
}

TEST_F(Lock, CallsEveryOwnersCloseFirst) {
    start_unlocked();
    page.run(R"(window.closedBy = [];
        for (const name of ['clearDetail', 'closeEditor', 'closeImport', 'closePasswordDialog'])
          app._app[name] = () => { closedBy.push(name); };)");
    page.answer("lock", kLocked);
    page.click("do-lock");
    ASSERT_TRUE(page.wait_for("!el('view-login').hidden"));
    EXPECT_EQ(page.js("closedBy"),
              json::array({"clearDetail", "closeEditor", "closeImport", "closePasswordDialog"}));
}

TEST_F(Lock, AFailedLockChangesNothing) {
    start_unlocked();
    page.run("app._app.showVaultRecoveryDialog('ZU-STAYS'); el('editor').hidden = false;");
    page.fail("lock", "内部状态锁坏了");
    page.click("do-lock");
    ASSERT_TRUE(page.wait_for_calls("lock"));
    page.run("await zuvBridge.status();");  // the lock's rejection has been handled by now
    EXPECT_FALSE(page.hidden("view-main"));
    EXPECT_TRUE(page.hidden("view-login"));
    EXPECT_FALSE(page.hidden("editor"));
    EXPECT_EQ(page.text("new-vault-recovery-code"), "ZU-STAYS");
    EXPECT_TRUE(page.hidden("login-output"));
}

// Texts from the user, another device or the server reach the document as
// text only.
class Markup : public PageTest {};

TEST_F(Markup, ErrorTextsAndNamesShowAsLiteralText) {
    const json named = status({{"unlocked", true}, {"bound", true}, {"login_name", kMarkup}});
    page.answer("remembered_login", {{"login_name", kMarkup}, {"saved_at", 1}});
    page.start();
    ASSERT_TRUE(page.wait_for("window.appStarted && !el('login-remembered').hidden"));
    EXPECT_EQ(page.text("login-remembered-who"), kMarkup);

    // An error text of a command, on the screen where the action started.
    page.fail("login_with_remembered", kMarkup);
    page.click("login-use-remembered");
    ASSERT_TRUE(page.wait_for("!app._state.busy && el('login-output').textContent !== ''"));
    EXPECT_EQ(page.text("login-output"), kMarkup);

    page.run("app._app.showView('register');");
    page.fail("generate_recovery_code", kMarkup);
    page.run(
        "el('register-name').value = 'a'; el('register-password').value = el('register-confirm').value = "
        "'12345678'; await app._submitRegister();");
    EXPECT_EQ(page.text("register-output"), kMarkup);
    // A received code with markup in it, quoted in the message.
    page.answer("generate_recovery_code", kMarkup);
    page.answer("register", named);
    page.run(
        "el('register-password').value = el('register-confirm').value = '12345678'; await "
        "app._submitRegister();");
    EXPECT_NE(page.text("register-output").find(json(kMarkup).dump()), std::string::npos);

    // The account's name from the status, a sync failure on the chip.
    page.answer("sync_now", sync_report({{"error", kMarkup}}));
    page.answer("status", named);
    page.run("app._app.applyStatus(" + named.dump() + "); await app._doSync();");
    EXPECT_EQ(page.text("account-name"), kMarkup);
    EXPECT_EQ(page.text("settings-account"), "已接账号：" + kMarkup);
    EXPECT_EQ(page.attr("sync-state", "title"), kMarkup);
    EXPECT_EQ(page.markup_effects(), (json{{"elements", 0}, {"ran", false}}));

    // A failed start's error text.
    page.reset();
    page.fail("status", kMarkup);
    page.start();
    ASSERT_TRUE(page.wait_for("window.appStarted"));
    EXPECT_EQ(page.text("login-output"), kMarkup);

    EXPECT_EQ(page.markup_effects(), (json{{"elements", 0}, {"ran", false}}));
}

}  // namespace
}  // namespace zuv::ui::testing
