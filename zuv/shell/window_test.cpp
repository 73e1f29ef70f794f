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
        wait_until([&] { return geometry().width > 1080; });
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

// What the page's document holds: its address, its token, and the sync
// events its listener received.
nlohmann::json page_state() {
    Outcome o = eval("return { href: location.href, token: window.pageToken, synced: window.synced };", 5s);
    return o.ok() ? *o.value : nlohmann::json(o.failure);
}

TEST_F(Window, OnlyTheWindowsOwnPageIsShownAndItKeepsHearingEvents) {
    // Each way the page could be replaced by another document of our own
    // origin, or brought back from an older one. (Loading the page itself
    // again is a reload: a fresh document that starts afresh.)
    const std::vector<std::pair<std::string, std::function<void()>>> cases{
        {"dropped link to another file", [] { drop_onto_page("zuv://app/frame.html"); }},
        {"location set to another file", [] { eval(R"(location.href = "/frame.html";)", 2s); }},
        {"location set to the page with a query",
         [] { eval(R"(location.assign("/index.html?again");)", 2s); }},
        {"link clicked",
         [] {
             eval(R"(const a = document.createElement("a"); a.href = "/frame.html";
                     document.body.appendChild(a); a.click();)",
                  2s);
         }},
        {"back", [] { eval("history.back();", 2s); }},
    };
    PageRun run;
    std::vector<std::string> outcomes;
    std::string token;
    run_page(
        test_context(), {},
        [&](Application& app) {
            ASSERT_TRUE(eval(R"(window.synced = [];
                await __zuvShell.event.listen("zuv://sync", (e) => window.synced.push(e.payload));)")
                            .ok());
            token = run.page_token;
            int n = 0;
            for (const auto& [what, act] : cases) {
                act();
                spin_for(500ms);  // a navigation it started would be under way
                // The event reaches the page's listener once the page is back
                // to answering, or never if its document was replaced.
                ASSERT_TRUE(app.handle().emit("zuv://sync", std::to_string(++n)));
                bool heard = wait_until(
                    [&] {
                        nlohmann::json s = page_state();
                        return s.is_object() && s["synced"].is_array() &&
                               s["synced"].size() == std::size_t(n);
                    },
                    10s);
                nlohmann::json s = page_state();
                bool same = s.is_object() && s["href"] == "zuv://app/index.html" && s["token"] == token;
                outcomes.push_back(what + (same ? " kept the page" : " replaced it: " + s.dump()) +
                                   (heard ? "" : ", event lost"));
            }
        },
        {}, &run);
    std::vector<std::string> expected;
    for (const auto& c : cases) expected.push_back(c.first + " kept the page");
    EXPECT_EQ(outcomes, expected);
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
