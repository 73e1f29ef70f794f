// What the web view of the window of the context shows: its own page, and
// nothing that a drop, a link or a script would load instead.
#include <unistd.h>

#include <fstream>

#include "zuv/shell/test_window.hpp"

namespace zuv::shell {
namespace {

using namespace testing;
using testing::Window;

void offer_uri(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer uri) {
    char* uris[] = {static_cast<char*>(uri), nullptr};
    gtk_selection_data_set_uris(data, uris);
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
    bool ended = false;
    g_signal_connect(box, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer flag) {
                         *static_cast<bool*>(flag) = true;
                     }),
                     &ended);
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
    // The drop is over when the source hears the drag's end (on a loaded
    // machine that can be long after the button is let go); a navigation
    // it started would then be under way.
    EXPECT_TRUE(wait_until([&] { return ended; }, 30s)) << "the drag of " << uri << " never ended";
    spin_for(1500ms);
    gtk_widget_destroy(source);
    Outcome seen = eval("const d = window.drags; window.drags = []; return d;");
    EXPECT_TRUE(seen.ok()) << seen;
    return seen.value.value_or(nullptr);
}

TEST_F(Window, ADroppedFileOrLinkDoesNotNavigateThePage) {
    const std::string file =
        std::filesystem::temp_directory_path() / ("zuv-shell-dropped-" + std::to_string(getpid()) + ".txt");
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
