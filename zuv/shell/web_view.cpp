#include "zuv/shell/web_view.hpp"

#include <dirent.h>
#include <string.h>
#include <sys/random.h>

#include <cstdio>
#include <optional>
#include <tuple>
#include <utility>

#include "zuv/shell/application_internal.hpp"
#include "zuv/shell/engine_heap.h"
#include "zuv/shell/pages.hpp"
#include "zuv/shell/script.hpp"
#include "zuv/shell/web_process.h"
#include "zuv/shell/web_process.hpp"

namespace zuv::shell::detail {

namespace {

constexpr const char* kScheme = "zuv";
constexpr const char* kHost = "app";
constexpr std::string_view kOrigin = "zuv://app";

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

void disable_feature(WebKitSettings* settings, std::string_view identifier) {
    WebKitFeatureList* all = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(all, i);
        if (identifier == webkit_feature_get_identifier(feature))
            webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
    webkit_feature_list_unref(all);
}

// Whether GL renders in software here (no GPU: a virtual machine, a remote
// desktop, a virtual display): without a DRM render node, or with Mesa told
// to render in software, it can only be a software renderer.
// ZUV_SOFTWARE_GL set to 1 or 0 overrides the guess.
bool software_gl() {
    if (const char* forced = g_getenv("ZUV_SOFTWARE_GL"); forced && *forced)
        return g_strcmp0(forced, "0") != 0;
    if (const char* software = g_getenv("LIBGL_ALWAYS_SOFTWARE");
        software && *software && g_strcmp0(software, "0") != 0)
        return true;
    bool render_node = false;
    if (DIR* dri = opendir("/dev/dri")) {
        while (const dirent* entry = readdir(dri))
            if (strncmp(entry->d_name, "renderD", 7) == 0) render_node = true;
        closedir(dri);
    }
    return !render_node;
}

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

// A press in a resize border is the border's (resize_borders.hpp). Any other
// press is the page's; the last one is kept for a drag that the page starts
// from it.
gboolean on_button_press(GtkWidget* view, GdkEventButton* event, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    if (w->borders.press(view, *event)) return TRUE;
    if (event->type == GDK_BUTTON_PRESS || event->type == GDK_2BUTTON_PRESS) {
        w->press = {true, event->button, static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                    event->time};
    }
    return FALSE;
}

gboolean on_button_release(GtkWidget*, GdkEventButton*, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    w->press.held = false;
    return w->borders.release();
}

gboolean on_motion(GtkWidget* view, GdkEventMotion* event, gpointer data) {
    return static_cast<WebWindow*>(data)->borders.motion(view, *event);
}

// The engine hands key events and pointer events to the web process each in
// a queue of its own, the next one when the last is handled: when the web
// process is slow, a click can overtake the keys typed before it and move the
// focus before they land. So a button press that comes while key presses
// given to the view have not reached the page (the injected script tells of
// each one it sees) is held, and with it every key and pointer event after
// it, and they are given to the view in their order once the page has seen
// those keys. A key the page never sees (one the input method takes, say)
// holds the click no longer than the bound, counted from the last key the
// page saw: a page still taking the keys in, however slowly on a loaded
// machine, keeps the click behind them.
constexpr guint kInputBoundMs = 1000;

bool is_button_press(GdkEventType type) {
    return type == GDK_BUTTON_PRESS || type == GDK_2BUTTON_PRESS || type == GDK_3BUTTON_PRESS;
}

bool is_input(GdkEventType type) {
    return is_button_press(type) || type == GDK_BUTTON_RELEASE || type == GDK_MOTION_NOTIFY ||
           type == GDK_SCROLL || type == GDK_KEY_PRESS || type == GDK_KEY_RELEASE;
}

gboolean on_input_bound(gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    w->input.bound = 0;
    w->input.unseen_keys = 0;  // whatever the page has not seen by now, it will not
    w->release_input();
    return G_SOURCE_REMOVE;
}

// Runs before the view's own handlers of each event.
gboolean on_view_event(GtkWidget*, GdkEvent* event, gpointer data) {
    auto& input = static_cast<WebWindow*>(data)->input;
    if (!is_input(event->type)) return FALSE;
    // A key press the page has seen and left to the default, handed back
    // by the engine: it goes on to the window at once, and is not a key
    // the page has still to see.
    if (event->type == GDK_KEY_PRESS && !input.replaying &&
        input.given.handed_back(event->key.time, event->key.hardware_keycode))
        return FALSE;
    if (!input.replaying &&
        (!input.events.empty() || (is_button_press(event->type) && input.unseen_keys > 0))) {
        input.events.push_back(gdk_event_copy(event));
        if (!input.bound) input.bound = g_timeout_add(kInputBoundMs, on_input_bound, data);
        return TRUE;
    }
    if (event->type == GDK_KEY_PRESS) ++input.unseen_keys;
    return FALSE;
}

// Each frame that the web view receives invalidates its drawing area. The
// count, beside the count at the window's last paint, tells whether every
// frame received is on the screen; a paint that takes the count on is a
// sign of the page's progress while a slow call waits (Impl::frame_check).
constexpr const char* kWebWindowKey = "zuv-web-window";

void on_invalidate(GdkWindow* window, cairo_region_t*) {
    if (auto* w = static_cast<WebWindow*>(g_object_get_data(G_OBJECT(window), kWebWindowKey)))
        ++w->invalidations;
}

void count_invalidations(GdkWindow* window, WebWindow* w) {
    g_object_set_data(G_OBJECT(window), kWebWindowKey, w);
    gdk_window_set_invalidate_handler(window, w ? on_invalidate : nullptr);
}

void forget_clock(WebWindow* w) {
    if (!w->clock) return;
    g_signal_handler_disconnect(w->clock, std::exchange(w->clock_painted, 0));
    g_clear_object(&w->clock);
}

void on_after_paint(GdkFrameClock*, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    w->painted = w->invalidations;
}

void on_view_realize(GtkWidget* view, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    GdkWindow* drawn = gtk_widget_get_window(view);
    count_invalidations(drawn, w);
    forget_clock(w);
    if (GdkFrameClock* clock = gdk_window_get_frame_clock(drawn)) {
        w->clock = GDK_FRAME_CLOCK(g_object_ref(clock));
        w->clock_painted = g_signal_connect(clock, "after-paint", G_CALLBACK(on_after_paint), w);
    }
    w->painted = w->invalidations;
}

void on_view_unrealize(GtkWidget* view, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    count_invalidations(gtk_widget_get_window(view), nullptr);
    forget_clock(w);
}

// The sealing of the view's web process (web_process.h). Its module tells
// the view once the page is made in it, before the page is loaded; a load
// that commits without it, and any message of the page before it, take the
// page down. The view's pages keep to the one origin, so the engine keeps
// the view in the web process it started for it until that process ends.
gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
    if (g_strcmp0(webkit_user_message_get_name(message), ZUV_WEB_PROCESS_SEALED) != 0) return FALSE;
    auto* w = static_cast<WebWindow*>(data);
    if (!w->refused) w->sealed = true;
    return TRUE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    static_cast<WebWindow*>(data)->sealed = false;
}

constexpr const char* kNotSealed = "网页进程没有报告它已设成不可转储";

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    if (event == WEBKIT_LOAD_COMMITTED && !w->sealed) w->app->refuse_page(*w, kNotSealed);
}

gboolean on_page_message(WebKitUserContentManager* content, JSCValue* value, WebKitScriptMessageReply* reply,
                         gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    if (w->sealed) return on_script_message(content, value, reply, data);
    Reply(reply).send(refused({"网页进程没有设成不可转储，不回答页面的消息"}));
    w->app->refuse_page(*w, kNotSealed);
    return TRUE;
}

// Puts the window's message of refusal in place of its page, for good: the
// page's web process is ended and the view held out of the window, which
// gets the system's frame, so that it can be closed, and its background.
void show_refusal(WebWindow& w, const std::string& why) {
    webkit_web_view_terminate_web_process(w.view);
    g_object_ref(w.view);
    w.held = true;
    gtk_container_remove(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
    w.borders.enabled = false;
    gtk_window_set_decorated(GTK_WINDOW(w.window), TRUE);
    gtk_widget_set_app_paintable(w.window, FALSE);  // the theme's background behind the text
    std::string text = "为了保护密码库，这个窗口不显示它的页面：";
    text += "网页引擎的网页进程没能设成不可转储，别的进程可能读到它的内存。\n\n" + why + "\n\n";
    text += std::string("网页进程扩展 ") + kWebProcessModule + " 所在的目录里只能有它，";
    text += "它和它上面的各级目录只能由本用户或 root 修改。改好后请重新启动本程序。";
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 48);
    g_object_set(label, "margin", 32, nullptr);
    gtk_container_add(GTK_CONTAINER(w.window), label);
    gtk_widget_show(label);
}

void on_window_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    w->app->window_destroyed(w);
}

}  // namespace

// On a GPU the engine paints and composites the page with GL. On a software
// renderer every GL pixel costs the processor several times what the same
// pixel painted on it directly costs, so there the engine paints on the
// processor (still composited, so a slow frame never holds the keyboard
// back: drawing without compositing paints on the web process's main thread,
// which under load fell so far behind that a click typed after fast keys
// reached the page before them), and what would redraw the whole window on
// its own goes: the caret stays lit instead of blinking twice a second, and
// scroll bars take their room instead of fading in and out over the page
// (each fade redrew the window at 60 frames a second for over a second).
//
// The caret is kept lit by a blink so slow it never comes (a cycle of
// G_MAXINT ms, over three weeks), not by turning blinking off: with blinking
// off, the engine's caret animation asks for the next frame at once on every
// frame once anything wakes it while a field has the caret (a click into
// the field that has it, a focus given before the click), and the two
// processes then ran a frame each display refresh, 4-6 % of a core, for as
// long as the field kept the caret.
// A variable already set in the environment is left as it is.
// Where the engine paints on the processor, its allocator keeps freed pages
// for a while in this process and in the web processes (engine_heap.h).
void draw_for_this_machine() {
    if (software_gl()) {
        g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
        if (GtkSettings* gtk = gtk_settings_get_default())
            g_object_set(gtk, "gtk-cursor-blink", TRUE, "gtk-cursor-blink-time", G_MAXINT,
                         "gtk-overlay-scrolling", FALSE, nullptr);
    }
    zuv_engine_heap_keep_freed_pages();
}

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

WebKitWebContext* new_web_context(Impl& impl) {
    // The page keeps nothing: no cookies, caches or storage of the web
    // engine are written to disk (nor its directories made).
    WebKitWebContext* web = webkit_web_context_new_ephemeral();
    // Each web process, which holds the page and what it shows, loads the
    // module that makes it not dumpable before it loads a page; without one
    // that can be trusted no page is shown.
    if (auto modules = web_process_module_dir())
        webkit_web_context_set_web_extensions_directory(web, modules->c_str());
    else
        impl.unsealed = "没有可信的网页进程扩展：" + modules.error();
    webkit_web_context_register_uri_scheme(web, kScheme, on_scheme_request, &impl, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    return web;
}

bool WebWindow::is_page(const char* uri) const { return uri && without_fragment(uri) == page_uri; }

void WebWindow::key_seen() {
    if (input.unseen_keys > 0) --input.unseen_keys;
    if (input.events.empty()) return;
    if (input.unseen_keys == 0) {
        release_input();
        return;
    }
    if (input.bound) g_source_remove(input.bound);
    input.bound = g_timeout_add(kInputBoundMs, on_input_bound, this);
}

// Gives the held events to the view in their order, up to a button press
// behind keys that the page has not seen yet (the held ones given on the
// way).
void WebWindow::release_input() {
    if (input.bound) g_source_remove(std::exchange(input.bound, 0));
    input.replaying = true;
    while (!input.events.empty() && !(is_button_press(input.events.front()->type) && input.unseen_keys > 0)) {
        GdkEvent* event = input.events.front();
        input.events.pop_front();
        gtk_main_do_event(event);
        gdk_event_free(event);
    }
    input.replaying = false;
    if (!input.events.empty()) input.bound = g_timeout_add(kInputBoundMs, on_input_bound, this);
}

WebWindow::~WebWindow() {
    if (input.bound) g_source_remove(input.bound);
    for (GdkEvent* event : input.events) gdk_event_free(event);
    pump.reset();
    if (view) {
        g_signal_handlers_disconnect_by_data(view, this);
        if (GdkWindow* drawn = gtk_widget_get_window(GTK_WIDGET(view))) count_invalidations(drawn, nullptr);
    }
    forget_clock(this);
    if (window) g_signal_handlers_disconnect_by_data(window, this);
    if (content) {
        g_signal_handlers_disconnect_by_data(content, this);
        webkit_user_content_manager_unregister_script_message_handler(content, kMessageHandler.data());
        g_object_unref(content);
    }
    if (held) g_object_unref(view);
}

void Impl::create_window(const WindowConfig& config) {
    auto w = std::make_unique<WebWindow>();
    w->app = this;
    w->label = config.label;
    w->token = random_token();
    w->grant = config.grant;
    w->page_uri = std::string(kOrigin) + config.page;
    w->borders.enabled = config.resizable && !config.decorations;

    w->content = webkit_user_content_manager_new();
    std::string signal = "script-message-with-reply-received::" + std::string(kMessageHandler);
    g_signal_connect(w->content, signal.c_str(), G_CALLBACK(on_page_message), w.get());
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
    g_signal_connect(w->view, "event", G_CALLBACK(on_view_event), w.get());
    g_signal_connect(w->view, "button-press-event", G_CALLBACK(on_button_press), w.get());
    g_signal_connect(w->view, "button-release-event", G_CALLBACK(on_button_release), w.get());
    g_signal_connect(w->view, "motion-notify-event", G_CALLBACK(on_motion), w.get());
    g_signal_connect_after(w->view, "realize", G_CALLBACK(on_view_realize), w.get());
    g_signal_connect(w->view, "unrealize", G_CALLBACK(on_view_unrealize), w.get());
    g_signal_connect(w->view, "user-message-received", G_CALLBACK(on_user_message), w.get());
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w.get());
    g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());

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
    w->borders.window = window;
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), w.get());

    if (unsealed.empty()) webkit_web_view_load_uri(w->view, w->page_uri.c_str());
    gtk_widget_show(GTK_WIDGET(w->view));
    if (!unsealed.empty()) refuse_page(*w, unsealed);
    if (config.visible) {
        gtk_widget_show(window);
        if (config.focused) gtk_window_present(win);
    }
    windows.push_back(std::move(w));
}

void Impl::refuse_page(WebWindow& w, const std::string& why) {
    if (w.refused) return;
    w.refused = true;
    w.sealed = false;
    // As UTF-8 whatever the locale, in one write.
    const std::string line = "[shell] 窗口 " + w.label + " 不显示页面：" + why + "\n";
    std::fputs(line.c_str(), stderr);
    if (!is_own_uri(webkit_web_view_get_uri(w.view))) {
        show_refusal(w, why);
    } else {
        // The page is taken down from the loop, outside the engine's signal
        // that found it unsealed.
        g_idle_add_full(
            G_PRIORITY_HIGH,
            [](gpointer data) -> gboolean {
                auto* refusal =
                    static_cast<std::tuple<std::shared_ptr<Core>, std::string, std::string>*>(data);
                auto& [core, label, why] = *refusal;
                if (core->is_alive() && core->impl)
                    if (WebWindow* target = core->impl->find(label)) show_refusal(*target, why);
                return G_SOURCE_REMOVE;
            },
            new std::tuple<std::shared_ptr<Core>, std::string, std::string>(core, w.label, why),
            [](gpointer data) {
                delete static_cast<std::tuple<std::shared_ptr<Core>, std::string, std::string>*>(data);
            });
    }
    report(RunEvent::Refused);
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

}  // namespace zuv::shell::detail
