// The window of the context under a window manager (openbox), driven by the
// page and by the pointer: how it opens, and what the page may ask of it.
#include "zuv/shell/test_window.hpp"

namespace zuv::shell {
namespace {

using namespace testing;
using testing::Window;

// The window's _NET_FRAME_EXTENTS (left, right, top, bottom) into `out`;
// false while the window manager has not set them.
bool frame_extents(long (&out)[4]) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    Atom extents = XInternAtom(xdisplay(), "_NET_FRAME_EXTENTS", False);
    bool set = XGetWindowProperty(xdisplay(), xid(), extents, 0, 4, False, XA_CARDINAL, &type, &format,
                                  &count, &after, &data) == Success &&
               data && count == 4;
    if (set)
        for (int i = 0; i < 4; ++i) out[i] = reinterpret_cast<long*>(data)[i];
    if (data) XFree(data);
    return set;
}

TEST_F(Window, OpensAtItsSizeWithoutAFrameAndKeepsItsMinimum) {
    Geometry opened, shrunk_by_wm, shrunk_by_gtk;
    bool decorated = true;
    std::string title;
    GdkRGBA background{1, 1, 1, 1};
    long frame[4] = {-1, -1, -1, -1};
    XSizeHints hints{};
    long supplied = 0;
    int depth = 0;
    run_page(test_context(), {}, [&](Application&) {
        wait_until([] { return geometry().width == 1080; });
        opened = geometry();
        decorated = gtk_window_get_decorated(find_window());
        title = gtk_window_get_title(find_window());
        webkit_web_view_get_background_color(find_view(), &background);
        depth = gdk_visual_get_depth(gtk_widget_get_visual(GTK_WIDGET(find_window())));
        XGetWMNormalHints(xdisplay(), xid(), &hints, &supplied);
        // The window manager sets the frame's extents once it has framed the
        // window, which may be after the window has its size.
        wait_until([&] { return frame_extents(frame); });

        // Dragging the edges is the window manager's business; it follows the
        // window's size hints. A request from outside, and one from GTK.
        xdotool({"windowsize", std::to_string(xid()), "500", "300"});
        spin_for(500ms);
        shrunk_by_wm = geometry();
        gtk_window_resize(find_window(), 400, 200);
        spin_for(500ms);
        shrunk_by_gtk = geometry();
    });
    EXPECT_EQ(opened.width, 1080);
    EXPECT_EQ(opened.height, 720);
    EXPECT_FALSE(decorated);
    EXPECT_EQ(title, "ZUV 密库");
    EXPECT_EQ(background.alpha, 0.0);  // the view paints no background of its own
    EXPECT_EQ(std::vector<long>(frame, frame + 4), (std::vector<long>{0, 0, 0, 0}));  // no frame from openbox
    EXPECT_EQ(depth, 32);  // an RGBA visual: the page's transparent margin stays transparent
    EXPECT_TRUE(hints.flags & PMinSize);
    EXPECT_EQ(hints.min_width, 860);
    EXPECT_EQ(hints.min_height, 560);
    EXPECT_GE(shrunk_by_wm.width, 860);
    EXPECT_GE(shrunk_by_wm.height, 560);
    EXPECT_GE(shrunk_by_gtk.width, 860);
    EXPECT_GE(shrunk_by_gtk.height, 560);
}

TEST_F(Window, ThePageMinimisesMaximisesRestoresAndClosesIt) {
    bool went_iconic = false, went_maximized = false, said_maximized = false, restored = false,
         said_restored = false;
    Geometry after_restore;
    bool gone = false;
    PageRun run = run_page(test_context(), {}, [&](Application&) {
        const std::string current = "const w = __zuvShell.window.current();\n";
        EXPECT_TRUE(eval(current + "await w.minimize();").ok());
        went_iconic = wait_until(iconified);
        gtk_window_present(find_window());
        wait_until([] { return !iconified(); });

        EXPECT_TRUE(eval(current + "await w.toggleMaximize();").ok());
        went_maximized = wait_until(maximized);
        Outcome q = eval(current + "return await w.isMaximized();");
        said_maximized = q.ok() && *q.value == true;

        EXPECT_TRUE(eval(current + "await w.toggleMaximize();").ok());
        restored = wait_until([] { return !maximized(); });
        wait_until([] { return geometry().width == 1080; });
        after_restore = geometry();
        q = eval(current + "return await w.isMaximized();");
        said_restored = q.ok() && *q.value == false;

        // The page may be gone before its script's result comes back, so the
        // result says nothing; the window going away (and the loop ending)
        // is what shows the close worked.
        (void)eval(current + "w.close(); return 'asked';");
        gone = wait_until([] { return find_window() == nullptr; });
    });
    EXPECT_TRUE(went_iconic);
    EXPECT_TRUE(went_maximized);
    EXPECT_TRUE(said_maximized);
    EXPECT_TRUE(restored);
    EXPECT_TRUE(said_restored);
    EXPECT_EQ(after_restore.width, 1080);
    EXPECT_EQ(after_restore.height, 720);
    EXPECT_TRUE(gone);
    EXPECT_EQ(run.exit_code, 0);  // closing the window ended the loop
}

// Presses the primary button at (x, y), waits until the page has seen the
// press (so the shell has its request to move the window), then moves the
// pointer by (dx, dy) in steps and releases.
void press_and_move(int x, int y, int dx, int dy) {
    int seen = presses();
    ASSERT_TRUE(xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y), "mousedown", "1"}));
    ASSERT_TRUE(wait_until([&] { return presses() > seen; }));
    spin_for(200ms);
    std::vector<std::string> steps;
    for (int i = 1; i <= 4; ++i)
        steps.insert(steps.end(), {"mousemove", std::to_string(x + dx * i / 4),
                                   std::to_string(y + dy * i / 4), "sleep", "0.1"});
    steps.insert(steps.end(), {"sleep", "0.3", "mouseup", "1"});
    ASSERT_TRUE(xdotool(steps));
}

TEST_F(Window, APressOnAMarkedRegionDragsTheWindowAndADoubleClickMaximisesIt) {
    Geometry start, dragged, after_unmarked;
    bool double_click_maximized = false;
    run_page(test_context(), {}, [&](Application&) {
        wait_until([] { return geometry().width == 1080; });
        start = geometry();
        // The drag strip #drag covers the page's (0..600, 0..80).
        press_and_move(start.x + 300, start.y + 40, 120, 90);
        wait_until([&] { return geometry().x == start.x + 120 && geometry().y == start.y + 90; });
        dragged = geometry();

        // A press on a button inside a marked element moves nothing.
        press_and_move(dragged.x + 150, dragged.y + 130, 100, 100);
        spin_for(500ms);
        after_unmarked = geometry();

        ASSERT_TRUE(
            xdotool({"mousemove", "--sync", std::to_string(dragged.x + 300), std::to_string(dragged.y + 40),
                     "click", "--repeat", "2", "--delay", "80", "1"}));
        double_click_maximized = wait_until(maximized);
    });
    EXPECT_EQ(dragged.x, start.x + 120);
    EXPECT_EQ(dragged.y, start.y + 90);
    EXPECT_EQ(after_unmarked.x, dragged.x);
    EXPECT_EQ(after_unmarked.y, dragged.y);
    EXPECT_TRUE(double_click_maximized);
}

TEST_F(Window, OperationsOutsideTheGrantAreRefused) {
    AppContext context = test_context();
    context.window.grant = {Permission::IsMaximized};
    Outcome got;
    bool still_there = false, untouched = false;
    run_page(context, {}, [&](Application&) {
        got = eval(R"(const w = __zuvShell.window.current();
            const out = {};
            for (const op of ["close", "minimize", "toggleMaximize", "startDragging"]) {
              try { await w[op](); out[op] = "done"; } catch (e) { out[op] = e; }
            }
            out.isMaximized = await w.isMaximized();
            return out;)");
        spin_for(500ms);
        still_there = find_window() != nullptr;
        untouched = !iconified() && !maximized();
    });
    ASSERT_TRUE(got.ok()) << got;
    EXPECT_EQ(*got.value, nlohmann::json::parse(R"({
        "close": "窗口 main 没有获准做这个操作：close",
        "minimize": "窗口 main 没有获准做这个操作：minimize",
        "toggleMaximize": "窗口 main 没有获准做这个操作：toggle_maximize",
        "startDragging": "窗口 main 没有获准做这个操作：start_dragging",
        "isMaximized": false})"));
    EXPECT_TRUE(still_there);
    EXPECT_TRUE(untouched);
}

}  // namespace
}  // namespace zuv::shell
