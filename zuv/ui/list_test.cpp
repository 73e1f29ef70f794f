// The vault list: its reads (two with a keyword), the kind tree and counts,
// the rows and the empty-list texts, and opening an entry.
#include "zuv/ui/vault_fixtures.hpp"

namespace zuv::ui::testing {
namespace {

const json kNull = nullptr;

// The whole argument object is compared, so a read that passed the selected kind to the backend
// would fail the tests. Filtering by kind is the page's own work.
json read_args(const json& keyword) {
    return {{"keyword", keyword}, {"kind", nullptr}, {"include_deleted", nullptr}};
}

// Two logins and two cdkeys: the tests expect a total of 4, counts of 2 and 2, and 0 for every
// other kind.
json vault_rows() {
    return json::array(
        {summary("u1", "login", "登录口令", "mail"), summary("u2", "cdkey", "CDKEY", "steam key"),
         summary("u3", "login", "登录口令", "bank site"), summary("u4", "cdkey", "CDKEY", "epic")});
}

class List : public VaultTest {
protected:
    // Pass the count noted before the action: with from = 1 and three calls by now, the last two
    // are returned. from must not exceed the number of calls.
    std::vector<json> reads_since(std::size_t from) {
        auto all = page.args_of("list_entries");
        return {all.begin() + static_cast<long>(from), all.end()};
    }
    // Each row becomes [kind, label, count, active]. Counts are compared as text, and the row for
    // all entries has an empty data-kind.
    json tree() {
        return page.js(
            "Array.from(el('kind-tree-list').children).map((li) => [li.getAttribute('data-kind'),"
            " li.querySelector('.tree-label').textContent, li.querySelector('.tree-count').textContent,"
            " li.classList.contains('active')])");
    }
    // The identifiers of the shown entries. A short list is all in view:
    // the rows in the document are those entries, in their order.
    json shown_uuids() {
        // EXPECT is used because a googletest ASSERT cannot return from a function that yields a
        // value. On a mismatch the failure is recorded and the identifiers from the page's state
        // are still returned.
        json shown = page.js("app._state.entries.map((e) => e.uuid)");
        EXPECT_EQ(page.js("Array.from(el('entry-list').children).map((li) => li.getAttribute('data-uuid'))"),
                  shown);
        return shown;
    }
};

TEST_F(List, AKeywordAddsASecondReadAndCountsFollowNeitherSearchNorKind) {
    start_unlocked(vault_rows());
    std::size_t before = page.count("list_entries");

    page.type("search", "   ");
    barrier();
    EXPECT_EQ(reads_since(before), (std::vector<json>{read_args(kNull)})) << "blanks are no keyword";

    before = page.count("list_entries");
    // The replies are used in the order of the reads: the full list first, which feeds the counts,
    // then the hits, which feed the rows. Swapped, the tree would count one entry and the list
    // would show four.
    page.reply("list_entries", Reply::value(vault_rows()));
    page.reply("list_entries", Reply::value(json::array({summary("u3", "login", "登录口令", "bank site")})));
    page.type("search", "  bank ");
    ASSERT_TRUE(page.wait_for("app._state.entries.length === 1"));
    barrier();
    EXPECT_EQ(reads_since(before), (std::vector<json>{read_args(kNull), read_args("bank")}));
    EXPECT_EQ(shown_uuids(), json::array({"u3"}));
    // One entry is shown, yet the counts still describe the vault: 4 in total, 2 logins, 2 cdkeys.
    EXPECT_EQ(tree(),
              json::parse(R"([["","全部","4",true],["login","登录口令","2",false],["bank","银行卡","0",false],
        ["website","网站","0",false],["cdkey","CDKEY","2",false],["note","笔记","0",false],["other","其他","0",false]])"));
    EXPECT_EQ(page.text("list-title"), "全部条目（4）");

    // The kind filter works on the page: the reads stay the same, the counts too.
    page.type("search", "");
    // The read caused by clearing the box has to finish before the new count is noted, or it would
    // be mistaken for one made by the kind filter.
    ASSERT_TRUE(page.wait_for("app._state.entries.length === 4"));
    before = page.count("list_entries");
    click_in("kind-tree-list", "[data-kind='cdkey']");
    ASSERT_TRUE(page.wait_for("app._state.entries.length === 2"));
    barrier();
    EXPECT_EQ(reads_since(before), (std::vector<json>{read_args(kNull)}));
    EXPECT_EQ(shown_uuids(), json::array({"u2", "u4"}));
    EXPECT_EQ(page.text("list-title"), "CDKEY（2）");
    // Index 4 is cdkey and index 0 is the row for all entries; the active mark moves from one to
    // the other.
    EXPECT_EQ(tree()[4], json::parse(R"(["cdkey","CDKEY","2",true])"));
    EXPECT_EQ(tree()[0], json::parse(R"(["","全部","4",false])"));
}

TEST_F(List, RowsShowTitleMarksAndTime) {
    start_unlocked(json::array({summary("u1", "login", "登录口令", "", "dirty"),
                                summary("u2", "cdkey", "CDKEY", "steam", "conflict"),
                                summary("u3", "note", "笔记", "diary", "synced")}));
    json rows = page.js(
        "Array.from(el('entry-list').children).map((li) => Array.from(li.children).map((c) => "
        "[c.className, c.textContent]))");
    // The expected time comes from the page's own formatter, so the test does not depend on the
    // machine's time zone. The check for an empty string keeps the row comparison from passing on
    // two blanks.
    std::string time = page.js("app._app.formatTime(" + std::to_string(kUpdatedAt) + ")").get<std::string>();
    ASSERT_FALSE(time.empty());
    auto row = [&](const std::string& title, const std::string& meta) {
        return json::array({json::array({"entry-title", title}), json::array({"entry-meta", meta}),
                            json::array({"entry-time", time}),
                            json::array({"ghost small entry-open", "详情"})});
    };
    EXPECT_EQ(rows, json::array({row("(无标题)", "登录口令 · 待同步"), row("steam", "CDKEY · 冲突"),
                                 row("diary", "笔记")}));
    EXPECT_TRUE(page.hidden("list-empty"));
}

TEST_F(List, AnEmptyListSaysWhy) {
    start_unlocked();
    EXPECT_FALSE(page.hidden("list-empty"));
    EXPECT_EQ(page.text("list-empty"), "还没有条目。点「新建」开始。");
    EXPECT_EQ(page.text("list-title"), "全部条目（0）");

    // The two replies serve the keyword's pair of reads; the standing answer covers the reads that
    // follow.
    page.answer("list_entries", vault_rows());
    page.reply("list_entries", Reply::value(vault_rows()));
    page.reply("list_entries", Reply::value(json::array()));
    page.type("search", "nothing like it");
    // The title turns from 0 to 4 because it counts the full read, which also shows that the
    // search has been handled although no row appears.
    ASSERT_TRUE(page.wait_for("el('list-title').textContent === '全部条目（4）'"));
    EXPECT_EQ(page.js("el('entry-list').children.length"), 0);
    // The text follows the selected kind, not the keyword: with no kind selected it is the general
    // one, with "note" selected the one about the kind.
    EXPECT_EQ(page.text("list-empty"), "还没有条目。点「新建」开始。") << "a search without hits";

    page.type("search", "");
    click_in("kind-tree-list", "[data-kind='note']");
    ASSERT_TRUE(page.wait_for("el('list-title').textContent === '笔记（0）'"));
    EXPECT_EQ(page.text("list-empty"), "这个类型下还没有条目。");
}

// At the window's own size: each time on one line, clear of the open
// button; the empty note where the rows begin; the toolbar's buttons in
// place whatever the sync chip says.
TEST_F(List, TheLayoutHoldsItsPlaces) {
    start_unlocked(vault_rows());
    // Height divided by line height gives the number of lines, so a wrapped time would yield 2.
    // The second value says that the time ends before the open button begins.
    EXPECT_EQ(page.js(R"(Array.from(el('entry-list').children).map((row) => {
        const t = row.querySelector('.entry-time'), b = t.getBoundingClientRect();
        return [Math.round(b.height / parseFloat(getComputedStyle(t).lineHeight)),
                b.right <= row.querySelector('.entry-open').getBoundingClientRect().left];
      }))"),
              json::array({json::array({1, true}), json::array({1, true}), json::array({1, true}),
                           json::array({1, true})}));

    // The chip through its states, from the shortest text to a long one.
    const json states = json::array({
        json::array({"", status({{"bound", true}, {"unlocked", true}})}),
        json::array({"连不上服务器", status({{"bound", true}, {"unlocked", true}})}),
        json::array({"", status({{"bound", true}, {"unlocked", true}, {"conflicts", 2}})}),
        json::array({"", status({{"bound", true}, {"unlocked", true}, {"pending", 12}})}),
        json::array({"", status({{"bound", false}, {"unlocked", true}})}),
    });
    // The states are applied in one synchronous script, so nothing else can update the page in
    // between. Reading a rectangle forces a layout, so each position belongs to the text just set.
    json places = page.js("(" + states.dump() + R"().map(([error, record]) => {
        app._state.syncError = error;
        app._app.applyStatus(record);
        return [el('sync-state').textContent,
                ...['to-import', 'new-entry', 'sync-state'].map((id) => el(id).getBoundingClientRect().left)];
      }))");
    ASSERT_EQ(places.size(), 5u);
    // This proves that the chip really changes its text; with a chip that ignored the states,
    // equal positions would mean nothing.
    EXPECT_EQ(places[3][0], "待同步 12 条");
    for (const auto& p : places) {
        // p[0] is the chip's text, used as the failure message; p[1] to p[3] are the left edges,
        // each compared with those of the first state.
        EXPECT_EQ(json::array({p[1], p[2], p[3]}), json::array({places[0][1], places[0][2], places[0][3]}))
            << p[0];
    }

    page.answer("list_entries", json::array());
    page.run("await app._refreshEntries();");
    EXPECT_FALSE(page.hidden("list-empty"));
    // The gap between the bottom of the head and the top of the note, rounded so that fractions of
    // a pixel do not matter.
    EXPECT_EQ(page.js("Math.round(el('list-empty').getBoundingClientRect().top -"
                      " document.querySelector('.list-head').getBoundingClientRect().bottom)"),
              0);
}

// Down to the narrowest window (860 wide) each row's time keeps one line
// inside its column, and the search box shows its whole placeholder.
TEST_F(List, TheTimeKeepsOneLineAndThePlaceholderShowsWholeDownToTheNarrowestWindow) {
    start_unlocked(vault_rows());
    for (int width : {960, 900, 860}) {
        SCOPED_TRACE(width);
        gtk_window_resize(find_window(), width, 640);
        // A GTK resize takes effect later, so measuring has to wait until the page reports the new
        // width.
        ASSERT_TRUE(page.wait_for("window.innerWidth === " + std::to_string(width)));
        // A text length of 16 shows the time is not shortened in the document, and scrollWidth
        // within clientWidth shows it is not clipped on the screen.
        EXPECT_EQ(page.js(R"(Array.from(el('entry-list').children).map((row) => {
            const t = row.querySelector('.entry-time'), b = t.getBoundingClientRect();
            return [t.textContent.length, Math.round(b.height / parseFloat(getComputedStyle(t).lineHeight)),
                    t.scrollWidth <= t.clientWidth,
                    b.right <= row.querySelector('.entry-open').getBoundingClientRect().left];
          }))"),
                  json::array({json::array({16, 1, true, true}), json::array({16, 1, true, true}),
                               json::array({16, 1, true, true}), json::array({16, 1, true, true})}));

        // The placeholder as the screen shows it, from its first lit column
        // to its last: as wide as in a copy of the box wide enough for any
        // text (laid over the list, where nothing else is lit).
        auto placeholder_drawn = [&](const std::string& input) {
            // An animation still running could change the pixels while they are read.
            EXPECT_TRUE(page.wait_for("document.getAnimations().length === 0"));
            EXPECT_TRUE(page.shown());
            const json box = page.js("(() => { const b = (" + input +
                                     ").getBoundingClientRect(); return [Math.ceil(b.left),"
                                     " Math.ceil(b.top), Math.floor(b.width), Math.floor(b.height)]; })()");
            const int w = box[2], h = box[3];
            const std::vector<std::uint32_t> pixels = page.shown_pixels(box[0], box[1], w, h);
            EXPECT_EQ(pixels.size(), static_cast<std::size_t>(w * h));
            int first = -1, last = -1;
            // EXPECT does not stop the lambda, so the size is tested again here to keep the
            // indexing within the vector. Columns are the outer loop, so first takes the leftmost
            // lit column and last the rightmost. A pixel is lit when its bits 8 to 15 exceed 0x50.
            for (int x = 0; x < w && pixels.size() == static_cast<std::size_t>(w * h); ++x)
                for (int y = 0; y < h; ++y)
                    if ((pixels[y * w + x] >> 8 & 0xff) > 0x50) {
                        if (first < 0) first = x;
                        last = x;
                    }
            // Both ends count: columns 12 to 91 give 91 - 12 + 1 = 80. With nothing lit the result
            // is 0.
            return first < 0 ? 0 : last - first + 1;
        };
        const int drawn = placeholder_drawn("el('search')");
        // The clone's input loses its id so that el('search') still means the real box. The copy
        // has its own id, by which it is measured and then removed before the next width adds
        // another.
        page.run(R"(const copy = document.querySelector('.search-box').cloneNode(true);
            copy.id = 'wide-search-box';
            copy.querySelector('input').removeAttribute('id');
            copy.style.cssText = 'position: fixed; left: 300px; top: 300px; width: 520px; z-index: 50';
            document.querySelector('.topbar').appendChild(copy);)");
        const int whole = placeholder_drawn("el('wide-search-box').querySelector('input')");
        page.run("el('wide-search-box').remove();");
        // Without this lower bound, two boxes showing nothing would compare equal as 0 and 0.
        EXPECT_GT(whole, 60) << "no placeholder on the screen";
        EXPECT_EQ(drawn, whole) << "the placeholder is cut off";
    }
}

TEST_F(List, AFailedReadLeavesTreeAndListAsTheyWere) {
    start_unlocked(vault_rows());
    // The markup is kept as strings, so any redraw that changes a row, a count or the active mark
    // shows up.
    json before = page.js("[el('kind-tree-list').innerHTML, el('entry-list').innerHTML]");
    page.fail("list_entries", "本地库出错：disk I/O error");
    std::size_t reads = page.count("list_entries");
    page.type("search", "mail");
    // A keyword causes two reads, and both must have gone out before the comparison, or it could
    // run before the failures arrive.
    ASSERT_TRUE(page.wait_for_calls("list_entries", reads + 2));
    barrier();
    EXPECT_EQ(page.js("[el('kind-tree-list').innerHTML, el('entry-list').innerHTML]"), before);
    // A failed read must not be presented as an empty vault.
    EXPECT_TRUE(page.hidden("list-empty"));
}

TEST_F(List, OneClickOpensOneEntry) {
    start_unlocked(vault_rows());
    page.answer("get_entry", login_detail("u3", "pw"));
    click_in("entry-list", "[data-uuid='u3'] .entry-open");
    ASSERT_TRUE(page.wait_for("el('detail-body').children.length > 0"));
    barrier();
    // The button lies inside the row, and a click on the row opens an entry too. Comparing the
    // full list of calls catches one click being handled twice.
    EXPECT_EQ(page.args_of("get_entry"), (std::vector<json>{{{"uuid", "u3"}}}));
    EXPECT_TRUE(page.displayed("view-detail"));
    EXPECT_TRUE(page.displayed("view-main")) << "the drawer opens over the list";
    EXPECT_EQ(page.js("el('entry-list').querySelector('.active').getAttribute('data-uuid')"), "u3");

    // This time the click lands on the row itself, with the drawer already open. The scripted
    // answer still describes u3, so the checks look at the request and not at the drawer.
    click_in("entry-list", "[data-uuid='u1']");
    ASSERT_TRUE(page.wait_for_calls("get_entry", 2));
    barrier();
    EXPECT_EQ(page.args_of("get_entry").back(), (json{{"uuid", "u1"}}));
    EXPECT_EQ(page.count("get_entry"), 2u);
}

}  // namespace
}  // namespace zuv::ui::testing
