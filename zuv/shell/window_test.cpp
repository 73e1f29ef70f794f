// The window of the context under a window manager (openbox), driven by the
// page and by the pointer.
#include <fstream>

#include "zuv/shell/test_harness.hpp"

namespace zuv::shell {
namespace {

using namespace testing;

GdkWindowState state() {
    GtkWindow* w = find_window();
    GdkWindow* g = w ? gtk_widget_get_window(GTK_WIDGET(w)) : nullptr;
    return g ? gdk_window_get_state(g) : GdkWindowState{};
}

bool iconified() { return state() & GDK_WINDOW_STATE_ICONIFIED; }
bool maximized() { return state() & GDK_WINDOW_STATE_MAXIMIZED; }

void offer_uri(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer uri) {
    char* uris[] = {static_cast<char*>(uri), nullptr};
    gtk_selection_data_set_uris(data, uris);
}

class Window : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(PrivateDisplay::start_window_manager()) << "openbox did not start"; }
};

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
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        Atom extents = XInternAtom(xdisplay(), "_NET_FRAME_EXTENTS", False);
        if (XGetWindowProperty(xdisplay(), xid(), extents, 0, 4, False, XA_CARDINAL, &type, &format, &count,
                               &after, &data) == Success &&
            data && count == 4) {
            for (int i = 0; i < 4; ++i) frame[i] = reinterpret_cast<long*>(data)[i];
        }
        if (data) XFree(data);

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

int presses() {
    Outcome o = eval("return window.presses;");
    return o.ok() ? o.value->get<int>() : -1;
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

// Drags `uri` from a second window of this process onto the page's plain
// area and drops it there; gives what the page saw of the drag.
nlohmann::json drop_onto_page(const std::string& uri) {
    Geometry page = geometry();
    GtkWidget* source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(source), box);
    gtk_window_set_default_size(GTK_WINDOW(source), 200, 120);
    gtk_window_move(GTK_WINDOW(source), 1300, 1000);
    GtkTargetEntry targets[] = {{const_cast<char*>("text/uri-list"), 0, 0}};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, targets, 1, GDK_ACTION_COPY);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(offer_uri), const_cast<char*>(uri.c_str()));
    gtk_widget_show_all(source);
    wait_until([&] { return gtk_widget_get_mapped(source); });
    spin_for(300ms);
    int sx, sy;
    ::Window child;
    XTranslateCoordinates(xdisplay(), gdk_x11_window_get_xid(gtk_widget_get_window(source)),
                          DefaultRootWindow(xdisplay()), 100, 60, &sx, &sy, &child);
    int tx = page.x + 300, ty = page.y + 350;
    std::vector<std::string> steps{
        "mousemove", "--sync", std::to_string(sx), std::to_string(sy), "mousedown", "1", "sleep", "0.3"};
    for (int i = 1; i <= 10; ++i) {
        int x = sx + (tx - sx) * i / 10, y = sy + (ty - sy) * i / 10;
        steps.insert(steps.end(), {"mousemove", std::to_string(x), std::to_string(y), "sleep", "0.1"});
    }
    steps.insert(steps.end(), {"mousemove", std::to_string(tx + 5), std::to_string(ty + 5), "sleep", "0.5",
                               "mouseup", "1"});
    EXPECT_TRUE(xdotool(steps));
    spin_for(1500ms);
    gtk_widget_destroy(source);
    Outcome seen = eval("const d = window.drags; window.drags = []; return d;");
    EXPECT_TRUE(seen.ok()) << seen;
    return seen.value.value_or(nullptr);
}

TEST_F(Window, ADroppedFileOrLinkDoesNotNavigateThePage) {
    const std::string file = std::filesystem::temp_directory_path() / "zuv-shell-dropped.txt";
    std::ofstream(file) << "dropped\n";
    PageRun run;
    nlohmann::json file_drag, link_drag;
    Outcome after;
    run_page(
        test_context(), {},
        [&](Application&) {
            wait_until([] { return geometry().width == 1080; });
            file_drag = drop_onto_page("file://" + file);
            link_drag = drop_onto_page("http://127.0.0.1:9/elsewhere.html");
            after = eval("return { href: location.href, token: window.pageToken };");
        },
        {}, &run);
    std::filesystem::remove(file);
    // Each drag reached the page, and the page stayed where it was.
    for (const auto& drag : {file_drag, link_drag}) {
        ASSERT_TRUE(drag.is_array() && !drag.empty()) << drag.dump();
        EXPECT_NE(drag[0].dump().find("text/uri-list"), std::string::npos) << drag.dump();
    }
    ASSERT_TRUE(after.ok()) << after;
    EXPECT_EQ((*after.value)["href"], "zuv://app/index.html");
    EXPECT_EQ((*after.value)["token"], run.page_token);
    EXPECT_EQ(run.page_loads, 1);
}

TEST(Navigation, TheViewStaysOnItsOriginAndOpensNoOtherWindow) {
    PageRun run;
    Outcome opened, after;
    int toplevels = 0;  // windows holding a web view
    run_page(
        test_context(), {},
        [&](Application&) {
            opened = eval(R"(const w = window.open("/index.html", "_blank");
                const a = document.createElement("a");
                a.href = "/index.html"; a.target = "_blank"; document.body.appendChild(a); a.click();
                return w === null;)");
            eval(R"(location.href = "http://127.0.0.1:9/elsewhere.html";)", 2s);
            eval(R"(location.href = "file:///etc/hostname";)", 2s);
            spin_for(1s);
            after = eval("return { href: location.href, token: window.pageToken };");
            GList* tops = gtk_window_list_toplevels();
            for (GList* l = tops; l; l = l->next) {
                GtkWidget* child = GTK_IS_BIN(l->data) ? gtk_bin_get_child(GTK_BIN(l->data)) : nullptr;
                if (child && WEBKIT_IS_WEB_VIEW(child)) ++toplevels;
            }
            g_list_free(tops);
        },
        {}, &run);
    ASSERT_TRUE(opened.ok()) << opened;
    EXPECT_EQ(*opened.value, true);
    EXPECT_EQ(toplevels, 1);
    ASSERT_TRUE(after.ok()) << after;
    EXPECT_EQ((*after.value)["href"], "zuv://app/index.html");
    EXPECT_EQ((*after.value)["token"], run.page_token);
    EXPECT_EQ(run.page_loads, 1);
}

TEST_F(Window, ZoomKeysAndControlScrollDoNotZoomThePage) {
    double zoom = 0;
    Outcome before, after;
    run_page(test_context(), {}, [&](Application&) {
        wait_until([] { return geometry().width == 1080; });
        Geometry g = geometry();
        before = eval("return window.innerWidth;");
        ASSERT_TRUE(xdotool({"mousemove",
                             "--sync",
                             std::to_string(g.x + 300),
                             std::to_string(g.y + 350),
                             "click",
                             "1",
                             "key",
                             "ctrl+plus",
                             "key",
                             "ctrl+equal",
                             "key",
                             "ctrl+minus",
                             "keydown",
                             "ctrl",
                             "click",
                             "4",
                             "click",
                             "4",
                             "keyup",
                             "ctrl"}));
        spin_for(1s);
        zoom = webkit_web_view_get_zoom_level(find_view());
        after = eval("return window.innerWidth;");
    });
    EXPECT_EQ(zoom, 1.0);
    ASSERT_TRUE(before.ok() && after.ok());
    EXPECT_EQ(*before.value, 1080);
    EXPECT_EQ(*after.value, 1080);
}

}  // namespace
}  // namespace zuv::shell
