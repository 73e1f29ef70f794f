// Signing in, the password remembered on this machine, registration with
// its strength meter and the backup-key overlay.
#include "zuv/ui/vault_fixtures.hpp"

namespace zuv::ui::testing {
namespace {

// One value serves as the reply to login, login_with_remembered and register, and later as the
// status, because the page takes the account state from each of them in the same shape.
const json kSignedIn = status({{"unlocked", true}, {"bound", true}, {"login_name", "alice"}});
// The page shows a code only in its display form, so the upper-case prefix and the grouping matter
// here. ItCreatesTheAccountThenHandsOverTheCodeOnce also searches the body for the start of this
// value, so the two must change together.
const std::string kCode = "ZU-ABCD-EFGH-JKMN-PQRS-TVWX-YZ01-2345-6789-ABCD";

class SignIn : public PageTest {
protected:
    // The page asks for the remembered login while it starts, so a test must set that answer, and
    // the others the start depends on, before calling this.
    void start_on_login() {
        page.start();
        ASSERT_TRUE(page.wait_for("window.appStarted && !el('view-login').hidden"));
        ASSERT_TRUE(page.wait_for_calls("remembered_login"));
        // wait_for_calls shows only that the question was sent, not that its reply was handled.
        // This round trip also puts one more status call in the log, so tests that count status
        // have to count from a starting number.
        page.run("await zuvBridge.status();");  // the remembered answer has been drawn by now
    }
    // Types both values as given, spaces included, and returns after the click without waiting for
    // the sign-in. Callers then wait for the busy flag to drop or for a held call. The remember
    // box must be set beforehand, since its state decides what follows a successful login.
    void sign_in_as(const std::string& name, const std::string& password) {
        page.type("login-name", name);
        page.type("login-password", password);
        page.click("login-go");
    }
    // The first two values tell the two faces apart: false, true is the card with the remembered
    // account, and true, false is the form for name and password. The title and subtitle then
    // separate the plain form from the one reached through "another account".
    json face() {
        return page.js(
            "[el('login-remembered').hidden, el('login-manual-form').hidden, el('login-title').textContent,"
            " el('login-subtitle').textContent, el('login-remember').checked]");
    }
};

TEST_F(SignIn, TheButtonWaitsForANameThatIsNotBlankAndAPassword) {
    start_on_login();
    struct Row {
        std::string name, password;
        bool enabled;
    };
    // The name is judged without its outer spaces, the password as typed: three spaces are no
    // name, but a single space is a password.
    for (const Row& row :
         {Row{"", "", false}, Row{"   ", "pw", false}, Row{"alice", "", false}, Row{" alice ", " ", true}}) {
        page.type("login-name", row.name);
        page.type("login-password", row.password);
        EXPECT_EQ(!page.disabled("login-go"), row.enabled) << "'" << row.name << "' '" << row.password << "'";
    }
}

// The spaces around the name and in the password are there on purpose, to show which of the two
// values gets trimmed on its way to the commands.
TEST_F(SignIn, ASignInWithTheBoxTickedRemembersTheTrimmedNameAfterItSucceeded) {
    page.answer("login", kSignedIn);
    page.answer("remember_password", {{"login_name", "alice"}, {"saved_at", 5}});
    start_on_login();
    page.check("login-remember", true);
    sign_in_as("  alice ", " pass word ");
    ASSERT_TRUE(page.wait_for("!el('view-main').hidden && !app._state.busy"));
    // "  alice " goes out as "alice", while " pass word " keeps its outer spaces, because trimming
    // a password would make it a different one. The remembered copy has to match what was used to
    // sign in, so both calls carry the same pair.
    EXPECT_EQ(page.args_of("login")[0], (json{{"loginName", "alice"}, {"password", " pass word "}}));
    EXPECT_EQ(page.args_of("remember_password"),
              std::vector<json>{json({{"loginName", "alice"}, {"password", " pass word "}})});
    // remember_password came after login, and the password input is empty.
    auto names = page.names();
    // This comparison relies on the argument checks above. Had remember_password not been called,
    // find would return the end, whose index is larger than that of login, and the order check
    // alone would still pass.
    EXPECT_LT(std::find(names.begin(), names.end(), "login") - names.begin(),
              std::find(names.begin(), names.end(), "remember_password") - names.begin());
    EXPECT_EQ(page.value("login-password"), "");
    // The page takes over the reply of remember_password as its remembered login, without another
    // start.
    EXPECT_EQ(page.js("app._state.remembered.login_name"), "alice");
    EXPECT_EQ(page.count("forget_password"), 0u);
}

TEST_F(SignIn, UntickingTheBoxForgetsARememberedLoginAndOnlyThen) {
    // Nothing remembered and the box unticked: neither call.
    page.answer("login", kSignedIn);
    start_on_login();
    sign_in_as("alice", "pw");
    ASSERT_TRUE(page.wait_for("!el('view-main').hidden && !app._state.busy"));
    // The counts are unsigned, so a sum of zero means that neither command was called.
    EXPECT_EQ(page.count("remember_password") + page.count("forget_password"), 0u);

    // A login remembered, the box unticked: forgotten after the sign-in.
    page.reset();
    page.answer("remembered_login", {{"login_name", "alice"}, {"saved_at", 1}});
    page.answer("login", kSignedIn);
    page.answer("forget_password", true);
    start_on_login();
    // With a login remembered the form is hidden and the box is ticked. Switching to the form
    // leaves the tick in place, so the box has to be cleared separately before signing in.
    page.click("login-use-other");
    page.check("login-remember", false);
    // A different name than the remembered one: the old login is dropped because the box is clear,
    // even though another account signed in.
    sign_in_as("bob", "pw");
    ASSERT_TRUE(page.wait_for("!el('view-main').hidden && !app._state.busy"));
    EXPECT_EQ(page.count("forget_password"), 1u);
    EXPECT_EQ(page.count("remember_password"), 0u);
    EXPECT_EQ(page.text("login-output"), "已经忘掉这台机器上记住的密码。");
}

// A refused login must leave the screen ready for another try: the typed password stays, the
// button works again, and the ticked box has no effect because no sign-in succeeded.
TEST_F(SignIn, AFailedSignInKeepsThePasswordAndRemembersNothing) {
    page.fail("login", "密码不对，或者这个账号绑的是另一个密码库");
    start_on_login();
    page.check("login-remember", true);
    sign_in_as("alice", "wrong");
    // Waiting for the text alone could end while the action is still finishing, and the button
    // check below needs the page to be idle.
    ASSERT_TRUE(page.wait_for("el('login-output').textContent !== '' && !app._state.busy"));
    EXPECT_EQ(page.text("login-output"), "密码不对，或者这个账号绑的是另一个密码库");
    EXPECT_TRUE(page.has_class("login-output", "error"));
    EXPECT_EQ(page.value("login-password"), "wrong");
    EXPECT_FALSE(page.disabled("login-go"));
    EXPECT_FALSE(page.hidden("view-login"));
    EXPECT_EQ(page.count("remember_password") + page.count("forget_password"), 0u);
}

// Remembering comes after the login and may fail by itself. The main view must open all the same,
// with the keyring's error quoted inside a milder sentence.
TEST_F(SignIn, AFailedRememberLeavesTheSignInStanding) {
    page.answer("login", kSignedIn);
    page.fail("remember_password", "连不上系统钥匙环");
    start_on_login();
    page.check("login-remember", true);
    sign_in_as("alice", "pw");
    ASSERT_TRUE(page.wait_for("!el('view-main').hidden && !app._state.busy"));
    EXPECT_EQ(page.text("login-output"), "这次登录没能记住密码（连不上系统钥匙环）—— 不影响使用。");
    EXPECT_TRUE(page.has_class("login-output", "error"));
    // The failed command must not leave the page believing that a login is stored.
    EXPECT_EQ(page.js("app._state.remembered"), nullptr);
}

TEST_F(SignIn, ARememberedNameIsOfferedOnlyWhenItIsText) {
    struct Row {
        json reply;
        bool offered;
    };
    // The first five replies hold no usable name: no object at all, no login_name, a number, only
    // spaces, and a bare string in place of the object. In the last, "  alice  " is trimmed to
    // "alice" for both the card and the name input.
    const std::vector<Row> table{
        {nullptr, false},
        {{{"saved_at", 1}}, false},
        {{{"login_name", 7}}, false},
        {{{"login_name", "   "}}, false},
        {"alice", false},
        {{{"login_name", "  alice  "}, {"saved_at", 1}}, true},
    };
    for (const Row& row : table) {
        // Each row needs a fresh start, since the question is asked while the page starts and the
        // name drawn for one row would otherwise carry over to the next.
        page.reset();
        page.answer("remembered_login", row.reply);
        start_on_login();
        if (row.offered) {
            EXPECT_EQ(face(),
                      json::array({false, true, "欢迎回来", "使用这台设备保存的账号快速进入。", true}));
            EXPECT_EQ(page.text("login-remembered-who"), "alice");
            EXPECT_EQ(page.value("login-name"), "alice");
        } else {
            EXPECT_EQ(face(), json::array({true, false, "欢迎回来", "登录后继续访问你的加密密码库。", false}))
                << row.reply.dump();
            EXPECT_EQ(page.text("login-remembered-who"), "");
            EXPECT_EQ(page.value("login-name"), "");
        }
    }
}

// start_on_login does not fit here, because it expects the remembered reply to be drawn already.
// The reply is held back so that the typing surely comes first.
TEST_F(SignIn, ALateRememberedAnswerNeverReplacesATypedName) {
    page.hold("remembered_login");
    page.start();
    ASSERT_TRUE(page.wait_held("remembered_login"));
    page.type("login-name", "bob");
    page.release("remembered_login", Reply::value({{"login_name", "alice"}}));
    // The card showing alice proves that the late reply was handled. Without this wait, "bob"
    // could still be in the input merely because nothing had arrived yet.
    ASSERT_TRUE(page.wait_for("el('login-remembered-who').textContent === 'alice'"));
    EXPECT_EQ(page.value("login-name"), "bob");
}

// The user did not ask this question, so its failure puts no error on the screen and the page
// falls back to the same form as with nothing remembered.
TEST_F(SignIn, AFailedRememberedQuestionShowsTheFormSilently) {
    page.fail("remembered_login", "钥匙环锁着");
    start_on_login();
    EXPECT_EQ(face(), json::array({true, false, "欢迎回来", "登录后继续访问你的加密密码库。", false}));
    EXPECT_TRUE(page.hidden("login-output"));
}

TEST_F(SignIn, TheRememberedPasswordSignsInWithoutPassingThroughThePage) {
    page.answer("remembered_login", {{"login_name", "alice"}, {"saved_at", 1}});
    // Holding the command keeps the page in the middle of the sign-in, so the progress text and
    // the disabled button can be checked before the reply lets it go on.
    page.hold("login_with_remembered");
    start_on_login();
    page.click("login-use-remembered");
    ASSERT_TRUE(page.wait_held("login_with_remembered"));
    EXPECT_EQ(page.text("login-output"), "正在用记住的密码登录…");
    EXPECT_FALSE(page.has_class("login-output", "error"));
    EXPECT_TRUE(page.disabled("login-use-remembered"));
    // An empty argument object: neither the name nor a password is sent from the page.
    EXPECT_EQ(page.args_of("login_with_remembered")[0], json::object());
    page.release("login_with_remembered", Reply::value(kSignedIn));
    ASSERT_TRUE(page.wait_for("!el('view-main').hidden && !app._state.busy"));
    EXPECT_TRUE(page.hidden("login-output"));
    EXPECT_FALSE(page.disabled("login-use-remembered"));
}

TEST_F(SignIn, AFailedRememberedSignInShowsItsSentenceThenTheForm) {
    page.answer("remembered_login", {{"login_name", "alice"}, {"saved_at", 1}});
    page.fail("login_with_remembered", "记住的密码已经打不开了");
    start_on_login();
    // Set after the start has used the first answer. The page asks again once the sign-in has
    // failed, and this null is what turns the card into the form. The error sentence has to
    // survive that second reading.
    page.answer("remembered_login", nullptr);  // the program dropped it
    page.click("login-use-remembered");
    ASSERT_TRUE(page.wait_for("!app._state.busy && !el('login-manual-form').hidden"));
    EXPECT_EQ(page.text("login-output"), "记住的密码已经打不开了");
    EXPECT_TRUE(page.has_class("login-output", "error"));
    EXPECT_TRUE(page.hidden("login-remembered"));
    EXPECT_TRUE(page.hidden("view-main"));
}

TEST_F(SignIn, RemovingTheRememberedLoginSaysWhetherOneExisted) {
    page.answer("remembered_login", {{"login_name", "alice"}, {"saved_at", 1}});
    // The three replies are used up in this order by three removals: one that deleted something,
    // one that found nothing, and one that failed.
    page.reply("forget_password", Reply::value(true));
    page.reply("forget_password", Reply::value(false));
    page.reply("forget_password", Reply::error("删不掉"));
    start_on_login();
    // The card is already drawn from the first answer. From here the page must hear that nothing
    // is remembered, or it would offer alice again after the removal.
    page.answer("remembered_login", nullptr);
    page.click("login-forget");
    ASSERT_TRUE(page.wait_for("!el('login-manual-form').hidden"));
    EXPECT_EQ(page.text("login-output"), "已经忘掉这台机器上记住的密码。");
    // Calling the function directly and awaiting it means the sentence is in place when run
    // returns, so no wait is needed before the check.
    page.run("await app._app.forgetRemembered();");
    EXPECT_EQ(page.text("login-output"), "这台机器上本来就没有记住密码。");
    EXPECT_FALSE(page.has_class("login-output", "error"));
    page.run("await app._app.forgetRemembered();");
    EXPECT_EQ(page.text("login-output"), "删不掉");
    EXPECT_TRUE(page.has_class("login-output", "error"));
}

// Switching to the form is not a removal. The box stays ticked, so a successful sign-in with the
// other account replaces the stored one, as the subtitle announces.
TEST_F(SignIn, AnotherAccountSwitchesToTheFormAndKeepsTheBox) {
    page.answer("remembered_login", {{"login_name", "alice"}, {"saved_at", 1}});
    start_on_login();
    page.click("login-use-other");
    EXPECT_EQ(face(), json::array({true, false, "登录密库",
                                   "输入其他账号与密码。登录成功后可替换当前保存的账号。", true}));
    EXPECT_EQ(page.js("document.activeElement.id"), "login-name");
    EXPECT_EQ(page.count("forget_password"), 0u);
}

TEST_F(SignIn, TheWeChatButtonOnlySaysItIsNotThereYet) {
    start_on_login();
    // The start has already made calls, so the log's length is taken first; an equal length after
    // the click shows that the button sent no command.
    std::size_t calls = page.calls().size();
    page.click("wechat-login");
    EXPECT_EQ(page.text("login-output"), "微信登录服务尚未接入，请先使用账号名和密码登录。");
    EXPECT_FALSE(page.has_class("login-output", "error"));
    EXPECT_EQ(page.calls().size(), calls);
}

TEST_F(SignIn, ASecondClickDuringASignInSendsNothing) {
    page.hold("login");
    start_on_login();
    sign_in_as("alice", "pw");
    ASSERT_TRUE(page.wait_held("login"));
    EXPECT_TRUE(page.disabled("login-go"));
    // Direct calls go past the disabled button, so it is the functions themselves that have to
    // refuse while the login is still held.
    page.run("await app._submitLogin(); await app._submitRegister();");
    EXPECT_EQ(page.count("login"), 1u);
    EXPECT_EQ(page.count("generate_recovery_code"), 0u);
    page.release("login", Reply::error("x"));
    ASSERT_TRUE(page.wait_for("!app._state.busy && !el('login-go').disabled"));
}

// The sign-in wakes the first background pass, which may end while the
// sign-in still reads the vault; a pass that reports during an action is not
// drawn. The first list is read again after that report, so it shows what
// the pass brought, not the vault read before it (empty, or rows without
// their titles).
TEST_F(SignIn, TheFirstListAfterASignInShowsWhatTheFirstPassBrought) {
    const json rows =
        json::array({summary("u-1", "login", "登录", "邮箱"), summary("u-2", "bank", "银行卡", "网银")});
    for (const bool remembered : {false, true}) {
        SCOPED_TRACE(remembered ? "the remembered password" : "the password");
        page.reset();
        if (remembered) page.answer("remembered_login", {{"login_name", "alice"}, {"saved_at", 1}});
        page.answer("login", kSignedIn);
        page.answer("login_with_remembered", kSignedIn);
        page.answer("list_entries", rows);
        // The hold catches the first read of the list, and the answer set just above serves the
        // read after it. The held read is released with an empty list, so the two titles can
        // appear only if the page reads the list again after the report.
        page.hold("list_entries");
        start_on_login();
        if (remembered)
            page.click("login-use-remembered");
        else
            sign_in_as("alice", "pw");
        ASSERT_TRUE(page.wait_held("list_entries"));
        page.emit_sync(sync_report({{"pulled", 2}, {"noop", false}, {"outcome", "synced"}}));
        // The report must have arrived before the held read is released. In the other order the
        // test would not cover a pass that ends during the sign-in.
        ASSERT_TRUE(page.wait_for("app._state.lastSync.pulled === 2"));
        page.release("list_entries", Reply::value(json::array()));  // read before the pass pulled
        ASSERT_TRUE(page.wait_for("!app._state.busy"));
        EXPECT_EQ(page.js("Array.from(el('entry-list').children).map((li) => li.children[0].textContent)"),
                  json::array({"邮箱", "网银"}));
        EXPECT_TRUE(page.hidden("list-empty"));
    }
}

// A sync failure belongs to the session it came in: signing in again ends
// it on the chip, though the passes that follow change nothing.
TEST_F(SignIn, SigningInAgainTakesTheOldSessionsFailureOffTheChip) {
    const std::string expired = "登录状态已失效，请重新登录（这台设备的令牌已经过期或被踢了）";
    for (const bool remembered : {false, true}) {
        SCOPED_TRACE(remembered ? "the remembered password" : "the password");
        page.reset();
        if (remembered) page.answer("remembered_login", {{"login_name", "alice"}, {"saved_at", 1}});
        page.answer("login", kSignedIn);
        page.answer("login_with_remembered", kSignedIn);
        start_on_login();
        page.emit_sync(sync_report({{"error", expired}, {"noop", false}, {"outcome", "unauthorized"}}));
        ASSERT_TRUE(page.wait_for("app._state.syncError !== ''"));
        // Set only after the start: an unlocked status given earlier would open the main view, and
        // there would be no log-in screen to sign in from.
        page.answer("status", kSignedIn);
        if (remembered)
            page.click("login-use-remembered");
        else
            sign_in_as("alice", "pw");
        ASSERT_TRUE(page.wait_for("!el('view-main').hidden && !app._state.busy"));
        EXPECT_EQ(page.text("sync-state"), "已同步");
        EXPECT_EQ(page.attr("sync-state", "title"), "已经是最新的");

        // Status calls from the start are already in the log, so the wait below asks for one more
        // than this number; a fixed number could be met before the refresh had run.
        const std::size_t statuses = page.count("status");
        page.emit_sync(sync_report());
        ASSERT_TRUE(page.wait_for_calls("status", statuses + 1));
        page.run("await zuvBridge.status();");  // the refresh's reply has been drawn by now
        EXPECT_EQ(page.text("sync-state"), "已同步");
    }
}

class Register : public PageTest {
protected:
    // Makes no extra status round trip, unlike start_on_login, because ItsOwnChecksSendNothing
    // compares the complete call log with the calls made by the start.
    void start_on_register() {
        page.start();
        ASSERT_TRUE(page.wait_for("window.appStarted && !el('view-login').hidden"));
        page.click("to-register");
        ASSERT_FALSE(page.hidden("view-register"));
    }
    void fill(const std::string& name, const std::string& password, const std::string& confirm) {
        page.type("register-name", name);
        page.type("register-password", password);
        page.type("register-confirm", confirm);
    }
};

TEST_F(Register, TheStrengthMeterScoresLengthMixAndSymbols) {
    start_on_register();
    struct Row {
        std::string password, label, width;
    };
    // The rows fit a count of points worth 25% each. "abcd1234" gets one for eight characters and
    // one for mixing letters and digits, so 50%; "abcdef123456" gains another for twelve
    // characters; the "!" adds the fourth. Eighteen letters reach 75% without a mix, so length can
    // earn a third point. Zero points read "未设置" even when something was typed, as with "1234567".
    const std::vector<Row> table{
        {"", "未设置", "0%"},
        {"1234567", "未设置", "0%"},
        {"abcdefgh", "较弱", "25%"},
        {"abcd1234", "一般", "50%"},
        {"abcdef123456", "良好", "75%"},
        {"abcdef123456!", "强", "100%"},
        {"abcdefghijklmnopqr", "良好", "75%"},
        {"!!!", "较弱", "25%"},
        {"密码密码密码密码", "一般", "50%"},  // eight characters, none a letter or digit
    };
    for (const Row& row : table) {
        page.type("register-password", row.password);
        EXPECT_EQ(
            page.js("[el('register-strength-label').textContent, el('register-strength-bar').style.width]"),
            json::array({row.label, row.width}))
            << row.password;
    }
}

TEST_F(Register, TheButtonWantsANameEightCharactersAndTheSameTwice) {
    start_on_register();
    struct Row {
        std::string name, password, confirm;
        bool enabled;
    };
    // Each of the first three rows breaks one condition and meets the others: seven characters, a
    // confirmation that differs in its last digit, and a blank name.
    for (const Row& row :
         {Row{"alice", "1234567", "1234567", false}, Row{"alice", "12345678", "12345679", false},
          Row{"  ", "12345678", "12345678", false}, Row{"alice", "12345678", "12345678", true}}) {
        fill(row.name, row.password, row.confirm);
        EXPECT_EQ(!page.disabled("register-go"), row.enabled)
            << row.name << " " << row.password << " " << row.confirm;
    }
}

TEST_F(Register, ItsOwnChecksSendNothing) {
    start_on_register();
    struct Row {
        std::string password, confirm, message;
    };
    for (const Row& row : {Row{"1234567", "1234567", "密码至少需要 8 位。"},
                           Row{"12345678", "87654321", "两次输入的密码不一致。"}}) {
        fill("alice", row.password, row.confirm);
        // The button is disabled for these values, so the function is called directly to reach the
        // checks it makes itself.
        page.run("await app._submitRegister();");
        EXPECT_EQ(page.text("register-output"), row.message);
        EXPECT_TRUE(page.has_class("register-output", "error"));
        // A refusal has to leave the page idle, or the next action would be turned away as well.
        EXPECT_EQ(page.js("app._state.busy"), false);
    }
    // These are the calls of the start alone. A recovery code is requested before the registration
    // is sent, so its absence shows that the checks come before both.
    EXPECT_EQ(page.names(), (std::vector<std::string>{"status", "flow_test_plan", "remembered_login"}));
}

TEST_F(Register, ItCreatesTheAccountThenHandsOverTheCodeOnce) {
    page.answer("generate_recovery_code", kCode);
    page.answer("register", kSignedIn);
    // Locked at first, so that the page starts on the log-in screen. The answer changes further
    // down, just before the overlay is confirmed.
    page.answer("status", status({{"unlocked", false}}));
    start_on_register();
    fill(" alice ", "abcdef123456", "abcdef123456");
    page.click("register-go");
    ASSERT_TRUE(page.wait_for("!el('new-vault-recovery').hidden && !app._state.busy"));
    // Nothing is called after register: the page does not go on into the vault until the user has
    // confirmed that the code is saved.
    EXPECT_EQ(page.names().back(), "register");
    // The code sent with the registration must be the very one that is shown afterwards; a
    // different one on screen would be useless for recovery. The name " alice " goes out trimmed.
    EXPECT_EQ(page.args_of("register")[0],
              (json{{"loginName", "alice"}, {"password", "abcdef123456"}, {"recoveryCode", kCode}}));
    EXPECT_EQ(page.text("new-vault-recovery-code"), kCode);
    EXPECT_EQ(page.js("app._state.pendingVaultRecovery"), kCode);
    EXPECT_EQ(page.js("[el('register-password').value, el('register-confirm').value,"
                      " el('register-strength-label').textContent]"),
              json::array({"", "", "未设置"}));
    EXPECT_FALSE(page.hidden("view-register"));  // stays behind the overlay

    // "进入密码库" follows the box, both ways.
    EXPECT_TRUE(page.disabled("new-vault-recovery-done"));
    page.check("new-vault-recovery-ack", true);
    EXPECT_FALSE(page.disabled("new-vault-recovery-done"));
    page.check("new-vault-recovery-ack", false);
    EXPECT_TRUE(page.disabled("new-vault-recovery-done"));
    page.check("new-vault-recovery-ack", true);
    // The page opens the main view according to the status, so the account has to read as unlocked
    // before the click.
    page.answer("status", kSignedIn);
    page.click("new-vault-recovery-done");
    ASSERT_TRUE(page.wait_for("!el('view-main').hidden"));
    EXPECT_TRUE(page.hidden("new-vault-recovery"));
    EXPECT_EQ(page.text("new-vault-recovery-code"), "");
    EXPECT_EQ(page.js("app._state.pendingVaultRecovery"), "");
    // Looks through the text of the whole body, since emptying the code element alone would not
    // show that no other element holds a copy.
    EXPECT_EQ(page.js("document.body.textContent.includes('ZU-ABCD')"), false);
}

TEST_F(Register, ACodeThatIsNotInItsDisplayFormIsNeverShown) {
    const std::string tail =
        "）。请到「设置 → 重新生成备用密钥」再取一份并保存 —— 在那之前，忘掉密码就找不回来了。";
    struct Row {
        json code;
        std::string received;
    };
    // The message quotes the reply as JSON text, so an empty string appears as two quotation marks
    // and the number 7 without any. The lower-case "zu-abcd" is text too, but not in the display
    // form.
    for (const Row& row :
         {Row{nullptr, "null"}, Row{"", "\"\""}, Row{"zu-abcd", "\"zu-abcd\""}, Row{7, "7"}}) {
        page.reset();
        page.answer("generate_recovery_code", row.code);
        // The registration itself succeeds here. The account exists, so the passwords are cleared
        // as after a normal registration, although the overlay with the code stays closed.
        page.answer("register", kSignedIn);
        start_on_register();
        fill("alice", "abcdef123456", "abcdef123456");
        page.click("register-go");
        ASSERT_TRUE(page.wait_for("el('register-output').textContent !== '' && !app._state.busy"));
        EXPECT_EQ(page.text("register-output"),
                  "云库已经建好了，但没有拿到备用密钥（收到的是：" + row.received + tail);
        EXPECT_TRUE(page.has_class("register-output", "error"));
        EXPECT_TRUE(page.hidden("new-vault-recovery"));
        EXPECT_EQ(page.text("new-vault-recovery-code"), "");
        EXPECT_EQ(page.js("[el('register-password').value, el('register-confirm').value]"),
                  json::array({"", ""}));
    }
}

// The code is generated before the server refuses the name. It belongs to no account then, so the
// overlay must stay closed, and the passwords stay for another try under a different name.
TEST_F(Register, AFailedRegistrationKeepsThePasswords) {
    page.answer("generate_recovery_code", kCode);
    page.fail("register", "服务器返回 409（login_taken）：这个账号名已经有人用了");
    start_on_register();
    fill("alice", "abcdef123456", "abcdef123456");
    page.click("register-go");
    ASSERT_TRUE(page.wait_for("el('register-output').textContent !== '' && !app._state.busy"));
    EXPECT_EQ(page.text("register-output"), "服务器返回 409（login_taken）：这个账号名已经有人用了");
    EXPECT_EQ(page.js("[el('register-password').value, el('register-confirm').value]"),
              json::array({"abcdef123456", "abcdef123456"}));
    EXPECT_FALSE(page.disabled("register-go"));
    EXPECT_TRUE(page.hidden("new-vault-recovery"));
}

TEST_F(Register, TheTypedNameGoesAcrossButNeverThePassword) {
    page.start();
    ASSERT_TRUE(page.wait_for("window.appStarted && !el('view-login').hidden"));
    page.type("login-name", "  alice ");
    page.type("login-password", "secret-pw");
    page.click("to-register");
    // The name crosses over trimmed into the empty input, while the password typed for signing in
    // stays behind.
    EXPECT_EQ(page.js("[el('register-name').value, el('register-password').value]"),
              json::array({"alice", ""}));
    page.click("to-login");
    page.type("register-name", "carol");
    page.click("to-register");
    // The log-in screen still holds "  alice " at this second crossing, so a name already typed
    // for the registration takes precedence over the one carried across.
    EXPECT_EQ(page.value("register-name"), "carol");
    // Showing a screen never clears its status line.
    page.run("app._app.showOutput(el('register-output'), 'earlier', false);");
    page.click("to-login");
    page.click("to-register");
    EXPECT_EQ(page.text("register-output"), "earlier");
}

}  // namespace
}  // namespace zuv::ui::testing
