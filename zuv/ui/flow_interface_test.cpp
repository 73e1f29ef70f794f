// The flow-test steps that work through the page itself: opening the
// detail drawer from the list, and the new recovery code in its dialog.
#include "zuv/ui/flow_test_support.hpp"

namespace zuv::ui::testing {
namespace {

// Plays the verify and change roles of the flow on a page whose commands are scripted, and checks
// both the report and what the page shows afterwards. A test scripts the answers first, then run()
// or done() starts the page with a plan, waits for the run to end and hands back its reports.
// Queued replies are used up in order before the standing answer applies, so they must be queued
// in the order the run sends that command. The failing cases compare the step and the reason the
// run stopped with.
class FlowInterface : public Flow {};

// The nine announced steps are the two opening steps plus the seven listed here. The two get_entry
// calls come from the decrypting step and from the click in the list.
TEST_F(FlowInterface, VerifyFindsTheFirstDevicesEntryAndOpensItsDrawerFromTheList) {
    page.answer("login", signed_in());
    page.answer("sync_now", sync_report({{"pulled", 1}, {"noop", false}, {"outcome", "pulled"}}));
    page.answer("list_entries", json::array({row(kTitle, "synced")}));
    page.answer("get_entry", detail(kTitle, kSecret));
    // The clean-state step reports this entries count as "1 条". The reply queued below is taken
    // first, so the start does not see it.
    page.answer("status", signed_in({{"entries", 1}}));
    page.reply("status", Reply::value(status()));  // the start's
    page.answer("entry_kinds", json::array());
    std::vector<json> reports = run(plan("verify"));
    EXPECT_EQ(reports.front(), (json{{"stage", "flow-start"}, {"role", "verify"}, {"steps", 9}}));
    expect_steps(reports.back(),
                 with_prologue({{"在空库上用主密码登录", kLogin},
                                {"从服务器拉下来", "拉了 1 条"},
                                {"列表里有第一台设备写的那一条", kTitle},
                                {"解开它的密文（口令逐字一致）", "口令一致"},
                                {"拉下来之后补上了本地索引（搜得到）", "搜到 1 条"},
                                {"本地也是干净的（没有待推送、没有冲突）", "1 条"},
                                {"点一条打开详情抽屉：抽屉与列表同时显示（计算样式）",
                                 "详情抽屉 display=flex，底层列表 display=grid，关闭也正常"}}));
    // Call 0 is the plain listing and call 1 is the search, which uses the username stored in the
    // entry as its keyword.
    EXPECT_EQ(page.args_of("list_entries")[1],
              (json{{"keyword", kLogin}, {"kind", nullptr}, {"include_deleted", nullptr}}));
    // The drawer was opened by a click (one get_entry), then closed again.
    EXPECT_EQ(page.count("get_entry"), 2u);
    EXPECT_TRUE(page.hidden("view-detail"));
    EXPECT_FALSE(page.hidden("view-main"));
    // Closing the drawer must also empty it, so no decrypted field stays in the DOM.
    EXPECT_EQ(page.js("el('detail-body').childElementCount"), 0);
}

TEST_F(FlowInterface, ADrawerThatNeverRendersFailsAfterTheWait) {
    page.answer("login", signed_in());
    page.answer("sync_now", sync_report({{"pulled", 1}}));
    page.answer("list_entries", json::array({row(kTitle, "synced")}));
    page.answer("get_entry", detail(kTitle, kSecret));
    page.answer("status", signed_in());
    page.reply("status", Reply::value(status()));
    // The click's get_entry never answers: nothing is rendered.
    page.reply("get_entry", Reply::value(detail(kTitle, kSecret)));
    // The queued reply serves the decrypting step, so the call that hangs is the click's. The
    // page's own wait must expire within the 30 seconds that run() allows.
    page.hold("get_entry");
    json report = done(plan("verify"));
    expect_stopped(report, "点一条打开详情抽屉：抽屉与列表同时显示（计算样式）", "等待超时：详情页渲染出来");
}

TEST_F(FlowInterface, ChangeHandsTheDeviceTheNewSignInShowsTheNewCodeAndRefusesTheOldPassword) {
    // Differs from kCode, which change_password returns, so finding it in the dialog proves it
    // came from regenerate_recovery. Its length is 2 + 9 × 5 = 47, the number the step reports.
    const std::string shown = "ZU-MMMM-NNNN-PPPP-QQQQ-RRRR-SSSS-TTTT-UUUU-VVVV";
    page.answer("login", signed_in());
    // Three sign-ins are queued in run order: the current password, the new one after the lock,
    // and the old one, which has to be refused.
    page.reply("login", Reply::value(signed_in()));
    page.reply("login", Reply::value(signed_in()));
    page.reply("login", Reply::error("bad_credentials：账号名或密码不正确"));
    page.answer("sync_now", sync_report({{"pulled", 0}}));
    page.answer("change_password", json{{"recovery_code", kCode}, {"rekeyed_records", 3}});
    page.answer("regenerate_recovery", shown);
    page.answer("get_entry", detail(kTitle, kSecret));
    json report = done(plan("change", {{"new_password", kNewPassword}}));
    expect_steps(report,
                 with_prologue({{"登录（用**当前**那个主密码）", kLogin},
                                {"同步一次（对齐一下）", "拉了 0 条"},
                                {"改主密码（旧 → 新）", "ZU-…（47 字符），重包了 3 份本地密文"},
                                {"换完之后**本机立刻还能同步**（令牌交接的那一格）", "还能同步（拉了 0 条）"},
                                {"新恢复码**真的显示在对话框里**（走真实界面那条路，从 DOM 读）",
                                 "对话框里显示 47 字符的恢复码（值不打印）"},
                                {"条目还解得开（**库密钥没变**，所以不用重新加密）", "口令一致"},
                                {"锁定", "已锁定"},
                                {"用**新**主密码登录", "新密码可用"},
                                {"再解开一次（新密码包着同一把库密钥）", "口令一致"},
                                {"锁定之后用**旧**主密码登录 —— 必须失败",
                                 "按预期被拒绝了：bad_credentials：账号名或密码不正确"}}));
    EXPECT_EQ(page.args_of("change_password")[0],
              (json{{"old_password", kPassword}, {"new_password", kNewPassword}}));
    std::vector<json> logins = page.args_of("login");
    // Stops here on a wrong count, because the lines below index the second and third sign-in.
    ASSERT_EQ(logins.size(), 3u);
    EXPECT_EQ(logins[1], (json{{"loginName", kLogin}, {"password", kNewPassword}}));
    EXPECT_EQ(logins[2], (json{{"loginName", kLogin}, {"password", kPassword}}));
    // The dialog stays open with the code the user must copy.
    EXPECT_FALSE(page.hidden("new-recovery"));
    EXPECT_EQ(page.text("new-recovery-code"), shown);
    // Both codes are searched for in the whole serialized report, since a step may print the
    // length but not the value.
    EXPECT_EQ(report.dump().find(shown), std::string::npos);
    EXPECT_EQ(report.dump().find(kCode), std::string::npos);
}

TEST_F(FlowInterface, ChangeChecksFromTheDialogOnStopTheRunWithTheirTexts) {
    const std::string h5 = "新恢复码**真的显示在对话框里**（走真实界面那条路，从 DOM 读）";
    const std::vector<Stop> table{
        {"the server limits recovery codes",
         [&](Page& p) {
             answer_a_changed_password(p);
             // With this command failing the dialog has no code to show, and the step quotes the
             // page's own message in its reason.
             p.fail("regenerate_recovery", "请求太频繁，稍后再试");
         },
         h5,
         "对话框里那份新恢复码是空的／形状不对：\"\"（界面上的提示是：\"请求太频繁，稍后再试\"）"
         "—— 若那里写着「请求太频繁」，那是限流而不是界面 bug：对着生产跑整套流程时要先把额度调大。"},
        {"the old password still signs in",
         [&](Page& p) {
             // The helper's standing login answer accepts any password, so the old one gets in as
             // well.
             answer_a_changed_password(p);
             p.answer("regenerate_recovery", kCode);
         },
         "锁定之后用**旧**主密码登录 —— 必须失败", "本该失败却成功了"},
        {"the old password refused for another reason",
         [&](Page& p) {
             answer_a_changed_password(p);
             p.answer("regenerate_recovery", kCode);
             // The first two sign-ins succeed and the third fails without bad_credentials in its
             // text, so being refused is not enough to pass.
             p.reply("login", Reply::value(signed_in()));
             p.reply("login", Reply::value(signed_in()));
             p.reply("login", Reply::error("连不上服务器"));
         },
         "锁定之后用**旧**主密码登录 —— 必须失败", "失败的原因不对：连不上服务器"},
    };
    expect_each_stops(table, plan("change", {{"new_password", kNewPassword}}));
}
}  // namespace
}  // namespace zuv::ui::testing
