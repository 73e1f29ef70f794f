#include "zuv/shell/calls.hpp"

#include <string.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "zuv/shell/application_internal.hpp"
#include "zuv/shell/web_view.hpp"

namespace zuv::shell {

namespace detail {

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    w->app->receive(*w, value, reply);
    return TRUE;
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
            invoke(w, *message, std::move(reply));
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
        case Message::Kind::Key:
            reply->send(resolved("null"));
            w.key_seen();
            break;
    }
}

void Impl::invoke(WebWindow& w, Message& message, std::unique_ptr<Reply> reply) {
    auto state = std::make_unique<CallState>();
    state->core = core;
    state->command = message.command;
    state->args = std::move(message.args);
    state->reply = reply.release();
    Call call(std::move(state));
    const bool is_slow = std::ranges::find(slow, message.command) != slow.end();
    if (waiting.empty() && !is_slow) {
        run_call(call, message.too_deep);
        return;
    }
    waiting.push_back({&w, std::move(call), message.too_deep, is_slow});
    if (waiting.size() == 1) wait_for_frame();
}

void Impl::run_call(Call& call, bool too_deep) {
    const std::string name = call.command();
    if (too_deep) {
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

// Runs the waiting calls in their order, up to a slow one whose window has
// not drawn yet: that one starts its wait, and the rest wait behind it.
void Impl::run_waiting() {
    while (!waiting.empty()) {
        if (waiting.front().slow && !waiting.front().drawn) {
            wait_for_frame();
            return;
        }
        Waiting next = std::move(waiting.front());
        waiting.pop_front();
        run_call(next.call, next.too_deep);
    }
}

namespace {

// Run in the page: paints the shell's frame mark, one pixel at the page's
// top left corner (in the window's transparent margin, or the corner of a
// maximised window) above everything and letting every pointer event
// through, in the given grey, and answers where the mark lies. The three
// greys a wait takes in turn (1, 2 and 3 of 255; never black, which an
// opaque window's margin is) cannot be told apart by eye from black;
// the display shows the new one once the page has drawn the frame that
// holds it, and with it everything the page did before its call.
std::string mark_script(int grey) {
    return "let mark = document.getElementById('__zuv-frame-mark');"
           "if (!mark) {"
           "  mark = document.createElement('div');"
           "  mark.id = '__zuv-frame-mark';"
           "  mark.setAttribute('aria-hidden', 'true');"
           "  mark.style.cssText = 'position: fixed; left: 0; top: 0; width: 1px; height: 1px; margin: 0;"
           " padding: 0; border: 0; pointer-events: none; z-index: 2147483647';"
           "  document.documentElement.appendChild(mark);"
           "}"
           "mark.style.background = 'rgb(" +
           std::to_string(grey) + ", " + std::to_string(grey) + ", " + std::to_string(grey) +
           ")';"
           "const box = mark.getBoundingClientRect();"
           "return [Math.round(box.left), Math.round(box.top)];";
}

struct MarkWait {
    std::weak_ptr<Core> core;
    std::uint64_t id;
};

void on_marked(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<MarkWait> wait(static_cast<MarkWait*>(data));
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    // A page that went (reloaded, or its process ended) draws no mark; a
    // cancelled wait is over already. Either way the bound ends the wait.
    if (error) g_error_free(error);
    std::optional<std::pair<int, int>> at;
    if (value && jsc_value_is_array(value)) {
        JSCValue* x = jsc_value_object_get_property_at_index(value, 0);
        JSCValue* y = jsc_value_object_get_property_at_index(value, 1);
        if (jsc_value_is_number(x) && jsc_value_is_number(y))
            at = {jsc_value_to_int32(x), jsc_value_to_int32(y)};
        g_object_unref(x);
        g_object_unref(y);
    }
    if (value) g_object_unref(value);
    std::shared_ptr<Core> core = wait->core.lock();
    if (!core || !core->is_alive() || !core->impl) return;
    Impl* impl = core->impl;
    if (impl->frame.active && impl->frame.id == wait->id && impl->frame.rendering) impl->page_marked(at);
}

// The grey the display shows at a point of the view, or -1.
int shown_grey(WebWindow& w, int x, int y) {
    GtkWidget* view = GTK_WIDGET(w.view);
    GtkWidget* top = gtk_widget_get_toplevel(view);
    int wx = 0, wy = 0;
    if (!gtk_widget_translate_coordinates(view, top, x, y, &wx, &wy)) return -1;
    GdkWindow* window = gtk_widget_get_window(top);
    if (!window) return -1;
    GdkPixbuf* pixel = gdk_pixbuf_get_from_window(window, wx, wy, 1, 1);
    if (!pixel) return -1;
    const guchar* p = gdk_pixbuf_read_pixels(pixel);
    const bool opaque = gdk_pixbuf_get_n_channels(pixel) < 4 || p[3] == 255;
    const int grey = opaque && p[0] == p[1] && p[1] == p[2] ? p[0] : -1;
    g_object_unref(pixel);
    return grey;
}

}  // namespace

// The first waiting call, a slow one, waits until its window shows what the
// page had done before its call (a button it disabled): the page paints its
// frame mark anew, and the wait ends once the display shows it. Frames
// reach the window in the order the page drew them, however late on a busy
// machine. It ends as well once the page has made no progress for
// kFrameWait: neither answered nor had a frame painted in the window (a
// page that cannot draw, a window that does not paint). A window that is
// not on the screen draws nothing, so its call runs at once.
void Impl::wait_for_frame() {
    if (waiting.empty() || frame.active || resume) return;
    Waiting& first = waiting.front();
    WebWindow& w = *first.window;
    GdkWindow* top = w.window ? gtk_widget_get_window(w.window) : nullptr;
    const bool shown =
        top && w.view && w.clock && gtk_widget_get_mapped(GTK_WIDGET(w.view)) &&
        !(gdk_window_get_state(top) & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN));
    if (!first.slow || !shown) {
        first.drawn = true;
        run_waiting();
        return;
    }
    frame.active = true;
    frame.id += 1;
    frame.grey = 1 + static_cast<int>(frame.id % 3);
    frame.at.reset();
    frame.painted = w.painted;
    frame.progress = std::chrono::steady_clock::now();
    frame.rendering = g_cancellable_new();
    const std::string script = mark_script(frame.grey);
    webkit_web_view_call_async_javascript_function(w.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                                   frame.rendering, on_marked, new MarkWait{core, frame.id});
    frame.timeout = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(kFrameCheck.count()),
        [](gpointer data) -> gboolean {
            auto* impl = static_cast<Impl*>(data);
            if (impl->frame_check()) return G_SOURCE_CONTINUE;
            impl->frame.timeout = 0;
            impl->frame_drawn();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

// The page has painted its mark (at the point given, when it said where).
void Impl::page_marked(std::optional<std::pair<int, int>> at) {
    g_clear_object(&frame.rendering);
    frame.at = at;
    frame.progress = std::chrono::steady_clock::now();
}

// One look at the window while a slow call waits: false once the wait is
// over (the mark is on the display, or no progress for kFrameWait).
bool Impl::frame_check() {
    WebWindow& w = *waiting.front().window;
    const auto now = std::chrono::steady_clock::now();
    if (w.painted != frame.painted) {
        frame.painted = w.painted;
        frame.progress = now;
    }
    if (frame.at && w.view && shown_grey(w, frame.at->first, frame.at->second) == frame.grey) return false;
    return now - frame.progress < kFrameWait;
}

// The first waiting call's window shows the page as it was (or the wait
// ran out): what it painted goes to the display now, and the call runs
// from the loop, outside the frame clock's paint.
void Impl::frame_drawn() {
    if (!waiting.empty() && waiting.front().window->window)
        gdk_display_flush(gtk_widget_get_display(waiting.front().window->window));
    stop_waiting();
    if (waiting.empty()) return;
    waiting.front().drawn = true;
    schedule_waiting();
}

void Impl::schedule_waiting() {
    if (resume) return;
    resume = g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* impl = static_cast<Impl*>(data);
            impl->resume = 0;
            impl->run_waiting();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

void Impl::stop_waiting() {
    frame.active = false;
    if (frame.rendering) {
        g_cancellable_cancel(frame.rendering);
        g_clear_object(&frame.rendering);
    }
    if (frame.timeout) g_source_remove(std::exchange(frame.timeout, 0));
}

// Drops the waiting calls of window `w` (of every window when null): each
// one is answered with the shell's own error as it goes. The calls after
// them keep their order.
void Impl::drop_waiting(const WebWindow* w) {
    if (waiting.empty()) return;
    const bool first_dropped = !w || waiting.front().window == w;
    std::deque<Waiting> dropped;
    for (auto it = waiting.begin(); it != waiting.end();) {
        if (!w || it->window == w) {
            dropped.push_back(std::move(*it));
            it = waiting.erase(it);
        } else {
            ++it;
        }
    }
    if (first_dropped) {
        stop_waiting();
        if (resume) g_source_remove(std::exchange(resume, 0));
    }
    dropped.clear();
    if (first_dropped && !waiting.empty()) schedule_waiting();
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

}  // namespace zuv::shell
