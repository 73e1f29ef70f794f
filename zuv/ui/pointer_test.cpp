// Clicks of the real pointer (through the display, as a person clicks) that
// come just after the page changed its view: each one does what it is aimed
// at.
#include "zuv/ui/vault_fixtures.hpp"

namespace zuv::ui::testing {
namespace {

const std::string kCode = "ZU-ABCD-EFGH-JKMN-PQRS-TVWX-YZ01-2345-6789-ABCD";

class Pointer : public VaultTest {
protected:
    // Clicks the middle of the element that `element` (an expression) gives,
    // with the pointer coming from the window's lower left corner.
    void click_on(const std::string& element) {
        ASSERT_TRUE(page.wait_for("document.getAnimations().length === 0"));
        json b =
            page.js("(() => { const b = (" + element +
                    ").getBoundingClientRect(); return [b.left + b.width / 2, b.top + b.height / 2]; })()");
        ASSERT_TRUE(b.is_array()) << element;
        shell::testing::Geometry g = geometry();
        const int x = g.x + static_cast<int>(b[0].get<double>()),
                  y = g.y + static_cast<int>(b[1].get<double>());
        ASSERT_TRUE(
            xdotool({"mousemove", "--sync", std::to_string(g.x + 12), std::to_string(g.y + g.height - 12),
                     "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"}))
            << element;
    }
};

// After a registration the backup dialog's "进入密码库" opens the vault, and
// "新建" clicked at once opens the editor, with the kinds' fields.
TEST_F(Pointer, TheFirstNewRightAfterEnteringANewVaultOpensTheEditor) {
    page.answer("generate_recovery_code", kCode);
    page.answer("register", kUnlocked);
    page.answer("entry_kinds", kinds());
    page.start();
    ASSERT_TRUE(page.wait_for("window.appStarted && !el('view-login').hidden"));
    page.click("to-register");
    page.type("register-name", "alice");
    page.type("register-password", "abcdef123456");
    page.type("register-confirm", "abcdef123456");
    page.click("register-go");
    ASSERT_TRUE(page.wait_for("!el('new-vault-recovery').hidden && !app._state.busy"));
    page.check("new-vault-recovery-ack", true);
    page.answer("status", kUnlocked);
    page.hold("entry_kinds");
    click_on("el('new-vault-recovery-done')");
    ASSERT_TRUE(page.wait_for("!el('view-main').hidden"));
    click_on("el('new-entry')");
    ASSERT_TRUE(page.wait_for("!el('editor').hidden")) << "the first click on 新建 did nothing";
    page.release("entry_kinds", Reply::value(kinds()));
    EXPECT_TRUE(page.wait_for("el('editor-fields').children.length > 0"))
        << "the editor shows the fields of its kind once the kinds are read";
    EXPECT_EQ(page.js("el('editor-kind').value"), "login");
}

// The drawer closed with its ×: a click on the account button a moment
// later opens the account menu, and it stays open.
TEST_F(Pointer, TheAccountButtonOpensItsMenuJustAfterTheDrawerWasClosed) {
    start_unlocked(json::array({summary("u1", "login", "登录口令", "mail")}));
    page.answer("get_entry", login_detail("u1", "pw"));
    click_on("el('entry-list').querySelector('[data-uuid=\"u1\"] .entry-title')");
    ASSERT_TRUE(page.wait_for("el('detail-body').children.length > 0"));
    click_on("el('detail-back')");
    ASSERT_TRUE(page.wait_for("el('view-detail').hidden"));
    spin_for(1s);
    click_on("el('account-toggle')");
    ASSERT_TRUE(page.wait_for("!el('account-menu').hidden")) << "the click on the account button did nothing";
    spin_for(300ms);
    EXPECT_FALSE(page.hidden("account-menu")) << "the menu closed again by itself";
}

}  // namespace
}  // namespace zuv::ui::testing
