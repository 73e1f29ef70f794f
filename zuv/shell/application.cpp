/*
 * Ties a GTK main loop, its web windows and a worker pool together. Builder::build() starts GTK
 * and creates the Core, which handles share, and the Impl, which holds the windows, the pool and
 * the web context. Application::run() creates the first window and stays in the loop until
 * something calls end(). Handle::spawn() passes work to the pool under the Core's mutex, and
 * Handle::exit() hops to the main thread through on_main(). Destroying the Impl clears the Core's
 * pointers first, so handles that outlive it get an error instead of a dangling pointer.
 */
#include "zuv/shell/application.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <mutex>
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

#include "zuv/shell/application_internal.hpp"
#include "zuv/shell/pages.hpp"
#include "zuv/shell/pool.hpp"
#include "zuv/shell/web_view.hpp"

namespace zuv::shell {

namespace detail {

// On the main thread fn runs before this returns; from another thread it is queued and runs later,
// when the main context gets to it.
void Core::on_main(std::move_only_function<void()> fn) {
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
    // An idle source normally waits behind events and redraws; the default priority puts it level
    // with them.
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
            // Repeated here because a source can be destroyed without having run, and the deletion
            // then is the first access on this side.
            __tsan_acquire(data);
#endif
            delete static_cast<Fn*>(data);
        });
    g_source_attach(source, g_main_context_default());
    // The context holds its own reference since the attach, so the source lives on until it has
    // run or is dropped.
    g_source_unref(source);
}

std::shared_ptr<void> managed(const Core& core, std::type_index type) {
    for (const auto& [t, state] : core.states)
        if (t == type) return state;
    return nullptr;
}

Impl::~Impl() {
    {
        // spawn() checks alive and pool under the same mutex, so no task is submitted after this
        // block. The lock is released before pool.stop(), so a task still running can call spawn()
        // and gets Closed instead of waiting on the lock.
        std::lock_guard lock(core->mu);
        core->alive = false;
        core->pool = nullptr;
        core->impl = nullptr;
    }
    pool.stop();
    drop_waiting(nullptr);
    destroying = true;
    // The list is emptied before any widget is destroyed, so a window_destroyed() call caused by
    // that finds no entry and changes nothing.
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

void Impl::window_destroyed(WebWindow* w) {
    auto it = std::find_if(windows.begin(), windows.end(), [&](const auto& p) { return p.get() == w; });
    if (it == windows.end()) return;
    // Must come before the erase, which frees w.
    drop_waiting(w);
    windows.erase(it);
    if (windows.empty() && !destroying) end(0);
}

// Events get through only while run() has both running and on_event set; at other times they are
// dropped.
void Impl::report(RunEvent event) {
    if (running && on_event) on_event(*running, event);
}

}  // namespace detail

using detail::Core;
using detail::Impl;

// Handle

std::expected<void, ShellError> Handle::spawn(std::move_only_function<void()> task) const {
    // Declared outside the locked block so that a refused task is destroyed after the unlock: its
    // captures may run code that uses a Handle and takes the same mutex.
    WorkerPool::Task t(std::move(task));
    {
        std::lock_guard lock(core_->mu);
        if (!core_->alive) return std::unexpected(ShellError(ShellError::Kind::Closed));
        if (core_->pool && core_->pool->submit(t)) return {};
    }
    return std::unexpected(ShellError(ShellError::Kind::PoolStopped));  // `t` goes here, unlocked
}

void Handle::exit(int code) const {
    // The closure keeps the Core alive by itself, and looks at alive and impl only when it runs,
    // since the application may have ended by then.
    core_->on_main([core = core_, code] {
        if (core->is_alive() && core->impl) core->impl->end(code);
    });
}

bool Handle::ended() const { return !core_->is_alive(); }

// Builder

std::expected<Application, ShellError> Builder::build(AppContext context) {
    if (!context.pages || !context.pages->find(context.window.page))
        return std::unexpected(ShellError(ShellError::Kind::MissingPage, context.window.page));

    static std::once_flag once;
    static bool opened = false;
    // GTK is started once per process and the result is kept, so after a failed first attempt each
    // later build() also answers NoDisplay.
    std::call_once(once, [&] {
        // Set before GTK starts, because GTK derives the window class from the program name. A
        // name set earlier is kept.
        if (!g_get_prgname() && !context.identity.identifier.empty())
            g_set_prgname(context.identity.identifier.c_str());
        opened = gtk_init_check(nullptr, nullptr);
        // The pages are dark: what GTK draws for them (a select's pop-up
        // menu) takes the theme's dark variant, and the engine then also
        // draws its own controls and scroll bars dark.
        if (GtkSettings* gtk = opened ? gtk_settings_get_default() : nullptr)
            g_object_set(gtk, "gtk-application-prefer-dark-theme", TRUE, nullptr);
        if (opened) detail::draw_for_this_machine();
    });
    if (!opened) return std::unexpected(ShellError(ShellError::Kind::NoDisplay, "没有可用的显示"));
    if (!context.identity.product_name.empty() && !g_get_application_name())
        g_set_application_name(context.identity.product_name.c_str());

    auto core = std::make_shared<Core>();
    // The thread that calls build() counts as the main thread from here on, so it must also be the
    // one that calls run().
    core->main_thread = std::this_thread::get_id();
    core->states = std::move(states_);
    auto* impl = new Impl(core, std::move(context));
    // context has been moved into the Impl, so it must be read from there from now on.
    impl->policy = page_policy(impl->context.content_security_policy, *impl->context.pages);
    impl->handler = std::move(handler_);
    impl->slow = std::move(slow_);
    impl->web = detail::new_web_context(*impl);
    core->impl = impl;
    core->pool = &impl->pool;
    return Application(std::move(core));
}

// Window

std::expected<void, ShellError> Window::hide() const {
    // A Window holds only a label and looks its window up on each call. Unlike Handle::exit()
    // there is no hop to the main thread, so the caller must already be on it.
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
        // The old application moves into a local, whose destructor deletes its Impl at the end of
        // this block, when core_ already holds the new one.
        Application dropped(std::move(*this));
        core_ = std::move(other.core_);
    }
    return *this;
}

Application::~Application() {
    // core_ is null after a move. The Core itself can live longer, held by handles.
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
    // One run per application: a second call returns -1 without touching windows or loop.
    if (!impl || impl->ran) return -1;
    impl->ran = true;
    impl->create_window(impl->context.window);
    impl->loop = g_main_loop_new(nullptr, FALSE);
    // Called directly, because report() stays silent until the two assignments below.
    if (on_event) on_event(*this, RunEvent::Ready);
    impl->on_event = on_event;
    impl->running = this;
    // A window refused while it was being created could not be reported yet; its flag is turned
    // into the event now.
    if (std::ranges::any_of(impl->windows, [](const auto& w) { return w->refused; }))
        impl->report(RunEvent::Refused);
    // Quitting a loop that is not yet running has no effect, so an exit requested during creation
    // or the Ready handler must skip the loop, or it would not end.
    if (!impl->exit_requested) g_main_loop_run(impl->loop);
    impl->running = nullptr;
    impl->on_event = {};
    if (on_event) on_event(*this, RunEvent::Exit);
    return impl->exit_code;
}

}  // namespace zuv::shell
