// How the engine draws the page in the window, as the program chooses it for
// this machine (a virtual display: no GPU). An idle page with a focused field
// draws nothing but its caret; fast typing from the keyboard reaches the
// field whole.
#include <gtk/gtk.h>

#include "zuv/ui/vault_fixtures.hpp"

namespace zuv::ui::testing {
namespace {

// The view's draws in `span`, and the largest area drawn.
struct Drawn {
    int frames = 0;
    GdkRectangle largest{};
};

gboolean count_draw(GtkWidget*, cairo_t* cr, gpointer data) {
    auto* drawn = static_cast<Drawn*>(data);
    GdkRectangle clip{};
    if (!gdk_cairo_get_clip_rectangle(cr, &clip)) return FALSE;
    ++drawn->frames;
    if (clip.width * clip.height > drawn->largest.width * drawn->largest.height) drawn->largest = clip;
    return FALSE;
}

Drawn drawn_during(std::chrono::milliseconds span) {
    Drawn drawn;
    GtkWidget* view = GTK_WIDGET(find_view());
    gulong id = g_signal_connect(view, "draw", G_CALLBACK(count_draw), &drawn);
    spin_for(span);
    g_signal_handler_disconnect(view, id);
    return drawn;
}

// Under a window manager, so that the window is active and its caret blinks
// as it does for a person.
class Drawing : public VaultTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(PrivateDisplay::start_window_manager()) << "openbox did not start";
        VaultTest::SetUp();
        gtk_window_present(find_window());
        gtk_widget_grab_focus(GTK_WIDGET(find_view()));
        ASSERT_TRUE(wait_until([] {
            return gtk_window_is_active(find_window()) && gtk_widget_has_focus(GTK_WIDGET(find_view()));
        }));
    }
};

TEST_F(Drawing, AnIdlePageWithAFocusedFieldAsksForNoFrames) {
    json rows = json::array();
    for (int i = 0; i < 200; ++i)
        rows.push_back(summary("u" + std::to_string(i), "login", "登录口令", "条目 " + std::to_string(i)));
    start_unlocked(rows);
    ASSERT_TRUE(page.wait_for("el('entry-list').children.length > 0"));
    for (const char* field : {"search", "editor-name"}) {
        SCOPED_TRACE(field);
        if (std::string(field) == "editor-name") {
            page.click("new-entry");
            ASSERT_TRUE(
                page.wait_for("!el('editor').hidden && document.activeElement === el('editor-name')"));
        } else {
            page.run("el('search').focus();");
            ASSERT_TRUE(page.wait_for("document.activeElement === el('search')"));
        }
        // What the focus itself changed is drawn first; then nothing is
        // drawn at all, well before the caret would stop blinking by itself
        // (after 10 s).
        Drawn idle;
        EXPECT_TRUE(wait_until([&] { return (idle = drawn_during(1s)).frames == 0; }, 6s))
            << idle.frames << " draws in a second of idle, the largest " << idle.largest.width << " x "
            << idle.largest.height << " at " << idle.largest.x << "," << idle.largest.y;
    }
}

class Typing : public PageTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(PrivateDisplay::start_window_manager()) << "openbox did not start";
        PageTest::SetUp();
    }

    // The screen position of the middle of an element.
    std::vector<std::string> to(const std::string& id) {
        json r =
            page.js("(() => { const b = el(" + json(id).dump() +
                    ").getBoundingClientRect(); return [b.left + b.width / 2, b.top + b.height / 2]; })()");
        shell::testing::Geometry g = geometry();
        return {"mousemove", "--sync", std::to_string(g.x + static_cast<int>(r[0].get<double>())),
                std::to_string(g.y + static_cast<int>(r[1].get<double>()))};
    }
};

TEST_F(Typing, TwentyKeysTenMillisecondsApartAndAClickIntoTheNextFieldLoseNoCharacter) {
    page.start();
    ASSERT_TRUE(page.wait_for("window.appStarted && !el('view-login').hidden"));
    const std::string typed = "quick-brown-fox-2026";  // twenty characters
    ASSERT_EQ(typed.size(), 20u);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Outcome logged = page.run(
            "el('login-name').value = ''; el('login-password').value = ''; document.activeElement.blur();"
            "window.__log = []; if (!window.__logged) { window.__logged = true;"
            "for (const t of ['keydown', 'focusin', 'focusout', 'beforeinput']) document.addEventListener(t, "
            "(e) => window.__log.push(t + ':' + (e.key || e.data || (e.target && e.target.id) || '') + ':' + "
            "Math.round(performance.now())), true);"
            "for (const t of ['blur', 'focus']) window.addEventListener(t, (e) => { if (e.target === window) "
            "window.__log.push('window-' + t + ':' + Math.round(performance.now())); }, true); }");
        ASSERT_TRUE(logged.ok()) << logged;
        json origin = page.js("performance.timeOrigin");
        std::vector<std::string> args{"mousemove", "2", "2"};
        for (const auto& a : to("login-name")) args.push_back(a);
        args.insert(args.end(), {"click", "1"});
        ASSERT_TRUE(xdotool(args));
        ASSERT_TRUE(page.wait_for("document.activeElement === el('login-name')"));
        // xdotool's "type" takes every argument after it as text: the click
        // is a second run, at once.
        args = to("login-password");
        ASSERT_TRUE(xdotool({"type", "--delay", "10", typed}));
        args.insert(args.end(), {"click", "1"});
        ASSERT_TRUE(xdotool(args));
        EXPECT_TRUE(page.wait_for("document.activeElement === el('login-password')", 20s))
            << "the name field holds \"" << page.value("login-name") << "\"";
        EXPECT_EQ(page.value("login-name"), typed)
            << origin.dump() << " then "
            << page.js("[performance.timeOrigin, JSON.stringify(window.__log), location.href]").dump();
    }
}

}  // namespace
}  // namespace zuv::ui::testing
