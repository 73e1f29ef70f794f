// The page's own time on a vault of 1,000 and of 10,000 entries (the
// benchmark's argument): the real page in the
// real shell (the program's window, settings, policy and page files), every
// command answered at once from tables made before timing, so the figures are
// the page's work and the shell's transfer, not the vault's. Each figure runs
// from the user's action (an input event, a click, the sync event reaching
// the page) until the document holds the result and its layout is done:
// a search keystroke until the list is drawn, opening the editor, a save
// until the list is drawn again (and the saved entry open), opening an entry
// until the drawer is drawn, the refresh after a sync event, and scrolling
// the list by one screen until the rows now in view are drawn. The
// conditions look at the page's state and at the rows in view, so they hold
// however many rows the list keeps in the document.
//
// Needs a display: scripts/bench runs zuv-bench under scripts/test-session.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zuv/desktop/context.hpp"
#include "zuv/desktop/replies.hpp"
#include "zuv/shell/application.hpp"
#include "zuv/shell/main_loop_wait.hpp"
#include "zuv/shell/protocol.hpp"
#include "zuv_ui_pages.hpp"

namespace zuv::ui {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::int64_t kNow = 1'709'618'820'000;

std::string number(int i) {
    std::string digits = std::to_string(i);
    return std::string(5 - std::min<std::size_t>(5, digits.size()), '0') + digits;
}

// The vault as the commands answer it, in two versions that differ in the
// first entry (its title and place): a save or a pulled change turns one
// into the other.
class Vault {
public:
    explicit Vault(int entries) : entries_(entries), kinds_(desktop::commands::entry_kinds()) {
        for (int v = 0; v < 2; ++v) {
            std::vector<desktop::EntrySummary> rows;
            rows.reserve(static_cast<std::size_t>(entries));
            for (int i = 0; i < entries; ++i) rows.push_back(summary(i, v));
            lists_[v] = desktop::serialize_list(rows);
            if (v == 0) rows_ = rows;
            std::vector<desktop::EntrySummary> hits;
            for (const auto& row : rows)
                if (row.title.find(kKeyword) != std::string::npos) hits.push_back(row);
            searched_[v] = desktop::serialize_list(hits);
            statuses_[v] = status(v, entries);
        }
        kinds_json_ = desktop::serialize_list(kinds_);
        for (int i = 0; i < entries; ++i) index_[uuid(i)] = i;
    }

    int entries() const { return entries_; }
    const std::vector<desktop::EntrySummary>& rows() const { return rows_; }

    static constexpr const char* kKeyword = "1";

    static std::string uuid(int i) {
        return "00000000-0000-4000-8000-1" + std::to_string(10'000'000'000 + i);
    }
    static std::string title(int i, int version) {
        static const char* const names[] = {"邮箱", "网银", "服务器", "游戏", "论坛", "云盘", "路由器"};
        std::string t = std::string(names[i % 7]) + " " + number(i);
        if (i == 0) t += version == 0 ? " 甲" : " 乙";
        return t;
    }

    void flip() { version_ = 1 - version_; }
    int version() const { return version_; }

    const std::string& list(const json& keyword) const {
        if (!keyword.is_string()) return lists_[version_];
        if (keyword.get<std::string>() == kKeyword) return searched_[version_];
        return empty_;
    }
    const std::string& status() const { return statuses_[version_]; }
    const std::string& kinds() const { return kinds_json_; }

    std::string detail(const std::string& id) const {
        auto found = index_.find(id);
        if (found == index_.end()) return {};
        int i = found->second;
        const auto& kind = kinds_[static_cast<std::size_t>(i) % kinds_.size()];
        desktop::EntryDetail d;
        d.uuid = id;
        d.kind = kind.value;
        d.title = title(i, version_);
        d.notes = "第一行\n第二行";
        for (const auto& f : kind.fields) {
            std::string value = f.ty == "bool" ? "true" : f.key + "-" + number(i);
            d.fields.push_back({f.key, f.label, f.ty, value, f.ty == "secret"});
        }
        d.created_at = kNow - 86'400'000;
        d.updated_at = kNow - i * 60'000LL;
        d.version = 3;
        return d.serialize();
    }

private:
    desktop::EntrySummary summary(int i, int version) const {
        const auto& kind = kinds_[static_cast<std::size_t>(i) % kinds_.size()];
        desktop::EntrySummary s;
        s.uuid = uuid(i);
        s.kind = kind.value;
        s.kind_label = kind.label;
        s.title = title(i, version);
        s.sync_state = i % 50 == 7 ? "dirty" : "synced";
        s.updated_at = kNow - i * 60'000LL + (i == 0 ? version * 1000 : 0);
        return s;
    }

    static std::string status(int version, int entries) {
        return json{{"unlocked", true},
                    {"login_name", "alice"},
                    {"bound", true},
                    {"entries", entries},
                    {"pending", version == 0 ? 200 : 201},
                    {"conflicts", 0},
                    {"server_url", "http://127.0.0.1:8787"},
                    {"last_sync_at", kNow},
                    {"poll_interval_secs", 20},
                    {"self_test", false}}
            .dump();
    }

    int entries_;
    std::vector<desktop::EntrySummary> rows_;
    std::vector<desktop::KindDto> kinds_;
    std::string kinds_json_;
    std::string lists_[2];
    std::string searched_[2];
    std::string statuses_[2];
    std::map<std::string, int> index_;
    std::string empty_ = "[]";
    int version_ = 0;
};

// Helpers the timings use inside the page: `until` resolves once a
// condition on the document holds (checked after every change of it), and
// `time` runs an action and gives the milliseconds until its condition holds
// and style and layout are done.
constexpr const char* kPageHelpers = R"js(
window.__bench = {
  until(done) {
    return new Promise((resolve) => {
      if (done()) return resolve();
      const watch = new MutationObserver(() => { if (done()) { watch.disconnect(); resolve(); } });
      watch.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    });
  },
  settle() {
    document.body.getBoundingClientRect();
    return document.documentElement.offsetHeight;
  },
  async time(act, done) {
    const start = performance.now();
    act();
    await this.until(done);
    this.settle();
    return performance.now() - start;
  },
  sync: null,
};
zuvBridge.onSync(() => { window.__bench.sync = performance.now(); });
)js";

class Bench {
public:
    // The page started on an unlocked vault of `entries` entries, or null
    // with `why` set. One page serves every size: a new size reads the list
    // again.
    static Bench* get(int entries, std::string& why) {
        static std::unique_ptr<Bench> bench;
        static std::string failure;
        if (!bench && failure.empty()) {
            auto made = std::unique_ptr<Bench>(new Bench);
            failure = made->open();
            if (failure.empty()) bench = std::move(made);
        }
        why = failure;
        if (bench && bench->vault_->entries() != entries) bench->vault_ = std::make_unique<Vault>(entries);
        return bench.get();
    }

    Vault& vault() { return *vault_; }

    // Runs `body` as an async function in the page; its value, or nullopt
    // with the failure in `error_`.
    std::optional<json> run(const std::string& body) { return finish(start(body), body); }

    struct Resize {
        double whole = 0;  // from the change of size until the list is laid out for it
        double page = 0;   // from the page's resize event until then
    };

    // A change of the window's size until the page shows the list laid out
    // for it: its view of the new height, covered by rows, checked at every
    // frame the page draws.
    std::optional<Resize> resize_millis(int width, int height) {
        GtkWindow* window = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view_)));
        const std::string body = R"js(
            const list = el('entry-list'), before = list.clientHeight, whole = app.state.entries.length;
            let resized = null;
            window.addEventListener('resize', () => { if (resized === null) resized = performance.now(); });
            await new Promise((resolve) => {
              const check = () => {
                const view = list.getBoundingClientRect(), last = list.lastElementChild;
                const covered = last && (last.getBoundingClientRect().bottom >= view.bottom - 1 ||
                                         last.getAttribute('aria-posinset') === String(whole));
                if (list.clientHeight !== before && covered) resolve(); else requestAnimationFrame(check);
              };
              requestAnimationFrame(check);
            });
            return performance.now() - (resized === null ? performance.now() : resized);)js";
        // The page waits before the window changes: the engine takes the
        // call before it learns of the new size.
        auto pending = start(body);
        auto begin = std::chrono::steady_clock::now();
        gtk_window_resize(window, width, height);
        auto page = finish(pending, body);
        if (!page || !page->is_number()) return std::nullopt;
        return Resize{
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count(),
            page->get<double>()};
    }

    // The milliseconds a timing in the page gave, or nullopt.
    std::optional<double> millis(const std::string& body) {
        auto v = run(body);
        if (!v) return std::nullopt;
        if (!v->is_number()) {
            error_ = "not a time: " + v->dump();
            return std::nullopt;
        }
        return v->get<double>();
    }

    // Back to the whole list on the main view: no drawer, no editor, no search.
    bool home() {
        return run(R"js(
            app.closeEditor();
            app.clearDetail();
            app.showView('main');
            el('search').value = '';
            el('entry-list').scrollTop = 0;
            await app.refreshEntries();
            if (app.state.entries.length !== )js" +
                   std::to_string(vault_->entries()) + R"js() throw new Error('the list is not whole');)js")
            .has_value();
    }

    void emit_sync() {
        (void)app_->handle().emit("zuv://sync", json{{"pulled", 1},
                                                     {"pushed", 0},
                                                     {"conflicts", 0},
                                                     {"noop", false},
                                                     {"cursor", 1},
                                                     {"error", ""},
                                                     {"at", kNow},
                                                     {"outcome", "pulled"}}
                                                    .dump());
    }

    const std::string& error() const { return error_; }

private:
    Bench() = default;

    struct Pending {
        bool done = false;
        std::string text;
    };

    // Starts `body` as an async function in the page.
    std::shared_ptr<Pending> start(const std::string& body) {
        std::string wrapped =
            "const el = (id) => document.getElementById(id); const app = window.app ? window.app._app : "
            "null;\n"
            "try { const value = await (async () => {\n" +
            body +
            "\n})(); return JSON.stringify({ value: value === undefined ? null : value }); }\n"
            "catch (e) { return JSON.stringify({ error: String(e && e.message ? e.message : e) }); }";
        auto result = std::make_shared<Pending>();
        auto* keep = new std::shared_ptr<Pending>(result);
        webkit_web_view_call_async_javascript_function(
            view_, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* res, gpointer data) {
                auto* r = static_cast<std::shared_ptr<Pending>*>(data);
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                    WEBKIT_WEB_VIEW(source), res, &error);
                if (value) {
                    char* text = jsc_value_to_string(value);
                    (*r)->text = text;
                    g_free(text);
                    g_object_unref(value);
                } else {
                    (*r)->text = json{{"error", error ? error->message : "evaluation failed"}}.dump();
                    if (error) g_error_free(error);
                }
                (*r)->done = true;
                delete r;
            },
            keep);
        return result;
    }

    // The value of a started body once it has ended, or nullopt with the
    // failure in `error_`.
    std::optional<json> finish(const std::shared_ptr<Pending>& result, const std::string& body) {
        if (!zuv::shell::testing::wait_until([&] { return result->done; }, 120s)) {
            error_ = "timed out: " + body.substr(0, 80);
            return std::nullopt;
        }
        json j = json::parse(result->text, nullptr, false);
        if (j.is_object() && j.contains("value")) return j["value"];
        error_ = (j.is_object() && j.contains("error") ? j["error"].dump() : result->text) + " in " +
                 body.substr(0, 120);
        return std::nullopt;
    }

    std::string open() {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) return "no display: run it through scripts/bench (scripts/test-session)";
        shell::Builder builder;
        builder.on_command([this](shell::Call& call) { return handle(call); });
        auto built = builder.build(desktop::build_context(pages()).shell);
        if (!built) return built.error().message();
        app_ = std::make_unique<shell::Application>(std::move(*built));
        app_->run([](shell::Application& a, shell::RunEvent event) {
            if (event == shell::RunEvent::Ready) a.handle().exit(0);
        });
        view_ = find_view();
        if (!view_) return "the shell made no web view";
        // Reload with the page's own start held back and the helpers in
        // place before its scripts run.
        WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
        std::string prelude = "window.__zuvNoAutoStart = true;";
        const char* allow[] = {"zuv://app/*", nullptr};
        WebKitUserScript* script =
            webkit_user_script_new(prelude.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
        g_signal_connect(view_, "load-changed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
                             if (e == WEBKIT_LOAD_FINISHED) ++*static_cast<int*>(d);
                         }),
                         &loads_);
        webkit_web_view_load_uri(view_, "zuv://app/index.html");
        if (!zuv::shell::testing::wait_until([&] { return loads_ > 0; }, 120s))
            return "the page did not load";
        if (!run("if (typeof window.zuvApp !== 'object') throw new Error('no zuvApp');")) return error_;
        auto started = run(std::string(kPageHelpers) +
                           "window.app = zuvApp.createApp(zuvBridge, window); await window.app.start();"
                           "return window.app._state.entries.length;");
        if (!started) return error_;
        if (*started != vault_->entries()) return "the page shows " + started->dump() + " entries";
        // Until the sync event's listener is in place, an emitted event is lost.
        if (!zuv::shell::testing::wait_until([&] { return app_->listener_count("main") >= 2; }, 60s))
            return "the page does not listen";
        return {};
    }

    static WebKitWebView* find_view() {
        GList* tops = gtk_window_list_toplevels();
        WebKitWebView* view = nullptr;
        for (GList* l = tops; l && !view; l = l->next) {
            GtkWidget* child = GTK_IS_BIN(l->data) ? gtk_bin_get_child(GTK_BIN(l->data)) : nullptr;
            if (child && WEBKIT_IS_WEB_VIEW(child)) view = WEBKIT_WEB_VIEW(child);
        }
        g_list_free(tops);
        return view;
    }

    bool handle(shell::Call& call) {
        const std::string& cmd = call.command();
        const json& args = call.arguments();
        if (cmd == "status") {
            call.resolve(vault_->status());
        } else if (cmd == "flow_test_plan" || cmd == "remembered_login" || cmd == "report_self_test") {
            call.resolve("null");
        } else if (cmd == "entry_kinds") {
            call.resolve(vault_->kinds());
        } else if (cmd == "list_entries") {
            call.resolve(vault_->list(args.value("keyword", json())));
        } else if (cmd == "get_entry") {
            std::string d = vault_->detail(args.value("uuid", ""));
            if (d.empty())
                call.reject(json{{"message", "没有这条记录"}}.dump());
            else
                call.resolve(d);
        } else if (cmd == "save_entry") {
            vault_->flip();
            call.resolve(json{{"uuid", args.value("uuid", Vault::uuid(0))}}.dump());
        } else if (cmd == "devices" || cmd == "conflicts") {
            call.resolve("[]");
        } else {
            call.reject(json{{"message", "no table for " + cmd}}.dump());
        }
        return true;
    }

    std::unique_ptr<Vault> vault_ = std::make_unique<Vault>(1'000);
    std::unique_ptr<shell::Application> app_;
    WebKitWebView* view_ = nullptr;
    int loads_ = 0;
    std::string error_;
};

// Runs one timing per iteration: `prepare` (untimed, in the page), `before`
// (untimed, here) and `timing` (a __bench.time call in the page), after
// `warmups` rounds untimed.
using Script = std::function<std::string(Bench&, int)>;

// Runs `round` once per iteration, after `warmups` rounds untimed (so that
// the script engine has compiled what runs and the engine has drawn once);
// a round gives its milliseconds, or nullopt with the failure in the
// bench's error. The page starts and ends on the whole list.
using Round = std::function<std::optional<double>(Bench&, int)>;

void timed_rounds(benchmark::State& state, const Round& round, int warmups = 2) {
    std::string why;
    Bench* bench = Bench::get(static_cast<int>(state.range(0)), why);
    if (!bench) return state.SkipWithError(why.c_str());
    if (!bench->home()) return state.SkipWithError(bench->error().c_str());
    int i = 0;
    for (int w = 0; w < warmups; ++w)
        if (!round(*bench, i++)) return state.SkipWithError(bench->error().c_str());
    for (auto _ : state) {
        auto ms = round(*bench, i++);
        if (!ms) return state.SkipWithError(bench->error().c_str());
        state.SetIterationTime(*ms / 1000.0);
    }
    if (!bench->home()) state.SkipWithError(bench->error().c_str());
}

void page_timing(benchmark::State& state, const Script& prepare, const Script& timing,
                 const std::function<void(Bench&)>& before = {}, int warmups = 2) {
    timed_rounds(
        state,
        [&](Bench& bench, int i) -> std::optional<double> {
            if (prepare && !bench.run(prepare(bench, i))) return std::nullopt;
            if (before) before(bench);
            return bench.millis(timing(bench, i));
        },
        warmups);
}

std::string lit(const std::string& text) { return json(text).dump(); }

// The first entry's title once the vault has turned to its other version.
std::string next_title(Bench& bench) { return Vault::title(0, 1 - bench.vault().version()); }

// Types the first character of a search, then erases it: the two keystrokes
// that change the most rows.
void BM_PageSearchKeystroke(benchmark::State& state) {
    page_timing(state, {}, [](Bench& bench, int i) {
        bool typing = i % 2 == 0;
        std::string text = typing ? Vault::kKeyword : "";
        std::string whole = std::to_string(bench.vault().entries());
        std::string rows =
            typing ? "app.state.entries.length < " + whole : "app.state.entries.length === " + whole;
        return "return await __bench.time(() => { const s = el('search'); s.value = " + lit(text) +
               "; s.dispatchEvent(new Event('input', { bubbles: true })); }, () => " + rows +
               " && el('entry-list').firstElementChild);";
    });
}
BENCHMARK(BM_PageSearchKeystroke)
    ->Arg(1'000)
    ->Arg(10'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// "新建" until the editor is up with its fields and the title focused.
void BM_PageOpenEditor(benchmark::State& state) {
    page_timing(
        state, [](Bench&, int) { return std::string("app.closeEditor();"); },
        [](Bench&, int) {
            return std::string(
                "return await __bench.time(() => el('new-entry').click(), () => !el('editor').hidden && "
                "el('editor-fields').children.length > 0 && document.activeElement === el('editor-name'));");
        });
}
BENCHMARK(BM_PageOpenEditor)
    ->Arg(1'000)
    ->Arg(10'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// "保存" on an edited entry until the list is drawn again with it and the
// saved entry is open in the drawer.
void BM_PageSaveToList(benchmark::State& state) {
    page_timing(
        state,
        [](Bench& bench, int) {
            return "await app.selectEntry(" + lit(Vault::uuid(0)) +
                   "); el('detail-body').querySelector('.detail-action.primary').click();"
                   "if (el('editor').hidden) throw new Error('no editor');"
                   "el('editor-name').value = " +
                   lit(next_title(bench)) + ";";
        },
        [](Bench& bench, int) {
            std::string title = lit(next_title(bench));
            return "return await __bench.time(() => el('editor-save').click(), () => "
                   "!el('editor-save').disabled"
                   " && el('editor').hidden && el('entry-list').firstElementChild &&"
                   " el('entry-list').firstElementChild.querySelector('.entry-title').textContent === " +
                   title + " && el('entry-list').firstElementChild.classList.contains('active')" +
                   " && !el('detail-body').hidden && el('detail-body').querySelector('h2') &&" +
                   " el('detail-body').querySelector('h2').textContent === " + title + ");";
        });
}
BENCHMARK(BM_PageSaveToList)
    ->Arg(1'000)
    ->Arg(10'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// "详情" on a row until the drawer shows that entry; the drawer is closed
// before each opening.
void BM_PageOpenEntry(benchmark::State& state) {
    page_timing(
        state, [](Bench&, int) { return std::string("app.clearDetail(); app.showView('main');"); },
        [](Bench&, int i) {
            int row = 3 + i % 2;
            std::string at = "el('entry-list').children[" + std::to_string(row) + "]";
            return "return await __bench.time(() => " + at +
                   ".querySelector('.entry-open').click(), () => "
                   "!el('detail-body').hidden && el('detail-body').querySelector('h2') && "
                   "el('detail-body').querySelector('h2').textContent === " +
                   lit(Vault::title(row, 0)) + " && " + at + ".classList.contains('active'));";
        });
}
BENCHMARK(BM_PageOpenEntry)
    ->Arg(1'000)
    ->Arg(10'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// The page's own share of a search keystroke: the same two keystrokes as
// above with both lists already read once and handed back from the page
// itself, so what is timed is the counts, the tree and the rows in view.
void BM_PageSearchDraw(benchmark::State& state) {
    page_timing(
        state,
        [](Bench&, int i) {
            if (i > 0) return std::string();
            return "const read = zuvBridge.listEntries; const kept = new Map();"
                   "window.__keptLists = kept; window.__readLists = read;"
                   "for (const k of [null, " +
                   lit(Vault::kKeyword) +
                   "]) kept.set(k, await read(k, null, null));"
                   "zuvBridge.listEntries = (k) => Promise.resolve(kept.get(k === undefined ? null : k));";
        },
        [](Bench& bench, int i) {
            bool typing = i % 2 == 0;
            std::string text = typing ? Vault::kKeyword : "";
            std::string whole = std::to_string(bench.vault().entries());
            std::string rows =
                typing ? "app.state.entries.length < " + whole : "app.state.entries.length === " + whole;
            return "return await __bench.time(() => { const s = el('search'); s.value = " + lit(text) +
                   "; s.dispatchEvent(new Event('input', { bubbles: true })); }, () => " + rows +
                   " && el('entry-list').firstElementChild);";
        });
    std::string why;
    if (Bench* bench = Bench::get(static_cast<int>(state.range(0)), why))
        (void)bench->run("if (window.__readLists) zuvBridge.listEntries = window.__readLists;");
}
BENCHMARK(BM_PageSearchDraw)
    ->Arg(1'000)
    ->Arg(10'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// A background pass that pulled one change: from the event reaching the page
// until the list and the sync chip show it.
void BM_PageSyncRefresh(benchmark::State& state) {
    page_timing(
        state,
        [](Bench& bench, int) {
            std::string chip = bench.vault().version() == 0 ? "待同步 201 条" : "待同步 200 条";
            return "__bench.sync = null; window.__synced = __bench.until(() => __bench.sync !== null &&"
                   " el('entry-list').firstElementChild.querySelector('.entry-title').textContent === " +
                   lit(next_title(bench)) + " && el('sync-state').textContent === " + lit(chip) +
                   ").then(() => { __bench.settle(); return performance.now(); });";
        },
        [](Bench&, int) {
            return std::string("const end = await window.__synced; return end - __bench.sync;");
        },
        [](Bench& bench) {
            bench.vault().flip();
            bench.emit_sync();
        });
}
BENCHMARK(BM_PageSyncRefresh)
    ->Arg(1'000)
    ->Arg(10'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// The shell's share of the figures above: one read of the whole list, from
// the call in the page to the rows in its hands, nothing drawn.
void BM_PageListTransfer(benchmark::State& state) {
    page_timing(state, {}, [](Bench& bench, int) {
        return "const start = performance.now(); const rows = await zuvBridge.listEntries(null, null, null);"
               "if (rows.length !== " +
               std::to_string(bench.vault().entries()) +
               ") throw new Error('not the whole list'); return performance.now() - start;";
    });
}
BENCHMARK(BM_PageListTransfer)
    ->Arg(1'000)
    ->Arg(10'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// The three pieces of that transfer that are work and not waiting: the
// reply's text as the command writes it, the shell's check of that text and
// its envelope around it, and the page's parse of the envelope.
void BM_ListReplyText(benchmark::State& state) {
    Vault vault(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(desktop::serialize_list(vault.rows()));
}
BENCHMARK(BM_ListReplyText)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_ListReplyEnvelope(benchmark::State& state) {
    Vault vault(static_cast<int>(state.range(0)));
    const std::string& text = vault.list(json());
    for (auto _ : state) {
        benchmark::DoNotOptimize(shell::is_json(text));
        benchmark::DoNotOptimize(shell::resolved(text));
    }
}
BENCHMARK(BM_ListReplyEnvelope)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_PageListParse(benchmark::State& state) {
    page_timing(state, {}, [](Bench& bench, int) {
        return "const text = '{\"ok\":' + JSON.stringify(await zuvBridge.listEntries(null, null, null)) + "
               "'}';"
               "const start = performance.now(); const rows = JSON.parse(text).ok;"
               "if (rows.length !== " +
               std::to_string(bench.vault().entries()) + ") throw new Error('not the whole list');" +
               "return performance.now() - start;";
    });
}
BENCHMARK(BM_PageListParse)
    ->Arg(1'000)
    ->Arg(10'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// The list scrolled by one screen, down and back up by turns, from setting
// its scroll position until the row now at its top is in the document and
// laid out in view: the frame the scroll waits for and the drawing of the
// rows it brings.
void BM_PageScrollOneScreen(benchmark::State& state) {
    page_timing(
        state,
        [](Bench&, int i) { return std::string(i % 10 == 0 ? "el('entry-list').scrollTop = 0;" : ""); },
        [](Bench&, int i) {
            std::string step = i % 10 < 5 ? "1" : "-1";
            return "const list = el('entry-list');"
                   "const height = list.firstElementChild.getBoundingClientRect().height;"
                   "const target = Math.max(0, list.scrollTop + " +
                   step +
                   " * list.clientHeight);"
                   "const index = Math.floor(target / height);"
                   "const uuid = app.state.entries[index].uuid;"
                   "return await __bench.time(() => { list.scrollTop = target; }, () => {"
                   "  const row = list.querySelector('[data-uuid=\"' + uuid + '\"]');"
                   "  if (!row) return false;"
                   "  const box = row.getBoundingClientRect(), view = list.getBoundingClientRect();"
                   "  return box.bottom > view.top && box.top < view.bottom; });";
        },
        {},
        // A whole round down and up untimed: the engine's first drawing of
        // a scrolled list costs far more than any after it.
        10);
}
BENCHMARK(BM_PageScrollOneScreen)
    ->Arg(1'000)
    ->Arg(10'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

// The window made larger and smaller again by turns, from the change of its
// size until the list is laid out for it, its new view covered by rows
// (BM_PageResize), and the share of that from the page's resize event on
// (BM_PageResizeFromPageEvent; what goes before it is the window system's
// and the engine's). Both are times of their own, so that every run has the
// same columns (no counters) in a table of the figures.
void page_resize(benchmark::State& state, bool from_page_event) {
    timed_rounds(state, [&](Bench& bench, int i) -> std::optional<double> {
        auto ms = i % 2 == 0 ? bench.resize_millis(1280, 860) : bench.resize_millis(1080, 720);
        if (!ms) return std::nullopt;
        return from_page_event ? ms->page : ms->whole;
    });
}
void BM_PageResize(benchmark::State& state) { page_resize(state, false); }
void BM_PageResizeFromPageEvent(benchmark::State& state) { page_resize(state, true); }
BENCHMARK(BM_PageResize)
    ->Arg(1'000)
    ->Arg(10'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK(BM_PageResizeFromPageEvent)
    ->Arg(1'000)
    ->Arg(10'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace
}  // namespace zuv::ui
