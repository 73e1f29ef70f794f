// The resize borders of the window of the context under a window manager
// (openbox), driven by the pointer.
#include "zuv/shell/test_window.hpp"

namespace zuv::shell {
namespace {

using namespace testing;
using testing::Window;

// The cursor the pointer shows over the page's view.
GdkCursorType view_cursor() {
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(find_view()));
    GdkCursor* cursor = g ? gdk_window_get_cursor(g) : nullptr;
    return cursor ? gdk_cursor_get_cursor_type(cursor) : GDK_BLANK_CURSOR;
}

bool has_size(int width, int height) {
    Geometry g = geometry();
    return g.width == width && g.height == height;
}

// True once the view has been given the size the X server has for the
// window, and with `page` also once the page's viewport has it. The window
// manager resizes the X window first; until GTK has allocated the view
// anew, the pointer at the window's new edge is not over the view, and
// until the page has its new viewport, a press there misses the document.
bool view_fills_window(bool page) {
    Geometry g = geometry();
    GtkWidget* view = GTK_WIDGET(find_view());
    if (g.width <= 0 || gtk_widget_get_allocated_width(view) != g.width ||
        gtk_widget_get_allocated_height(view) != g.height)
        return false;
    if (!page) return true;
    Outcome o = eval("return [window.innerWidth, window.innerHeight];", 5s);
    return o.ok() && *o.value == nlohmann::json::array({g.width, g.height});
}

// With the pointer at (x, y), presses the primary button there and moves
// the pointer to (x + dx, y + dy), until the window has the size (width, height) or time runs out;
// then releases. The pointer is nudged there and back while waiting, so
// that the window manager sees it move once it has taken the pointer.
bool resize_by_pointer(int x, int y, int dx, int dy, int width, int height) {
    if (!xdotool({"mousedown", "1"})) return false;
    std::vector<std::string> steps;
    for (int i = 1; i <= 4; ++i)
        steps.insert(steps.end(),
                     {"mousemove", std::to_string(x + dx * i / 4), std::to_string(y + dy * i / 4)});
    bool resized = xdotool(steps);
    const std::string tx = std::to_string(x + dx), ty = std::to_string(y + dy);
    const std::string nx = std::to_string(x + dx + 1), ny = std::to_string(y + dy + 1);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (resized && !wait_until([&] { return has_size(width, height); }, 300ms)) {
        if (std::chrono::steady_clock::now() > deadline)
            resized = false;
        else
            xdotool({"mousemove", nx, ny, "mousemove", tx, ty});
    }
    return xdotool({"mouseup", "1"}) && resized;
}

TEST_F(Window, ItsEdgesAndCornersResizeItDownToItsMinimum) {
    // Each case starts from the size the one before left.
    struct Case {
        const char* what;
        bool right, bottom;  // the border pressed: right edge, bottom edge or both (the corner)
        int dx, dy;
        int width, height;  // the size the window manager gives the window
        GdkCursorType cursor;
    };
    const Case cases[] = {
        {"right edge", true, false, 100, 0, 1180, 720, GDK_RIGHT_SIDE},
        {"bottom edge", false, true, 0, 80, 1180, 800, GDK_BOTTOM_SIDE},
        {"bottom-right corner", true, true, 60, 40, 1240, 840, GDK_BOTTOM_RIGHT_CORNER},
        {"below the minimum", true, true, -600, -500, 860, 560, GDK_BOTTOM_RIGHT_CORNER},
    };
    std::vector<std::string> outcomes;
    int presses_before = -1, presses_after = -1;
    run_page(test_context(), {}, [&](Application&) {
        ASSERT_TRUE(wait_until([] { return has_size(1080, 720); }));
        presses_before = presses();
        for (const Case& c : cases) {
            ASSERT_TRUE(wait_until([] { return view_fills_window(false); })) << c.what;
            Geometry g = geometry();
            // 3 px inside the border; along a corner's edges, beyond the corner zone.
            int x = c.right ? g.x + g.width - 3 : g.x + g.width / 2;
            int y = c.bottom ? g.y + g.height - 3 : g.y + g.height / 2;
            ASSERT_TRUE(xdotool({"mousemove", "--sync", std::to_string(x - 40), std::to_string(y - 40)}));
            ASSERT_TRUE(xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y)}));
            bool hover = wait_until([&] { return view_cursor() == c.cursor; }, 10s);
            // The page's cursor for an earlier move, coming in late, does not
            // take the border's place.
            GdkCursor* late = gdk_cursor_new_for_display(gdk_display_get_default(), GDK_XTERM);
            gdk_window_set_cursor(gtk_widget_get_window(GTK_WIDGET(find_view())), late);
            g_object_unref(late);
            hover = hover && view_cursor() == c.cursor;
            bool resized = resize_by_pointer(x, y, c.dx, c.dy, c.width, c.height);
            Geometry after = geometry();
            outcomes.push_back(std::string(c.what) + (hover ? " cursor shown" : " cursor missing") + ", " +
                               std::to_string(after.width) + "x" + std::to_string(after.height) +
                               (resized ? "" : " (timed out)"));
        }
        presses_after = presses();
    });
    std::vector<std::string> expected;
    for (const Case& c : cases)
        expected.push_back(std::string(c.what) + " cursor shown, " + std::to_string(c.width) + "x" +
                           std::to_string(c.height));
    EXPECT_EQ(outcomes, expected);
    EXPECT_EQ(presses_after, presses_before);  // no press in a border reached the page
}

TEST_F(Window, AMaximisedWindowHasNoResizeBorders) {
    int presses_before = -1, presses_after = -1;
    bool was_maximized = false;
    GdkCursorType cursor = GDK_BLANK_CURSOR;
    run_page(test_context(), {}, [&](Application&) {
        gtk_window_maximize(find_window());
        was_maximized = wait_until(maximized);
        ASSERT_TRUE(wait_until([] { return geometry().width > 1080 && view_fills_window(true); }));
        Geometry g = geometry();
        presses_before = presses();
        // The right edge, at the height of the page's plain area.
        ASSERT_TRUE(xdotool({"mousemove", "--sync", std::to_string(g.x + g.width - 3),
                             std::to_string(g.y + 350), "click", "1"}));
        wait_until([&] { return presses() > presses_before; }, 10s);
        presses_after = presses();
        cursor = view_cursor();
    });
    EXPECT_TRUE(was_maximized);
    EXPECT_EQ(presses_after, presses_before + 1);  // the page's own press
    EXPECT_NE(cursor, GDK_RIGHT_SIDE);
}

}  // namespace
}  // namespace zuv::shell
