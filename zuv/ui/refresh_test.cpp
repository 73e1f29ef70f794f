// Views that must not go stale: the list after a save that ended while the
// main view was out of sight, the open drawer after a pass that moved
// records (background or manual), the sync chip after a save, and the rows
// of a list drawn again over earlier rows.
#include "zuv/ui/vault_fixtures.hpp"

namespace zuv::ui::testing {
namespace {

const std::string kSecret = "pw-7Qx-only-here";
const std::string kMask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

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
    // One pass with `report`: "立即同步" (`manual`), or the background event
    // with the status read that follows it; returns once every command the
    // pass led to has been answered.
    void pass(bool manual, const json& report) {
        if (manual) {
            page.answer("sync_now", report);
            Outcome o = page.run("await app._doSync();");
            ASSERT_TRUE(o.ok()) << o;
            return;
        }
        std::size_t statuses = page.count("status");
        page.emit_sync(report);
        ASSERT_TRUE(page.wait_for_calls("status", statuses + 1));
        barrier();
        page.run("await zuvBridge.flowTestPlan();");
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

// Whichever way a pass comes, the background event or "立即同步", the open
// entry is read again once when the pass moved records, and only then.
TEST_F(Refresh, APassThatMovedRecordsReadsTheOpenEntryAgainWhicheverWayItCame) {
    struct Case {
        const char* what;
        json report;
        bool reads;
    };
    const Case cases[] = {
        {"pushed", sync_report({{"pushed", 1}, {"noop", false}, {"outcome", "synced"}}), true},
        {"pulled", sync_report({{"pulled", 2}, {"noop", false}, {"outcome", "synced"}}), true},
        {"a conflict recorded", sync_report({{"conflicts", 1}, {"noop", false}, {"outcome", "conflict"}}),
         true},
        {"nothing moved", sync_report(), false},
        {"failed", sync_report({{"error", "连不上服务器：超时"}, {"outcome", "retryable"}}), false},
    };
    start_unlocked(one_row());
    for (const bool manual : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(manual ? "立即同步, " : "background, ") + c.what);
            page.answer("get_entry", login_detail("u1", "pw", {{"version", 0}}));
            page.run("await app._selectEntry('u1');");
            ASSERT_EQ(version_line(), "等待首次同步");
            std::size_t reads = page.count("get_entry");

            page.answer("get_entry", login_detail("u1", "pw", {{"version", 4}}));
            pass(manual, c.report);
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
        pass(manual, sync_report({{"pulled", 1}, {"noop", false}, {"outcome", "synced"}}));
        EXPECT_EQ(page.count("get_entry"), reads);
    }
}

// A pass that moved records while a user action ran redraws nothing then;
// the next pass reads the drawer's entry, even one that moved nothing, and
// the pass after that does not again.
TEST_F(Refresh, APassMissedDuringAUserActionIsReadIntoTheDrawerByTheNextPass) {
    start_unlocked(one_row());
    page.answer("get_entry", login_detail("u1", "pw", {{"version", 2}}));
    page.run("await app._selectEntry('u1');");
    std::size_t reads = page.count("get_entry");

    page.hold("sync_now");  // the manual sync keeps the page busy
    page.run("app._doSync();");
    ASSERT_TRUE(page.wait_held("sync_now"));
    page.answer("get_entry", login_detail("u1", "pw-from-the-other-device", {{"version", 3}}));
    page.emit_sync(sync_report({{"pulled", 1}, {"noop", false}, {"outcome", "synced"}}));
    ASSERT_TRUE(page.wait_for("app._state.lastSync.pulled === 1"));
    barrier();
    EXPECT_EQ(page.count("get_entry"), reads);
    EXPECT_EQ(version_line(), "版本 2");

    page.release("sync_now", Reply::value(sync_report()));
    ASSERT_TRUE(page.wait_for("!app._state.busy"));
    EXPECT_EQ(version_line(), "版本 3");
    EXPECT_EQ(page.count("get_entry"), reads + 1);

    pass(false, sync_report());
    EXPECT_EQ(page.count("get_entry"), reads + 1);
}

// A pass that lands while the drawer is still opening its entry, or after
// the entry could not be opened, reads it again too.
TEST_F(Refresh, APassReadsADrawerThatIsStillOpeningOrCouldNotOpen) {
    start_unlocked(one_row());
    const json moved = sync_report({{"pulled", 1}, {"noop", false}, {"outcome", "synced"}});

    page.fail("get_entry", "没有这条记录");
    page.run("await app._selectEntry('u1');");
    ASSERT_EQ(page.js("el('detail-body').textContent"), "没有这条记录");
    page.answer("get_entry", login_detail("u1", "pw", {{"version", 1}}));
    pass(false, moved);
    EXPECT_TRUE(page.wait_for("el('detail-body').querySelector('.detail-version')"));
    EXPECT_EQ(version_line(), "版本 1");

    // The opening's read is answered before the pass's (the commands run in
    // order); the later answer is what the drawer shows.
    page.hold("get_entry");
    page.hold("get_entry");
    page.run("app._selectEntry('u1');");
    ASSERT_TRUE(page.wait_held("get_entry"));
    page.emit_sync(moved);
    ASSERT_TRUE(page.wait_held("get_entry", 2));
    page.release("get_entry", Reply::value(login_detail("u1", "pw", {{"version", 1}})));
    page.release("get_entry", Reply::value(login_detail("u1", "pw", {{"version", 2}})));
    EXPECT_TRUE(page.wait_for("el('detail-body').querySelector('.detail-version')"));
    barrier();
    page.run("await zuvBridge.flowTestPlan();");
    EXPECT_EQ(version_line(), "版本 2");
}

// When the entry did change, the drawer is drawn anew but keeps its scroll
// and every shown secret whose value stayed; a changed secret is masked
// until asked for again.
TEST_F(Refresh, ARedrawOfAChangedEntryKeepsTheScrollAndTheSecretsThatStayed) {
    start_unlocked(one_row());
    std::string notes;
    for (int i = 0; i < 80; ++i) notes += "第 " + std::to_string(i) + " 行\n";
    page.answer("get_entry", login_detail("u1", kSecret, {{"notes", notes}}));
    page.run("await app._selectEntry('u1');");
    Outcome o = page.run(
        "Array.from(el('detail-body').querySelectorAll('.detail-field-row'))"
        ".find((r) => r.querySelector('.field > span').textContent === '密码')"
        ".querySelector('.detail-icon-button').click();");
    ASSERT_TRUE(o.ok()) << o;
    const std::string pane = "el('detail-body').parentNode";
    ASSERT_EQ(page.js(pane + ".scrollHeight > " + pane + ".clientHeight + 200"), true);
    page.run(pane + ".scrollTop = 150;");
    const std::string shown_password =
        "(el('detail-body').querySelector('.detail-field-row[data-key=\"password\"] .detail-field-value') || "
        "{}).textContent";

    page.answer("get_entry", login_detail("u1", kSecret, {{"notes", notes + "新的一行"}, {"version", 4}}));
    pass(false, sync_report({{"pulled", 1}, {"noop", false}, {"outcome", "synced"}}));
    ASSERT_TRUE(
        page.wait_for("el('detail-body').querySelector('.detail-note').textContent.endsWith('新的一行')"));
    EXPECT_EQ(version_line(), "版本 4");
    EXPECT_EQ(page.js(shown_password), kSecret);
    EXPECT_EQ(page.js(pane + ".scrollTop"), 150);

    const std::string changed = "pw-changed-elsewhere";
    page.answer("get_entry", login_detail("u1", changed, {{"notes", notes}, {"version", 5}}));
    pass(false, sync_report({{"pulled", 1}, {"noop", false}, {"outcome", "synced"}}));
    ASSERT_TRUE(page.wait_for("el('detail-body').querySelector('.detail-version').textContent === '版本 5'"));
    EXPECT_EQ(page.js(shown_password), kMask);
    EXPECT_FALSE(anywhere(changed));
    EXPECT_FALSE(anywhere(kSecret));
}

// A saved change is counted on the sync chip at once, also when the save
// ends with the main view out of sight: a queued change never reads "已同步".
TEST_F(Refresh, ASavedChangeIsCountedOnTheSyncChipAtOnce) {
    start_unlocked(one_row());
    ASSERT_EQ(page.text("sync-state"), "已同步");
    page.answer("save_entry", login_detail("u2", "pw", {{"title", "bank"}, {"version", 0}}));
    page.answer("get_entry", login_detail("u2", "pw", {{"title", "bank"}, {"version", 0}}));

    page.answer("status", status({{"unlocked", true}, {"bound", true}, {"pending", 1}}));
    page.click("new-entry");
    page.type("editor-name", "bank");
    page.click("editor-save");
    EXPECT_TRUE(page.wait_for("el('sync-state').textContent === '待同步 1 条'"));
    ASSERT_TRUE(page.wait_for("!app._state.busy"));

    page.click("new-entry");
    page.type("editor-name", "card");
    page.hold("save_entry");
    page.click("editor-save");
    ASSERT_TRUE(page.wait_held("save_entry"));
    page.click("editor-cancel");
    page.click("to-settings");
    ASSERT_TRUE(page.wait_for("!el('view-settings').hidden"));
    barrier();
    page.run("await zuvBridge.status();");  // the settings' own status read is drawn
    page.answer("status", status({{"unlocked", true}, {"bound", true}, {"pending", 2}}));
    page.release("save_entry", Reply::value(login_detail("u3", "pw", {{"title", "card"}, {"version", 0}})));
    EXPECT_TRUE(page.wait_for("el('sync-state').textContent === '待同步 2 条'"));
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
