// The detail drawer: masked secrets that enter the document only when
// shown, copying, what the drawer shows, and that it is emptied whenever it
// is left.
#include <tuple>
#include <utility>

#include "zuv/ui/vault_fixtures.hpp"

namespace zuv::ui::testing {
namespace {

// A value that appears in no title, label or other fixture text of this file, so a hit in
// anywhere() means the password itself got into the document.
const std::string kSecret = "pw-7Qx-only-here";
// Twelve bullets against the sixteen characters of kSecret: a mask as long as the secret would not
// match, so the expected rows also pin that the mask does not give the length away.
const std::string kMask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

json rows() {
    return json::array(
        {summary("u1", "login", "登录口令", "mail"), summary("u2", "login", "登录口令", "bank")});
}

class Drawer : public VaultTest {
protected:
    // The reply has to be set before the selection, which is what reads the entry. The wait for
    // children holds for a second entry as well, because selecting one empties the drawer first;
    // otherwise the old content would end the wait at once. A failed ASSERT here leaves this
    // helper, not the calling test.
    void open(const std::string& uuid, const json& detail) {
        page.answer("get_entry", detail);
        page.run("app._selectEntry(" + lit(uuid) + ");");
        ASSERT_TRUE(page.wait_for("el('detail-body').children.length > 0"));
    }
    // The password row's value, the reveal button's label, title and glyph.
    json password_row() {
        // The row is found by its label, not its position, so other fields may come before it. The
        // first icon button in the row is the reveal button. data-revealed comes back as null
        // while the attribute is absent, which is how a masked row is told from a shown one.
        return page.js(R"((() => {
            const row = Array.from(el('detail-body').querySelectorAll('.detail-field-row'))
                .find((r) => r.querySelector('.field > span').textContent === '密码');
            const reveal = row.querySelector('.detail-icon-button');
            const value = row.querySelector('.detail-field-value');
            return [value.textContent, value.getAttribute('data-revealed'), reveal.querySelector('.sr-only').textContent,
                    reveal.title, reveal.getAttribute('aria-label'), reveal.querySelector('.detail-button-icon').className];
        })())");
    }
    // Index 0 is the reveal button and 1 the copy button, in document order. The row is looked up
    // again on each call, so no element is kept across a redraw of the drawer. If the row or the
    // button is missing the script throws instead of clicking nothing.
    void click_password_button(int index) {
        Outcome o = page.run(
            "const row = Array.from(el('detail-body').querySelectorAll('.detail-field-row'))"
            ".find((r) => r.querySelector('.field > span').textContent === '密码');"
            "row.querySelectorAll('.detail-icon-button')[" +
            std::to_string(index) + "].click();");
        ASSERT_TRUE(o.ok()) << o;
    }
    // Looks at the elements and at the app's state together: a drawer that is merely hidden, or
    // that still holds the decrypted entry in app._state.detail, does not count as empty.
    bool drawer_empty() {
        return page.js(
                   "el('detail-body').children.length === 0 && el('detail-body').hidden && "
                   "!el('detail-empty').hidden && app._state.detail === null && app._state.selected === "
                   "null") == true;
    }
};

// Searches the document for the secret before, during and after it is shown. The search while
// shown matters too: it proves that anywhere() can find the value, so that the two negative
// results mean something.
TEST_F(Drawer, ASecretIsInTheDocumentOnlyWhileShown) {
    start_unlocked(rows());
    open("u1", login_detail("u1", kSecret));
    EXPECT_FALSE(anywhere(kSecret));
    EXPECT_EQ(
        page.js(
            "Array.from(el('detail-body').querySelectorAll('.detail-field-row .field > span:first-child'))"
            ".map((s) => s.textContent)"),
        json::array({"用户名", "密码"}))
        << "only fields with a value get a row";
    // The nullptr requires data-revealed to be absent, not just empty. The same six values are
    // expected again after the second click, so hiding has to undo each change that showing made.
    EXPECT_EQ(password_row(),
              json::array({kMask, nullptr, "显示", "显示", "显示", "detail-button-icon eye-icon"}));

    click_password_button(0);
    EXPECT_EQ(password_row(),
              json::array({kSecret, "1", "隐藏", "隐藏", "隐藏", "detail-button-icon eye-off-icon"}));
    EXPECT_TRUE(anywhere(kSecret));

    click_password_button(0);
    EXPECT_EQ(password_row(),
              json::array({kMask, nullptr, "显示", "显示", "显示", "detail-button-icon eye-icon"}));
    EXPECT_FALSE(anywhere(kSecret));
}

// The copied text is compared with the real value while the row stays masked, so the copy has to
// come from the app's data and not from the text on the screen.
TEST_F(Drawer, CopyWritesTheRealValueEvenWhileMasked) {
    start_unlocked(rows());
    open("u1", login_detail("u1", kSecret));
    fake_clipboard();
    // The timer that puts the label back is held, so "已复制" can be read without racing it;
    // __runCopyTimers() later stands for the 1200 ms passing. Both fakes must be in place before
    // the click.
    hold_copy_timers();
    click_password_button(1);
    ASSERT_TRUE(page.wait_for("window.__copied.length === 1 && window.__copyTimers.length === 1"));
    EXPECT_EQ(page.js("window.__copied"), json::array({kSecret}));
    EXPECT_FALSE(anywhere(kSecret)) << "copying does not reveal";
    // Row 1 is the password, after the user name in row 0, and button 1 in it is copy. The string
    // is a script expression, evaluated anew wherever it is spliced in.
    const std::string label =
        "el('detail-body').querySelectorAll('.detail-field-row')[1]"
        ".querySelectorAll('.detail-icon-button')[1]";
    EXPECT_EQ(page.js("[" + label + ".querySelector('.sr-only').textContent, " + label + ".title]"),
              json::array({"已复制", "已复制"}));
    page.run("window.__runCopyTimers();");
    EXPECT_EQ(page.js("[" + label + ".querySelector('.sr-only').textContent, " + label + ".title]"),
              json::array({"复制", "复制"}))
        << "1200 ms later";

    // From here the fake clipboard refuses the write, so the same click has to end in the failure
    // label.
    fake_clipboard(false);
    click_password_button(1);
    EXPECT_TRUE(page.wait_for(label + ".title === '复制失败'"));
}

// The outcome of a copy shows on the icon button itself, on the screen: in
// the accent (a check) while it reads "已复制", in the danger colour (a
// cross) while it reads "复制失败", and the copy glyph again 1200 ms after a
// copy.
TEST_F(Drawer, ACopysOutcomeIsSeenOnItsIconButton) {
    start_unlocked(rows());
    open("u1", login_detail("u1", kSecret));
    // Without this the glyph could turn back while the pixels are still being read.
    hold_copy_timers();
    const std::string button =
        "el('detail-body').querySelectorAll('.detail-field-row')[1].querySelectorAll('.detail-icon-button')["
        "1]";
    // What the screen shows of the button once its colour (and the
    // drawer) no longer change.
    auto drawn = [&] {
        // Running CSS transitions count as animations here. A colour caught halfway through one
        // could miss the thresholds in tints() or mix two states.
        EXPECT_TRUE(page.wait_for("document.getAnimations().length === 0"));
        EXPECT_TRUE(page.shown());
        return page.shown_box(button);
    };
    // How many of its pixels are drawn in mostly green, and in mostly red.
    auto tints = [&] {
        // Each pixel is read as 0xRRGGBB, with any higher byte ignored. A tint must be bright and
        // lead both other channels: 0x20C060 is green, as 192 exceeds 112, 32 + 32 and 96 + 32;
        // 0xE04040 is red, as 224 exceeds 144 and 64 + 64. Greys have equal channels and count as
        // neither, so text and its smoothed edges add nothing.
        int green = 0, red = 0;
        for (std::uint32_t p : drawn()) {
            const int r = p >> 16 & 0xff, g = p >> 8 & 0xff, b = p & 0xff;
            green += g > 0x70 && g > r + 0x20 && g > b + 0x20;
            red += r > 0x90 && r > g + 0x40 && r > b + 0x40;
        }
        return std::pair{green, red};
    };
    // An empty picture would give no tinted pixels and let the zero counts below pass without
    // anything having been looked at.
    ASSERT_FALSE(drawn().empty());
    EXPECT_EQ(tints(), std::pair(0, 0)) << "the copy glyph is drawn in the text colour";

    fake_clipboard();
    click_password_button(1);
    ASSERT_TRUE(page.wait_for(button + ".title === '已复制'"));
    auto [green, red] = tints();
    // More than ten pixels are asked for, so a few stray ones do not pass as a glyph, while the
    // opposite tint must be missing altogether.
    EXPECT_GT(green, 10) << "a copy shows a check in the accent";
    EXPECT_EQ(red, 0);
    page.run("window.__runCopyTimers();");
    ASSERT_TRUE(page.wait_for(button + ".title === '复制'"));
    EXPECT_EQ(tints(), std::pair(0, 0)) << "1200 ms later the copy glyph is back";

    fake_clipboard(false);
    click_password_button(1);
    ASSERT_TRUE(page.wait_for(button + ".title === '复制失败'"));
    // Assigns to the two variables bound above, so the counts of the successful copy are replaced,
    // not added to.
    std::tie(green, red) = tints();
    EXPECT_GT(red, 10) << "a refused copy shows a cross in the danger colour";
    EXPECT_EQ(green, 0);
}

TEST_F(Drawer, ShowsHeadActionsSectionsAndFooter) {
    start_unlocked(rows());
    // The changes are laid over the default login entry; the other members are the texts and class
    // names the drawer's head must then show.
    struct Case {
        json changes;
        std::string logo, heading, line, version_class, version;
    };
    // Version 0 means not yet synced, and an entry without a category drops the " · " as well. The
    // kind goes into a class name stripped of what does not belong there: "we<i>rd kind" becomes
    // "weirdkind", and "<>", of which nothing is left, becomes "other". The visible line keeps the
    // kind as it was written.
    const Case cases[] = {
        {{{"version", 0}, {"category", "工作"}},
         "detail-logo detail-kind-login",
         "Mail",
         "登录口令 · 工作",
         "detail-version pending",
         "等待首次同步"},
        {{{"version", 3}, {"title", ""}},
         "detail-logo detail-kind-login",
         "(无标题)",
         "登录口令",
         "detail-version synced",
         "版本 3"},
        {{{"kind", "we<i>rd kind"}, {"fields", json::array()}},
         "detail-logo detail-kind-weirdkind",
         "Mail",
         "we<i>rd kind",
         "detail-version synced",
         "版本 3"},
        {{{"kind", "<>"}, {"fields", json::array()}},
         "detail-logo detail-kind-other",
         "Mail",
         "<>",
         "detail-version synced",
         "版本 3"},
    };
    for (const auto& c : cases) {
        // The same entry is selected each time with another reply, so the drawer must read it
        // again and not reuse what it showed before.
        open("u1", login_detail("u1", "x", c.changes));
        EXPECT_EQ(page.js("[el('detail-body').querySelector('.detail-logo').className,"
                          " el('detail-body').querySelector('.detail-heading h2').textContent,"
                          " el('detail-body').querySelector('.detail-heading p').textContent,"
                          " el('detail-body').querySelector('.detail-version').className,"
                          " el('detail-body').querySelector('.detail-version').textContent]"),
                  json::array({c.logo, c.heading, c.line, c.version_class, c.version}))
            << c.changes;
    }

    open("u1",
         login_detail("u1", "x", {{"notes", "line one\nline two"}, {"tags", json::array({"工作", "邮件"})}}));
    json sections = page.js(
        "Array.from(el('detail-body').querySelectorAll('.detail-section > h3')).map((h) => h.textContent)");
    EXPECT_EQ(sections, json::array({"条目信息", "备注", "标签"}));
    EXPECT_EQ(page.js("el('detail-body').querySelector('pre.detail-note').textContent"),
              "line one\nline two");
    EXPECT_EQ(
        page.js("Array.from(el('detail-body').querySelectorAll('.detail-tag')).map((t) => t.textContent)"),
        json::array({"工作", "邮件"}));
    // The page formats the time itself, so the expectation holds in whatever time zone and locale
    // the test runs. What formatTime returns is not checked here, only that the footer uses it.
    std::string time = page.js("app._app.formatTime(" + std::to_string(kUpdatedAt) + ")").get<std::string>();
    EXPECT_EQ(page.js("el('detail-body').querySelector('.detail-footer > span').textContent"),
              "更新于 " + time);
    EXPECT_EQ(page.js("Array.from(el('detail-body').querySelectorAll('.detail-actions button'))"
                      ".map((b) => [b.className, b.textContent])"),
              json::parse(R"([["primary detail-action","编辑"],["danger detail-action","删除"]])"));
    EXPECT_EQ(page.js("el('detail-body').querySelectorAll('.detail-actions .pencil-icon').length"), 1);

    // Without fields, notes and tags only the head, the actions and the footer remain.
    open("u1", login_detail("u1", "", {{"fields", json::array({field("username", "用户名", "text", "")})}}));
    EXPECT_EQ(page.js("el('detail-body').querySelectorAll('.detail-section').length"), 0);
}

// While the list marks an entry as in conflict, the drawer's version tag
// says that the conflict waits for a decision; the tag follows each read of
// the list while the drawer stays open.
TEST_F(Drawer, TheVersionTagNotesAConflictAsTheListMarksIt) {
    // The state is varied for u1 alone; u2 keeps the default, so the tag can be checked on an
    // entry the conflict does not concern.
    const auto listed = [](const std::string& state_of_u1) {
        return json::array({summary("u1", "login", "登录口令", "mail", state_of_u1),
                            summary("u2", "login", "登录口令", "bank")});
    };
    const auto tag = [&] {
        return page.js(
            "(() => { const t = el('detail-body').querySelector('.detail-version');"
            " return [t.className, t.textContent, t.getAttribute('title')]; })()");
    };
    const json conflict = json::array(
        {"detail-version conflict", "冲突待处理", "有改动撞在一起了，去「设置 → 冲突」里选一个版本"});
    start_unlocked(listed("conflict"));
    // The detail carries nothing but another version number, so the conflict can only come from
    // the list's state for this entry.
    open("u1", login_detail("u1", "x", {{"version", 2}}));
    EXPECT_EQ(tag(), conflict);
    open("u2", login_detail("u2", "x"));
    EXPECT_EQ(tag(), json::array({"detail-version synced", "版本 3", nullptr}));

    open("u1", login_detail("u1", "x", {{"version", 2}}));
    page.answer("list_entries", listed("synced"));
    // The refresh is awaited because the tag is read right afterwards with no wait of its own. The
    // drawer is not reopened in between, so the tag of the open drawer has to be updated in place.
    page.run("await app._refreshEntries();");
    EXPECT_EQ(tag(), json::array({"detail-version synced", "版本 2", nullptr})) << "the conflict was decided";
    page.answer("list_entries", listed("conflict"));
    page.run("await app._refreshEntries();");
    EXPECT_EQ(tag(), conflict) << "a pass met a conflict";
}

TEST_F(Drawer, IsEmptiedWhenClosedSwitchedDeletedOrLocked) {
    start_unlocked(rows());
    // Every way of leaving starts with the secret visibly in the document, so its absence
    // afterwards shows that it was removed and not that it was never there.
    auto open_revealed = [&] {
        open("u1", login_detail("u1", kSecret));
        click_password_button(0);
        ASSERT_TRUE(anywhere(kSecret));
    };

    for (const std::string how : {"detail-back", "detail-scrim"}) {
        open_revealed();
        page.click(how);
        EXPECT_TRUE(page.wait_for("el('view-detail').hidden")) << how;
        EXPECT_TRUE(drawer_empty()) << how;
        EXPECT_FALSE(anywhere(kSecret)) << how;
    }

    open_revealed();
    page.key("Escape");
    EXPECT_TRUE(page.wait_for("el('view-detail').hidden"));
    EXPECT_TRUE(drawer_empty());

    // Another entry: the drawer passes through empty while it is read.
    open_revealed();
    // Holding the reply freezes the moment between two entries, which would otherwise pass too
    // quickly to be looked at.
    page.hold("get_entry");
    page.run("app._selectEntry('u2');");
    ASSERT_TRUE(page.wait_held("get_entry"));
    EXPECT_EQ(page.js("el('detail-body').children.length"), 0);
    EXPECT_FALSE(page.hidden("detail-empty"));
    EXPECT_EQ(page.text("detail-empty"), "正在打开条目…");
    EXPECT_FALSE(anywhere(kSecret));
    page.release("get_entry", Reply::value(login_detail("u2", "other")));
    ASSERT_TRUE(page.wait_for("el('detail-body').children.length > 0"));

    // A reply that comes after the drawer was closed is dropped.
    page.hold("get_entry");
    page.run("app._selectEntry('u1');");
    ASSERT_TRUE(page.wait_held("get_entry"));
    page.click("detail-back");
    page.release("get_entry", Reply::value(login_detail("u1", kSecret)));
    // That a late reply changes nothing cannot be waited for, so the page is given the chance to
    // handle it first; without this the checks could pass before the reply had arrived.
    barrier();
    EXPECT_TRUE(drawer_empty());
    EXPECT_FALSE(anywhere(kSecret));

    // Deleting: back to the list, which is read again with the status.
    open_revealed();
    page.answer("delete_entry", nullptr);
    // Taken before the click, since the list and the status were already read while the test
    // started; only a further call of each proves the refresh.
    std::size_t reads = page.count("list_entries");
    std::size_t statuses = page.count("status");
    click_in("detail-body", ".detail-actions .danger");
    ASSERT_TRUE(page.wait_for("el('view-detail').hidden"));
    // The whole list of calls is compared, so a second delete or one for another entry fails too.
    EXPECT_EQ(page.args_of("delete_entry"), (std::vector<json>{{{"uuid", "u1"}}}));
    EXPECT_TRUE(drawer_empty());
    EXPECT_FALSE(anywhere(kSecret));
    EXPECT_TRUE(page.wait_for_calls("list_entries", reads + 1));
    EXPECT_TRUE(page.wait_for_calls("status", statuses + 1));
    EXPECT_FALSE(page.hidden("view-main"));

    open_revealed();
    page.answer("lock", kLocked);
    page.click("do-lock");
    ASSERT_TRUE(page.wait_for("!el('view-login').hidden"));
    EXPECT_TRUE(drawer_empty());
    EXPECT_FALSE(anywhere(kSecret));
}

TEST_F(Drawer, AFailedReadOrDeleteIsTheDrawersOnlyContent) {
    start_unlocked(rows());
    page.fail("get_entry", "没有这条记录");
    page.run("app._selectEntry('u1');");
    ASSERT_TRUE(page.wait_for("el('detail-body').children.length > 0"));
    // Comparing all children, not just looking for the error, proves that no part of an entry
    // stands beside it.
    EXPECT_EQ(
        page.js("Array.from(el('detail-body').children).map((c) => [c.tagName, c.className, c.textContent])"),
        json::parse(R"([["P","error","没有这条记录"]])"));
    EXPECT_TRUE(page.hidden("detail-empty"));

    open("u1", login_detail("u1", kSecret));
    page.fail("delete_entry", "还没有解锁");
    click_in("detail-body", ".detail-actions .danger");
    // The drawer already has children from the open entry, so the wait must be for the error
    // paragraph itself.
    ASSERT_TRUE(page.wait_for("el('detail-body').querySelector('p.error') !== null"));
    EXPECT_EQ(page.js("Array.from(el('detail-body').children).map((c) => c.textContent)"),
              json::array({"还没有解锁"}));
    EXPECT_FALSE(page.hidden("view-detail")) << "the drawer stays";
}

// Puts the same markup into each text an entry can bring, then follows it through the list, the
// drawer, the editor and an error message. Markup taken as HTML would lose its tags in textContent
// and no longer equal m.
TEST_F(Drawer, EntryTextsWithMarkupShowAsText) {
    const std::string m = kMarkup;
    start_unlocked(json::array({summary("u1", "login", m, m, "dirty")}));
    EXPECT_EQ(page.js("el('entry-list').querySelector('.entry-title').textContent"), m);
    EXPECT_EQ(page.js("el('entry-list').querySelector('.entry-meta').textContent"), m + " · 待同步");

    json detail = login_detail(
        "u1", m,
        {{"title", m},
         {"category", m},
         {"notes", m},
         {"tags", json::array({m})},
         {"fields", json::array({field("username", m, "text", m), field("password", "密码", "secret", m)})}});
    open("u1", detail);
    // The value has to be revealed first, since the masked row holds just the bullets.
    click_password_button(0);
    EXPECT_EQ(page.js("el('detail-body').querySelector('.detail-heading h2').textContent"), m);
    EXPECT_EQ(page.js("el('detail-body').querySelector('.detail-note').textContent"), m);
    EXPECT_EQ(page.js("el('detail-body').querySelector('.detail-tag').textContent"), m);
    EXPECT_EQ(page.js("el('detail-body').querySelectorAll('.detail-field-value')[1].textContent"), m);
    click_in("detail-body", ".detail-actions .primary");
    EXPECT_EQ(page.value("editor-name"), m);
    EXPECT_EQ(page.value("field-username"), m);
    page.click("editor-cancel");

    page.fail("get_entry", m);
    page.run("app._selectEntry('u1');");
    ASSERT_TRUE(page.wait_for("el('detail-body').querySelector('p.error') !== null"));
    EXPECT_EQ(page.js("el('detail-body').querySelector('p.error').textContent"), m);
    // Checked last, so that it covers all the places filled above: no element came out of the
    // markup and no script in it ran.
    EXPECT_EQ(page.markup_effects(), (json{{"elements", 0}, {"ran", false}}));
}

// A multi-line value shows whole in the drawer, line by line and wrapped,
// as the notes do; a one-line value keeps its single line.
TEST_F(Drawer, AMultiLineValueShowsEveryLine) {
    start_unlocked(rows());
    // Two of these with a space between make 37 characters, which wrap at the space in a multiline
    // field; 36 without a space stay on one line in a text field.
    const std::string long_line(18, 'w');
    json note =
        login_detail("u1", kSecret,
                     {{"kind", "note"},
                      {"fields", json::array({field("body", "内容", "multiline", "第一行\n第二行\n第三行"),
                                              field("urls", "网址", "multiline", long_line + " " + long_line),
                                              field("username", "用户名", "text", long_line + long_line)})}});
    open("u1", note);
    // Per row: the whole value, and the number of lines it takes.
    json shown = page.js(R"(Array.from(el('detail-body').querySelectorAll('.detail-field-value')).map((v) => {
        const s = getComputedStyle(v);
        return [v.textContent, Math.round(v.getBoundingClientRect().height / parseFloat(s.lineHeight))];
    }))");
    // The lines are counted as the element's height over its line height, rounded: three from the
    // line breaks, two from wrapping and one for the plain text field.
    EXPECT_EQ(shown, json::array({json::array({"第一行\n第二行\n第三行", 3}),
                                  json::array({long_line + " " + long_line, 2}),
                                  json::array({long_line + long_line, 1})}));
    // The wrapped value stays inside its row.
    EXPECT_EQ(page.js("(() => { const v = el('detail-body').querySelectorAll('.detail-field-value')[1];"
                      " return v.scrollWidth <= v.clientWidth; })()"),
              true);
}

}  // namespace
}  // namespace zuv::ui::testing
