// Tables for the tests of the vault views (list, drawer, editor, paste and
// import, settings, recovery): a kind table shaped like the program's
// (a few of its kinds), list rows, opened entries, previews, and a test
// base that starts the page on an unlocked vault.
#pragma once

#include <string>

#include "zuv/ui/page_harness.hpp"

namespace zuv::ui::testing {

inline json field_def(const std::string& key, const std::string& label, const std::string& ty) {
    return {{"key", key}, {"label", label}, {"ty", ty}, {"searchable", ty == "text"}};
}

// login, website, cdkey, note and other, in the program's order.
inline json kinds() {
    return json::array(
        {{{"value", "login"},
          {"label", "登录口令"},
          {"fields",
           json::array({field_def("username", "用户名", "text"), field_def("password", "密码", "secret"),
                        field_def("urls", "网址", "multiline"),
                        field_def("totp_secret", "TOTP 密钥", "secret")})}},
         {{"value", "bank"},
          {"label", "银行卡"},
          {"fields",
           json::array({field_def("bank_name", "开户行", "text"), field_def("card_no", "卡号", "secret")})}},
         {{"value", "website"},
          {"label", "网站"},
          {"fields", json::array({field_def("url", "网址", "text"), field_def("username", "用户名", "text"),
                                  field_def("password", "密码", "secret")})}},
         {{"value", "cdkey"},
          {"label", "CDKEY"},
          {"fields",
           json::array({field_def("key", "CDKEY", "secret"), field_def("product", "产品 / 游戏", "text"),
                        field_def("redeemed", "是否已兑换", "bool")})}},
         {{"value", "note"},
          {"label", "笔记"},
          {"fields", json::array({field_def("body", "内容", "multiline")})}},
         {{"value", "other"}, {"label", "其他"}, {"fields", json::array()}}});
}

// An update time; tests compare what the page shows with its own formatTime.
inline constexpr long long kUpdatedAt = 1709618820000;

inline json summary(const std::string& uuid, const std::string& kind, const std::string& kind_label,
                    const std::string& title, const std::string& sync_state = "synced") {
    return {{"uuid", uuid},
            {"kind", kind},
            {"kind_label", kind_label},
            {"title", title},
            {"sync_state", sync_state},
            {"deleted", false},
            {"updated_at", kUpdatedAt}};
}

inline json field(const std::string& key, const std::string& label, const std::string& ty,
                  const std::string& value) {
    return {{"key", key}, {"label", label}, {"ty", ty}, {"value", value}, {"secret", ty == "secret"}};
}

// An opened login entry; `changes` replaces keys.
inline json login_detail(const std::string& uuid, const std::string& password,
                         const json& changes = json::object()) {
    json d = {{"uuid", uuid},
              {"kind", "login"},
              {"title", "Mail"},
              {"category", nullptr},
              {"tags", json::array()},
              {"notes", ""},
              {"fields", json::array({field("username", "用户名", "text", "alice"),
                                      field("password", "密码", "secret", password),
                                      field("urls", "网址", "multiline", ""),
                                      field("totp_secret", "TOTP 密钥", "secret", "")})},
              {"created_at", 0},
              {"updated_at", kUpdatedAt},
              {"version", 3}};
    for (auto& [key, value] : changes.items()) d[key] = value;
    return d;
}

inline json preview(const json& changes = json::object()) {
    json p = {{"kind", "login"},          {"switched_from", nullptr}, {"title", ""},
              {"category", nullptr},      {"tags", json::array()},    {"notes", ""},
              {"fields", json::object()}, {"placed", json::array()},  {"unplaced", json::array()},
              {"needs_title", false},     {"suggested_kind", nullptr}};
    for (auto& [key, value] : changes.items()) p[key] = value;
    return p;
}

inline json placed(const std::string& key, const std::string& label) {
    return {{"key", key}, {"label", label}, {"secret", false}};
}

inline json unplaced(int n) {
    json list = json::array();
    for (int i = 0; i < n; ++i) list.push_back({{"line", "行 " + std::to_string(i)}, {"reason", "认不出"}});
    return list;
}

inline const json kUnlocked = status({{"unlocked", true}, {"bound", true}, {"login_name", "alice"}});
inline const json kLocked = status({{"unlocked", false}, {"bound", true}, {"login_name", "alice"}});

class VaultTest : public PageTest {
protected:
    // Starts on the main view of an unlocked vault whose list is `rows`.
    void start_unlocked(const json& rows = json::array()) {
        page.answer("status", kUnlocked);
        page.answer("entry_kinds", kinds());
        page.answer("list_entries", rows);
        page.start();
        ASSERT_TRUE(page.wait_for("window.appStarted && !el('view-main').hidden"));
        ASSERT_TRUE(page.wait_for("el('editor-kind').options.length === 6"));
    }

    // Returns once every command the page sent before it has reached the
    // tables: the page's calls travel in order.
    void barrier() {
        Outcome o = page.run("await zuvBridge.flowTestPlan();");
        ASSERT_TRUE(o.ok()) << o;
    }

    // Whether `secret` is anywhere in the page: its markup, its text, or the
    // value of any input or text area.
    bool anywhere(const std::string& secret) {
        return page.js("(() => { const s = " + lit(secret) +
                       "; if (document.documentElement.outerHTML.includes(s)) return true;"
                       " if (document.documentElement.textContent.includes(s)) return true;"
                       " for (const n of document.querySelectorAll('input, textarea'))"
                       "   if (String(n.value).includes(s)) return true;"
                       " return false; })()") == true;
    }

    // A clipboard that records what the page writes (the real one needs a
    // user gesture): `works` false makes it refuse.
    void fake_clipboard(bool works = true) {
        Outcome o =
            page.run(std::string("window.__copied = []; Object.defineProperty(navigator, 'clipboard', "
                                 "{ configurable: true, value: { writeText: (t) => ") +
                     (works ? "{ window.__copied.push(t); return Promise.resolve(); }"
                            : "Promise.reject(new Error('refused'))") +
                     " } });");
        ASSERT_TRUE(o.ok()) << o;
    }

    // Keeps the copy buttons' 1200 ms label timers from running until the
    // test runs them (window.__runCopyTimers()), so no check depends on how
    // fast the machine is.
    void hold_copy_timers() {
        Outcome o = page.run(R"(
            window.__copyTimers = [];
            const real = window.setTimeout.bind(window);
            window.setTimeout = (fn, ms, ...rest) => {
                if (ms !== 1200) return real(fn, ms, ...rest);
                window.__copyTimers.push(fn);
                return 0;
            };
            window.__runCopyTimers = () => { for (const fn of window.__copyTimers.splice(0)) fn(); };)");
        ASSERT_TRUE(o.ok()) << o;
    }

    // Clicks the first element matching `selector` inside the element `id`.
    void click_in(const std::string& id, const std::string& selector) {
        Outcome o =
            page.run("const n = el(" + lit(id) + ").querySelector(" + lit(selector) +
                     "); if (!n) throw new Error('nothing matches ' + " + lit(selector) + "); n.click();");
        ASSERT_TRUE(o.ok()) << o;
    }
};

}  // namespace zuv::ui::testing
