// The entry editor: the kind it opens on, the controls per field type, kind
// switching that keeps values, what a save sends, and what happens after it.
#include "zuv/ui/vault_fixtures.hpp"

namespace zuv::ui::testing {
namespace {

// The list every test in this file starts from: one login entry whose uuid, u1, is the one the
// tests later hand to app._selectEntry.
json rows() { return json::array({summary("u1", "login", "登录口令", "mail")}); }

// Waits until the page has been drawn twice.
const std::string kTwoFrames =
    "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));";

// Works the editor through the page's own controls and judges it by what the DOM then shows and by
// the arguments recorded for save_entry. Replies are set up per command before the click that
// needs them.
class Editor : public VaultTest {
protected:
    // The control's id is the field key behind "field-", so "username" types into field-username.
    // The control exists only while a kind with that key is selected, which is why choose_kind
    // comes first where the kind matters.
    void type_field(const std::string& key, const std::string& value) { page.type("field-" + key, value); }
    // Setting a select's value from script fires no event, so the change event is dispatched by
    // hand; without it the page would not learn of the new kind.
    void choose_kind(const std::string& kind) {
        Outcome o = page.run("const s = el('editor-kind'); s.value = " + lit(kind) +
                             "; s.dispatchEvent(new Event('change', { bubbles: true }));");
        // A failed ASSERT returns from this helper only; the calling test goes on and fails at its
        // later checks too.
        ASSERT_TRUE(o.ok()) << o;
    }
    // Each control of editor-fields: id, tag, type, caption, value.
    json controls() {
        // Each row begins with the label's class, ahead of the id. A checkbox reports its checked
        // state, because its value attribute stays the same whether it is ticked or not.
        return page.js(R"(Array.from(el('editor-fields').children).map((label) => {
            const c = label.querySelector('input, textarea');
            return [label.className, c.id, c.tagName, c.type || '', label.querySelector('span').textContent,
                    c.type === 'checkbox' ? c.checked : c.value];
        }))");
    }
    // The arguments of the latest save. There must have been one already, since back() needs a
    // non-empty list, so tests call wait_for_calls first.
    json saved() { return page.args_of("save_entry").back(); }
};

// With no kind picked in the tree the editor opens on login; with cdkey picked there it opens on
// cdkey.
TEST_F(Editor, ANewEntryOpensOnTheChosenKindElseTheFirst) {
    start_unlocked(rows());
    page.click("new-entry");
    ASSERT_FALSE(page.hidden("editor"));
    EXPECT_EQ(page.text("editor-title"), "新建条目");
    EXPECT_EQ(page.value("editor-kind"), "login");
    EXPECT_EQ(page.js("document.activeElement.id"), "editor-name");
    // Compared whole, so a missing, extra or reordered control fails as well as a wrong caption or
    // input type.
    EXPECT_EQ(controls(), json::parse(R"([
        ["", "field-username", "INPUT", "text", "用户名", ""],
        ["", "field-password", "INPUT", "password", "密码", ""],
        ["", "field-urls", "TEXTAREA", "textarea", "网址", ""],
        ["", "field-totp_secret", "INPUT", "password", "TOTP 密钥", ""]])"));
    EXPECT_EQ(page.js("el('field-urls').rows"), 3);
    page.click("editor-cancel");

    click_in("kind-tree-list", "[data-kind='cdkey']");
    // The title changes once the list shows the picked kind; opening the editor before that could
    // still find the earlier choice.
    ASSERT_TRUE(page.wait_for("el('list-title').textContent.startsWith('CDKEY')"));
    page.click("new-entry");
    EXPECT_EQ(page.value("editor-kind"), "cdkey");
    EXPECT_EQ(controls(), json::parse(R"([
        ["", "field-key", "INPUT", "password", "CDKEY", ""],
        ["", "field-product", "INPUT", "text", "产品 / 游戏", ""],
        ["checkbox-field", "field-redeemed", "INPUT", "checkbox", "是否已兑换", false]])"));
}

// The editor body scrolls on its own; each opening starts at its top, with
// the kind select in sight, however far the last one was scrolled.
TEST_F(Editor, EveryOpeningStartsAtTheTop) {
    start_unlocked(rows());
    page.answer("get_entry", login_detail("u1", "pw-1"));
    const std::string body = "el('editor').querySelector('.editor-body')";
    auto scroll_to_the_end = [&] {
        // The browser clamps scrollTop to the furthest possible offset: with a scrollHeight of 900
        // in a body 600 high, it becomes 300.
        page.run(body + ".scrollTop = " + body + ".scrollHeight;");
        // If everything fitted, the offset would be 0 from the start and the checks for the top
        // would pass without proving anything.
        ASSERT_GT(page.js(body + ".scrollTop").get<double>(), 0) << "the editor is taller than the window";
    };
    // Reports the body's offset, the offset of the editor around it, and whether the kind select
    // lies wholly inside the body's visible box. The outer offset counts too, as scrolling there
    // could also push the select out of sight.
    auto where = [&] {
        return page.js(
            "(() => { const b = " + body +
            ", r = b.getBoundingClientRect(), k = el('editor-kind').getBoundingClientRect();"
            " return [b.scrollTop, el('editor').scrollTop, k.top >= r.top && k.bottom <= r.bottom];"
            " })()");
    };
    const json top = json::array({0, 0, true});

    page.click("new-entry");
    scroll_to_the_end();
    page.click("editor-cancel");
    page.click("new-entry");
    EXPECT_EQ(where(), top) << "新建 again";

    // The second way in: the editor is left scrolled down again, then opened from the drawer's
    // edit button on a stored entry instead of through 新建.
    scroll_to_the_end();
    page.click("editor-cancel");
    page.run("app._selectEntry('u1');");
    ASSERT_TRUE(page.wait_for("el('detail-body').children.length > 0"));
    click_in("detail-body", ".detail-actions .primary");
    ASSERT_FALSE(page.hidden("editor"));
    EXPECT_EQ(where(), top) << "编辑";
}

// A refused save writes its error at the foot of the editor; the editor
// brings it into view.
TEST_F(Editor, AnErrorIsBroughtIntoView) {
    start_unlocked(rows());
    page.fail("save_entry", "标题不能为空");
    page.click("new-entry");
    // The height check keeps an empty output element, which takes no room, from counting as
    // visible.
    const std::string in_view =
        "(() => { const b = el('editor').querySelector('.editor-body').getBoundingClientRect(),"
        " o = el('editor-output').getBoundingClientRect(); return o.height > 0 && o.top >= b.top && o.bottom "
        "<= b.bottom; })()";
    page.click("editor-save");
    ASSERT_TRUE(page.wait_for("el('editor-output').textContent === '标题不能为空'"));
    EXPECT_TRUE(page.has_class("editor-output", "error"));
    EXPECT_TRUE(page.wait_for(in_view));
    // wait_for is satisfied the first moment the error is in view; drawing that follows could
    // still move the body, so the position is checked again two frames later.
    ASSERT_TRUE(page.run(kTwoFrames).ok());
    EXPECT_EQ(page.js(in_view), true) << "and it stays there once drawn";
}

// Where the editor's body is scrolled is the editor's own doing: a scroll
// made before the opened editor was first drawn (an error brought into view
// on a machine slow to draw) is still there once it has been drawn.
TEST_F(Editor, ItsBodyStaysWhereItWasScrolledBeforeItWasDrawn) {
    start_unlocked(rows());
    const std::string body = "el('editor').querySelector('.editor-body')";
    // Opening and scrolling happen in one script, with no frame drawn between them. The offset is
    // read back after clamping and kept on window, where the later evaluations can reach it.
    Outcome o = page.run("el('new-entry').click(); const b = " + body +
                         "; b.scrollTop = b.scrollHeight; window.scrolledTo = b.scrollTop;");
    ASSERT_TRUE(o.ok()) << o;
    ASSERT_GT(page.js("window.scrolledTo").get<double>(), 0) << "the editor is taller than the window";
    // An animation frame callback runs before its frame is painted, so the nested callback fires
    // only after the first frame has been drawn.
    o = page.run(kTwoFrames);
    ASSERT_TRUE(o.ok()) << o;
    EXPECT_EQ(page.js(body + ".scrollTop"), page.js("window.scrolledTo"));
}

// The button is found through the input's parent, so both must stay in the same row. Its caption
// names what the next press does: 显示 while the text is masked, 隐藏 while it is readable.
TEST_F(Editor, ASecretControlShowsAndHidesItsText) {
    start_unlocked(rows());
    page.click("new-entry");
    const std::string toggle = "el('field-password').parentElement.querySelector('button')";
    EXPECT_EQ(page.js("[el('field-password').parentElement.className, " + toggle + ".className, " + toggle +
                      ".textContent]"),
              json::array({"secret-row", "ghost small", "显示"}));
    page.run(toggle + ".click();");
    EXPECT_EQ(page.js("[el('field-password').type, " + toggle + ".textContent]"),
              json::array({"text", "隐藏"}));
    page.run(toggle + ".click();");
    EXPECT_EQ(page.js("[el('field-password').type, " + toggle + ".textContent]"),
              json::array({"password", "显示"}));
}

// Values are held by field key, not by control, so they outlive the controls that a kind switch
// replaces.
TEST_F(Editor, SwitchingKindsKeepsValuesAndSendsOnlyTheSelectedKindsFields) {
    start_unlocked(rows());
    page.answer("save_entry", login_detail("new-1", "pw"));
    // A successful save reads the entry back to show it in the drawer, so get_entry needs a reply
    // as well.
    page.answer("get_entry", login_detail("new-1", "pw"));
    page.click("new-entry");
    page.type("editor-name", "  Mail  ");
    page.type("editor-notes", "a note\n");
    type_field("username", "alice");
    type_field("password", "pw");
    choose_kind("website");
    EXPECT_EQ(page.value("field-username"), "alice") << "a key two kinds share keeps one value";
    EXPECT_EQ(page.value("field-password"), "pw");
    type_field("url", "https://mail.example");
    choose_kind("note");
    type_field("body", "kept for later");
    choose_kind("login");
    EXPECT_EQ(page.value("field-username"), "alice");
    EXPECT_EQ(page.value("field-password"), "pw");
    page.click("editor-save");
    ASSERT_TRUE(page.wait_for_calls("save_entry"));
    // The url typed under website and the body typed under note are left out, because login is
    // selected at the save. The untouched urls and totp_secret are absent too. Title and notes go
    // out exactly as typed, spaces and newline included, and the null uuid marks a new entry.
    EXPECT_EQ(saved(), (json{{"uuid", nullptr},
                             {"kind", "login"},
                             {"title", "  Mail  "},
                             {"category", nullptr},
                             {"tags", json::array()},
                             {"notes", "a note\n"},
                             {"fields", {{"username", "alice"}, {"password", "pw"}}}}));
}

// An untouched checkbox looks the same as one set to false, so the page has to tell them apart: no
// tick sends no redeemed key, a tick sends "true", and a tick taken back sends "false", both as
// text.
TEST_F(Editor, ABoolIsSentOnlyOnceTouched) {
    start_unlocked(rows());
    page.answer("save_entry", login_detail("k", "", {{"kind", "cdkey"}}));
    page.answer("get_entry", login_detail("k", "", {{"kind", "cdkey"}}));
    struct Case {
        std::vector<bool> ticks;
        json sent;
    };
    const Case cases[] = {
        {{}, json{{"product", "game"}}},
        {{true}, json{{"product", "game"}, {"redeemed", "true"}}},
        {{true, false}, json{{"product", "game"}, {"redeemed", "false"}}},
    };
    for (const auto& c : cases) {
        page.click("new-entry");
        choose_kind("cdkey");
        type_field("product", "game");
        for (bool tick : c.ticks) page.check("field-redeemed", tick);
        // Calls add up over the rounds, so the second round has to wait for the second save;
        // waiting for just one would be met by the first round's.
        std::size_t before = page.count("save_entry");
        page.click("editor-save");
        ASSERT_TRUE(page.wait_for_calls("save_entry", before + 1));
        EXPECT_EQ(saved()["fields"], c.sent) << c.ticks.size() << " ticks";
        // The next round clicks 新建 again, which needs the previous save finished and its editor
        // closed.
        ASSERT_TRUE(page.wait_for("!app._state.busy && el('editor').hidden"));
    }
}

// Category and tags are never typed here; they must come back from the stored entry, or a plain
// edit would wipe them.
TEST_F(Editor, AnEditSendsTheEntrysCategoryAndTagsAndTheEmptiedFields) {
    start_unlocked(rows());
    json stored = login_detail("u1", "old-pw",
                               {{"category", "工作"},
                                {"tags", json::array({"imported", "mail"})},
                                {"notes", "stored note"},
                                {"title", "Mail"}});
    page.answer("get_entry", stored);
    page.run("app._selectEntry('u1');");
    ASSERT_TRUE(page.wait_for("el('detail-body').children.length > 0"));
    click_in("detail-body", ".detail-actions .primary");
    ASSERT_FALSE(page.hidden("editor"));
    EXPECT_EQ(page.text("editor-title"), "编辑条目");
    EXPECT_EQ(page.value("editor-name"), "Mail");
    EXPECT_EQ(page.value("editor-notes"), "stored note");
    EXPECT_EQ(page.value("field-password"), "old-pw");

    type_field("password", "");
    // From here get_entry answers without the old password, so if old-pw is still found at the
    // end, it was left over in the page and not read again.
    json after = login_detail("u1", "", {{"category", "工作"}, {"tags", json::array({"imported", "mail"})}});
    page.answer("save_entry", after);
    page.answer("get_entry", after);
    // Selecting the entry has already made one read, so the read after the save is recognised by
    // the count going one higher.
    std::size_t opened = page.count("get_entry");
    page.click("editor-save");
    ASSERT_TRUE(page.wait_for_calls("save_entry"));
    // Unlike a new entry, an edit sends all four login keys, with urls and totp_secret as empty
    // text though nobody touched them.
    EXPECT_EQ(
        saved(),
        (json{{"uuid", "u1"},
              {"kind", "login"},
              {"title", "Mail"},
              {"category", "工作"},
              {"tags", json::array({"imported", "mail"})},
              {"notes", "stored note"},
              {"fields", {{"username", "alice"}, {"password", ""}, {"urls", ""}, {"totp_secret", ""}}}}))
        << "an emptied password is sent as empty text, so it does not silently survive";

    // The saved entry opens in the drawer; the editor is hidden and empty.
    ASSERT_TRUE(page.wait_for_calls("get_entry", opened + 1));
    EXPECT_EQ(page.args_of("get_entry").back(), (json{{"uuid", "u1"}}));
    ASSERT_TRUE(page.wait_for("el('detail-body').children.length > 0 && !app._state.busy"));
    EXPECT_TRUE(page.hidden("editor"));
    // Closing drops the typed values, the generated controls and the editor's state, so no secret
    // stays behind in a hidden form.
    EXPECT_EQ(
        page.js("[el('editor-name').value, el('editor-notes').value, el('editor-fields').children.length,"
                " app._state.editor]"),
        json::array({"", "", 0, nullptr}));
    EXPECT_FALSE(anywhere("old-pw"));
}

TEST_F(Editor, EscapeClosesTheDrawerBeneathAndTheSaveOpensItAgain) {
    start_unlocked(rows());
    page.answer("get_entry", login_detail("u1", "pw"));
    page.run("app._selectEntry('u1');");
    ASSERT_TRUE(page.wait_for("el('detail-body').children.length > 0"));
    click_in("detail-body", ".detail-actions .primary");
    page.key("Escape");
    ASSERT_TRUE(page.wait_for("el('view-detail').hidden"));
    EXPECT_FALSE(page.hidden("editor")) << "Escape never closes the editor";
    // The drawer is emptied as well as hidden, so the content awaited after the save must have
    // been drawn anew.
    EXPECT_EQ(page.js("el('detail-body').children.length"), 0);
    page.answer("save_entry", login_detail("u1", "pw"));
    page.click("editor-save");
    ASSERT_TRUE(page.wait_for("!el('view-detail').hidden && el('detail-body').children.length > 0"));
}

TEST_F(Editor, ADoubleClickSendsOneSaveAndAFailureKeepsEverything) {
    start_unlocked(rows());
    page.click("new-entry");
    page.type("editor-name", "Mail");
    type_field("password", "pw");
    // Holding the reply keeps the first save running, so the second click lands while it is still
    // under way.
    page.hold("save_entry");
    page.click("editor-save");
    page.click("editor-save");
    ASSERT_TRUE(page.wait_held("save_entry"));
    // wait_held is met by the first call alone; the count is taken after the barrier so that a
    // second call would have had its chance to show.
    barrier();
    EXPECT_EQ(page.count("save_entry"), 1u);
    EXPECT_TRUE(page.disabled("editor-save"));

    page.release("save_entry", Reply::error("条目载荷无法解析：标题为空，而且没有任何可以当作名字的字段"));
    ASSERT_TRUE(page.wait_for("!app._state.busy"));
    EXPECT_FALSE(page.disabled("editor-save"));
    EXPECT_FALSE(page.hidden("editor"));
    EXPECT_EQ(page.text("editor-output"), "条目载荷无法解析：标题为空，而且没有任何可以当作名字的字段");
    EXPECT_TRUE(page.has_class("editor-output", "error"));
    EXPECT_EQ(page.value("editor-name"), "Mail");
    EXPECT_EQ(page.value("field-password"), "pw");
}

// Covers two ways of leaving the editor during a save, by locking and by cancelling. In both the
// save itself succeeds, but its late reply must not bring the drawer up.
TEST_F(Editor, ASaveThatEndsAfterTheEditorWasLeftOpensNothing) {
    start_unlocked(rows());

    // Locked while the save ran: the log-in screen stays in front.
    page.click("new-entry");
    type_field("password", "pw");
    page.hold("save_entry");
    page.click("editor-save");
    ASSERT_TRUE(page.wait_held("save_entry"));
    page.answer("lock", kLocked);
    page.click("do-lock");
    ASSERT_TRUE(page.wait_for("!el('view-login').hidden"));
    page.release("save_entry", Reply::value(login_detail("n1", "pw")));
    ASSERT_TRUE(page.wait_for("!app._state.busy"));
    barrier();
    // Opening the drawer after a save starts with get_entry, so a count of zero shows it was not
    // even attempted.
    EXPECT_EQ(page.count("get_entry"), 0u);
    EXPECT_FALSE(page.hidden("view-login"));
    EXPECT_TRUE(page.hidden("view-main"));
    EXPECT_TRUE(page.hidden("view-detail"));
    EXPECT_TRUE(page.hidden("editor"));

    // Cancelled while the save ran: the list shows the saved entry, no drawer opens.
    page.answer("login", kUnlocked);
    page.run("app._app.enterMain();");
    ASSERT_TRUE(page.wait_for("!el('view-main').hidden"));
    page.click("new-entry");
    type_field("password", "pw");
    page.hold("save_entry");
    page.click("editor-save");
    ASSERT_TRUE(page.wait_held("save_entry"));
    page.click("editor-cancel");
    // Counted after the cancel and before the reply is released, so one more list read can be put
    // down to the save's end.
    std::size_t reads = page.count("list_entries");
    page.release("save_entry", Reply::value(login_detail("n2", "pw")));
    ASSERT_TRUE(page.wait_for("!app._state.busy"));
    EXPECT_TRUE(page.wait_for_calls("list_entries", reads + 1));
    barrier();
    // The count runs over the whole test, so zero here covers the locked and the cancelled save
    // together.
    EXPECT_EQ(page.count("get_entry"), 0u);
    EXPECT_TRUE(page.hidden("view-detail"));
}

}  // namespace
}  // namespace zuv::ui::testing
