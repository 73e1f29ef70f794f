// End to end: the program as zuv starts it (its vault, shared state,
// command dispatcher, application context, poll thread and this page)
// against a zuv-server on a free port, under the private Xvfb, driven the
// way a user drives it: register, create an entry in the editor, find it by
// search, reveal its password and copy it with a real click (the clipboard
// is read back), edit it, delete it, and synchronise.
//
// The program's own main() runs the event loop for ever, so this test starts
// the same pieces in its own process and keeps the loop turning itself; that
// is what lets it look into the page.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "zuv/client/app.hpp"
#include "zuv/client/poller.hpp"
#include "zuv/desktop/context.hpp"
#include "zuv/desktop/dispatch.hpp"
#include "zuv/desktop/startup.hpp"
#include "zuv/shell/test_harness.hpp"
#include "zuv_ui_pages.hpp"

namespace zuv::ui::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using shell::testing::eval;
using shell::testing::find_view;
using shell::testing::find_window;
using shell::testing::geometry;
using shell::testing::Outcome;
using shell::testing::wait_until;
using shell::testing::xdotool;

// Key derivation at the program's own work level, under the sanitizers, on
// a shared machine: the waits for a sign-in are generous, and bounded.
constexpr auto kSlow = 180s;
constexpr auto kWait = 30s;

std::string lit(const std::string& text) { return json(text).dump(); }

// zuv-server on a free port of 127.0.0.1, with its data in memory. It dies
// with this process, also when a failure ends the process early (an orphan
// would hold the test's output open).
class Server {
public:
    bool start() {
        int out[2];
        if (pipe(out) != 0) return false;
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(out[1], 1);
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            dup2(devnull, 2);
            close(out[0]);
            close(out[1]);
            execl(ZUV_SERVER_PROGRAM, ZUV_SERVER_PROGRAM, "--data", ":memory:", "--port", "0",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        if (pid_ < 0) {
            close(out[0]);
            return false;
        }
        // The port is the first line it prints.
        std::string line;
        pollfd p{out[0], POLLIN, 0};
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            if (poll(&p, 1, 100) <= 0) continue;
            char c = 0;
            if (read(out[0], &c, 1) != 1) break;
            line.push_back(c);
        }
        close(out[0]);
        if (line.empty() || line.back() != '\n') return false;
        line.pop_back();
        url_ = "http://127.0.0.1:" + line;
        return true;
    }
    ~Server() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    const std::string& url() const { return url_; }

private:
    pid_t pid_ = -1;
    std::string url_;
};

class Program : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/zuv-ui-program.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        data_ = dir;
        setenv("APPDATA", data_.c_str(), 1);

        ASSERT_TRUE(server_.start()) << "zuv-server did not start";

        // The start-up of run_program, step by step.
        auto vault = desktop::open_vault(desktop::data_dir() / desktop::kDatabaseFile, server_.url());
        ASSERT_TRUE(vault.has_value()) << vault.error();
        state_ = std::make_shared<client::AppState>(std::move(vault->server_url), std::move(vault->store));
        // No background pass beside the steps: the manual sync at the end is
        // the one this test judges.
        ASSERT_TRUE(state_->set_poll_interval(0).has_value());
        shell::Builder builder;
        builder.manage(state_);
        desktop::DesktopContext context = desktop::build_context(zuv::ui::pages());
        builder.on_command([updater = context.updater](shell::Call& call) {
            return desktop::dispatch_command(call, updater);
        });
        builder.slow_commands(desktop::slow_commands());
        auto app = builder.build(std::move(context.shell));
        ASSERT_TRUE(app.has_value()) << app.error().message();
        app_ = std::make_unique<shell::Application>(std::move(*app));
        client::poller::spawn(state_, desktop::SyncPublisher(app_->handle()));
        // Ready: the window exists; from here the test turns the loop.
        app_->run([](shell::Application& a, shell::RunEvent event) {
            if (event == shell::RunEvent::Ready) a.handle().exit(0);
        });
        ASSERT_NE(find_view(), nullptr);
    }

    void TearDown() override {
        app_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(data_, ignored);
    }

    json js(const std::string& expr) {
        Outcome o = eval("const el = (id) => document.getElementById(id);\nreturn (" + expr + ");", kWait);
        EXPECT_TRUE(o.ok()) << expr << ": " << o;
        return o.value.value_or(nullptr);
    }
    bool wait_for(const std::string& expr, std::chrono::milliseconds limit = kWait) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Before the page has loaded, its elements are not there yet.
            Outcome o =
                eval("const el = (id) => document.getElementById(id);\nreturn Boolean(" + expr + ");", kWait);
            if (o.ok() && *o.value == true) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            shell::testing::spin_for(20ms);
        }
    }
    void act(const std::string& id, const std::string& body) {
        Outcome o = eval("const node = document.getElementById(" + lit(id) +
                             "); if (!node) throw new Error(" + lit("no element " + id) + "); " + body,
                         kWait);
        ASSERT_TRUE(o.ok()) << id << ": " << o;
    }
    void click(const std::string& id) { act(id, "node.click();"); }
    void type(const std::string& id, const std::string& text) {
        act(id, "node.focus(); node.value = " + lit(text) +
                    "; node.dispatchEvent(new Event('input', { bubbles: true }));");
    }
    void run(const std::string& body) {
        Outcome o = eval("const el = (id) => document.getElementById(id);\n" + body, kWait);
        ASSERT_TRUE(o.ok()) << o;
    }
    std::string text(const std::string& expr) {
        json v = js(expr);
        return v.is_string() ? v.get<std::string>() : v.dump();
    }

    // A press of the pointer on the element `selector` matches, as a user's
    // (a copy needs one: the clipboard is written only in answer to a user).
    void press(const std::string& selector) {
        // Where it is once nothing moves any more (the drawer slides in).
        ASSERT_TRUE(wait_for("document.getAnimations().every((a) => a.playState !== 'running')"));
        json rect =
            js("(() => { const r = document.querySelector(" + lit(selector) +
               ").getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })()");
        ASSERT_TRUE(rect.is_array()) << selector;
        GtkWidget* view = GTK_WIDGET(find_view());
        int vx = 0, vy = 0;
        gtk_widget_translate_coordinates(view, gtk_widget_get_toplevel(view), 0, 0, &vx, &vy);
        auto g = geometry();
        int x = g.x + vx + static_cast<int>(rect[0].get<double>());
        int y = g.y + vy + static_cast<int>(rect[1].get<double>());
        ASSERT_TRUE(xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"}));
    }

    std::optional<std::string> clipboard() {
        gchar* got = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
        if (!got) return std::nullopt;
        std::string out = got;
        g_free(got);
        return out;
    }

    bool anywhere(const std::string& secret) {
        return js("(() => { const s = " + lit(secret) +
                  "; if (document.documentElement.outerHTML.includes(s)) return true;"
                  " for (const n of document.querySelectorAll('input, textarea'))"
                  "   if (String(n.value).includes(s)) return true; return false; })()") == true;
    }

    // The password row of the open drawer.
    const std::string password_row =
        "Array.from(document.querySelectorAll('#detail-body .detail-field-row'))"
        ".find((r) => r.querySelector('.field > span').textContent === '密码')";

    std::filesystem::path data_;
    Server server_;
    std::shared_ptr<client::AppState> state_;
    std::unique_ptr<shell::Application> app_;
};

TEST_F(Program, CreateFindRevealCopyEditAndDeleteAnEntry) {
    const std::string first = "pw-first-" + std::to_string(getpid());
    const std::string second = "pw-second-" + std::to_string(getpid());

    // A fresh vault starts on the log-in screen; a new account is registered.
    ASSERT_TRUE(wait_for("!el('view-login').hidden", kSlow)) << "the page did not start";
    click("to-register");
    type("register-name", "e2e-" + std::to_string(getpid()));
    type("register-password", "correct horse 42");
    type("register-confirm", "correct horse 42");
    ASSERT_TRUE(wait_for("!el('register-go').disabled"));
    click("register-go");
    ASSERT_TRUE(wait_for("!el('new-vault-recovery').hidden", kSlow))
        << text("el('register-output').textContent");
    EXPECT_EQ(text("el('new-vault-recovery-code').textContent.slice(0, 3)"), "ZU-");
    act("new-vault-recovery-ack",
        "node.checked = true; node.dispatchEvent(new Event('change', { bubbles: true }));");
    click("new-vault-recovery-done");
    ASSERT_TRUE(wait_for("!el('view-main').hidden && el('editor-kind').options.length === 9"));

    // Created in the editor; the saved entry opens in the drawer.
    click("new-entry");
    ASSERT_EQ(text("el('editor-kind').value"), "login");
    type("editor-name", "E2E 邮箱");
    type("field-username", "alice@example.com");
    type("field-password", first);
    type("field-urls", "https://mail.example");
    click("editor-save");
    ASSERT_TRUE(
        wait_for("el('editor').hidden && el('detail-body').querySelector('.detail-heading h2') !== null"))
        << text("el('editor-output').textContent");
    EXPECT_EQ(text("el('detail-body').querySelector('.detail-heading h2').textContent"), "E2E 邮箱");
    EXPECT_EQ(text("el('detail-body').querySelector('.detail-version').textContent"), "等待首次同步");
    EXPECT_FALSE(anywhere(first)) << "the password is masked";

    // Found by search, in either case, and not by another word.
    click("detail-back");
    type("search", "nothing-like-it");
    ASSERT_TRUE(wait_for("el('entry-list').children.length === 0 && !el('list-empty').hidden"));
    type("search", "E2E");
    ASSERT_TRUE(wait_for("el('entry-list').children.length === 1"));
    EXPECT_EQ(text("el('entry-list').querySelector('.entry-title').textContent"), "e2e 邮箱");
    EXPECT_EQ(text("el('entry-list').querySelector('.entry-meta').textContent"), "登录口令 · 待同步");
    run("el('entry-list').querySelector('.entry-open').click();");
    ASSERT_TRUE(wait_for(password_row + " !== undefined"));

    // Revealed, then copied with a real click: the clipboard holds it.
    run(password_row + ".querySelector('.detail-icon-button').click();");
    EXPECT_EQ(text(password_row + ".querySelector('.detail-field-value').textContent"), first);
    run(password_row + ".querySelectorAll('.detail-icon-button')[1].id = 'e2e-copy';");
    press("#e2e-copy");
    EXPECT_TRUE(wait_until([&] { return clipboard() == std::optional<std::string>(first); }, kWait))
        << "the clipboard holds " << clipboard().value_or("nothing");
    EXPECT_NE(text("el('e2e-copy').title"), "复制失败");

    // Edited: the new password replaces the old one.
    run("el('detail-body').querySelector('.detail-actions .primary').click();");
    ASSERT_TRUE(wait_for("!el('editor').hidden"));
    EXPECT_EQ(text("el('field-password').value"), first);
    type("field-password", second);
    run("el('detail-body').firstChild.setAttribute('data-e2e-before', '1');");
    click("editor-save");
    ASSERT_TRUE(wait_for("el('editor').hidden && !document.querySelector('[data-e2e-before]') && " +
                         password_row + " !== undefined"))
        << text("el('editor-output').textContent");
    run(password_row + ".querySelector('.detail-icon-button').click();");
    EXPECT_EQ(text(password_row + ".querySelector('.detail-field-value').textContent"), second);
    EXPECT_EQ(
        text("Array.from(el('detail-body').querySelectorAll('.detail-field-value')).map((v) => v.textContent)"
             ".join('|')"),
        "alice@example.com|" + second + "|https://mail.example");

    // Deleted: gone from the list and from the drawer.
    run("el('detail-body').querySelector('.detail-actions .danger').click();");
    ASSERT_TRUE(wait_for("el('view-detail').hidden && el('entry-list').children.length === 0"));
    type("search", "");
    ASSERT_TRUE(wait_for("el('list-title').textContent === '全部条目（0）'"));
    EXPECT_EQ(text("el('list-empty').textContent"), "还没有条目。点「新建」开始。");
    EXPECT_FALSE(anywhere(first));
    EXPECT_FALSE(anywhere(second));

    // A manual sync pushes the tombstone; nothing is left pending.
    click("sync-state");
    ASSERT_TRUE(wait_for("el('sync-state').textContent === '已同步'", kSlow))
        << text("el('sync-state').title");
}

}  // namespace
}  // namespace zuv::ui::testing
