// Test support for the shell's tests: a private X display per test process
// (so that window-manager tests running in parallel do not share one
// display), openbox on demand, and running the tests' own page in the shell
// with bounded waits.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zuv/shell/application.hpp"
#include "zuv/shell/main_loop_wait.hpp"
#include "zuv_shell_testpage.hpp"

// Last: Xlib's macros clash with names in GoogleTest.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#undef None
#undef Bool

namespace zuv::shell::testing {

using namespace std::chrono_literals;

// Starts `argv` as a child that dies with this process; `keep_fd` stays open
// in the child as fd 3 when given.
inline pid_t spawn_child(const std::vector<std::string>& argv, int keep_fd = -1) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (keep_fd >= 0) {
            dup2(keep_fd, 3);
        }
        int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

inline void stop_child(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// One Xvfb for this test process; GTK opens it on first use.
class PrivateDisplay : public ::testing::Environment {
public:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        xvfb_ = spawn_child(
            {"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1600x1200x24", "-nolisten", "tcp"}, fds[1]);
        close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            if (poll(&p, 1, 100) > 0) {
                char buf[32];
                ssize_t n = read(fds[0], buf, sizeof buf);
                if (n <= 0) break;
                number.append(buf, static_cast<std::size_t>(n));
            }
        }
        close(fds[0]);
        ASSERT_NE(number.find('\n'), std::string::npos) << "Xvfb did not start";
        display_ = ":" + number.substr(0, number.find('\n'));
        setenv("DISPLAY", display_.c_str(), 1);
        setenv("GDK_BACKEND", "x11", 1);
        unsetenv("WAYLAND_DISPLAY");
        setenv("NO_AT_BRIDGE", "1", 1);
        // WebKit's data and caches in a directory of this process.
        char dir[] = "/tmp/zuv-shell-test.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        scratch_ = dir;
        std::filesystem::create_directories(scratch_ + "/data");
        std::filesystem::create_directories(scratch_ + "/cache");
        setenv("XDG_DATA_HOME", (scratch_ + "/data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (scratch_ + "/cache").c_str(), 1);
        instance_ = this;
    }

    void TearDown() override {
        stop_child(wm_);
        stop_child(xvfb_);
        std::error_code ec;
        if (!scratch_.empty()) std::filesystem::remove_all(scratch_, ec);
    }

    // Starts openbox on the private display once and waits until it manages
    // the screen.
    static bool start_window_manager() {
        if (!instance_) return false;
        if (instance_->wm_ > 0) return instance_->wm_ready_;
        instance_->wm_ = spawn_child({"/usr/bin/openbox", "--sm-disable"});
        Display* x = XOpenDisplay(instance_->display_.c_str());
        if (!x) return false;
        Atom check = XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", False);
        bool ready = false;
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!ready && std::chrono::steady_clock::now() < deadline) {
            Atom type;
            int format;
            unsigned long count, after;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(x, DefaultRootWindow(x), check, 0, 1, False, XA_WINDOW, &type, &format,
                                   &count, &after, &data) == Success &&
                data) {
                ready = count == 1;
                XFree(data);
            }
            if (!ready) usleep(20000);
        }
        // openbox names itself before it is done starting, and a window
        // mapped in between is never managed; it is done once a window of
        // ours gets framed.
        if (ready) ready = wait_for_frame(x, 30s);
        XCloseDisplay(x);
        instance_->wm_ready_ = ready;
        return ready;
    }

    // Maps probe windows, a new one every half second, until the window
    // manager has framed one of them (set its _NET_FRAME_EXTENTS) or `limit`
    // has passed. A probe mapped while it was still starting stays unmanaged,
    // so one probe is not enough; the earlier ones stay up in case it is
    // only slow.
    static bool wait_for_frame(Display* x, std::chrono::seconds limit) {
        Atom extents = XInternAtom(x, "_NET_FRAME_EXTENTS", False);
        auto framed = [&](::Window w) {
            Atom type;
            int format;
            unsigned long count, after;
            unsigned char* data = nullptr;
            bool set = XGetWindowProperty(x, w, extents, 0, 4, False, XA_CARDINAL, &type, &format, &count,
                                          &after, &data) == Success &&
                       data && count == 4;
            if (data) XFree(data);
            return set;
        };
        std::vector<::Window> probes;
        bool done = false;
        auto now = std::chrono::steady_clock::now();
        const auto deadline = now + limit;
        auto next_probe = now;
        while (!done && (now = std::chrono::steady_clock::now()) < deadline) {
            if (now >= next_probe) {
                probes.push_back(XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 10, 10, 0, 0, 0));
                XMapWindow(x, probes.back());
                XFlush(x);
                next_probe = now + 500ms;
            }
            done = std::any_of(probes.begin(), probes.end(), framed);
            if (!done) usleep(20000);
        }
        for (::Window p : probes) XDestroyWindow(x, p);
        XSync(x, False);
        return done;
    }
    static const std::string& display() { return instance_->display_; }

private:
    static inline PrivateDisplay* instance_ = nullptr;
    pid_t xvfb_ = -1;
    pid_t wm_ = -1;
    bool wm_ready_ = false;
    std::string display_;
    std::string scratch_;
};

inline ::testing::Environment* const kPrivateDisplay =
    ::testing::AddGlobalTestEnvironment(new PrivateDisplay);

// Spins the main loop until `done` or 30 s.
inline bool wait_until(const std::function<bool()>& done) { return wait_until(done, 30s); }

inline void spin_for(std::chrono::milliseconds span) {
    auto deadline = std::chrono::steady_clock::now() + span;
    wait_until([&] { return std::chrono::steady_clock::now() >= deadline; }, span + 1s);
}

// The context of the product's window, with the tests' page.
inline AppContext test_context() {
    AppContext c;
    c.identity = {"ZUV密库", "0.1.14", "zuv.shell.tests.desktop"};
    c.window.label = "main";
    c.window.page = "/index.html";
    c.window.title = "ZUV 密库";
    c.window.width = 1080;
    c.window.height = 720;
    c.window.min_width = 860;
    c.window.min_height = 560;
    c.window.decorations = false;
    c.window.transparent = true;
    c.window.grant = {Permission::Minimize,      Permission::ToggleMaximize, Permission::Close,
                      Permission::StartDragging, Permission::IsMaximized,    Permission::Listen};
    c.content_security_policy =
        "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; script-src 'self'; "
        "connect-src 'self'";
    c.pages = &test_pages();
    return c;
}

// The outcome of a script run in the page: its value, or what it threw.
struct Outcome {
    std::optional<nlohmann::json> value;
    std::optional<nlohmann::json> error;
    std::string failure;  // the evaluation itself failed or timed out

    bool ok() const { return value.has_value(); }
};

inline std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    if (o.value) return os << "value " << o.value->dump();
    if (o.error) return os << "error " << o.error->dump();
    return os << "failure " << o.failure;
}

// Finds the web view of the one window.
inline WebKitWebView* find_view() {
    GList* tops = gtk_window_list_toplevels();
    WebKitWebView* view = nullptr;
    for (GList* l = tops; l && !view; l = l->next) {
        GtkWidget* child = GTK_IS_BIN(l->data) ? gtk_bin_get_child(GTK_BIN(l->data)) : nullptr;
        if (child && WEBKIT_IS_WEB_VIEW(child)) view = WEBKIT_WEB_VIEW(child);
    }
    g_list_free(tops);
    return view;
}

inline GtkWindow* find_window() {
    WebKitWebView* view = find_view();
    return view ? GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))) : nullptr;
}

// Runs `body` as an async function in the page and waits for it.
inline Outcome eval(const std::string& body, std::chrono::milliseconds limit = 30s) {
    WebKitWebView* view = find_view();
    if (!view) return {std::nullopt, std::nullopt, "no web view"};
    std::string wrapped = "try { const value = await (async () => {\n" + body +
                          "\n})(); return JSON.stringify({ value: value === undefined ? null : value }); }\n"
                          "catch (e) { return JSON.stringify({ error: e instanceof Error ? ('Error: ' + "
                          "e.message) : (e === undefined ? null : e) }); }";
    struct State {
        bool done = false;
        std::string text;
        std::string failure;
    };
    auto* state = new State;  // outlives a timed-out wait
    webkit_web_view_call_async_javascript_function(
        view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* s = static_cast<State*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                                    result, &error);
            if (value) {
                char* text = jsc_value_to_string(value);
                s->text = text;
                g_free(text);
                g_object_unref(value);
            } else {
                s->failure = error ? error->message : "evaluation failed";
                if (error) g_error_free(error);
            }
            s->done = true;
        },
        state);
    Outcome out;
    if (!wait_until([&] { return state->done; }, limit)) {
        out.failure = "timed out";
        return out;  // `state` is left to the late callback
    }
    if (!state->failure.empty()) {
        out.failure = state->failure;
    } else {
        auto j = nlohmann::json::parse(state->text, nullptr, false);
        if (j.is_object() && j.contains("value"))
            out.value = j["value"];
        else if (j.is_object() && j.contains("error"))
            out.error = j["error"];
        else
            out.failure = "unreadable result " + state->text;
    }
    delete state;
    return out;
}

// A command of a test: handles the call (answers it now or later).
using TestCommand = std::function<void(Call&)>;

struct PageRun {
    int exit_code = -1;
    bool page_loaded = false;
    int page_loads = 0;
    std::string page_token;
};

// Exit code of a run whose scenario ran to its end.
inline constexpr int kScenarioDone = 77;

// Builds the application for `context` with `commands` (and "page_loaded",
// which the page calls when its scripts ran; `slow` are its slow commands),
// runs it, and runs `scenario` inside the event loop once the page has
// loaded. The scenario ends the run (exit code kScenarioDone) unless the
// application ended first.
inline PageRun run_page(AppContext context, std::map<std::string, TestCommand> commands,
                        const std::function<void(Application&)>& scenario,
                        const std::function<void(Application&)>& on_ready = {}, PageRun* observe = nullptr,
                        std::vector<std::string> slow = {}) {
    PageRun local;
    PageRun& run = observe ? *observe : local;
    Builder builder;
    builder.slow_commands(std::move(slow));
    builder.on_command([&](Call& call) {
        if (call.command() == "page_loaded") {
            run.page_loaded = true;
            ++run.page_loads;
            auto token = call.args().text("token");
            if (token) run.page_token = *token;
            call.resolve("null");
            return true;
        }
        auto it = commands.find(call.command());
        if (it == commands.end()) return false;
        it->second(call);
        return true;
    });
    auto app = builder.build(std::move(context));
    if (!app) {
        ADD_FAILURE() << app.error().message();
        return run;
    }
    Handle handle = app->handle();
    guint watchdog = g_timeout_add_seconds(
        300,
        [](gpointer data) -> gboolean {
            ADD_FAILURE() << "the test ran out of time";
            static_cast<Handle*>(data)->exit(99);
            return G_SOURCE_REMOVE;
        },
        &handle);
    run.exit_code = app->run([&](Application& a, RunEvent event) {
        if (event != RunEvent::Ready) return;
        if (on_ready) on_ready(a);
        struct Start {
            Application* app;
            const std::function<void(Application&)>* scenario;
            PageRun* run;
            Handle* handle;
        };
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* s = static_cast<Start*>(data);
                if (wait_until([&] { return s->run->page_loaded; }, 90s))
                    (*s->scenario)(*s->app);
                else
                    ADD_FAILURE() << "the page did not load";
                s->handle->exit(kScenarioDone);
                return G_SOURCE_REMOVE;
            },
            new Start{&a, &scenario, &run, &handle}, [](gpointer data) { delete static_cast<Start*>(data); });
    });
    g_source_remove(watchdog);
    return run;
}

// X11 helpers.

inline ::Window xid() {
    GtkWindow* w = find_window();
    GdkWindow* g = w ? gtk_widget_get_window(GTK_WIDGET(w)) : nullptr;
    return g ? gdk_x11_window_get_xid(g) : 0;
}

inline Display* xdisplay() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

// The window's position on the screen and its size, as the X server has them.
struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

inline Geometry geometry() {
    Geometry g;
    ::Window win = xid();
    if (!win) return g;
    ::Window child;
    XTranslateCoordinates(xdisplay(), win, DefaultRootWindow(xdisplay()), 0, 0, &g.x, &g.y, &child);
    XWindowAttributes attrs;
    if (XGetWindowAttributes(xdisplay(), win, &attrs)) {
        g.width = attrs.width;
        g.height = attrs.height;
    }
    return g;
}

// Runs xdotool on the private display while the main loop keeps running.
inline bool xdotool(const std::vector<std::string>& args, std::chrono::milliseconds limit = 20s) {
    std::vector<std::string> argv{"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = spawn_child(argv);
    int status = -1;
    bool exited = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!exited) {
        stop_child(pid);
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace zuv::shell::testing
