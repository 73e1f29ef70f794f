// The settings view: the interval and the server address, devices,
// conflicts and the update check, with the command's texts where it refuses.
#include "zuv/ui/vault_fixtures.hpp"

namespace zuv::ui::testing {
namespace {

// Every row gets the same last_seen_at, kUpdatedAt, so one expected "seen" string fits all rows of
// a list. What varies is what decides a row's look: the name, whether it is the current device and
// whether it was revoked.
json device(long long id, const std::string& name, bool current, bool revoked = false) {
    return {{"device_id", id},    {"device_name", name}, {"platform", "linux"}, {"last_seen_at", kUpdatedAt},
            {"revoked", revoked}, {"current", current}};
}

// The server side is the same for each conflict (version 4, not deleted), since the tests look
// only at the row's label and its two buttons. An empty title is allowed and makes the row fall
// back to the uuid.
json conflict(const std::string& uuid, const std::string& title) {
    return {{"uuid", uuid},
            {"title", title},
            {"server_version", 4},
            {"server_deleted", false},
            {"detected_at", 1}};
}

class Settings : public VaultTest {
protected:
    // Waits for the view to be unhidden and for nothing else, so a test that needs the device or
    // conflict rows has to wait for them itself. A failed ASSERT returns from this helper, not
    // from the test that called it.
    void open_settings() {
        page.run("app._openSettings();");
        ASSERT_TRUE(page.wait_for("!el('view-settings').hidden"));
    }
    // Reduces each list item to its class and the text of its child nodes. It walks childNodes,
    // not children, so a bare text node counts as well, and a button appears as its label: a
    // device that can be signed out reads ["device", [name, seen, "踢下线"]].
    json rows(const std::string& list) {
        return page.js(
            "Array.from(el(" + lit(list) +
            ").children).map((li) => [li.className, Array.from(li.childNodes).map((c) => c.textContent)])");
    }
};

// The field is filled twice: first from what the page already has, while the status command is
// still unanswered, then from the answer. Saving goes the same way, as the interval that ends up
// in the field is the one in the reply, not the one typed.
TEST_F(Settings, TheIntervalShowsAtOnceAndIsReadAsALeadingInteger) {
    start_unlocked();
    // The hold has to precede open_settings(). Otherwise the status reply could replace 20 before
    // the first check reads it.
    page.hold("status");
    open_settings();
    EXPECT_EQ(page.value("settings-poll"), "20") << "before any command answered";
    page.release("status",
                 Reply::value(status({{"unlocked", true}, {"bound", true}, {"poll_interval_secs", 60}})));
    ASSERT_TRUE(page.wait_for("el('settings-poll').value === '60'"));

    struct Case {
        std::string typed;
        json sent;  // null: nothing is sent
        // The interval the command reports back. It differs from the typed number where that
        // matters: "3" is sent as 3 and answered with 5, so a field and message that say 5 can
        // only have come from the answer. Refused rows put 0 here because their answer is not
        // used.
        int answered;
        std::string message;
    };
    const std::string refused = "请填一个不小于 0 的秒数（0 = 关闭自动同步）。";
    // "2.9" is cut to 2 rather than rounded to 3 or refused. "-1" falls below the allowed range,
    // while 0 is valid and has a message of its own because it turns automatic sync off.
    const Case cases[] = {
        {"2.9", 2, 5, "每 5 秒检查一次。"}, {"-1", nullptr, 0, refused},     {"", nullptr, 0, refused},
        {"abc", nullptr, 0, refused},       {"0", 0, 0, "自动同步已关闭。"}, {"3", 3, 5, "每 5 秒检查一次。"},
    };
    for (const auto& c : cases) {
        // Calls add up over the whole loop, so each case compares with the count taken just before
        // its own click.
        std::size_t before = page.count("set_poll_interval");
        page.answer("set_poll_interval", status({{"unlocked", true}, {"poll_interval_secs", c.answered}}));
        page.type("settings-poll", c.typed);
        page.click("settings-save-poll");
        // A refusal is made by the page itself, so its message is there right after the click. A
        // call that must not happen gives nothing to wait for; the count is therefore compared
        // only after barrier().
        if (c.sent.is_null()) {
            EXPECT_EQ(page.text("settings-output"), c.message) << c.typed;
            EXPECT_TRUE(page.has_class("settings-output", "error")) << c.typed;
            barrier();
            EXPECT_EQ(page.count("set_poll_interval"), before) << c.typed;
            continue;
        }
        ASSERT_TRUE(page.wait_for_calls("set_poll_interval", before + 1)) << c.typed;
        EXPECT_EQ(page.args_of("set_poll_interval").back(), (json{{"seconds", c.sent}})) << c.typed;
        ASSERT_TRUE(page.wait_for("el('settings-output').textContent === " + lit(c.message))) << c.typed;
        EXPECT_FALSE(page.has_class("settings-output", "error"));
        EXPECT_EQ(page.value("settings-poll"), std::to_string(c.answered)) << "the interval in force";
    }

    // 99 passes the page's own check and is sent, so this refusal comes from the command. Its text
    // has to appear unchanged and marked as an error.
    page.fail("set_poll_interval", "参数 seconds 不合法");
    page.type("settings-poll", "99");
    page.click("settings-save-poll");
    ASSERT_TRUE(page.wait_for("el('settings-output').textContent === '参数 seconds 不合法'"));
    EXPECT_TRUE(page.has_class("settings-output", "error"));
}

// The page strips the surrounding spaces but leaves the two trailing slashes for the command to
// deal with. After a success the field takes server_url from the reply; after a refusal it keeps
// what was typed, so the user can correct it.
TEST_F(Settings, TheAddressIsSentTrimmedAndARefusalLeavesTheField) {
    start_unlocked();
    open_settings();
    EXPECT_EQ(page.value("settings-server"), "http://127.0.0.1:8787");
    page.answer("set_server_url", status({{"unlocked", true}, {"server_url", "https://vault.example"}}));
    page.type("settings-server", "  https://vault.example//  ");
    page.click("settings-save-server");
    ASSERT_TRUE(page.wait_for("el('settings-output').textContent === '已保存。'"));
    EXPECT_EQ(page.args_of("set_server_url")[0], (json{{"url", "https://vault.example//"}}));
    EXPECT_EQ(page.value("settings-server"), "https://vault.example") << "as the command stored it";

    // The same address is refused with two different texts, the first of which does not even fit
    // it. That shows the page repeats the command's reason instead of judging the address. As the
    // texts differ, the message left by the first round cannot satisfy the wait in the second.
    for (const std::string refusal :
         {"服务端地址不能为空", "服务端地址必须是 https（本地开发可以是 http://127.0.0.1）"}) {
        page.fail("set_server_url", refusal);
        page.type("settings-server", "ftp://elsewhere");
        page.click("settings-save-server");
        ASSERT_TRUE(page.wait_for("el('settings-output').textContent === " + lit(refusal)));
        EXPECT_TRUE(page.has_class("settings-output", "error"));
        EXPECT_EQ(page.value("settings-server"), "ftp://elsewhere");
    }
}

// Follows the field through three states: untouched, where a refresh overwrites it; edited, where
// a refresh must leave it alone; and saved, where it follows the status again. Without the middle
// state, a sync finishing in the background would wipe out half an address.
TEST_F(Settings, ABackgroundRefreshKeepsAnAddressBeingTyped) {
    start_unlocked();
    open_settings();
    // This one answer serves the status reads of all three refreshes below, so a change in the
    // field's behaviour comes from the page's own state and not from new data.
    page.answer("status",
                status({{"unlocked", true}, {"bound", true}, {"server_url", "https://in-force.example"}}));
    std::size_t statuses = page.count("status");
    page.emit_sync(sync_report());
    ASSERT_TRUE(page.wait_for_calls("status", statuses + 1));
    ASSERT_TRUE(page.wait_for("el('settings-server').value === 'https://in-force.example'"))
        << "an untouched field follows the status";

    page.type("settings-server", "https://being-typ");
    statuses = page.count("status");
    page.emit_sync(sync_report({{"pulled", 1}}));
    ASSERT_TRUE(page.wait_for_calls("status", statuses + 1));
    // The field is expected to stay as it is, which leaves no change to wait for, so barrier()
    // stands between the refresh and the check.
    barrier();
    EXPECT_EQ(page.value("settings-server"), "https://being-typ");

    // The saved address differs from the one that status reports. The field therefore changes
    // twice: to being-typed.example, without the typed slash, when the save is answered, and to
    // in-force.example at the next refresh. The second change proves that the edit no longer
    // blocks updates.
    page.answer("set_server_url",
                status({{"unlocked", true}, {"server_url", "https://being-typed.example"}}));
    page.type("settings-server", "https://being-typed.example/");
    page.click("settings-save-server");
    ASSERT_TRUE(page.wait_for("el('settings-server').value === 'https://being-typed.example'"));
    statuses = page.count("status");
    page.emit_sync(sync_report());
    ASSERT_TRUE(page.wait_for_calls("status", statuses + 1));
    ASSERT_TRUE(page.wait_for("el('settings-server').value === 'https://in-force.example'"))
        << "once saved, the field follows the status again";
}

// Three devices cover the three kinds of row. The current one gets a suffix and no button, the
// ordinary one gets the sign-out button, and the revoked one gets neither.
TEST_F(Settings, DevicesShowWhoIsCurrentAndCanBeSignedOut) {
    start_unlocked();
    page.answer("devices", json::array({device(1, "这台电脑", true), device(7, "办公室", false),
                                        device(9, "旧手机", false, true)}));
    open_settings();
    ASSERT_TRUE(page.wait_for("el('device-list').children.length === 3"));
    // The expected time is formatted by the page's own formatTime, so the comparison does not
    // depend on the time zone or on how the page writes dates.
    std::string seen =
        "上次活跃 " + page.js("app._app.formatTime(" + std::to_string(kUpdatedAt) + ")").get<std::string>();
    EXPECT_EQ(rows("device-list"),
              json::array({json::array({"device", json::array({"这台电脑（当前设备）", seen})}),
                           json::array({"device", json::array({"办公室", seen, "踢下线"})}),
                           json::array({"device", json::array({"旧手机", seen})})}));
    EXPECT_EQ(page.js("el('device-list').children[1].querySelector('button').className"), "danger small");

    page.answer("revoke_device", nullptr);
    // Device 7 has the only button in the list, so the selector "button" can mean no other row. A
    // successful sign-out shows as a further read of the devices, hence the count taken before the
    // click.
    std::size_t reads = page.count("devices");
    click_in("device-list", "button");
    ASSERT_TRUE(page.wait_for_calls("devices", reads + 1));
    EXPECT_EQ(page.args_of("revoke_device"), (std::vector<json>{{{"device_id", 7}}}));

    // A refused sign-out shows its text and leaves the rows.
    page.fail("revoke_device", "服务器拒绝：这台设备已经被踢下线");
    click_in("device-list", "button");
    ASSERT_TRUE(page.wait_for("el('device-list').querySelector('li.error') !== null"));
    EXPECT_EQ(page.js("el('device-list').querySelector('li.error').textContent"),
              "服务器拒绝：这台设备已经被踢下线");
    EXPECT_EQ(page.js("el('device-list').querySelectorAll('li.device').length"), 3);
    // The button must be usable again after the refusal, or the user could not retry without
    // reloading the list.
    EXPECT_FALSE(page.js("el('device-list').querySelector('button').disabled") == true);

    // loadDevices() is called directly and awaited, so the rows can be read at once. Both an empty
    // list and a failed read replace the old rows with a single muted one; the failure adds its
    // reason after a fixed prefix.
    page.answer("devices", json::array());
    page.run("await app._app.loadDevices();");
    EXPECT_EQ(rows("device-list"),
              json::array({json::array({"muted", json::array({"还没有别的设备登录过。"})})}));
    page.fail("devices", "还没有登录");
    page.run("await app._app.loadDevices();");
    EXPECT_EQ(rows("device-list"),
              json::array({json::array({"muted", json::array({"拿不到设备列表：还没有登录"})})}));
}

TEST_F(Settings, ConflictsOfferBothSidesAndAResolutionReadsTheStatusAgain) {
    start_unlocked();
    open_settings();
    EXPECT_FALSE(page.hidden("conflict-hint"));
    EXPECT_EQ(page.js("el('conflict-list').children.length"), 0);

    page.answer("conflicts", json::array({conflict("6f1c-uuid", ""), conflict("u2", "mail")}));
    page.run("await app._app.loadConflicts();");
    EXPECT_TRUE(page.hidden("conflict-hint"));
    EXPECT_EQ(rows("conflict-list"),
              json::array({json::array({"conflict", json::array({"6f1c-uuid", "保留我的", "用服务器上的"})}),
                           json::array({"conflict", json::array({"mail", "保留我的", "用服务器上的"})})}))
        << "an untitled conflict shows its identifier";

    struct Case {
        int button;
        bool use_local;
    };
    // Both rounds click in the first row. The prepared conflicts answer does not change, so the
    // list read after the first resolution brings the same two rows back. Button 0 keeps the local
    // side and button 1 takes the server's.
    for (const Case c : {Case{0, true}, Case{1, false}}) {
        page.answer("resolve_conflict", nullptr);
        // One resolution sets off three reads: the conflicts, the status and the entries. All
        // three counts must be taken before the click, or a quick call would already be included
        // and the wait would ask for one too many.
        std::size_t conflicts = page.count("conflicts"), statuses = page.count("status"),
                    reads = page.count("list_entries");
        page.run("el('conflict-list').children[0].querySelectorAll('button')[" + std::to_string(c.button) +
                 "].click();");
        ASSERT_TRUE(page.wait_for_calls("conflicts", conflicts + 1));
        EXPECT_EQ(page.args_of("resolve_conflict").back(),
                  (json{{"uuid", "6f1c-uuid"}, {"use_local", c.use_local}}));
        EXPECT_TRUE(page.wait_for_calls("status", statuses + 1)) << "the sync chip follows";
        EXPECT_TRUE(page.wait_for_calls("list_entries", reads + 1)) << "the list's marks follow";
    }

    page.fail("resolve_conflict", "本地库里没有这条记录：6f1c-uuid");
    click_in("conflict-list", "button");
    ASSERT_TRUE(page.wait_for("el('conflict-list').querySelector('li.error') !== null"));
    EXPECT_EQ(page.js("el('conflict-list').querySelector('li.error').textContent"),
              "本地库里没有这条记录：6f1c-uuid");
    EXPECT_EQ(page.js("el('conflict-list').querySelectorAll('li.conflict').length"), 2);

    // Unlike the device list, a failed read of the conflicts shows no reason here: the rows go
    // away and the hint returns, just as with no conflicts at all.
    page.fail("conflicts", "本地库出错");
    page.run("await app._app.loadConflicts();");
    EXPECT_EQ(page.js("el('conflict-list').children.length"), 0);
    EXPECT_FALSE(page.hidden("conflict-hint"));
}

// Sends one string with markup through every place where this view shows outside text: device
// names, a conflict title, and the errors of a sign-out, a save and a device read. An exact
// textContent match shows that the characters were kept and not parsed.
TEST_F(Settings, NamesTitlesAndErrorsWithMarkupShowAsText) {
    const std::string m = kMarkup;
    start_unlocked();
    page.answer("devices", json::array({device(1, m, true), device(2, m, false)}));
    page.answer("conflicts", json::array({conflict("u1", m)}));
    open_settings();
    ASSERT_TRUE(page.wait_for(
        "el('device-list').children.length === 2 && el('conflict-list').children.length === 1"));
    EXPECT_EQ(page.js("el('device-list').children[0].firstChild.textContent"), m + "（当前设备）");
    EXPECT_EQ(page.js("el('conflict-list').children[0].firstChild.textContent"), m);
    page.fail("revoke_device", m);
    click_in("device-list", "button");
    ASSERT_TRUE(page.wait_for("el('device-list').querySelector('li.error') !== null"));
    EXPECT_EQ(page.js("el('device-list').querySelector('li.error').textContent"), m);
    page.fail("set_server_url", m);
    page.click("settings-save-server");
    ASSERT_TRUE(page.wait_for("el('settings-output').textContent === " + lit(m)));
    page.fail("devices", m);
    page.run("await app._app.loadDevices();");
    EXPECT_EQ(page.text("device-list"), "拿不到设备列表：" + m);
    // Checked last, so one look covers all the texts placed above: no element came out of them and
    // no script ran.
    EXPECT_EQ(page.markup_effects(), (json{{"elements", 0}, {"ran", false}}));
}

TEST_F(Settings, TheUpdateCheckRunsOnceAndShowsNotesAsText) {
    start_unlocked();
    open_settings();
    // With the command held, the first check is still running when the second click arrives, so
    // the test can see that it is ignored and that the button stays disabled until the answer.
    page.hold("check_update");
    page.click("update-check");
    page.click("update-check");
    ASSERT_TRUE(page.wait_held("check_update"));
    barrier();
    EXPECT_EQ(page.count("check_update"), 1u);
    EXPECT_TRUE(page.disabled("update-check"));
    EXPECT_EQ(page.text("update-output"), "正在检查…");
    page.release(
        "check_update",
        Reply::value({{"available", false}, {"version", ""}, {"current_version", "0.1.14"}, {"notes", ""}}));
    ASSERT_TRUE(page.wait_for("el('update-output').textContent === '已经是最新版本（0.1.14）。'"));
    EXPECT_TRUE(page.hidden("update-install"));
    EXPECT_FALSE(page.disabled("update-check"));

    const std::string notes = kMarkup;
    // The notes follow the version line after a line break and contain markup, which must show as
    // plain characters in the output.
    page.answer("check_update",
                {{"available", true}, {"version", "0.2.0"}, {"current_version", "0.1.14"}, {"notes", notes}});
    page.click("update-check");
    ASSERT_TRUE(page.wait_for("!el('update-install').hidden"));
    EXPECT_EQ(page.text("update-output"), "有新版本 0.2.0（当前 0.1.14）。\n" + notes);
    EXPECT_EQ(page.markup_effects(), (json{{"elements", 0}, {"ran", false}}));

    // Held so that the announcement can be read while the install is still under way; an immediate
    // answer would replace it.
    page.hold("install_update");
    page.click("update-install");
    ASSERT_TRUE(page.wait_held("install_update"));
    EXPECT_EQ(page.text("update-output"), "正在下载更新，装完应用会自动重新打开…")
        << "announced before it goes out";
    EXPECT_TRUE(page.disabled("update-install"));
    page.release("install_update", Reply::error("安装更新失败：签名对不上"));
    ASSERT_TRUE(page.wait_for("el('update-output').textContent === '安装更新失败：签名对不上'"));
    EXPECT_TRUE(page.has_class("update-output", "error"));
    EXPECT_FALSE(page.hidden("update-install")) << "the user can try again";
    EXPECT_FALSE(page.disabled("update-install"));

    // The install button is still showing from the earlier offer. A failed check has to take it
    // away, since the page no longer knows of a version to install.
    page.fail("check_update", "检查更新失败：连不上（更新服务器连不上？）");
    page.click("update-check");
    ASSERT_TRUE(
        page.wait_for("el('update-output').textContent === '检查更新失败：连不上（更新服务器连不上？）'"));
    EXPECT_TRUE(page.has_class("update-output", "error"));
    EXPECT_TRUE(page.hidden("update-install"));
}

}  // namespace
}  // namespace zuv::ui::testing
