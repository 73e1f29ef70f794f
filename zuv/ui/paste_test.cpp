// Paste recognition in the editor: the merge rule (what is typed wins), the
// kind switch, the summary, notes, and a reply that comes too late.
#include "zuv/ui/vault_fixtures.hpp"

namespace zuv::ui::testing {
namespace {

// Each test opens a blank editor on an unlocked vault, then drives the paste box. The replies to
// parse_paste are scripted, so what is tested is how the page merges a preview, not how text is
// parsed.
class Paste : public VaultTest {
protected:
    void open_new() {
        start_unlocked();
        page.click("new-entry");
        ASSERT_FALSE(page.hidden("editor"));
    }
    // The text must not be blank: the page sends nothing for blank text, and the wait for the call
    // would then fail. A failed ASSERT here ends this helper but not the test that called it.
    void recognise(const std::string& text) {
        // Counted before the click, so a test can recognise several times and each wait still asks
        // for a call of its own.
        std::size_t before = page.count("parse_paste");
        page.type("paste-text", text);
        page.click("paste-fill");
        ASSERT_TRUE(page.wait_for_calls("parse_paste", before + 1));
        // The recorded call does not show that its reply has been merged; the end of the busy
        // state does.
        ASSERT_TRUE(page.wait_for("!app._state.busy"));
    }
};

TEST_F(Paste, FillsOnlyWhatIsEmptyTypedValuesWin) {
    open_new();
    page.type("field-username", "typed-name");
    // The reply offers a username, which is already typed, and a password, which is still empty,
    // so one merge shows both outcomes.
    page.answer(
        "parse_paste",
        preview({{"title", "Recognised"},
                 {"fields", {{"username", "rec-name"}, {"password", "rec-pw"}}},
                 {"placed", json::array({placed("username", "用户名"), placed("password", "密码")})}}));
    recognise("  用户名: rec-name\n密码: rec-pw\n");
    // The text goes out untrimmed, with its leading spaces and last newline, next to the kind the
    // editor is on.
    EXPECT_EQ(page.args_of("parse_paste")[0],
              (json{{"kind", "login"}, {"text", "  用户名: rec-name\n密码: rec-pw\n"}}));
    EXPECT_EQ(page.value("field-username"), "typed-name");
    EXPECT_EQ(page.value("field-password"), "rec-pw");
    EXPECT_EQ(page.value("editor-name"), "Recognised") << "the title was blank";
    // The summary lists what was placed in the reply, so the username is named although the typed
    // value was kept.
    EXPECT_EQ(page.text("paste-output"), "识别到 用户名、密码。");
    EXPECT_FALSE(page.has_class("paste-output", "error"));

    // A typed title is kept too.
    page.type("editor-name", "Mine");
    recognise("again");
    EXPECT_EQ(page.value("editor-name"), "Mine");
}

TEST_F(Paste, TheSummaryNamesWhatHappened) {
    struct Case {
        json reply;
        std::string summary, kind, focus;
    };
    // Both replies go to the same editor in turn. The first moves it from login to bank and leaves
    // the focus alone; the second has it back on login and, because a title is needed, puts the
    // focus on the name.
    const Case cases[] = {
        {preview({{"kind", "bank"},
                  {"switched_from", "login"},
                  {"fields", {{"card_no", "6222"}}},
                  {"placed", json::array({placed("card_no", "卡号")})}}),
         "内容看起来是「银行卡」，已经按它填了；识别到 卡号。", "bank", "editor-notes"},
        {preview({{"unplaced", unplaced(2)}, {"needs_title", true}}),
         "什么也没认出来；有 2 行没敢放进去（已放进备注）；还要给这一条起个标题。", "login", "editor-name"},
    };
    open_new();
    for (const auto& c : cases) {
        // A known starting focus tells "left where it was" (editor-notes) from "moved to the
        // title".
        page.run("el('editor-notes').focus();");
        page.answer("parse_paste", c.reply);
        recognise("some text");
        EXPECT_EQ(page.text("paste-output"), c.summary);
        EXPECT_EQ(page.value("editor-kind"), c.kind);
        EXPECT_EQ(page.js("document.activeElement.id"), c.focus);
    }
    // After the switch the editor holds the bank's controls with the value.
    page.answer("parse_paste", cases[0].reply);
    recognise("6222");
    // The bank name has a control although the reply gave it no value, and no control of the login
    // kind is left.
    EXPECT_EQ(page.js("Array.from(el('editor-fields').querySelectorAll('input')).map((i) => i.id)"),
              json::array({"field-bank_name", "field-card_no"}));
    EXPECT_EQ(page.value("field-card_no"), "6222");
}

TEST_F(Paste, RecognisedNotesGoBelowTypedNotes) {
    open_new();
    const std::string recognised = "没放进去的：行 0（认不出）";
    page.answer("parse_paste", preview({{"notes", recognised}, {"unplaced", unplaced(1)}}));

    recognise("x");
    EXPECT_EQ(page.value("editor-notes"), recognised) << "blank notes take the recognised ones";

    // Typing replaces the recognised notes, so the next merge finds only the user's own line.
    page.type("editor-notes", "my own note");
    recognise("x");
    EXPECT_EQ(page.value("editor-notes"), "my own note\n" + recognised);
    EXPECT_EQ(page.text("paste-output"), "什么也没认出来；有 1 行没敢放进去（已放进备注）。");
    recognise("x");
    EXPECT_EQ(page.value("editor-notes"), "my own note\n" + recognised)
        << "recognising again adds nothing twice";
}

TEST_F(Paste, AReplyAfterTheEditorClosedIsDropped) {
    open_new();
    // Holding the call keeps the reply outstanding while the editor is closed.
    page.hold("parse_paste");
    page.type("paste-text", "用户名: late");
    page.click("paste-fill");
    ASSERT_TRUE(page.wait_held("parse_paste"));
    EXPECT_EQ(page.text("paste-output"), "正在识别…");
    EXPECT_TRUE(page.disabled("paste-fill"));
    page.click("editor-cancel");
    page.release("parse_paste",
                 Reply::value(preview({{"title", "late title"}, {"fields", {{"username", "late"}}}})));
    ASSERT_TRUE(page.wait_for("!app._state.busy"));
    barrier();
    EXPECT_FALSE(page.disabled("paste-fill"));
    EXPECT_TRUE(page.hidden("editor"));
    // Neither the late title and username nor the pasted text may remain in the closed editor.
    EXPECT_EQ(
        page.js(
            "[el('editor-fields').children.length, el('editor-name').value, el('paste-output').textContent,"
            " el('paste-text').value]"),
        json::array({0, "", "", ""}));
}

TEST_F(Paste, BlankTextSendsNothingAndARefusalIsShown) {
    open_new();
    page.type("paste-text", " \n\t ");
    page.click("paste-fill");
    EXPECT_EQ(page.text("paste-output"), "先把要识别的内容粘到上面的框里。");
    EXPECT_TRUE(page.has_class("paste-output", "error"));
    barrier();
    EXPECT_EQ(page.count("parse_paste"), 0u);

    // A refused call also counts as a call and ends the busy state, so recognise() serves here
    // too.
    page.fail("parse_paste", "解析失败：输入太长");
    recognise("x");
    EXPECT_EQ(page.text("paste-output"), "解析失败：输入太长");
    EXPECT_TRUE(page.has_class("paste-output", "error"));
}

}  // namespace
}  // namespace zuv::ui::testing
