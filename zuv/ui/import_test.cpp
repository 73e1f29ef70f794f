// The bulk import: the preview rows, the rule of "全部导入", the sequential
// saves with a failure in the middle, a retry, titles edited during a run,
// and closing.
#include "zuv/ui/vault_fixtures.hpp"

namespace zuv::ui::testing {
namespace {

// The answers to parse_import are scripted, so nothing here depends on how this text is parsed. It
// matters as the exact string sent to the backend, and because its first row holds "alice,pa",
// which the closing test searches for.
const std::string kTable =
    "name,url,username,password\n甲,https://a.example,alice,pa\n乙,,bob,pb\n丙,,carol,pc\n";

// One preview per case of the meta line: recognised fields, a kind switched to bank with two
// unplaced lines, and nothing recognised. The first also carries "not_in_table", a field absent
// from "placed": it is not shown in the row but must still reach the save.
json three() {
    return json::array(
        {preview({{"title", "甲"},
                  {"category", "导入"},
                  {"tags", json::array({"csv"})},
                  {"notes", "n1"},
                  {"fields", {{"username", "alice"}, {"password", "pa"}, {"not_in_table", "kept"}}},
                  {"placed", json::array({placed("username", "用户名"), placed("password", "密码")})}}),
         preview({{"kind", "bank"},
                  {"switched_from", "login"},
                  {"title", "乙"},
                  {"fields", {{"card_no", "6222"}}},
                  {"placed", json::array({placed("card_no", "卡号")})},
                  {"unplaced", unplaced(2)}}),
         preview({{"title", "丙"}, {"fields", {{"username", "carol"}}}})});
}

class Import : public VaultTest {
protected:
    // The final wait needs app._state.import to be non-null. An empty array satisfies that, a
    // refused parse does not, so the refusal case below clicks the button itself. A failing ASSERT
    // here leaves this helper, not the calling test.
    void parse(const json& previews) {
        page.click("to-import");
        ASSERT_FALSE(page.hidden("import"));
        page.answer("parse_import", previews);
        page.type("import-text", kTable);
        page.click("import-parse");
        ASSERT_TRUE(page.wait_for("!app._state.busy && app._state.import !== null"));
    }
    // Setting value from script fires no event, so the input event is dispatched by hand; without
    // it the page would not learn of the new title. The row index starts at 0.
    void retitle(int row, const std::string& title) {
        Outcome o = page.run("const i = el('import-list').children[" + std::to_string(row) +
                             "].querySelector('.import-title'); i.value = " + lit(title) +
                             "; i.dispatchEvent(new Event('input', { bubbles: true }));");
        ASSERT_TRUE(o.ok()) << o;
    }
    // One boolean per row in list order, so a test sees both which row is marked and that its
    // neighbours are not.
    json need_title() {
        return page.js(
            "Array.from(el('import-list').children).map((li) => li.classList.contains('need-title'))");
    }
};

TEST_F(Import, PreviewRowsAndTheButtonRule) {
    start_unlocked();
    page.click("to-import");
    EXPECT_EQ(page.js("document.activeElement.id"), "import-text");
    EXPECT_TRUE(page.disabled("import-run"));

    parse(three());
    // The text goes out untouched, trailing newline included, with the kind "login" although the
    // test selects none.
    EXPECT_EQ(page.args_of("parse_import")[0], (json{{"kind", "login"}, {"text", kTable}}));
    EXPECT_EQ(page.text("import-summary"), "识别到 3 条。核对一下标题，然后点「全部导入」。");
    EXPECT_FALSE(page.disabled("import-run")) << "every row has a title";
    EXPECT_EQ(
        page.js(
            "Array.from(el('import-list').children).map((li) => [li.querySelector('.import-title').value,"
            " li.querySelector('.import-title').placeholder, li.querySelector('.import-meta').textContent])"),
        json::parse(R"([
                  ["甲", "标题", "登录口令；识别到 用户名、密码"],
                  ["乙", "标题", "银行卡（内容看起来是这种，已经按它认了）；识别到 卡号；有 2 行没敢放进去（已放进备注）"],
                  ["丙", "标题", "登录口令；什么也没认出来"]])"));

    // Blanks count as no title. One such row is enough to block the whole run, while the mark
    // stays on that row alone.
    retitle(1, "   ");
    EXPECT_EQ(need_title(), json::array({false, true, false}));
    EXPECT_TRUE(page.disabled("import-run"));
    retitle(1, "乙二");
    EXPECT_EQ(need_title(), json::array({false, false, false}));
    EXPECT_FALSE(page.disabled("import-run"));

    // A preview without a title asks for one.
    page.click("import-cancel");
    // needs_title changes the placeholder from "标题" to a request for a title, and blocks the
    // button just as a title emptied by hand does.
    parse(json::array({preview({{"needs_title", true}})}));
    EXPECT_EQ(need_title(), json::array({true}));
    EXPECT_EQ(page.js("el('import-list').querySelector('.import-title').placeholder"), "这一条要你起个标题");
    EXPECT_TRUE(page.disabled("import-run"));

    // Nothing recognised, a refusal, blank text.
    parse(json::array());
    EXPECT_EQ(page.text("import-summary"), "什么都没识别出来。检查一下内容的格式，或者换一种起始类型。");
    EXPECT_TRUE(page.disabled("import-run"));

    // The overlay is still open with the table in its box, so a second click sends the same text.
    // The rows and summary of the earlier parse must go, and import returns to null.
    page.fail("parse_import", "解析失败：表头读不懂");
    page.click("import-parse");
    ASSERT_TRUE(page.wait_for("!app._state.busy && el('import-output').textContent !== '正在识别…'"));
    EXPECT_EQ(page.text("import-output"), "解析失败：表头读不懂");
    EXPECT_TRUE(page.has_class("import-output", "error"));
    EXPECT_EQ(
        page.js("[el('import-list').children.length, el('import-summary').textContent, app._state.import]"),
        json::array({0, "", nullptr}));

    // Blank text must be stopped on the page. The count is compared after barrier(), since a call
    // that slipped through might not have been counted at once.
    std::size_t parses = page.count("parse_import");
    page.type("import-text", "  \n ");
    page.click("import-parse");
    EXPECT_EQ(page.text("import-output"), "先把要导入的内容粘到上面的框里。");
    barrier();
    EXPECT_EQ(page.count("parse_import"), parses);
}

TEST_F(Import, SavesOneAfterAnotherAFailureKeepsTheOverlayAndARetrySendsTheRest) {
    start_unlocked();
    parse(three());
    // One hold per row lets the test answer the three saves itself, in its own time. The read
    // counts are taken now because the run is expected to add to them.
    for (int i = 0; i < 3; ++i) page.hold("save_entry");
    std::size_t reads = page.count("list_entries");
    std::size_t statuses = page.count("status");
    page.click("import-run");
    EXPECT_TRUE(page.disabled("import-run"));
    EXPECT_TRUE(page.disabled("import-cancel"));
    EXPECT_EQ(page.text("import-output"), "正在导入…");

    // Strictly one at a time: the next save goes out once the previous one answered.
    ASSERT_TRUE(page.wait_held("save_entry", 1));
    // Row 1 is edited while row 0 is still waiting for its answer. The new title must appear in
    // row 1's request, which proves that titles are read when a row is sent, not when the run
    // starts.
    retitle(1, "  乙（改过） ");
    barrier();
    EXPECT_EQ(page.count("save_entry"), 1u);
    page.release("save_entry", Reply::value(login_detail("n1", "pa")));
    ASSERT_TRUE(page.wait_held("save_entry", 1));
    barrier();
    EXPECT_EQ(page.count("save_entry"), 2u);
    // An error does not end the run: the third save must still go out, as the next wait_held
    // checks.
    page.release("save_entry", Reply::error("本地库出错：database is locked"));
    ASSERT_TRUE(page.wait_held("save_entry", 1));
    page.release("save_entry", Reply::value(login_detail("n3", "pc")));
    ASSERT_TRUE(page.wait_for("!app._state.busy"));

    auto sent = page.args_of("save_entry");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0],
              (json{{"uuid", nullptr},
                    {"kind", "login"},
                    {"title", "甲"},
                    {"category", "导入"},
                    {"tags", json::array({"csv"})},
                    {"notes", "n1"},
                    {"fields", {{"username", "alice"}, {"password", "pa"}, {"not_in_table", "kept"}}}}));
    // The second preview sets no category, tags or notes, yet the request carries every key: null,
    // an empty array and an empty string.
    EXPECT_EQ(sent[1], (json{{"uuid", nullptr},
                             {"kind", "bank"},
                             {"title", "乙（改过）"},
                             {"category", nullptr},
                             {"tags", json::array()},
                             {"notes", ""},
                             {"fields", {{"card_no", "6222"}}}}))
        << "the title edited during the run, trimmed";
    EXPECT_EQ(sent[2]["title"], "丙");

    // The failure line is built from the row's current title, "：" and the error text, so the user
    // can tell which row to mend.
    EXPECT_FALSE(page.hidden("import"));
    EXPECT_EQ(page.text("import-summary"), "导入完成：成功 2 条，失败 1 条。");
    EXPECT_EQ(page.text("import-output"), "乙（改过）：本地库出错：database is locked");
    EXPECT_TRUE(page.has_class("import-output", "error"));
    EXPECT_FALSE(page.disabled("import-cancel"));
    // Two rows did reach the vault, so the list and the status are read again despite the failure.
    EXPECT_TRUE(page.wait_for_calls("list_entries", reads + 1));
    EXPECT_TRUE(page.wait_for_calls("status", statuses + 1));
    EXPECT_EQ(
        page.js("Array.from(el('import-list').querySelectorAll('.import-title')).map((i) => i.disabled)"),
        json::array({true, false, true}))
        << "saved rows are done";

    // The retry sends only the row that was not saved.
    EXPECT_FALSE(page.disabled("import-run"));
    page.answer("save_entry", login_detail("n2", ""));
    page.click("import-run");
    ASSERT_TRUE(page.wait_for("el('import').hidden"));
    // args_of covers the whole test: three calls from the first run plus one retry make four, and
    // index 3 is the retry. Sending every row again would give six and duplicate the two saved
    // entries.
    sent = page.args_of("save_entry");
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[3]["title"], "乙（改过）");
    EXPECT_EQ(
        page.js(
            "[el('import-text').value, el('import-list').children.length, el('import-summary').textContent,"
            " el('import-output').textContent, app._state.import]"),
        json::array({"", 0, "", "", nullptr}));
}

TEST_F(Import, ClosingForgetsEverything) {
    start_unlocked();
    parse(three());
    page.click("import-cancel");
    EXPECT_TRUE(page.hidden("import"));
    EXPECT_FALSE(anywhere("alice,pa")) << "the pasted table may hold passwords";
    EXPECT_EQ(
        page.js(
            "[el('import-text').value, el('import-list').children.length, el('import-summary').textContent,"
            " el('import-output').textContent, app._state.import]"),
        json::array({"", 0, "", "", nullptr}));
    // Opening again must start empty, with no row left over to import.
    page.click("to-import");
    EXPECT_TRUE(page.disabled("import-run"));
    EXPECT_EQ(page.js("el('import-list').children.length"), 0);

    // A parse answered after the overlay was closed is dropped.
    page.hold("parse_import");
    page.type("import-text", kTable);
    page.click("import-parse");
    // The request has to be pending before the overlay closes, otherwise the late answer would not
    // be tested.
    ASSERT_TRUE(page.wait_held("parse_import"));
    page.click("import-cancel");
    page.release("parse_import", Reply::value(three()));
    ASSERT_TRUE(page.wait_for("!app._state.busy"));
    barrier();
    EXPECT_EQ(page.js("[el('import-list').children.length, app._state.import]"), json::array({0, nullptr}));

    // Locked in the middle of a run: the rows after it are not sent.
    parse(three());
    page.hold("save_entry");
    page.click("import-run");
    ASSERT_TRUE(page.wait_held("save_entry"));
    page.answer("lock", kLocked);
    page.click("do-lock");
    ASSERT_TRUE(page.wait_for("!el('view-login').hidden"));
    // The count is taken after the lock and before the pending save is answered. An error during
    // an ordinary run moves on to the next row; here the same kind of answer must not, so the
    // count stays put.
    std::size_t saves = page.count("save_entry");
    page.release("save_entry", Reply::error("还没有解锁"));
    ASSERT_TRUE(page.wait_for("!app._state.busy"));
    barrier();
    EXPECT_EQ(page.count("save_entry"), saves);
    EXPECT_TRUE(page.hidden("import"));
    // The late error must not be written into the closed overlay either.
    EXPECT_EQ(page.js("[el('import-list').children.length, el('import-output').textContent]"),
              json::array({0, ""}));
}

// The markup string passes through each place where foreign text lands: the title input, a placed
// label, and the failure line.
TEST_F(Import, TextsWithMarkupShowAsText) {
    const std::string m = kMarkup;
    start_unlocked();
    parse(json::array({preview({{"title", m}, {"placed", json::array({placed("username", m)})}})}));
    EXPECT_EQ(page.js("el('import-list').querySelector('.import-title').value"), m);
    EXPECT_EQ(page.js("el('import-list').querySelector('.import-meta').textContent"),
              "登录口令；识别到 " + m);
    page.fail("save_entry", m);
    page.click("import-run");
    ASSERT_TRUE(page.wait_for("!app._state.busy && el('import-output').textContent !== '正在导入…'"));
    // The same string appears twice because it serves as both the row's title and the error
    // message.
    EXPECT_EQ(page.text("import-output"), m + "：" + m);
    EXPECT_EQ(page.markup_effects(), (json{{"elements", 0}, {"ran", false}}));
}

}  // namespace
}  // namespace zuv::ui::testing
