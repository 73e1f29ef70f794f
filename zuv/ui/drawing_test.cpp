// How the engine draws the page in the window, as the program chooses it for
// this machine (a virtual display: no GPU). An idle page with a focused field
// draws nothing but its caret; fast typing from the keyboard reaches the
// field whole.
#include <gtk/gtk.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "zuv/ui/vault_fixtures.hpp"

namespace zuv::ui::testing {
namespace {

// The view's draws in `span`, and the largest area drawn.
struct Drawn {
    int frames = 0;
    GdkRectangle largest{};
    // The processor time of the engine's display refresh thread meanwhile:
    // it wakes on every refresh of the display while the page's process has
    // asked for frames, and sleeps while none is asked for.
    long long refresh_ms = 0;
    std::string busy;  // the threads of this program that used any, and how much
};

gboolean count_draw(GtkWidget*, cairo_t* cr, gpointer data) {
    auto* drawn = static_cast<Drawn*>(data);
    GdkRectangle clip{};
    if (!gdk_cairo_get_clip_rectangle(cr, &clip)) return FALSE;
    ++drawn->frames;
    if (clip.width * clip.height > drawn->largest.width * drawn->largest.height) drawn->largest = clip;
    return FALSE;
}

// A thread's name and the processor time it has used so far, in clock
// ticks.
struct Thread {
    std::string name;
    long long ticks = 0;
};

// The threads of this test program by id.
std::map<std::string, Thread> own_threads() {
    std::map<std::string, Thread> threads;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream in(task.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        const auto open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        std::vector<std::string> f;
        for (std::string w; rest >> w;) f.push_back(w);
        // After the name: state, parent, … user time 12th, system time 13th.
        if (f.size() >= 13)
            threads[task.path().filename().string()] = {text.substr(open + 1, close - open - 1),
                                                        std::stoll(f[11]) + std::stoll(f[12])};
    }
    return threads;
}

Drawn drawn_during(std::chrono::milliseconds span) {
    Drawn drawn;
    GtkWidget* view = GTK_WIDGET(find_view());
    gulong id = g_signal_connect(view, "draw", G_CALLBACK(count_draw), &drawn);
    const auto before = own_threads();
    spin_for(span);
    const long long tick_ms = 1000 / sysconf(_SC_CLK_TCK);
    for (const auto& [tid, thread] : own_threads()) {
        auto was = before.find(tid);
        const long long ms = (thread.ticks - (was == before.end() ? 0 : was->second.ticks)) * tick_ms;
        if (thread.name == "VBlankMonitor") drawn.refresh_ms += ms;
        if (ms > 0) drawn.busy += " " + thread.name + " " + std::to_string(ms) + " ms;";
    }
    g_signal_handler_disconnect(view, id);
    return drawn;
}

// xdotool's arguments that move the pointer onto an element on the screen:
// to its middle, or `from_left` pixels in from its left edge, halfway down.
std::vector<std::string> pointer_to(const std::string& id, int from_left = -1) {
    json r = Page::instance().js(
        "(() => { const b = el(" + json(id).dump() +
        ").getBoundingClientRect(); return [b.left, b.width, b.top + b.height / 2]; })()");
    const double x = r[0].get<double>() + (from_left < 0 ? r[1].get<double>() / 2 : from_left);
    shell::testing::Geometry g = geometry();
    return {"mousemove", "--sync", std::to_string(g.x + static_cast<int>(x)),
            std::to_string(g.y + static_cast<int>(r[2].get<double>()))};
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
        // A person then clicks into the field that already has the caret, at
        // the caret (the start of the empty field): with the caret's
        // animation woken that way the engine once ran a frame each display
        // refresh, drawing nothing. (A click in the field's middle did not
        // wake it.)
        std::vector<std::string> click = pointer_to(field, 8);
        click.insert(click.end(), {"click", "1"});
        ASSERT_TRUE(xdotool(click));
        ASSERT_TRUE(page.wait_for("document.activeElement === el(" + json(field).dump() + ")"));
        // What the focus and the click changed is drawn first; then nothing
        // is drawn at all, well before the caret would stop blinking by
        // itself (after 10 s), and no frame is asked for: the display
        // refresh thread sleeps (a frame each refresh kept it at 30-70 ms
        // of processor time in two seconds).
        Drawn idle;
        EXPECT_TRUE(wait_until(
            [&] {
                idle = drawn_during(2s);
                return idle.frames == 0 && idle.refresh_ms <= 10;
            },
            10s))
            << idle.frames << " draws in two seconds of idle, the largest " << idle.largest.width << " x "
            << idle.largest.height << " at " << idle.largest.x << "," << idle.largest.y
            << "; the display refresh thread " << idle.refresh_ms << " ms of processor time;" << idle.busy;
    }
}

class Typing : public PageTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(PrivateDisplay::start_window_manager()) << "openbox did not start";
        PageTest::SetUp();
    }

    std::vector<std::string> to(const std::string& id) { return pointer_to(id); }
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
