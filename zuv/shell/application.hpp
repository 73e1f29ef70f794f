// The application shell: the GTK main loop, the window of the context with
// its web view, the page's command calls, events to the page and a worker
// pool for asynchronous commands.
//
//   zuv::shell::Builder builder;
//   builder.manage(state);                       // std::shared_ptr<T>, for Call::state<T>()
//   builder.on_command([](zuv::shell::Call& call) { return dispatch(call); });
//   auto app = builder.build(std::move(context)); // std::expected<Application, ShellError>
//   zuv::shell::Handle handle = app->handle();    // usable from any thread
//   return app->run([](zuv::shell::Application& app, zuv::shell::RunEvent event) {
//       if (event == zuv::shell::RunEvent::Ready)
//           for (auto& window : app.windows()) (void)window.hide();
//   });
//
// Everything but Handle and answering a Call belongs to the main thread, the
// thread that builds and runs the application.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "zuv/shell/args.hpp"
#include "zuv/shell/context.hpp"
#include "zuv/shell/error.hpp"

namespace zuv::shell {

namespace detail {
struct Core;
struct CallState;
struct Impl;
std::shared_ptr<void> managed(const Core& core, std::type_index type);
}  // namespace detail

class Application;

// A handle of the application, usable from any thread.
class Handle {
public:
    // Publishes `event` with `payload` (JSON text) to every listener in every
    // window. Delivered on the main thread, in order of emission.
    std::expected<void, ShellError> emit(std::string_view event, std::string_view payload) const;

    // Runs `task` on the worker pool.
    std::expected<void, ShellError> spawn(std::move_only_function<void()> task) const;

    // Ends the event loop; run() returns `code`. The first request wins.
    void exit(int code) const;

    // Whether the application has ended: once it is being torn down (its
    // windows gone or going, the worker pool waiting for its running tasks),
    // a long task checks this and gives up.
    bool ended() const;

private:
    friend class Application;
    friend class Call;
    explicit Handle(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::Core> core_;
};

// One command call of the page, answered exactly once. It may be moved to
// another thread (the worker pool) and answered there; the answer goes back
// through the main thread. A call dropped unanswered is answered with the
// shell's own error.
class Call {
public:
    Call(Call&&) noexcept;
    Call& operator=(Call&&) noexcept;
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call();

    const std::string& command() const;
    const nlohmann::json& arguments() const;
    // The arguments read by key and kind, refusals naming this command.
    Args args() const;

    // The state registered with Builder::manage, or null.
    template <class T>
    std::shared_ptr<T> state() const {
        return std::static_pointer_cast<T>(detail::managed(*core(), std::type_index(typeid(T))));
    }

    Handle handle() const;

    // Answers: the reply value, the error value (both JSON text, passed to
    // the page unchanged), or the shell's refusal (a plain text). Only the
    // first answer counts.
    void resolve(std::string_view json);
    void reject(std::string_view json);
    void refuse(const Refusal& refusal);
    bool answered() const;

private:
    friend struct detail::Impl;
    explicit Call(std::unique_ptr<detail::CallState> state);
    const std::shared_ptr<detail::Core>& core() const;
    void answer(std::string envelope);

    std::unique_ptr<detail::CallState> state_;
};

// Handles one call: true when the name is one of its commands (the call is
// then answered, now or later); false leaves the call to the shell, which
// refuses it as an unknown command.
using CommandHandler = std::function<bool(Call&)>;

enum class RunEvent {
    Ready,  // once, after the window of the context exists
    // At most once, after Ready, while the event loop runs: the window shows
    // why it shows no page in place of its page, whose web process could not
    // be made undumpable (web_process.hpp); no command of it is answered.
    Refused,
    Exit,  // once, after the event loop has ended
};

using RunHandler = std::function<void(Application&, RunEvent)>;

// How long a call of a slow command waits for its window to draw while the
// page makes no progress at all (Builder::slow_commands).
inline constexpr std::chrono::milliseconds kFrameWait{2000};

class Builder {
public:
    template <class T>
    Builder& manage(std::shared_ptr<T> state) {
        states_.emplace_back(std::type_index(typeid(T)), std::move(state));
        return *this;
    }
    Builder& on_command(CommandHandler handler) {
        handler_ = std::move(handler);
        return *this;
    }
    // The commands that hold the main loop long once they run (key
    // derivation, the network). A call of one first waits, with the loop
    // running, until its window shows what the page drew before it asked (a
    // button it disabled): until the display shows a mark that the page
    // painted after it asked (one pixel at the page's top left corner), or
    // the page has neither answered nor had a frame painted for kFrameWait;
    // a window that is not on the screen is not waited for. Calls still run one at a
    // time in the order they came: one that comes meanwhile waits behind it.
    // Every other call runs as it comes.
    Builder& slow_commands(std::vector<std::string> names) {
        slow_ = std::move(names);
        return *this;
    }

    // Opens the graphical session (once per process) and prepares the
    // application; the window is created when it runs.
    std::expected<Application, ShellError> build(AppContext context);

private:
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states_;
    CommandHandler handler_;
    std::vector<std::string> slow_;
};

// A window of the application (main thread only).
class Window {
public:
    const std::string& label() const { return label_; }
    std::expected<void, ShellError> hide() const;

private:
    friend class Application;
    Window(std::shared_ptr<detail::Core> core, std::string label)
        : core_(std::move(core)), label_(std::move(label)) {}
    std::shared_ptr<detail::Core> core_;
    std::string label_;
};

class Application {
public:
    Application(Application&&) noexcept;
    Application& operator=(Application&&) noexcept;
    ~Application();

    Handle handle() const;

    // The application's web-view windows, in no fixed order.
    std::vector<Window> windows() const;

    // The event listeners the page in window `label` holds.
    std::size_t listener_count(std::string_view label) const;

    // Creates the window of the context, reports Ready, runs the event loop
    // until the last window closes (code 0) or Handle::exit, reports Exit and
    // returns the exit code. Once per application. Refused is reported to
    // `on_event` while it runs.
    int run(RunHandler on_event = {});

private:
    friend class Builder;
    explicit Application(std::shared_ptr<detail::Core> core);
    std::shared_ptr<detail::Core> core_;
};

}  // namespace zuv::shell
