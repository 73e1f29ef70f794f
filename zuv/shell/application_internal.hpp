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
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <utility>
#include <vector>

#include "zuv/shell/application.hpp"
#include "zuv/shell/calls.hpp"
#include "zuv/shell/pool.hpp"
#include "zuv/shell/protocol.hpp"
#include "zuv/shell/resize_borders.hpp"

namespace zuv::shell::detail {

inline constexpr std::size_t kPoolThreads = 4;
// How long no new frame may come, once the page has rendered, before a slow
// call's window counts as showing it (calls.cpp).
inline constexpr std::chrono::milliseconds kFrameSettle{50};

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

    // Pointer input that reached the view while key presses it was given had
    // not yet reached the page: the engine sends keys and pointer events to
    // the web process each in a queue of its own, so a click could overtake
    // the keys typed before it (web_view.cpp).
    struct HeldInput {
        std::uint64_t unseen_keys = 0;  // key presses given to the view that the page has not seen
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

    bool all_painted() const { return painted == invalidations; }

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
    GCancellable* rendering = nullptr;  // the page's rendering steps, while awaited
    guint settle = 0;                   // then the check that its frames have come and been painted
    std::uint64_t seen = 0;             // the view's invalidations at the last check
    guint timeout = 0;                  // the bound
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
    // calls.cpp
    void receive(WebWindow& w, JSCValue* value, WebKitScriptMessageReply* reply);
    void invoke(WebWindow& w, Message& message, std::unique_ptr<Reply> reply);
    void run_call(Call& call, bool too_deep);
    void run_waiting();
    void wait_for_frame();
    void page_rendered();
    void frame_drawn();
    void schedule_waiting();
    void stop_waiting();
    void drop_waiting(const WebWindow* w);
    void deliver(const std::string& event, const std::string& payload);
    void flush(WebWindow& w);
    // application.cpp
    void window_destroyed(WebWindow* w);
};

}  // namespace zuv::shell::detail
