// The parts of the application shell that its source files share
// (application.cpp, web_view.cpp, calls.cpp, resize_borders.cpp): the core
// that handles, calls and windows point to, the application's own state and
// the one window with its web view. Private to those files; users include
// application.hpp.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <utility>
#include <vector>

#include "zuv/shell/application.hpp"
#include "zuv/shell/calls.hpp"
#include "zuv/shell/given_keys.hpp"
#include "zuv/shell/pool.hpp"
#include "zuv/shell/protocol.hpp"
#include "zuv/shell/resize_borders.hpp"

namespace zuv::shell::detail {

inline constexpr std::size_t kPoolThreads = 4;
// How often a slow call's wait looks whether its window shows the page's
// frame mark (calls.cpp).
inline constexpr std::chrono::milliseconds kFrameCheck{10};

struct Impl;

struct Core {
    std::mutex mu;
    bool alive = true;           // under mu; cleared on the main thread when the application ends
    WorkerPool* pool = nullptr;  // under mu
    Impl* impl = nullptr;        // main thread only
    std::thread::id main_thread;
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;  // fixed at build

    bool is_alive() {
        std::lock_guard lock(mu);
        return alive;
    }

    // Runs `fn` on the main thread: at once when called there, otherwise
    // from the event loop, in the order of the calls.
    void on_main(std::move_only_function<void()> fn);
};

struct CallState {
    std::shared_ptr<Core> core;
    std::string command;
    nlohmann::json args;
    Reply* reply = nullptr;  // owned; goes to the main thread with the answer
};

struct WebWindow {
    Impl* app = nullptr;
    std::string label;
    std::string token;
    std::vector<Permission> grant;
    std::string page_uri;  // the one page the main frame shows
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;

    // State of the document now shown; a message from another document
    // (after a reload) starts afresh.
    std::string document;
    std::map<std::uint64_t, std::string> listeners;  // id -> event
    std::vector<Delivery> queue;
    std::unique_ptr<Reply> pump;

    struct Press {
        bool held = false;
        guint button = 0;
        gint x_root = 0;
        gint y_root = 0;
        guint32 time = 0;
    } press;

    ResizeBorders borders;

    // Whether the view's web process said that it is sealed (web_process.h),
    // which every page message waits for; whether the page was refused
    // (Impl::refuse_page) for good; and whether the window shows why in its
    // place, the view then held here, out of the window.
    bool sealed = false;
    bool refused = false;
    bool held = false;

    // Pointer input that reached the view while key presses it was given had
    // not yet reached the page: the engine sends keys and pointer events to
    // the web process each in a queue of its own, so a click could overtake
    // the keys typed before it (web_view.cpp).
    struct HeldInput {
        std::uint64_t unseen_keys = 0;  // key presses given to the view that the page has not seen
        GivenKeys given;                // to tell a press the engine hands back from a new one
        std::deque<GdkEvent*> events;   // copies, in their order, from a button press on
        guint bound = 0;                // the timeout after which they go on anyway
        bool replaying = false;
    } input;
    void key_seen();  // the page saw a key press
    void release_input();

    // How often the web view's drawing area has been invalidated, as by
    // each frame the view receives from the web process, and how often when
    // the window last painted (web_view.cpp): what the view received is on
    // the screen when the two agree.
    std::uint64_t invalidations = 0;
    std::uint64_t painted = 0;
    GdkFrameClock* clock = nullptr;  // referenced, while the view is realized
    gulong clock_painted = 0;

    bool granted(Permission p) const { return std::find(grant.begin(), grant.end(), p) != grant.end(); }

    bool is_page(const char* uri) const;

    ~WebWindow();
};

// A call of the page waiting for its turn (calls.cpp).
struct Waiting {
    WebWindow* window = nullptr;
    Call call;
    bool too_deep = false;
    bool slow = false;
    bool drawn = false;  // a slow call's window shows the page (or it waited long enough)
};

// The first waiting call's wait for its window to show the page as it is
// (calls.cpp).
struct FrameWait {
    bool active = false;
    std::uint64_t id = 0;               // of the wait, for the page's late answer
    GCancellable* rendering = nullptr;  // the page's painting of its mark, while awaited
    int grey = 0;                       // the mark's grey this time
    std::uint64_t painted = 0;          // the window's paints at the last look
    guint timeout = 0;                  // the looks at the window
    // Where the page put its mark, once it said; when it last answered or
    // had a frame painted.
    std::optional<std::pair<int, int>> at;
    std::chrono::steady_clock::time_point progress;
};

struct Impl {
    std::shared_ptr<Core> core;
    AppContext context;
    std::string policy;
    CommandHandler handler;
    std::vector<std::string> slow;
    std::deque<Waiting> waiting;  // in order of arrival
    FrameWait frame;
    guint resume = 0;  // the idle that runs the waiting calls
    WorkerPool pool{kPoolThreads};
    WebKitWebContext* web = nullptr;
    std::vector<std::unique_ptr<WebWindow>> windows;
    GMainLoop* loop = nullptr;
    // Why the web processes run without the module that seals them, or
    // empty when they load it (web_process.hpp).
    std::string unsealed;
    // The handler of Application::run while the loop runs, once it reported
    // Ready.
    RunHandler on_event;
    Application* running = nullptr;
    bool ran = false;
    bool destroying = false;
    bool exit_requested = false;
    int exit_code = 0;

    Impl(std::shared_ptr<Core> c, AppContext ctx) : core(std::move(c)), context(std::move(ctx)) {}
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    ~Impl();

    WebWindow* find(std::string_view label) {
        for (auto& w : windows)
            if (w->label == label) return w.get();
        return nullptr;
    }

    void end(int code) {
        if (exit_requested) return;
        exit_requested = true;
        exit_code = code;
        if (loop && g_main_loop_is_running(loop)) g_main_loop_quit(loop);
    }

    // web_view.cpp
    void create_window(const WindowConfig& config);
    void window_operation(WebWindow& w, const std::string& name, std::unique_ptr<Reply> reply);
    void refuse_page(WebWindow& w, const std::string& why);
    // calls.cpp
    void receive(WebWindow& w, JSCValue* value, WebKitScriptMessageReply* reply);
    void invoke(WebWindow& w, Message& message, std::unique_ptr<Reply> reply);
    void run_call(Call& call, bool too_deep);
    void run_waiting();
    void wait_for_frame();
    void page_marked(std::optional<std::pair<int, int>> at);
    bool frame_check();
    void frame_drawn();
    void schedule_waiting();
    void stop_waiting();
    void drop_waiting(const WebWindow* w);
    void deliver(const std::string& event, const std::string& payload);
    void flush(WebWindow& w);
    // application.cpp
    void window_destroyed(WebWindow* w);
    void report(RunEvent event);
};

}  // namespace zuv::shell::detail
