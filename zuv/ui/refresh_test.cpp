// Views that must not go stale: the list after a save that ended while the
// main view was out of sight, the open drawer after a background pass that
// pushed or pulled, and the rows of a list drawn again over earlier rows.
#include "zuv/ui/vault_fixtures.hpp"

namespace zuv::ui::testing {
namespace {

const std::string kSecret = "pw-7Qx-only-here";

json one_row() { return json::array({summary("u1", "login", "登录口令", "mail")}); }

class Refresh : public VaultTest {
protected:
    // The identifiers of the shown entries. A short list is all in view:
    // the rows in the document are those entries, in their order.
    json shown_uuids() {
        json shown = page.js("app._state.entries.map((e) => e.uuid)");
        EXPECT_EQ(page.js("Array.from(el('entry-list').children).map((li) => li.getAttribute('data-uuid'))"),
                  shown);
        return shown;
    }
    std::string version_line() {
        return page.js("(el('detail-body').querySelector('.detail-version') || {}).textContent || ''")
            .get<std::string>();
    }
};

TEST_F(Refresh, ASaveThatEndedOutOfSightIsInTheListWhenTheMainViewShowsAgain) {
    start_unlocked(one_row());

    // The save runs; the editor is cancelled and the settings opened.
    page.click("new-entry");
    page.type("editor-name", "bank");
    page.hold("save_entry");
    page.click("editor-save");
    ASSERT_TRUE(page.wait_held("save_entry"));
    page.click("editor-cancel");
    page.click("to-settings");
    ASSERT_TRUE(page.wait_for("!el('view-settings').hidden"));
    page.answer("list_entries", json::array({summary("u2", "login", "登录口令", "bank"),
                                             summary("u1", "login", "登录口令", "mail")}));
    page.release("save_entry", Reply::value(login_detail("u2", "pw", {{"title", "bank"}})));
    ASSERT_TRUE(page.wait_for("!app._state.busy"));
    barrier();
    EXPECT_EQ(shown_uuids(), json::array({"u1"})) << "nothing is drawn out of sight";

    // "返回" reads the list once, and the saved entry is in it; no drawer opens.
    std::size_t reads = page.count("list_entries");
    page.click("settings-back");
    ASSERT_TRUE(page.wait_for("!el('view-main').hidden"));
    barrier();
    ASSERT_EQ(page.count("list_entries"), reads + 1);
    ASSERT_TRUE(page.wait_for("app._state.entries.length === 2"));
    EXPECT_EQ(shown_uuids(), json::array({"u2", "u1"}));
    EXPECT_EQ(page.count("get_entry"), 0u);
    EXPECT_TRUE(page.hidden("view-detail"));

    // Once read, leaving and coming back reads nothing.
    page.click("to-settings");
    ASSERT_TRUE(page.wait_for("!el('view-settings').hidden"));
    page.click("settings-back");
    barrier();
    EXPECT_EQ(page.count("list_entries"), reads + 1);
}

TEST_F(Refresh, APassThatPushedOrPulledReadsTheOpenEntryAgain) {
    struct Case {
        const char* what;
        json report;
        bool reads;
    };
    const Case cases[] = {
        {"pushed", sync_report({{"pushed", 1}, {"noop", false}, {"outcome", "pushed"}}), true},
        {"pulled", sync_report({{"pulled", 2}, {"noop", false}, {"outcome", "pulled"}}), true},
        {"nothing moved", sync_report(), false},
        {"failed", sync_report({{"error", "连不上服务器：超时"}, {"outcome", "retryable"}}), false},
    };
    start_unlocked(one_row());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        page.answer("get_entry", login_detail("u1", "pw", {{"version", 0}}));
        page.run("await app._selectEntry('u1');");
        ASSERT_EQ(version_line(), "等待首次同步");
        std::size_t reads = page.count("get_entry");
        std::size_t statuses = page.count("status");

        page.answer("get_entry", login_detail("u1", "pw", {{"version", 4}}));
        page.emit_sync(c.report);
        ASSERT_TRUE(page.wait_for_calls("status", statuses + 1));
        barrier();
        EXPECT_EQ(page.count("get_entry"), reads + (c.reads ? 1 : 0));
        if (c.reads) {
            EXPECT_TRUE(page.wait_for("el('detail-body').querySelector('.detail-version.synced')"));
            EXPECT_EQ(version_line(), "版本 4");
            EXPECT_EQ(page.args_of("get_entry").back(), (json{{"uuid", "u1"}}));
        } else {
            EXPECT_EQ(version_line(), "等待首次同步");
        }
        page.run("app._clearDetail();");
    }

    // With the drawer closed a pass reads no entry.
    std::size_t reads = page.count("get_entry");
    std::size_t statuses = page.count("status");
    page.emit_sync(sync_report({{"pulled", 1}, {"noop", false}}));
    ASSERT_TRUE(page.wait_for_calls("status", statuses + 1));
    barrier();
    EXPECT_EQ(page.count("get_entry"), reads);
}

TEST_F(Refresh, AReReadKeepsAShownSecretWhenNothingChangedAndFollowsTheDrawer) {
    start_unlocked(one_row());
    page.answer("get_entry", login_detail("u1", kSecret));
    page.run("await app._selectEntry('u1');");
    Outcome o = page.run(
        "Array.from(el('detail-body').querySelectorAll('.detail-field-row'))"
        ".find((r) => r.querySelector('.field > span').textContent === '密码')"
        ".querySelector('.detail-icon-button').click();");
    ASSERT_TRUE(o.ok()) << o;
    const std::string revealed = "el('detail-body').querySelector('[data-revealed=\"1\"]')";
    ASSERT_TRUE(page.wait_for(revealed));

    // The pass changed another entry: the same reply, the secret stays shown.
    std::size_t reads = page.count("get_entry");
    page.emit_sync(sync_report({{"pulled", 1}, {"noop", false}}));
    ASSERT_TRUE(page.wait_for_calls("get_entry", reads + 1));
    barrier();
    page.run("await zuvBridge.getEntry('u1');");  // the re-read's reply has been handled by now
    EXPECT_EQ(page.js(revealed + " !== null"), true);

    // A reply that comes after the drawer was closed leaves it empty.
    page.hold("get_entry");
    reads = page.count("get_entry");
    page.emit_sync(sync_report({{"pushed", 1}, {"noop", false}}));
    ASSERT_TRUE(page.wait_held("get_entry"));
    page.click("detail-back");
    ASSERT_TRUE(page.wait_for("el('view-detail').hidden"));
    page.release("get_entry", Reply::value(login_detail("u1", kSecret, {{"title", "changed"}})));
    barrier();
    page.run("await zuvBridge.flowTestPlan();");
    EXPECT_EQ(page.js("el('detail-body').children.length"), 0);
    EXPECT_TRUE(page.hidden("view-detail"));
    EXPECT_FALSE(anywhere(kSecret));
}

TEST_F(Refresh, ARedrawShowsEveryRowAsItsSummaryIsNowAndOpensOnce) {
    start_unlocked(
        json::array({summary("u1", "login", "登录口令", "mail"), summary("u2", "cdkey", "CDKEY", "steam"),
                     summary("u3", "note", "笔记", "diary")}));
    page.answer("get_entry", login_detail("u1", "pw"));
    page.run("await app._selectEntry('u1');");
    auto rows = [&] {
        return page.js(
            "Array.from(el('entry-list').children).map((li) => [li.getAttribute('data-uuid'), li.className,"
            " Array.from(li.children).map((c) => c.textContent).join('|')])");
    };
    std::string time = page.js("app._app.formatTime(" + std::to_string(kUpdatedAt) + ")").get<std::string>();
    std::string later =
        page.js("app._app.formatTime(" + std::to_string(kUpdatedAt + 3'600'000) + ")").get<std::string>();

    // One title, one mark and one time change; a row goes, one comes, the
    // order turns; the selected row stays marked wherever it is.
    json changed = summary("u3", "note", "笔记", "diary", "dirty");
    changed["updated_at"] = kUpdatedAt + 3'600'000;
    page.answer("list_entries", json::array({summary("u4", "login", "登录口令", "new"), changed,
                                             summary("u1", "login", "登录口令", "mail (work)")}));
    page.run("await app._refreshEntries();");
    EXPECT_EQ(rows(),
              json::array({json::array({"u4", "entry", "new|登录口令|" + time + "|详情"}),
                           json::array({"u3", "entry", "diary|笔记 · 待同步|" + later + "|详情"}),
                           json::array({"u1", "entry active", "mail (work)|登录口令|" + time + "|详情"})}));

    // The same answer again draws the same rows; a click on a row or on its
    // button opens that entry with one read, and marks only it.
    page.run("await app._refreshEntries();");
    EXPECT_EQ(rows()[2], json::array({"u1", "entry active", "mail (work)|登录口令|" + time + "|详情"}));
    for (std::string clicked : {"", ".querySelector('.entry-open')"}) {
        SCOPED_TRACE("the row" + clicked);
        std::size_t reads = page.count("get_entry");
        page.run("el('entry-list').children[1]" + clicked + ".click();");
        ASSERT_TRUE(page.wait_for_calls("get_entry", reads + 1));
        barrier();
        EXPECT_EQ(page.count("get_entry"), reads + 1);
        EXPECT_EQ(page.args_of("get_entry").back(), (json{{"uuid", "u3"}}));
        EXPECT_EQ(page.js("Array.from(el('entry-list').querySelectorAll('.active')).map((li) => "
                          "li.getAttribute('data-uuid'))"),
                  json::array({"u3"}));
    }
}

}  // namespace
}  // namespace zuv::ui::testing
