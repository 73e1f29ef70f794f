// A list of thousands of entries: the document holds the rows in view and a
// margin, the list scrolls as if every row were there, rows keep what they
// are (marks, the active row, one click one read), a refresh keeps the view
// or starts at the top as it should, and the rows are drawn below the list's
// title and column heads, as the screen shows them.
#include <gdk/gdk.h>

#include "zuv/ui/vault_fixtures.hpp"

namespace zuv::ui::testing {
namespace {

constexpr int kMany = 3000;

std::string id_of(int i) {
    std::string digits = std::to_string(i);
    return "e" + std::string(4 - std::min<std::size_t>(4, digits.size()), '0') + digits;
}

json many(int n, const std::string& prefix = "条目 ") {
    json rows = json::array();
    for (int i = 0; i < n; ++i)
        rows.push_back(i % 2 == 0 ? summary(id_of(i), "login", "登录口令", prefix + id_of(i))
                                  : summary(id_of(i), "cdkey", "CDKEY", prefix + id_of(i)));
    return rows;
}

class LongList : public VaultTest {
protected:
    double row_height() {
        return page
            .js("parseFloat(getComputedStyle(el('entry-list')).getPropertyValue('--entry-row-height'))")
            .get<double>();
    }
    // The identifiers of the rows that show in the list's view, top to bottom.
    json in_view() {
        return page.js(R"((() => {
            const list = el('entry-list'), view = list.getBoundingClientRect();
            return Array.from(list.children).filter((li) => {
                const b = li.getBoundingClientRect();
                return b.bottom > view.top + 1 && b.top < view.bottom - 1;
            }).map((li) => li.getAttribute('data-uuid'));
          })())");
    }
    // Scrolls the list and waits until the row now at the top of its view
    // is drawn there.
    void scroll_to(double top) {
        Outcome o = page.run("el('entry-list').scrollTop = " + std::to_string(top) + ";");
        ASSERT_TRUE(o.ok()) << o;
        ASSERT_TRUE(page.wait_for(R"((() => {
            const list = el('entry-list');
            const h = parseFloat(getComputedStyle(list).getPropertyValue('--entry-row-height'));
            const i = Math.floor(list.scrollTop / h);
            const row = list.querySelector('[aria-posinset="' + (i + 1) + '"]');
            return row !== null && row.getAttribute('data-uuid') === app._state.entries[i].uuid &&
              Math.abs(row.getBoundingClientRect().top - (list.getBoundingClientRect().top + i * h - list.scrollTop)) < 1;
          })())"));
    }
    double scroll_top() { return page.js("el('entry-list').scrollTop").get<double>(); }
    int rows_drawn() { return page.js("el('entry-list').children.length").get<int>(); }
    int screens_drawn() {
        return page
            .js("Math.ceil(el('entry-list').children.length * parseFloat(getComputedStyle(el('entry-list'))"
                ".getPropertyValue('--entry-row-height')) / el('entry-list').clientHeight)")
            .get<int>();
    }
};

TEST_F(LongList, TheDocumentHoldsTheRowsInViewAndTheListScrollsAsIfAllWereThere) {
    start_unlocked(many(kMany));
    EXPECT_EQ(page.js("app._state.entries.length"), kMany);
    const double h = row_height();
    ASSERT_GT(h, 0);
    EXPECT_EQ(page.js("el('entry-list').scrollHeight"), static_cast<int>(kMany * h));
    EXPECT_GT(rows_drawn(), page.js("el('entry-list').clientHeight / " + std::to_string(h)).get<double>());
    EXPECT_LE(screens_drawn(), 3);
    EXPECT_EQ(in_view()[0], id_of(0));
    EXPECT_EQ(page.js("Array.from(el('entry-list').children).every((li, i) =>"
                      " li.getAttribute('aria-posinset') === String(i + 1) &&"
                      " li.getAttribute('aria-setsize') === '3000' && li.children.length === 4)"),
              true);

    // Every row in the document is whole at the fixed height: nothing in it is cut off.
    EXPECT_EQ(page.js("Array.from(el('entry-list').children).filter((li) =>"
                      " li.offsetHeight !== " +
                      std::to_string(h) + " || li.scrollHeight > li.clientHeight).length"),
              0);

    // Down the list a screen at a time: the rows in view follow, the
    // document never holds more.
    for (int step = 1; step <= 5; ++step) {
        SCOPED_TRACE(step);
        scroll_to(step * page.js("el('entry-list').clientHeight").get<double>());
        EXPECT_LE(screens_drawn(), 3);
        int top = static_cast<int>(scroll_top() / h);
        EXPECT_EQ(in_view()[0], id_of(top));
    }
}

TEST_F(LongList, ScrollingToTheEndShowsTheLastEntryAndItsRowOpensIt) {
    start_unlocked(many(kMany));
    scroll_to(1e9);
    json shown = in_view();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), id_of(kMany - 1));
    EXPECT_EQ(page.js("el('entry-list').lastElementChild.getAttribute('aria-posinset')"), "3000");
    EXPECT_LE(screens_drawn(), 3);

    page.answer("get_entry", login_detail(id_of(kMany - 1), "pw"));
    click_in("entry-list", "[data-uuid='" + id_of(kMany - 1) + "'] .entry-open");
    ASSERT_TRUE(page.wait_for("el('detail-body').children.length > 0"));
    barrier();
    EXPECT_EQ(page.args_of("get_entry"), (std::vector<json>{{{"uuid", id_of(kMany - 1)}}}));
}

TEST_F(LongList, ASearchThatNarrowsToThreeRowsShowsExactlyThose) {
    start_unlocked(many(kMany));
    scroll_to(1500 * row_height());
    page.reply("list_entries", Reply::value(many(kMany)));
    page.reply("list_entries",
               Reply::value(json::array({many(kMany)[7], many(kMany)[1234], many(kMany)[2999]})));
    page.type("search", "7");
    ASSERT_TRUE(page.wait_for("app._state.entries.length === 3"));
    EXPECT_EQ(page.js("Array.from(el('entry-list').children).map((li) => [li.getAttribute('data-uuid'),"
                      " li.getAttribute('aria-posinset'), li.getAttribute('aria-setsize')])"),
              json::parse(R"([["e0007","1","3"],["e1234","2","3"],["e2999","3","3"]])"));
    EXPECT_EQ(in_view(), json::array({"e0007", "e1234", "e2999"}));
    EXPECT_EQ(scroll_top(), 0);
    EXPECT_EQ(page.text("list-title"), "全部条目（3000）");
}

TEST_F(LongList, TheActiveRowStaysMarkedWhenScrolledOutOfViewAndBack) {
    start_unlocked(many(kMany));
    page.answer("get_entry", login_detail(id_of(2), "pw"));
    click_in("entry-list", "[data-uuid='" + id_of(2) + "']");
    ASSERT_TRUE(page.wait_for("el('detail-body').children.length > 0"));
    const std::string active =
        "Array.from(el('entry-list').querySelectorAll('.active')).map((li) => li.getAttribute('data-uuid'))";

    scroll_to(2000 * row_height());
    EXPECT_EQ(page.js(active), json::array()) << "the row is out of the document, and no other is marked";
    scroll_to(0);
    EXPECT_EQ(page.js(active), json::array({id_of(2)}));
    EXPECT_EQ(page.count("get_entry"), 1u);
}

// After a save the list is read again: the view stays where it was when
// nothing before it changed, and follows its top entry when a row came in
// above it.
TEST_F(LongList, ARefreshAfterASaveKeepsTheScrollPosition) {
    start_unlocked(many(kMany));
    const double h = row_height();
    scroll_to(1000 * h + 10);
    const double before = scroll_top();
    ASSERT_EQ(before, 1000 * h + 10);

    json changed = many(kMany);
    changed[1003]["title"] = "改过的标题";
    page.answer("list_entries", changed);
    page.answer("save_entry", {{"uuid", id_of(1003)}});
    page.answer("get_entry", login_detail(id_of(1003), "pw"));
    page.click("new-entry");
    page.type("editor-name", "改过的标题");
    page.click("editor-save");
    ASSERT_TRUE(page.wait_for("!app._state.busy && el('detail-body').children.length > 0"));
    EXPECT_EQ(scroll_top(), before);
    EXPECT_EQ(page.js("el('entry-list').querySelector('[data-uuid=\"e1003\"] .entry-title').textContent"),
              "改过的标题");
    EXPECT_EQ(page.js("el('entry-list').querySelector('[data-uuid=\"e1003\"]').className"), "entry active");
    EXPECT_EQ(in_view()[0], id_of(1000));

    json added = changed;
    added.insert(added.begin(), summary("new", "login", "登录口令", "新的一条"));
    page.answer("list_entries", added);
    page.run("await app._refreshEntries();");
    EXPECT_EQ(scroll_top(), before + h);
    EXPECT_EQ(in_view()[0], id_of(1000));
    EXPECT_EQ(
        page.js("el('entry-list').querySelector('[data-uuid=\"e1000\"]').getAttribute('aria-posinset')"),
        "1002");
}

// A list at its top stays there when an entry comes in first, so the entry
// is seen: one pulled from another device, and one just saved (open in the
// drawer, its row marked).
TEST_F(LongList, AListAtItsTopShowsAnEntryThatComesInFirst) {
    start_unlocked(many(kMany));
    json rows = many(kMany);

    rows.insert(rows.begin(), summary("pulled", "login", "登录口令", "另一台设备上的新条目"));
    page.answer("list_entries", rows);
    page.run("await app._refreshEntries();");
    barrier();
    EXPECT_EQ(scroll_top(), 0);
    EXPECT_EQ(in_view()[0], "pulled");
    EXPECT_EQ(in_view()[1], id_of(0));

    rows.insert(rows.begin(), summary("saved", "login", "登录口令", "刚保存的条目"));
    page.answer("list_entries", rows);
    page.answer("save_entry", {{"uuid", "saved"}});
    page.answer("get_entry", login_detail("saved", "pw"));
    page.click("new-entry");
    page.type("editor-name", "刚保存的条目");
    page.click("editor-save");
    ASSERT_TRUE(page.wait_for("!app._state.busy && el('detail-body').children.length > 0"));
    barrier();
    EXPECT_EQ(scroll_top(), 0);
    EXPECT_EQ(in_view()[0], "saved");
    EXPECT_EQ(page.js("el('entry-list').querySelector('[data-uuid=\"saved\"]').className"), "entry active");
}

TEST_F(LongList, ANewSearchTextOrKindStartsAtTheTop) {
    start_unlocked(many(kMany));
    const double h = row_height();
    struct Case {
        const char* what;
        std::function<void()> act;
        std::string first;
    };
    const Case cases[] = {
        {"a search text", [&] { page.type("search", "条目"); }, id_of(0)},
        {"another search text", [&] { page.type("search", "条目 e"); }, id_of(0)},
        {"the search cleared", [&] { page.type("search", ""); }, id_of(0)},
        {"a kind", [&] { click_in("kind-tree-list", "[data-kind='cdkey']"); }, id_of(1)},
        {"all kinds", [&] { click_in("kind-tree-list", "[data-kind='']"); }, id_of(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scroll_to(700 * h);
        std::size_t reads = page.count("list_entries");
        c.act();
        ASSERT_TRUE(page.wait_for_calls("list_entries", reads + 1));
        ASSERT_TRUE(page.wait_for("el('entry-list').scrollTop === 0"));
        barrier();
        EXPECT_EQ(in_view()[0], c.first);
    }
    // The same text again (a refresh, not a new search) keeps the view.
    scroll_to(700 * h);
    page.run("await app._refreshEntries();");
    EXPECT_EQ(scroll_top(), 700 * h);
}

// In the narrow layout the rows have the stylesheet's height there too, and
// what a row shows fits in it.
// Where scroll bars take room (as here, on a virtual display), the list's
// bar narrows its rows; each column head still starts where its column does
// in the rows, with a long list (a bar) and a short one (none), wide and
// narrow.
TEST_F(LongList, EachColumnHeadStandsOverItsColumnBesideTheListsScrollBar) {
    start_unlocked(many(kMany));
    const std::string offsets = R"((() => {
        const heads = Array.from(document.querySelectorAll('.list-head > span'));
        const cells = Array.from(el('entry-list').querySelector('li.entry').children);
        return heads.map((h, i) => Math.round(h.getBoundingClientRect().left - cells[i].getBoundingClientRect().left));
      })())";
    const json aligned = json::array({0, 0, 0, 0});
    struct Case {
        int width, rows;
        bool bar;
    };
    for (const Case& c : {Case{1080, kMany, true}, Case{960, kMany, true}, Case{1080, 5, false}}) {
        SCOPED_TRACE(std::to_string(c.width) + " px, " + std::to_string(c.rows) + " rows");
        gtk_window_resize(find_window(), c.width, 720);
        page.reply("list_entries", Reply::value(many(c.rows)));
        page.run("await app._app.refreshEntries();");
        ASSERT_TRUE(page.wait_for("window.innerWidth === " + std::to_string(c.width) +
                                  " && el('entry-list').querySelectorAll('li.entry').length > 0"));
        ASSERT_TRUE(
            page.wait_for(std::string("(el('entry-list').offsetWidth > el('entry-list').clientWidth) === ") +
                          (c.bar ? "true" : "false")))
            << "the list's scroll bar takes room only when the list is longer than its box";
        page.wait_for(offsets + ".every((d) => d === 0)");  // a resize's layout may still be on its way
        EXPECT_EQ(page.js(offsets), aligned) << "head minus column, px";
    }
}

TEST_F(LongList, TheNarrowLayoutsRowsTakeTheirOwnHeight) {
    gtk_window_resize(find_window(), 880, 600);
    start_unlocked(many(kMany));
    ASSERT_TRUE(page.wait_for("window.innerWidth <= 900 && el('entry-list').clientHeight > 0"));
    ASSERT_TRUE(
        page.wait_for("getComputedStyle(document.querySelector('.page-heading')).display === 'none'"));
    const double h = row_height();
    ASSERT_GT(h, 0);
    scroll_to(0);
    EXPECT_EQ(page.js("el('entry-list').scrollHeight"), static_cast<int>(kMany * h));
    EXPECT_EQ(page.js("Array.from(el('entry-list').children).filter((li) =>"
                      " li.offsetHeight !== " +
                      std::to_string(h) + " || li.scrollHeight > li.clientHeight).length"),
              0);
    scroll_to(2000 * h);
    EXPECT_EQ(in_view()[0], id_of(2000));
    EXPECT_LE(screens_drawn(), 4);
}

// What the window shows (the X server's pixels), in the band between the
// column's top and the list's top.
std::vector<std::uint32_t> shown_band(int left, int top, int width, int height) {
    std::vector<std::uint32_t> out;
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(find_window()));
    GdkPixbuf* pixels = window ? gdk_pixbuf_get_from_window(window, left, top, width, height) : nullptr;
    if (!pixels) return out;
    const int stride = gdk_pixbuf_get_rowstride(pixels);
    const int channels = gdk_pixbuf_get_n_channels(pixels);
    const guchar* data = gdk_pixbuf_read_pixels(pixels);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const guchar* p = data + y * stride + x * channels;
            out.push_back(std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2]);
        }
    g_object_unref(pixels);
    return out;
}

// The screen at the window's 1280 x 800 with a dozen entries: after a
// sign-in, after an import and after a refresh, the column's title and heads
// show exactly as with the rows hidden, and the first row is drawn where the
// list begins.
TEST_F(LongList, TheRowsAreDrawnBelowTheTitleAndTheColumnHeads) {
    gtk_window_resize(find_window(), 1280, 800);
    page.answer("status", status({{"unlocked", false}, {"bound", true}, {"login_name", "alice"}}));
    page.answer("entry_kinds", kinds());
    page.answer("login", kUnlocked);
    page.start();
    ASSERT_TRUE(page.wait_for("window.appStarted && !el('view-login').hidden && window.innerWidth === 1280"));

    // Whether the screen shows the rows where they belong: the first row's
    // title is painted in its place, and the band above the list is what it
    // is with the rows hidden.
    auto drawn_in_place = [&](const std::string& when) {
        SCOPED_TRACE(when);
        ASSERT_TRUE(page.wait_for("el('entry-list').children.length === 12"));
        json box = page.js(R"((() => {
            const column = document.querySelector('.sidebar').getBoundingClientRect();
            const list = el('entry-list').getBoundingClientRect();
            const title = el('entry-list').firstElementChild.querySelector('.entry-title').getBoundingClientRect();
            return [column.left, column.top, column.width, list.top - column.top,
                    title.left, title.top, title.width, title.height,
                    column.right, column.bottom].map(Math.round);
          })())");
        const int left = box[0], top = box[1], width = box[2], band = box[3];
        ASSERT_GT(band, 40);
        // The brightest pixel of the first row's title: the text (--text)
        // when the row is painted, the background when it is not.
        auto title_lit = [&] {
            int brightest = 0;
            for (std::uint32_t p : shown_band(box[4], box[5], box[6], box[7]))
                brightest = std::max(brightest, static_cast<int>(p >> 8 & 0xff));
            return brightest > 0xa0;
        };
        ASSERT_TRUE(wait_until(title_lit, kWait)) << "the first row's title is not on the screen";
        // Each picture is taken once no animation runs (an overlay that was
        // just closed may still be fading out) and the window shows what
        // the page has drawn by then: a frame late on a loaded machine is
        // never compared.
        auto band_now = [&] {
            EXPECT_TRUE(page.wait_for("document.getAnimations().length === 0"));
            EXPECT_TRUE(page.shown()) << "the window does not show what the page drew";
            return shown_band(left, top, width, band);
        };
        // The column's lower right corner is the frame's rounded one: the
        // rows and the scroll bar end above it.
        const int right = box[8], bottom = box[9];
        auto corner_now = [&] { return shown_band(right - 8, bottom - 8, 8, 8); };
        const std::vector<std::uint32_t> with_rows = band_now();
        const std::vector<std::uint32_t> corner_with_rows = corner_now();
        page.run("el('entry-list').style.display = 'none';");
        band_now();
        EXPECT_EQ(corner_now(), corner_with_rows)
            << "rows or the scroll bar are drawn into the frame's corner";
        page.run("el('entry-list').style.display = '';");
        page.run("el('entry-list').style.visibility = 'hidden';");
        const std::vector<std::uint32_t> without = band_now();
        EXPECT_FALSE(title_lit()) << "the rows are hidden";
        page.run("el('entry-list').style.visibility = '';");
        EXPECT_EQ(band_now(), with_rows) << "the band is the same each time the rows show";
        ASSERT_EQ(with_rows.size(), without.size());
        std::size_t differ = 0;
        for (std::size_t i = 0; i < with_rows.size(); ++i) differ += with_rows[i] != without[i];
        EXPECT_EQ(differ, 0u) << "rows are drawn over the title and the column heads";
    };

    page.answer("list_entries", many(12));
    page.type("login-name", "alice");
    page.type("login-password", "pw");
    page.click("login-go");
    ASSERT_TRUE(page.wait_for("!el('view-main').hidden && !app._state.busy"));
    drawn_in_place("after signing in");

    // An import of three more entries over a list of nine.
    page.answer("list_entries", many(9));
    page.run("await app._refreshEntries();");
    page.click("to-import");
    page.answer("parse_import", json::array({preview({{"title", "甲"}}), preview({{"title", "乙"}}),
                                             preview({{"title", "丙"}})}));
    page.type("import-text", "甲\n乙\n丙\n");
    page.click("import-parse");
    ASSERT_TRUE(page.wait_for("!app._state.busy && app._state.import !== null"));
    page.answer("save_entry", {{"uuid", "x"}});
    page.answer("list_entries", many(12));
    page.click("import-run");
    ASSERT_TRUE(page.wait_for("!app._state.busy && el('import').hidden"));
    drawn_in_place("after an import");

    page.answer("list_entries", many(12, "又一遍 "));
    page.run("await app._refreshEntries();");
    drawn_in_place("after a refresh");
}

}  // namespace
}  // namespace zuv::ui::testing
