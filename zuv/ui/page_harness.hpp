// Page tests: the real page (zuv::ui::pages()) in the real shell, in
// WebKitGTK under a private Xvfb, in the program's own context (its window
// settings, grant and content security policy, zuv::desktop::build_context),
// and every command answered from tables that each test fills.
//
// How to write a page test
//
//   #include "zuv/ui/page_harness.hpp"
//   using namespace zuv::ui::testing;
//
//   class Login : public PageTest {};        // one web view per suite:
//                                            // ctest runs each suite in a
//                                            // process of its own
//   TEST_F(Login, SignsIn) {
//       page.answer("status", status({{"unlocked", false}}));
//       page.answer("login", status({{"unlocked", true}, {"bound", true}}));
//       page.start();                        // createApp(zuvBridge).start()
//       ASSERT_TRUE(page.wait_for("!el('view-login').hidden"));
//       page.type("login-name", "alice");
//       page.type("login-password", "pw");
//       page.click("login-go");
//       ASSERT_TRUE(page.wait_for_calls("login"));
//       EXPECT_EQ(page.args_of("login")[0], (json{{"loginName", "alice"}, {"password", "pw"}}));
//   }
//
// Before each test (PageTest::SetUp) the page is loaded afresh with
// `__zuvNoAutoStart` set before its scripts run, the tables are emptied and
// the baseline answers installed (baseline_answers(): a locked, unbound
// status, no flow plan, nothing remembered, empty lists and kinds). After
// each test (PageTest::TearDown) the page must have raised no script error,
// no unhandled rejection and no policy violation; a test that provokes one
// on purpose calls page.forget_page_errors().
//
// Commands
//   answer(cmd, value)          resolve every later call with `value` (JSON)
//   fail(cmd, message)          reject every later call with {"message": message}
//   reply(cmd, Reply)           queue one answer for the next call; queued
//                               answers are used in order before the standing
//                               one: Reply::value(v), Reply::error(message),
//                               Reply::rejection(v) (any JSON), Reply::refusal(text)
//                               (the shell's own plain-text refusal), Reply::held()
//   hold(cmd)                   queue a held answer: the call waits until
//                               release(cmd, Reply) answers the oldest held one
//   calls(), args_of(cmd), count(cmd), wait_for_calls(cmd, n), wait_held(cmd, n)
//   on_run(cmd, fn)             runs fn on the main loop as each call of `cmd`
//                               starts to run (for the program's slow commands
//                               after the shell let the window draw), before
//                               it is answered: what the window shows then it
//                               shows all the while such a command holds the
//                               loop in the program
// A command of the program that has no answer is rejected with
// {"message": "测试没有安排命令 X 的回答"}; a name that is no command gets the
// shell's not-found refusal.
//
// The page
//   start()                     window.app = createApp(zuvBridge, window); app.start()
//                               (window.appStarted turns true when it resolves)
//   run(body)                   runs `body` as an async function in the page;
//                               inside, el(id) is document.getElementById
//   js(expr)                    the value of an expression (fails the test on a throw)
//   wait_for(expr)              bounded wait until the expression is truthy
//   click, type, check, key, text, value, hidden, displayed, disabled, attr, has_class
//   emit_sync(report)           publishes "zuv://sync" once the page listens
//   shown()                     waits until the window shows what the page has
//                               drawn by now (for tests that read the screen)
//   kMarkup, markup_effects()   outside text with markup in it; once shown, the
//                               page must have made no element and run nothing
//   reset(true[, prelude])      reloads without __zuvNoAutoStart, so the page
//                               starts itself as it does in the program;
//                               `prelude` runs before the page's own scripts
// All waits are bounded (60 s unless given: the machine may be loaded);
// nothing in a page test depends on timing. The app object of a test is window.app; its internals (el,
// showView, formatTime, ...) are window.app._app.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zuv/desktop/context.hpp"
#include "zuv/desktop/dispatch.hpp"
#include "zuv/shell/test_harness.hpp"
#include "zuv_ui_pages.hpp"

namespace zuv::ui::testing {

using namespace std::chrono_literals;
using nlohmann::json;
using shell::testing::eval;
using shell::testing::find_view;
using shell::testing::find_window;
using shell::testing::geometry;
using shell::testing::Outcome;
using shell::testing::PrivateDisplay;
using shell::testing::spin_for;
using shell::testing::wait_until;
using shell::testing::xdotool;

inline constexpr auto kWait = 60s;

// The 33 commands of the program: the names of its dispatcher's table.
inline const std::vector<std::string>& command_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const auto& command : desktop::command_table()) out.emplace_back(command.name);
        return out;
    }();
    return names;
}

// The program's own context (window, grant, policy) over the embedded page.
inline shell::AppContext page_context() { return desktop::build_context(zuv::ui::pages()).shell; }

// A status record as `status` answers it; `changes` replaces keys.
inline json status(const json& changes = json::object()) {
    json s = {{"unlocked", false},
              {"login_name", ""},
              {"bound", false},
              {"entries", 0},
              {"pending", 0},
              {"conflicts", 0},
              {"server_url", "http://127.0.0.1:8787"},
              {"last_sync_at", 0},
              {"poll_interval_secs", 20},
              {"self_test", false}};
    for (auto& [key, value] : changes.items()) s[key] = value;
    return s;
}

// A sync report as `sync_now` answers it and the sync event carries it.
inline json sync_report(const json& changes = json::object()) {
    json r = {{"pulled", 0}, {"pushed", 0}, {"conflicts", 0}, {"noop", true},
              {"cursor", 0}, {"error", ""}, {"at", 1},        {"outcome", "noop"}};
    for (auto& [key, value] : changes.items()) r[key] = value;
    return r;
}

// One scripted answer of a command.
struct Reply {
    enum class Kind { Resolve, Reject, Refuse, Hold };
    Kind kind = Kind::Resolve;
    std::string json_text = "null";

    static Reply value(const json& v) { return {Kind::Resolve, v.dump()}; }
    static Reply error(const std::string& message) {
        return {Kind::Reject, json{{"message", message}}.dump()};
    }
    static Reply rejection(const json& v) { return {Kind::Reject, v.dump()}; }
    static Reply refusal(const std::string& text) { return {Kind::Refuse, text}; }
    static Reply held() { return {Kind::Hold, ""}; }
};

struct Recorded {
    std::string command;
    json args;
};

// Text that would become elements, run a script or load an image if it ever
// reached the document as markup. Show it and ask page.markup_effects().
inline const std::string kMarkup =
    R"(<img id="xss-img" src="x" onerror="window.__xssRan = true"><b id="xss-b">bold</b>)"
    R"(<script id="xss-script">window.__xssRan = true</script>&lt;kept&gt;)";

// A JSON (and so JavaScript) string literal.
inline std::string lit(const std::string& text) { return json(text).dump(); }

class Page {
public:
    static Page& instance() {
        static Page* page = new Page;  // torn down by PageEnvironment, before the display goes
        return *page;
    }

    // A fresh page and fresh tables; builds the window on first use (and
    // again after a test closed it).
    // With `auto_start` the page starts itself as in the program; `prelude`
    // runs at document start, before the page's own scripts.
    void reset(bool auto_start = false, const std::string& prelude = "") {
        ensure_window();
        held_.clear();  // answered by the shell's "no answer" error; the page is reloaded anyway
        calls_.clear();
        queued_.clear();
        runs_.clear();
        standing_ = baseline_answers();
        restore_window();
        WebKitWebView* view = find_view();
        install_scripts(view, auto_start, prelude);
        int before = loads_;
        webkit_web_view_load_uri(view, "zuv://app/index.html");
        bool loaded = wait_until([&] { return loads_ > before; }, 2 * kWait);
        EXPECT_TRUE(loaded) << "the page did not load";
        EXPECT_TRUE(
            wait_for("document.readyState === 'complete' && typeof window.zuvApp === 'object'", 2 * kWait))
            << "the page's scripts did not run";
    }

    static std::map<std::string, Reply> baseline_answers() {
        return {{"status", Reply::value(status())},
                {"flow_test_plan", Reply::value(nullptr)},
                {"remembered_login", Reply::value(nullptr)},
                {"entry_kinds", Reply::value(json::array())},
                {"list_entries", Reply::value(json::array())},
                {"report_self_test", Reply::value(nullptr)},
                {"devices", Reply::value(json::array())},
                {"conflicts", Reply::value(json::array())}};
    }

    // Command tables.
    void answer(const std::string& cmd, const json& value) { standing_[cmd] = Reply::value(value); }
    void fail(const std::string& cmd, const std::string& message) { standing_[cmd] = Reply::error(message); }
    void reply(const std::string& cmd, Reply r) { queued_[cmd].push_back(std::move(r)); }
    void hold(const std::string& cmd) { reply(cmd, Reply::held()); }
    void on_run(const std::string& cmd, std::function<void()> fn) { runs_[cmd] = std::move(fn); }

    const std::vector<Recorded>& calls() const { return calls_; }
    std::vector<json> args_of(const std::string& cmd) const {
        std::vector<json> out;
        for (const auto& c : calls_)
            if (c.command == cmd) out.push_back(c.args);
        return out;
    }
    std::size_t count(const std::string& cmd) const { return args_of(cmd).size(); }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& c : calls_) out.push_back(c.command);
        return out;
    }
    bool wait_for_calls(const std::string& cmd, std::size_t n = 1, std::chrono::milliseconds limit = kWait) {
        return wait_until([&] { return count(cmd) >= n; }, limit);
    }
    std::size_t held(const std::string& cmd) const {
        auto it = held_.find(cmd);
        return it == held_.end() ? 0 : it->second.size();
    }
    bool wait_held(const std::string& cmd, std::size_t n = 1, std::chrono::milliseconds limit = kWait) {
        return wait_until([&] { return held(cmd) >= n; }, limit);
    }
    // Answers the oldest held call of `cmd`; false when none is held.
    bool release(const std::string& cmd, const Reply& r) {
        auto it = held_.find(cmd);
        if (it == held_.end() || it->second.empty()) return false;
        shell::Call call = std::move(it->second.front());
        it->second.pop_front();
        answer_call(call, r);
        return true;
    }

    // The page.
    Outcome run(const std::string& body, std::chrono::milliseconds limit = kWait) {
        return eval("const el = (id) => document.getElementById(id);\n" + body, limit);
    }
    json js(const std::string& expr) {
        Outcome o = run("return (" + expr + ");");
        EXPECT_TRUE(o.ok()) << expr << ": " << o;
        return o.value.value_or(nullptr);
    }
    bool wait_for(const std::string& expr, std::chrono::milliseconds limit = kWait) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            Outcome o = run("return Boolean(" + expr + ");", limit);
            if (o.ok() && *o.value == true) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            spin_for(15ms);
        }
    }
    void start() {
        Outcome o =
            run("window.appStarted = false; window.app = zuvApp.createApp(zuvBridge, window);"
                "window.app.start().then(() => { window.appStarted = true; });");
        EXPECT_TRUE(o.ok()) << "start: " << o;
    }
    void click(const std::string& id) { act(id, "node.click();"); }
    void type(const std::string& id, const std::string& text) {
        act(id, "node.value = " + lit(text) + "; node.dispatchEvent(new Event('input', { bubbles: true }));");
    }
    void check(const std::string& id, bool on) {
        act(id, "node.checked = " + std::string(on ? "true" : "false") +
                    "; node.dispatchEvent(new Event('change', { bubbles: true }));");
    }
    void key(const std::string& name) {
        Outcome o = run("document.dispatchEvent(new KeyboardEvent('keydown', { key: " + lit(name) +
                        ", bubbles: true }));");
        EXPECT_TRUE(o.ok()) << o;
    }
    std::string text(const std::string& id) { return str(js("el(" + lit(id) + ").textContent")); }
    std::string value(const std::string& id) { return str(js("el(" + lit(id) + ").value")); }
    std::string attr(const std::string& id, const std::string& name) {
        return str(js("el(" + lit(id) + ").getAttribute(" + lit(name) + ") ?? ''"));
    }
    bool hidden(const std::string& id) { return js("el(" + lit(id) + ").hidden") == true; }
    bool disabled(const std::string& id) { return js("el(" + lit(id) + ").disabled") == true; }
    bool has_class(const std::string& id, const std::string& cls) {
        return js("el(" + lit(id) + ").classList.contains(" + lit(cls) + ")") == true;
    }
    // Waits until the window shows what the page has drawn by now, frames
    // still on their way included: the page paints a colour it has not
    // shown before into a mark of 2 x 2 pixels near the window's lower
    // right corner (above everything, letting every pointer event through),
    // and the display shows that colour there. Frames reach the window in
    // the order they were drawn, so every change made before the call is on
    // the screen then. True once it is.
    bool shown(std::chrono::milliseconds limit = kWait) {
        const int n = ++marks_;
        const int r = n & 0xff, g = (n >> 8) & 0xff, b = 0x5a;
        Outcome o = run(R"(let mark = document.getElementById('zuv-test-frame-mark');
            if (!mark) {
              mark = document.createElement('div');
              mark.id = 'zuv-test-frame-mark';
              mark.setAttribute('aria-hidden', 'true');
              mark.style.cssText = 'position: fixed; right: 20px; bottom: 20px; width: 2px; height: 2px;' +
                ' z-index: 2147483647; pointer-events: none; margin: 0; padding: 0; border: 0;';
              document.documentElement.appendChild(mark);
            }
            mark.style.background = 'rgb()" +
                        std::to_string(r) + ", " + std::to_string(g) + ", " + std::to_string(b) + R"()';
            const b = mark.getBoundingClientRect();
            return [Math.round(b.left), Math.round(b.top)];)");
        if (!o.ok() || !o.value->is_array()) return false;
        const int x = (*o.value)[0].get<int>(), y = (*o.value)[1].get<int>();
        const std::uint32_t want = std::uint32_t(r) << 16 | std::uint32_t(g) << 8 | std::uint32_t(b);
        return wait_until([&] { return shown_pixel(x, y) == want; }, limit);
    }

    // What the display shows (0xrrggbb, row by row) in a box of the page
    // given in its own pixels: left, top, width, height. Empty when it
    // cannot be read.
    static std::vector<std::uint32_t> shown_pixels(int x, int y, int width, int height) {
        std::vector<std::uint32_t> out;
        GtkWidget* view = GTK_WIDGET(find_view());
        if (!view || width <= 0 || height <= 0) return out;
        GtkWidget* top = gtk_widget_get_toplevel(view);
        int wx = 0, wy = 0;
        if (!gtk_widget_translate_coordinates(view, top, x, y, &wx, &wy)) return out;
        GdkPixbuf* shot = gdk_pixbuf_get_from_window(gtk_widget_get_window(top), wx, wy, width, height);
        if (!shot) return out;
        const int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
        const guchar* data = gdk_pixbuf_read_pixels(shot);
        for (int row = 0; row < gdk_pixbuf_get_height(shot); ++row)
            for (int col = 0; col < gdk_pixbuf_get_width(shot); ++col) {
                const guchar* p = data + row * stride + col * channels;
                out.push_back(std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2]);
            }
        g_object_unref(shot);
        return out;
    }
    // The same for the border box (inside whole pixels) of the element
    // that the expression `element` gives, as el('search').
    std::vector<std::uint32_t> shown_box(const std::string& element) {
        json b = js("(() => { const b = (" + element +
                    ").getBoundingClientRect(); return [Math.ceil(b.left), Math.ceil(b.top),"
                    " Math.floor(b.right), Math.floor(b.bottom)]; })()");
        if (!b.is_array()) return {};
        const int left = b[0], top = b[1], right = b[2], bottom = b[3];
        return shown_pixels(left, top, right - left, bottom - top);
    }

    // Whether the element and every ancestor is displayed.
    bool displayed(const std::string& id) {
        return js("(() => { for (let n = el(" + lit(id) +
                  "); n && n.nodeType === 1; n = n.parentElement)"
                  " if (getComputedStyle(n).display === 'none') return false; return true; })()") == true;
    }

    // Publishes one sync event once the page has subscribed to it.
    void emit_sync(const json& report) {
        bool listening = wait_until([&] { return app_ && app_->listener_count("main") > 0; }, kWait);
        EXPECT_TRUE(listening) << "the page does not listen to the sync event";
        EXPECT_TRUE(app_->handle().emit("zuv://sync", report.dump()).has_value());
    }

    shell::Application& app() { return *app_; }

    // What kMarkup did to the document: elements it made, whether its script ran.
    json markup_effects() {
        return js(
            "({ elements: document.querySelectorAll('[id^=\"xss-\"]').length, ran: window.__xssRan === true "
            "})");
    }

    // What the page raised: script errors, unhandled rejections, policy
    // violations.
    json page_errors() {
        Outcome o =
            run("return window.__zuvTestErrors ? Array.from(window.__zuvTestErrors) : ['no error log'];");
        return o.ok() ? *o.value : json::array({o.failure});
    }
    void forget_page_errors() { run("if (window.__zuvTestErrors) window.__zuvTestErrors.length = 0;"); }

    void shutdown() {
        held_.clear();
        if (WebKitWebView* view = find_view()) g_signal_handlers_disconnect_by_data(view, this);
        app_.reset();
    }

private:
    Page() = default;

    static std::string str(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

    static std::uint32_t shown_pixel(int x, int y) {
        std::vector<std::uint32_t> one = shown_pixels(x, y, 1, 1);
        return one.empty() ? 0xff000000u : one[0];
    }

    void act(const std::string& id, const std::string& body) {
        Outcome o = run("const node = el(" + lit(id) + "); if (!node) throw new Error('no element ' + " +
                        lit(id) + "); " + body);
        EXPECT_TRUE(o.ok()) << id << ": " << o;
    }

    bool known(const std::string& cmd) const {
        for (const auto& n : command_names())
            if (n == cmd) return true;
        return false;
    }

    void answer_call(shell::Call& call, const Reply& r) {
        switch (r.kind) {
            case Reply::Kind::Resolve:
                call.resolve(r.json_text);
                break;
            case Reply::Kind::Reject:
                call.reject(r.json_text);
                break;
            case Reply::Kind::Refuse:
                call.refuse({r.json_text});
                break;
            case Reply::Kind::Hold:
                held_[call.command()].push_back(std::move(call));
                break;
        }
    }

    bool handle(shell::Call& call) {
        const std::string cmd = call.command();
        if (!known(cmd)) return false;
        calls_.push_back({cmd, call.arguments()});
        if (auto a = runs_.find(cmd); a != runs_.end()) a->second();
        auto q = queued_.find(cmd);
        if (q != queued_.end() && !q->second.empty()) {
            Reply r = std::move(q->second.front());
            q->second.pop_front();
            answer_call(call, r);
            return true;
        }
        auto s = standing_.find(cmd);
        answer_call(call,
                    s != standing_.end() ? s->second : Reply::error("测试没有安排命令 " + cmd + " 的回答"));
        return true;
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        if (event == WEBKIT_LOAD_FINISHED) ++static_cast<Page*>(data)->loads_;
    }

    void ensure_window() {
        if (app_ && find_view()) return;
        shutdown();
        shell::Builder builder;
        builder.on_command([this](shell::Call& call) { return handle(call); });
        builder.slow_commands(desktop::slow_commands());
        auto built = builder.build(page_context());
        ASSERT_TRUE(built.has_value()) << built.error().message();
        app_ = std::make_unique<shell::Application>(std::move(*built));
        // The window exists once run() reports Ready; the tests then drive
        // the main loop themselves (every wait spins it).
        app_->run([](shell::Application& a, shell::RunEvent event) {
            if (event == shell::RunEvent::Ready) a.handle().exit(0);
        });
        WebKitWebView* view = find_view();
        ASSERT_NE(view, nullptr) << "the shell made no web view";
        g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
        scripts_ = nullptr;
    }

    void restore_window() {
        GtkWindow* w = find_window();
        if (!w) return;
        if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
        gtk_window_deiconify(w);
        gtk_window_resize(w, 1080, 720);
    }

    // Before the page's own scripts: the error log and, unless the page is
    // to start itself, __zuvNoAutoStart.
    void install_scripts(WebKitWebView* view, bool auto_start, const std::string& prelude) {
        WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
        if (scripts_) {
            webkit_user_content_manager_remove_script(content, scripts_);
            webkit_user_script_unref(scripts_);
            scripts_ = nullptr;
        }
        std::string source = R"js((() => {
  const errors = [];
  Object.defineProperty(window, '__zuvTestErrors', { value: errors });
  const said = (v) => { try { return v && v.message ? String(v.message) : JSON.stringify(v); } catch (_) { return String(v); } };
  window.addEventListener('error', (e) => errors.push('error: ' + (e.message || said(e.error))));
  window.addEventListener('unhandledrejection', (e) => errors.push('unhandled rejection: ' + said(e.reason)));
  document.addEventListener('securitypolicyviolation', (e) => errors.push('policy violation: ' + e.effectiveDirective + ' ' + e.blockedURI));
})();)js";
        if (!auto_start) source += "\nwindow.__zuvNoAutoStart = true;";
        source += "\n" + prelude;
        const char* allow[] = {"zuv://app/*", nullptr};
        scripts_ = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(content, scripts_);
    }

    std::unique_ptr<shell::Application> app_;
    WebKitUserScript* scripts_ = nullptr;
    int loads_ = 0;
    int marks_ = 0;
    std::vector<Recorded> calls_;
    std::map<std::string, std::deque<Reply>> queued_;
    std::map<std::string, Reply> standing_;
    std::map<std::string, std::function<void()>> runs_;
    std::map<std::string, std::deque<shell::Call>> held_;
};

// Ends the window before the private display goes away.
class PageEnvironment : public ::testing::Environment {
public:
    void TearDown() override { Page::instance().shutdown(); }
};

inline ::testing::Environment* const kPageEnvironment =
    ::testing::AddGlobalTestEnvironment(new PageEnvironment);

class PageTest : public ::testing::Test {
protected:
    void SetUp() override { page.reset(); }
    void TearDown() override {
        if (!HasFatalFailure() && find_view()) {
            EXPECT_EQ(page.page_errors(), json::array()) << "the page raised errors";
        }
    }

    Page& page = Page::instance();
};

}  // namespace zuv::ui::testing
