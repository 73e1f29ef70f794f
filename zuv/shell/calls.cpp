#include "zuv/shell/calls.hpp"

#include <string.h>

#include <optional>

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
