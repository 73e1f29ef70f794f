#include "zuv/shell/application.hpp"

#include <gtk/gtk.h>
#include <string.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#if defined(__SANITIZE_THREAD__)
#define ZUV_SHELL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZUV_SHELL_TSAN 1
#endif
#endif
#ifdef ZUV_SHELL_TSAN
#include <sanitizer/tsan_interface.h>
#endif

#include "zuv/shell/pages.hpp"
#include "zuv/shell/pool.hpp"
#include "zuv/shell/protocol.hpp"
#include "zuv/shell/script.hpp"
#include "zuv/shell/web_process.hpp"

namespace zuv::shell {

namespace {

constexpr const char* kScheme = "zuv";
constexpr const char* kHost = "app";
constexpr std::string_view kOrigin = "zuv://app";
constexpr std::size_t kPoolThreads = 4;

// Whether `uri` lies under the shell's own origin.
bool is_own_uri(const char* uri) {
    if (!uri) return false;
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (!parsed) return false;
    bool own = g_ascii_strcasecmp(g_uri_get_scheme(parsed), kScheme) == 0 && g_uri_get_host(parsed) &&
               g_ascii_strcasecmp(g_uri_get_host(parsed), kHost) == 0 && g_uri_get_port(parsed) == -1 &&
               g_uri_get_userinfo(parsed) == nullptr;
    g_uri_unref(parsed);
    return own;
}

std::string random_token() {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    explicit_bzero(bytes, sizeof bytes);
    return out;
}

// `uri` without its fragment.
std::string_view without_fragment(std::string_view uri) { return uri.substr(0, uri.find('#')); }

// The edge of a `width` x `height` window whose resize border holds (x, y),
// if any.
std::optional<GdkWindowEdge> resize_edge(double x, double y, int width, int height) {
    if (x < 0 || y < 0 || x >= width || y >= height) return std::nullopt;
    const bool left = x < kResizeBorder, right = x >= width - kResizeBorder;
    const bool top = y < kResizeBorder, bottom = y >= height - kResizeBorder;
    if (!left && !right && !top && !bottom) return std::nullopt;
    const bool near_left = x < kResizeCorner, near_right = x >= width - kResizeCorner;
    const bool near_top = y < kResizeCorner, near_bottom = y >= height - kResizeCorner;
    if ((top && near_left) || (left && near_top)) return GDK_WINDOW_EDGE_NORTH_WEST;
    if ((top && near_right) || (right && near_top)) return GDK_WINDOW_EDGE_NORTH_EAST;
    if ((bottom && near_left) || (left && near_bottom)) return GDK_WINDOW_EDGE_SOUTH_WEST;
    if ((bottom && near_right) || (right && near_bottom)) return GDK_WINDOW_EDGE_SOUTH_EAST;
    if (top) return GDK_WINDOW_EDGE_NORTH;
    if (bottom) return GDK_WINDOW_EDGE_SOUTH;
    return left ? GDK_WINDOW_EDGE_WEST : GDK_WINDOW_EDGE_EAST;
}

GdkCursorType resize_cursor(GdkWindowEdge edge) {
    switch (edge) {
        case GDK_WINDOW_EDGE_NORTH_WEST:
            return GDK_TOP_LEFT_CORNER;
        case GDK_WINDOW_EDGE_NORTH:
            return GDK_TOP_SIDE;
        case GDK_WINDOW_EDGE_NORTH_EAST:
            return GDK_TOP_RIGHT_CORNER;
        case GDK_WINDOW_EDGE_WEST:
            return GDK_LEFT_SIDE;
        case GDK_WINDOW_EDGE_EAST:
            return GDK_RIGHT_SIDE;
        case GDK_WINDOW_EDGE_SOUTH_WEST:
            return GDK_BOTTOM_LEFT_CORNER;
        case GDK_WINDOW_EDGE_SOUTH:
            return GDK_BOTTOM_SIDE;
        case GDK_WINDOW_EDGE_SOUTH_EAST:
            return GDK_BOTTOM_RIGHT_CORNER;
    }
    return GDK_ARROW;
}

void disable_feature(WebKitSettings* settings, std::string_view identifier) {
    WebKitFeatureList* all = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(all, i);
        if (identifier == webkit_feature_get_identifier(feature))
            webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
    webkit_feature_list_unref(all);
}

}  // namespace

namespace detail {

// The pending answer to one message of the page (main thread only).
//
// The answer goes back as text, through the reply's error message, and the
// shell's script in the page reads its envelope from there. An answer given
// as a script value would have to be made in the script context that the
// engine keeps for decoding and encoding these messages: the engine drops
// that context after a few idle seconds and makes a new one on the next
// message, and the public interface does not hand it out. A value made in the
// context of the message that is being answered (held open for a long-running
// command or the event pump) therefore ends up in a context that the engine
// has already let go of; the last release was then ours, tearing down that
// context's whole script machine from the middle of our event loop, and that
// teardown reads freed memory and crashes. Text needs no script context on
// our side: the shell holds none and makes no script values.
struct Reply {
    explicit Reply(WebKitScriptMessageReply* reply) : reply_(webkit_script_message_reply_ref(reply)) {}
    ~Reply() { webkit_script_message_reply_unref(reply_); }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;

    void send(const std::string& envelope) {
        webkit_script_message_reply_return_error_message(reply_, envelope.c_str());
    }

private:
    WebKitScriptMessageReply* reply_;
};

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
    void on_main(std::move_only_function<void()> fn) {
        if (std::this_thread::get_id() == main_thread) {
            fn();
            return;
        }
        using Fn = std::move_only_function<void()>;
        auto* published = new Fn(std::move(fn));
#ifdef ZUV_SHELL_TSAN
        // The main context's own locking hands the closure over, out of the
        // thread sanitizer's sight; this pair tells it so.
        __tsan_release(published);
#endif
        GSource* source = g_idle_source_new();
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        g_source_set_callback(
            source,
            [](gpointer data) -> gboolean {
#ifdef ZUV_SHELL_TSAN
                __tsan_acquire(data);
#endif
                (*static_cast<Fn*>(data))();
                return G_SOURCE_REMOVE;
            },
            published,
            [](gpointer data) {
#ifdef ZUV_SHELL_TSAN
                __tsan_acquire(data);
#endif
                delete static_cast<Fn*>(data);
            });
        g_source_attach(source, g_main_context_default());
        g_source_unref(source);
    }
};

std::shared_ptr<void> managed(const Core& core, std::type_index type) {
    for (const auto& [t, state] : core.states)
        if (t == type) return state;
    return nullptr;
}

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
    bool resize_borders = false;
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

    // The resize borders: a press taken by one (its release is taken too),
    // the border whose cursor shows, the page's cursor meanwhile, the view's
    // window whose cursor is watched, and the border cursors, made on first
    // use.
    bool border_press = false;
    std::optional<GdkWindowEdge> border_edge;
    GdkCursor* page_cursor = nullptr;
    GdkWindow* cursor_window = nullptr;
    std::array<GdkCursor*, 8> cursors{};

    bool granted(Permission p) const { return std::find(grant.begin(), grant.end(), p) != grant.end(); }

    bool is_page(const char* uri) const { return uri && without_fragment(uri) == page_uri; }

    bool borders_active() const {
        if (!resize_borders || !window) return false;
        GdkWindow* g = gtk_widget_get_window(window);
        return g && !(gdk_window_get_state(g) & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN));
    }

    GdkCursor* cursor_for(GdkWindowEdge edge) {
        GdkCursor*& cursor = cursors[static_cast<std::size_t>(edge)];
        if (!cursor) cursor = gdk_cursor_new_for_display(gtk_widget_get_display(window), resize_cursor(edge));
        return cursor;
    }

    ~WebWindow() {
        pump.reset();
        if (view) g_signal_handlers_disconnect_by_data(view, this);
        if (window) g_signal_handlers_disconnect_by_data(window, this);
        if (content) {
            g_signal_handlers_disconnect_by_data(content, this);
            webkit_user_content_manager_unregister_script_message_handler(content, kMessageHandler.data());
            g_object_unref(content);
        }
        if (cursor_window) {
            g_signal_handlers_disconnect_by_data(cursor_window, this);
            g_object_remove_weak_pointer(G_OBJECT(cursor_window),
                                         reinterpret_cast<gpointer*>(&cursor_window));
        }
        if (page_cursor) g_object_unref(page_cursor);
        for (GdkCursor* c : cursors)
            if (c) g_object_unref(c);
    }
};

struct Impl {
    std::shared_ptr<Core> core;
    AppContext context;
    std::string policy;
    CommandHandler handler;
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

    ~Impl() {
        {
            std::lock_guard lock(core->mu);
            core->alive = false;
            core->pool = nullptr;
            core->impl = nullptr;
        }
        pool.stop();
        destroying = true;
        std::vector<std::unique_ptr<WebWindow>> doomed = std::move(windows);
        windows.clear();
        for (auto& w : doomed) {
            GtkWidget* window = w->window;
            w.reset();  // disconnects from the widgets while they still exist
            gtk_widget_destroy(window);
        }
        if (web) g_object_unref(web);
        if (loop) g_main_loop_unref(loop);
    }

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

    void create_window(const WindowConfig& config);
    void receive(WebWindow& w, JSCValue* value, WebKitScriptMessageReply* reply);
    void invoke(Message& message, std::unique_ptr<Reply> reply);
    void window_operation(WebWindow& w, const std::string& name, std::unique_ptr<Reply> reply);
    void deliver(const std::string& event, const std::string& payload);
    void flush(WebWindow& w);
    void window_destroyed(WebWindow* w);
};

namespace {

// Signal handlers of GTK and WebKit.

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::string path = is_own_uri(uri) ? webkit_uri_scheme_request_get_path(request) : "";
    Served served = serve(*impl->context.pages, impl->policy, path);

    GBytes* bytes = g_bytes_new(served.body.data(), served.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(served.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(served.status), served.reason.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : served.headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    w->app->receive(*w, value, reply);
    return TRUE;
}

// One page per window: the main frame shows the window's page and nothing
// else, so a document of the page (and what the shell keeps for it, its
// event listeners) lasts until the page is loaded again, as by a reload.
// Frames may show any file of the shell's origin; nothing of another origin
// is shown, and new windows are never opened. A dropped file or link, a
// link or a script going elsewhere would navigate: it is refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
            const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (is_own_uri(target))
                webkit_policy_decision_use(decision);
            else
                webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            webkit_policy_decision_ignore(decision);
            return TRUE;
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            // Any other file of the origin reaches here only in a frame; in
            // the main frame it is refused before it replaces the page.
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
            if (webkit_response_policy_decision_is_main_frame_main_resource(response) &&
                !w->is_page(webkit_uri_request_get_uri(request))) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            return FALSE;
        }
        default:
            return FALSE;
    }
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The resize border under a pointer event on the view at (x, y), if any.
std::optional<GdkWindowEdge> border_at(WebWindow& w, GtkWidget* view, GdkWindow* event_window, double x,
                                       double y) {
    if (event_window != gtk_widget_get_window(view) || !w.borders_active()) return std::nullopt;
    return resize_edge(x, y, gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view));
}

// A press in a resize border starts the window manager's resize and goes
// no further. Any other press is the page's; the last one is kept for a
// drag that the page starts from it.
gboolean on_button_press(GtkWidget* view, GdkEventButton* event, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    if (std::optional<GdkWindowEdge> edge = border_at(*w, view, event->window, event->x, event->y)) {
        if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY)
            gtk_window_begin_resize_drag(GTK_WINDOW(w->window), *edge, static_cast<gint>(event->button),
                                         static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                                         event->time);
        w->border_press = true;
        return TRUE;
    }
    w->border_press = false;
    if (event->type == GDK_BUTTON_PRESS || event->type == GDK_2BUTTON_PRESS) {
        w->press = {true, event->button, static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                    event->time};
    }
    return FALSE;
}

gboolean on_button_release(GtkWidget*, GdkEventButton*, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    w->press.held = false;
    return std::exchange(w->border_press, false);
}

void keep_page_cursor(WebWindow& w, GdkCursor* cursor) {
    if (cursor) g_object_ref(cursor);
    if (w.page_cursor) g_object_unref(w.page_cursor);
    w.page_cursor = cursor;
}

// The page sets its cursor on the view's window whenever it sees fit, also
// after the pointer has gone into a border (late, for an earlier move): the
// border keeps its cursor, and the page's is kept for when the pointer
// leaves.
void on_cursor_set(GdkWindow* window, GParamSpec*, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    if (!w->border_edge) return;
    GdkCursor* border = w->cursor_for(*w->border_edge);
    GdkCursor* shown = gdk_window_get_cursor(window);
    if (shown == border) return;
    keep_page_cursor(*w, shown);
    gdk_window_set_cursor(window, border);
}

// Over a resize border (no button held) the pointer shows the border's
// cursor and the page does not see it move; leaving the border gives the
// page its cursor back.
gboolean on_motion(GtkWidget* view, GdkEventMotion* event, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    constexpr auto held =
        GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK | GDK_BUTTON4_MASK | GDK_BUTTON5_MASK;
    GdkWindow* window = gtk_widget_get_window(view);
    std::optional<GdkWindowEdge> edge;
    if (!(event->state & held)) edge = border_at(*w, view, event->window, event->x, event->y);
    if (edge) {
        if (w->cursor_window != window) {
            if (w->cursor_window) {
                g_signal_handlers_disconnect_by_data(w->cursor_window, w);
                g_object_remove_weak_pointer(G_OBJECT(w->cursor_window),
                                             reinterpret_cast<gpointer*>(&w->cursor_window));
            }
            w->cursor_window = window;
            g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&w->cursor_window));
            g_signal_connect(window, "notify::cursor", G_CALLBACK(on_cursor_set), w);
        }
        if (!w->border_edge) keep_page_cursor(*w, gdk_window_get_cursor(window));
        w->border_edge = edge;
        GdkCursor* cursor = w->cursor_for(*edge);
        if (gdk_window_get_cursor(window) != cursor) gdk_window_set_cursor(window, cursor);
        return TRUE;
    }
    if (w->border_edge) {
        w->border_edge.reset();
        if (window) gdk_window_set_cursor(window, w->page_cursor);
        keep_page_cursor(*w, nullptr);
    }
    return FALSE;
}

void on_window_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    w->app->window_destroyed(w);
}

}  // namespace

void Impl::create_window(const WindowConfig& config) {
    auto w = std::make_unique<WebWindow>();
    w->app = this;
    w->label = config.label;
    w->token = random_token();
    w->grant = config.grant;
    w->page_uri = std::string(kOrigin) + config.page;
    w->resize_borders = config.resizable && !config.decorations;

    w->content = webkit_user_content_manager_new();
    std::string signal = "script-message-with-reply-received::" + std::string(kMessageHandler);
    g_signal_connect(w->content, signal.c_str(), G_CALLBACK(on_script_message), w.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(w->content, kMessageHandler.data(),
                                                                           nullptr);
    std::string allow = std::string(kOrigin) + "/*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    std::string source = interface_script(w->token, w->label);
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    explicit_bzero(source.data(), source.size());
    webkit_user_content_manager_add_script(w->content, script);
    webkit_user_script_unref(script);

    WebKitSettings* settings = webkit_settings_new();
#ifdef NDEBUG
    webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // A page left and restored from the cache would come back with its old
    // document, which the shell no longer serves.
    webkit_settings_set_enable_page_cache(settings, FALSE);
    // A hidden window's page keeps running at full speed.
    disable_feature(settings, "HiddenPageDOMTimerThrottling");
    disable_feature(settings, "PageVisibilityBasedProcessSuppression");
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager",
                                           w->content, "settings", settings, nullptr));
    g_object_unref(settings);
    if (config.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(w->view, &clear);
    }
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
    g_signal_connect(w->view, "create", G_CALLBACK(on_create), w.get());
    g_signal_connect(w->view, "button-press-event", G_CALLBACK(on_button_press), w.get());
    g_signal_connect(w->view, "button-release-event", G_CALLBACK(on_button_release), w.get());
    g_signal_connect(w->view, "motion-notify-event", G_CALLBACK(on_motion), w.get());

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(window);
    gtk_window_set_title(win, config.title.c_str());
    gtk_window_set_default_size(win, config.width, config.height);
    gtk_window_set_resizable(win, config.resizable);
    gtk_window_set_decorated(win, config.decorations);
    if (config.min_width > 0 || config.min_height > 0) {
        GdkGeometry geometry{};
        geometry.min_width = config.min_width;
        geometry.min_height = config.min_height;
        gtk_window_set_geometry_hints(win, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    if (config.transparent) {
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
            gtk_widget_set_visual(window, visual);
        gtk_widget_set_app_paintable(window, TRUE);
    }
    if (config.icon && config.icon->width > 0 && config.icon->height > 0 &&
        config.icon->rgba.size() == static_cast<std::size_t>(config.icon->width) * config.icon->height * 4) {
        GBytes* pixels = g_bytes_new(config.icon->rgba.data(), config.icon->rgba.size());
        GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, config.icon->width,
                                                    config.icon->height, config.icon->width * 4);
        gtk_window_set_icon(win, icon);
        g_object_unref(icon);
        g_bytes_unref(pixels);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(w->view));
    w->window = window;
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), w.get());

    webkit_web_view_load_uri(w->view, w->page_uri.c_str());
    gtk_widget_show(GTK_WIDGET(w->view));
    if (config.visible) {
        gtk_widget_show(window);
        if (config.focused) gtk_window_present(win);
    }
    windows.push_back(std::move(w));
}

void Impl::window_destroyed(WebWindow* w) {
    auto it = std::find_if(windows.begin(), windows.end(), [&](const auto& p) { return p.get() == w; });
    if (it == windows.end()) return;
    windows.erase(it);
    if (windows.empty() && !destroying) end(0);
}

void Impl::receive(WebWindow& w, JSCValue* value, WebKitScriptMessageReply* raw) {
    // Taken only from the window of the context, from a page of our own
    // origin, and from the script the shell put into that page's top frame
    // (it alone knows the window's token); anything else is dropped.
    if (w.label != context.window.label) return;
    if (!is_own_uri(webkit_web_view_get_uri(w.view))) return;
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    std::optional<Message> message = parse_message(text, w.token);
    explicit_bzero(text, strlen(text));
    g_free(text);
    if (!message) return;

    if (message->document != w.document) {
        w.document = message->document;
        w.listeners.clear();
        w.queue.clear();
        w.pump.reset();
    }
    auto reply = std::make_unique<Reply>(raw);
    if (message->unreadable) {
        wipe_strings(message->args);
        reply->send(refused(unreadable_arguments(message->command)));
        return;
    }
    switch (message->kind) {
        case Message::Kind::Invoke:
            invoke(*message, std::move(reply));
            break;
        case Message::Kind::Listen:
            if (!w.granted(Permission::Listen)) {
                reply->send(refused({"窗口 " + w.label + " 没有获准订阅事件 " + message->event}));
            } else {
                w.listeners[message->id] = message->event;
                reply->send(resolved("null"));
            }
            break;
        case Message::Kind::Unlisten: {
            auto it = w.listeners.find(message->id);
            if (it != w.listeners.end() && it->second == message->event) w.listeners.erase(it);
            std::erase_if(w.queue, [&](const Delivery& d) { return d.id == message->id; });
            reply->send(resolved("null"));
            break;
        }
        case Message::Kind::Pump:
            if (w.pump) w.pump->send(rejected(json_string("这个事件通道已经被新的取代")));
            w.pump = std::move(reply);
            flush(w);
            break;
        case Message::Kind::Window:
            window_operation(w, message->op, std::move(reply));
            break;
    }
}

void Impl::invoke(Message& message, std::unique_ptr<Reply> reply) {
    auto state = std::make_unique<CallState>();
    state->core = core;
    state->command = message.command;
    state->args = std::move(message.args);
    state->reply = reply.release();
    Call call(std::move(state));
    const std::string name = message.command;
    if (message.too_deep) {
        call.refuse(too_deep_arguments(name));
        return;
    }
    bool handled = false;
    try {
        handled = handler && handler(call);
    } catch (...) {
        if (!call.answered()) call.reject(json_string("命令 " + name + " 执行时出了意外"));
        return;
    }
    if (!handled && !call.answered()) call.refuse(unknown_command(name));
}

void Impl::window_operation(WebWindow& w, const std::string& name, std::unique_ptr<Reply> reply) {
    std::optional<Permission> op = shell::window_operation(name);
    if (!op || !w.granted(*op)) {
        reply->send(refused({"窗口 " + w.label + " 没有获准做这个操作：" + name}));
        return;
    }
    GtkWindow* win = GTK_WINDOW(w.window);
    switch (*op) {
        case Permission::Minimize:
            gtk_window_iconify(win);
            reply->send(resolved("null"));
            break;
        case Permission::ToggleMaximize:
            if (gtk_window_is_maximized(win))
                gtk_window_unmaximize(win);
            else
                gtk_window_maximize(win);
            reply->send(resolved("null"));
            break;
        case Permission::IsMaximized:
            reply->send(resolved(gtk_window_is_maximized(win) ? "true" : "false"));
            break;
        case Permission::Close: {
            // Answered first; the window goes from the loop, outside the
            // web view's own signal.
            reply->send(resolved("null"));
            g_idle_add_full(
                G_PRIORITY_DEFAULT,
                [](gpointer data) -> gboolean {
                    auto* label = static_cast<std::pair<std::shared_ptr<Core>, std::string>*>(data);
                    if (label->first->is_alive() && label->first->impl)
                        if (WebWindow* target = label->first->impl->find(label->second))
                            gtk_window_close(GTK_WINDOW(target->window));
                    return G_SOURCE_REMOVE;
                },
                new std::pair<std::shared_ptr<Core>, std::string>(core, w.label),
                [](gpointer data) {
                    delete static_cast<std::pair<std::shared_ptr<Core>, std::string>*>(data);
                });
            break;
        }
        case Permission::StartDragging:
            if (!w.press.held) {
                reply->send(rejected(json_string("没有按住鼠标键，拖不动窗口")));
                break;
            }
            w.press.held = false;
            gtk_window_begin_move_drag(win, static_cast<gint>(w.press.button), w.press.x_root, w.press.y_root,
                                       w.press.time);
            reply->send(resolved("null"));
            break;
        case Permission::Listen:
            break;  // not a window operation
    }
}

void Impl::deliver(const std::string& event, const std::string& payload) {
    for (auto& w : windows) {
        bool queued = false;
        for (const auto& [id, name] : w->listeners) {
            if (name != event) continue;
            w->queue.push_back({event, id, payload});
            queued = true;
        }
        if (queued) flush(*w);
    }
}

void Impl::flush(WebWindow& w) {
    if (!w.pump || w.queue.empty()) return;
    std::unique_ptr<Reply> pump = std::move(w.pump);
    std::string batch = delivery_batch(w.queue);
    w.queue.clear();
    pump->send(resolved(batch));
}

}  // namespace detail

using detail::Core;
using detail::Impl;

// Handle

std::expected<void, ShellError> Handle::emit(std::string_view event, std::string_view payload) const {
    if (!is_json(payload))
        return std::unexpected(ShellError(ShellError::Kind::BadPayload, std::string(event)));
    if (!core_->is_alive()) return std::unexpected(ShellError(ShellError::Kind::Closed));
    core_->on_main([core = core_, e = std::string(event), p = std::string(payload)] {
        if (core->is_alive() && core->impl) core->impl->deliver(e, p);
    });
    return {};
}

std::expected<void, ShellError> Handle::spawn(std::move_only_function<void()> task) const {
    WorkerPool::Task t(std::move(task));
    {
        std::lock_guard lock(core_->mu);
        if (!core_->alive) return std::unexpected(ShellError(ShellError::Kind::Closed));
        if (core_->pool && core_->pool->submit(t)) return {};
    }
    return std::unexpected(ShellError(ShellError::Kind::PoolStopped));  // `t` goes here, unlocked
}

void Handle::exit(int code) const {
    core_->on_main([core = core_, code] {
        if (core->is_alive() && core->impl) core->impl->end(code);
    });
}

bool Handle::ended() const { return !core_->is_alive(); }

// Call

Call::Call(std::unique_ptr<detail::CallState> state) : state_(std::move(state)) {}
Call::Call(Call&&) noexcept = default;

Call& Call::operator=(Call&& other) noexcept {
    if (this != &other) {
        Call dropped(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}

Call::~Call() {
    if (!state_) return;
    if (state_->reply) answer(rejected(json_string("命令 " + state_->command + " 没有给出回答")));
    wipe_strings(state_->args);
}

const std::string& Call::command() const {
    static const std::string none;
    return state_ ? state_->command : none;
}

const nlohmann::json& Call::arguments() const {
    static const nlohmann::json none;
    return state_ ? state_->args : none;
}

Args Call::args() const { return Args(command(), arguments()); }

const std::shared_ptr<detail::Core>& Call::core() const { return state_->core; }

Handle Call::handle() const { return Handle(state_->core); }

bool Call::answered() const { return !state_ || !state_->reply; }

void Call::resolve(std::string_view json) {
    if (!is_json(json))
        answer(rejected(json_string("命令 " + command() + " 的回答不是合法的 JSON")));
    else
        answer(resolved(json));
}

void Call::reject(std::string_view json) {
    if (!is_json(json))
        answer(rejected(json_string("命令 " + command() + " 的错误不是合法的 JSON")));
    else
        answer(rejected(json));
}

void Call::refuse(const Refusal& refusal) { answer(refused(refusal)); }

void Call::answer(std::string envelope) {
    if (answered()) return;
    detail::Reply* reply = std::exchange(state_->reply, nullptr);
    const auto& core = state_->core;
    // The envelope may carry a secret the page asked for: wiped once the
    // engine has its own copy, or when it is not sent.
    core->on_main([core, reply, envelope = std::move(envelope)]() mutable {
        if (core->is_alive()) reply->send(envelope);
        explicit_bzero(envelope.data(), envelope.capacity());
        delete reply;
    });
}

// Builder

std::expected<Application, ShellError> Builder::build(AppContext context) {
    if (!context.pages || !context.pages->find(context.window.page))
        return std::unexpected(ShellError(ShellError::Kind::MissingPage, context.window.page));

    static std::once_flag once;
    static bool opened = false;
    std::call_once(once, [&] {
        if (!g_get_prgname() && !context.identity.identifier.empty())
            g_set_prgname(context.identity.identifier.c_str());
        opened = gtk_init_check(nullptr, nullptr);
        // The pages are dark: what GTK draws for them (a select's pop-up
        // menu) takes the theme's dark variant, and the engine then also
        // draws its own controls and scroll bars dark.
        if (GtkSettings* gtk = opened ? gtk_settings_get_default() : nullptr)
            g_object_set(gtk, "gtk-application-prefer-dark-theme", TRUE, nullptr);
    });
    if (!opened) return std::unexpected(ShellError(ShellError::Kind::NoDisplay, "没有可用的显示"));
    if (!context.identity.product_name.empty() && !g_get_application_name())
        g_set_application_name(context.identity.product_name.c_str());

    auto core = std::make_shared<Core>();
    core->main_thread = std::this_thread::get_id();
    core->states = std::move(states_);
    auto* impl = new Impl(core, std::move(context));
    impl->policy = page_policy(impl->context.content_security_policy, *impl->context.pages);
    impl->handler = std::move(handler_);
    // The page keeps nothing: no cookies, caches or storage of the web
    // engine are written to disk (nor its directories made).
    impl->web = webkit_web_context_new_ephemeral();
    // Each web process, which holds the page and what it shows, loads the
    // module that makes it not dumpable before it loads a page.
    if (auto modules = web_process_module_dir())
        webkit_web_context_set_web_extensions_directory(impl->web, modules->c_str());
    else
        g_printerr("[shell] 网页进程仍可被附加，因为没有可信的网页进程扩展：%s\n", modules.error().c_str());
    webkit_web_context_register_uri_scheme(impl->web, kScheme, detail::on_scheme_request, impl, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->web);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    core->impl = impl;
    core->pool = &impl->pool;
    return Application(std::move(core));
}

// Window

std::expected<void, ShellError> Window::hide() const {
    Impl* impl = core_->impl;
    if (!impl) return std::unexpected(ShellError(ShellError::Kind::Closed));
    detail::WebWindow* w = impl->find(label_);
    if (!w) return std::unexpected(ShellError(ShellError::Kind::NoWindow, label_));
    gtk_widget_hide(w->window);
    return {};
}

// Application

Application::Application(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
Application::Application(Application&&) noexcept = default;

Application& Application::operator=(Application&& other) noexcept {
    if (this != &other) {
        Application dropped(std::move(*this));
        core_ = std::move(other.core_);
    }
    return *this;
}

Application::~Application() {
    if (core_ && core_->impl) delete core_->impl;
}

Handle Application::handle() const { return Handle(core_); }

std::vector<Window> Application::windows() const {
    std::vector<Window> out;
    if (!core_->impl) return out;
    for (const auto& w : core_->impl->windows) out.push_back(Window(core_, w->label));
    return out;
}

std::size_t Application::listener_count(std::string_view label) const {
    if (!core_->impl) return 0;
    detail::WebWindow* w = core_->impl->find(label);
    return w ? w->listeners.size() : 0;
}

int Application::run(RunHandler on_event) {
    Impl* impl = core_->impl;
    if (!impl || impl->ran) return -1;
    impl->ran = true;
    impl->create_window(impl->context.window);
    impl->loop = g_main_loop_new(nullptr, FALSE);
    if (on_event) on_event(*this, RunEvent::Ready);
    if (!impl->exit_requested) g_main_loop_run(impl->loop);
    if (on_event) on_event(*this, RunEvent::Exit);
    return impl->exit_code;
}

}  // namespace zuv::shell
