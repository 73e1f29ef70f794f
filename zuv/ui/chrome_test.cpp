// The window's own title bar against the real shell, under a window
// manager, driven by the pointer: the three buttons, the maximised frame,
// dragging from the marked regions and nowhere else.
#include "zuv/ui/page_harness.hpp"

namespace zuv::ui::testing {
namespace {

GdkWindowState window_state() {
    GtkWindow* w = find_window();
    GdkWindow* g = w ? gtk_widget_get_window(GTK_WIDGET(w)) : nullptr;
    return g ? gdk_window_get_state(g) : GdkWindowState{};
}
bool iconified() { return window_state() & GDK_WINDOW_STATE_ICONIFIED; }
bool maximized() { return window_state() & GDK_WINDOW_STATE_MAXIMIZED; }

struct Point {
    int x = 0, y = 0;
};

class Chrome : public PageTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(PrivateDisplay::start_window_manager()) << "openbox did not start";
        // Counts the presses the page sees, after the shell's own handling.
        page.reset(false,
                   "window.presses = 0;"
                   "document.addEventListener('mousedown', () => { window.presses += 1; }, true);");
        ASSERT_TRUE(wait_until([] { return geometry().width == 1080 && !maximized() && !iconified(); }));
    }

    void start_unlocked() {
        page.answer("status", status({{"unlocked", true}, {"bound", true}}));
        page.start();
        ASSERT_TRUE(page.wait_for("window.appStarted && !el('view-main').hidden"));
    }

    // The screen position of a point of an element: `fx`, `fy` are fractions
    // of its box.
    Point on_screen(const std::string& selector, double fx = 0.5, double fy = 0.5) {
        json r = page.js("(() => { const b = document.querySelector(" + lit(selector) +
                         ").getBoundingClientRect(); return [b.left, b.top, b.width, b.height]; })()");
        shell::testing::Geometry g = geometry();
        return {g.x + static_cast<int>(r[0].get<double>() + r[2].get<double>() * fx),
                g.y + static_cast<int>(r[1].get<double>() + r[3].get<double>() * fy)};
    }

    int presses() {
        json n = page.js("window.presses");
        return n.is_number() ? n.get<int>() : -1;
    }

    // The pointer starts from a corner: a move to where it already is would
    // never report that it moved.
    static std::vector<std::string> from_corner(Point p) {
        return {"mousemove", "2", "2", "mousemove", "--sync", std::to_string(p.x), std::to_string(p.y)};
    }

    bool click_at(Point p, int repeat = 1) {
        std::vector<std::string> args = from_corner(p);
        args.push_back("click");
        if (repeat > 1) args.insert(args.end(), {"--repeat", std::to_string(repeat), "--delay", "80"});
        args.push_back("1");
        return xdotool(args);
    }

    // Presses at `p`, waits until the page saw the press (the shell then has
    // its request to move the window), moves by (dx, dy) in steps, releases.
    // With `follow` the button stays down at the end point, the pointer
    // moving a pixel there and back, until the window has moved by (dx, dy):
    // the window manager takes the drag once the shell's request reaches it,
    // which on a loaded machine may come after the first moves.
    void press_and_move(Point p, int dx, int dy, bool follow = false) {
        int seen = presses();
        std::vector<std::string> press = from_corner(p);
        press.insert(press.end(), {"mousedown", "1"});
        ASSERT_TRUE(xdotool(press));
        ASSERT_TRUE(wait_until([&] { return presses() > seen; }));
        shell::testing::Geometry start = geometry();
        std::vector<std::string> steps;
        for (int i = 1; i <= 4; ++i)
            steps.insert(steps.end(), {"mousemove", std::to_string(p.x + dx * i / 4),
                                       std::to_string(p.y + dy * i / 4), "sleep", "0.1"});
        ASSERT_TRUE(xdotool(steps));
        if (follow) {
            const std::string x = std::to_string(p.x + dx), y = std::to_string(p.y + dy);
            const std::string aside = std::to_string(p.x + dx + 1);
            EXPECT_TRUE(wait_until(
                [&] {
                    shell::testing::Geometry now = geometry();
                    if (now.x == start.x + dx && now.y == start.y + dy) return true;
                    xdotool({"mousemove", aside, y, "sleep", "0.05", "mousemove", x, y});
                    return false;
                },
                kWait))
                << "the window did not follow the drag";
        }
        ASSERT_TRUE(xdotool({"sleep", "0.3", "mouseup", "1"}));
    }

    json frame() {
        return page.js(
            "[document.body.classList.contains('window-maximized'), "
            "getComputedStyle(document.body).marginTop,"
            " el('window-maximize').getAttribute('aria-label'), el('window-maximize').title]");
    }
};

TEST_F(Chrome, TheButtonsMinimiseMaximiseRestoreAndClose) {
    page.start();
    ASSERT_TRUE(page.wait_for("window.appStarted"));
    EXPECT_EQ(frame(), json::array({false, "8px", "最大化", "最大化"}));

    ASSERT_TRUE(click_at(on_screen("#window-minimize")));
    EXPECT_TRUE(wait_until(iconified));
    gtk_window_present(find_window());
    ASSERT_TRUE(wait_until([] { return !iconified(); }));

    ASSERT_TRUE(click_at(on_screen("#window-maximize")));
    EXPECT_TRUE(wait_until(maximized));
    EXPECT_TRUE(page.wait_for("document.body.classList.contains('window-maximized')"));
    EXPECT_EQ(frame(), json::array({true, "0px", "还原", "还原"}));

    ASSERT_TRUE(click_at(on_screen("#window-maximize")));
    EXPECT_TRUE(wait_until([] { return !maximized(); }));
    EXPECT_TRUE(page.wait_for("!document.body.classList.contains('window-maximized')"));
    EXPECT_EQ(frame(), json::array({false, "8px", "最大化", "最大化"}));
    EXPECT_TRUE(wait_until([] { return geometry().width == 1080; }));
    // The page learns of the window's new size some frames later; until then
    // it is laid out for the maximised window, and the close button it
    // reports lies beyond the restored window's edge.
    EXPECT_TRUE(page.wait_for("window.innerWidth === 1080"));

    // The controls work over an open overlay too; closing ends the window.
    page.run("el('editor').hidden = false;");
    ASSERT_TRUE(click_at(on_screen("#window-close")));
    EXPECT_TRUE(wait_until([] { return find_window() == nullptr; }));
}

TEST_F(Chrome, ADragFromAMarkedRegionMovesTheWindow) {
    start_unlocked();
    shell::testing::Geometry start = geometry();
    // The drag strip along the top edge, with an overlay open beneath it.
    page.run("el('editor').hidden = false;");
    press_and_move(on_screen(".window-drag-region", 0.3), 120, 90, true);
    EXPECT_TRUE(wait_until([&] { return geometry().x == start.x + 120 && geometry().y == start.y + 90; }));
    page.run("el('editor').hidden = true;");

    // The top bar's empty spacer.
    shell::testing::Geometry moved = geometry();
    press_and_move(on_screen(".topbar .spacer"), -60, 40, true);
    EXPECT_TRUE(wait_until([&] { return geometry().x == moved.x - 60 && geometry().y == moved.y + 40; }));
}

TEST_F(Chrome, ADoubleClickOnADragRegionTogglesMaximiseAndTheFrameFollows) {
    start_unlocked();
    ASSERT_TRUE(click_at(on_screen(".topbar .spacer"), 2));
    EXPECT_TRUE(wait_until(maximized));
    EXPECT_TRUE(page.wait_for("el('window-maximize').title === '还原'"));
    EXPECT_EQ(frame(), json::array({true, "0px", "还原", "还原"}));

    ASSERT_TRUE(click_at(on_screen(".topbar .spacer"), 2));
    EXPECT_TRUE(wait_until([] { return !maximized(); }));
    EXPECT_TRUE(page.wait_for("el('window-maximize').title === '最大化'"));
    EXPECT_EQ(frame(), json::array({false, "8px", "最大化", "最大化"}));
}

TEST_F(Chrome, APressOnAnUnmarkedControlNeverStartsADrag) {
    start_unlocked();
    const std::vector<std::string> unmarked{"#search", ".page-heading strong", "#sync-state", "#new-entry",
                                            "#window-maximize"};
    for (const auto& selector : unmarked) {
        shell::testing::Geometry before = geometry();
        press_and_move(on_screen(selector), 100, 80);
        spin_for(500ms);
        shell::testing::Geometry after = geometry();
        EXPECT_EQ(after.x, before.x) << selector;
        EXPECT_EQ(after.y, before.y) << selector;
        EXPECT_FALSE(maximized()) << selector;
    }
}

TEST_F(Chrome, EachWindowControlTakesItsOwnHoverColours) {
    start_unlocked();
    const json plain = json::array({"rgb(241, 243, 239)", "rgb(41, 47, 41)", "rgb(241, 243, 239)"});
    const json close = json::array({"rgb(255, 255, 255)", "rgb(201, 79, 79)", "rgb(255, 255, 255)"});
    const std::pair<std::string, json> cases[] = {
        {"window-minimize", plain}, {"window-maximize", plain}, {"window-close", close}};
    for (const auto& [id, colours] : cases) {
        ASSERT_TRUE(xdotool(from_corner(on_screen("#" + id))));
        ASSERT_TRUE(page.wait_for("el(" + lit(id) + ").matches(':hover')")) << id;
        // Text, background, and the icon's strokes (drawn in the text colour).
        const std::string shown = "(() => { const b = el(" + lit(id) +
                                  "), s = getComputedStyle(b); return JSON.stringify([s.color, "
                                  "s.backgroundColor, getComputedStyle(b.firstElementChild).color]); })()";
        EXPECT_TRUE(page.wait_for(shown + " === " + lit(colours.dump(-1, ' ', false))))
            << id << ": " << page.js(shown);
    }
}

TEST_F(Chrome, TheAvatarOpensTheMenuOnAClickOnlyAndTheMenuLiesAboveTheDrawer) {
    start_unlocked();
    page.run(
        "app._app.showView('detail'); window.entered = 0;"
        "el('account-cluster').addEventListener('pointerenter', () => { window.entered += 1; });");
    // The pointer comes to rest on the avatar: the menu stays closed.
    ASSERT_TRUE(xdotool(from_corner(on_screen("#account-toggle"))));
    ASSERT_TRUE(page.wait_for("window.entered > 0"));
    EXPECT_TRUE(page.hidden("account-menu"));
    // The click that follows opens it, and it stays open.
    ASSERT_TRUE(xdotool({"click", "1"}));
    ASSERT_TRUE(page.wait_for("!el('account-menu').hidden"));
    page.run("await new Promise((resolve) => setTimeout(resolve, 300));");
    EXPECT_FALSE(page.hidden("account-menu"));
    // Over the open drawer, its items are the menu's, not the drawer's.
    EXPECT_EQ(
        page.js("(() => { const n = el('to-settings'), b = n.getBoundingClientRect();"
                " return n.contains(document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2));"
                " })()"),
        true);
    // From the avatar straight to the item, staying inside the cluster.
    Point item = on_screen("#to-settings");
    ASSERT_TRUE(
        xdotool({"mousemove", "--sync", std::to_string(item.x), std::to_string(item.y), "click", "1"}));
    EXPECT_TRUE(page.wait_for("!el('view-settings').hidden"));
}

}  // namespace
}  // namespace zuv::ui::testing
