// zuv-ui-seed DATA_DIR SERVER_URL LOGIN PASSWORD CODE_FILE [BULK POLL_SECS]
//
// Fills a vault for looking at the page: registers LOGIN on the server
// (writing its recovery code to CODE_FILE), saves entries of several kinds
// through the program's own commands (and BULK made-up logins besides, with
// the background sync every POLL_SECS seconds) and syncs them. A second device (a
// vault of its own in DATA_DIR/../other-device) then signs in, changes one
// entry and syncs; this device changes the same entry without syncing, so
// the program's first sync meets a conflict. The vault is left locked.
// DATA_DIR is the program's data directory ($APPDATA/zuv). Used by
// scripts/screenshots and scripts/soak.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "zuv/client/app.hpp"
#include "zuv/desktop/dispatch.hpp"
#include "zuv/store/store.hpp"

namespace {

using nlohmann::json;

// Hands one command to the dispatcher. Only an answer of kind Resolve counts as success; a missing
// answer or another kind is reported on stderr and gives false. Callers chain calls with ||, so
// the first failure stops the sequence and the later commands are not sent.
bool run(zuv::client::AppState& state, const std::string& command, const json& args, json* reply = nullptr) {
    auto answer = zuv::desktop::run_command(command, args, &state);
    if (!answer || answer->kind != zuv::desktop::Answer::Kind::Resolve) {
        std::fprintf(stderr, "zuv-ui-seed: %s failed: %s\n", command.c_str(),
                     answer ? answer->text.c_str() : "no such command");
        return false;
    }
    // Exceptions are turned off for this parse, so text that is not JSON yields a discarded value
    // instead of throwing. After a failed command the caller's reply keeps its old value.
    if (reply) *reply = json::parse(answer->text, nullptr, false);
    return true;
}

// Each device is an AppState over a store file in its own directory, so two of them in one process
// behave as separate clients of the same server. Returns null once the reason has been printed.
std::shared_ptr<zuv::client::AppState> open_device(const std::filesystem::path& dir,
                                                   const std::string& server) {
    std::error_code ec;
    // This overload does not throw. The code is not looked at; whether the device can be used is
    // decided by Store::open below.
    std::filesystem::create_directories(dir, ec);
    auto store = zuv::store::Store::open(dir / "zuv.db");
    if (!store) {
        std::fprintf(stderr, "zuv-ui-seed: %s\n", store.error().message().c_str());
        return nullptr;
    }
    return std::make_shared<zuv::client::AppState>(server, std::move(*store));
}

// Builds the argument of save_entry. The null uuid makes it a new entry; the two later edits
// overwrite it with the uuid of an entry already saved.
json entry(const std::string& kind, const std::string& title, const json& fields,
           const std::string& notes = "", const json& tags = json::array()) {
    return {{"uuid", nullptr}, {"kind", kind},   {"title", title},  {"category", nullptr},
            {"tags", tags},    {"notes", notes}, {"fields", fields}};
}

}  // namespace

int main(int argc, char** argv) {
    // Five arguments or seven: BULK and POLL_SECS come together or not at all.
    if (argc != 6 && argc != 8) {
        std::fprintf(stderr,
                     "usage: zuv-ui-seed DATA_DIR SERVER_URL LOGIN PASSWORD CODE_FILE [BULK POLL_SECS]\n");
        return 2;
    }
    const int bulk = argc == 8 ? std::atoi(argv[6]) : 0;
    // -1 marks an interval that was not given, because 0 is an accepted value and is passed on.
    const int poll_secs = argc == 8 ? std::atoi(argv[7]) : -1;
    if (argc == 8 && (bulk < 0 || bulk > 100000 || poll_secs < 0)) {
        std::fprintf(stderr, "zuv-ui-seed: BULK is 0 to 100000, POLL_SECS 0 or more\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    auto state = open_device(dir, argv[2]);
    if (!state) return 1;

    json code;
    // Order matters: the server must be set before registering, and register takes the very code
    // generated just before it.
    if (!run(*state, "set_server_url", {{"url", argv[2]}}) ||
        !run(*state, "generate_recovery_code", json::object(), &code) ||
        !run(*state, "register", {{"loginName", argv[3]}, {"password", argv[4]}, {"recoveryCode", code}}))
        return 1;
    {
        // The file is written only after registration succeeded. A failed open also leaves the
        // stream in a failed state, so the single flush check covers opening and writing.
        std::ofstream out(argv[5], std::ios::trunc);
        out << code.get<std::string>() << "\n";
        if (!out.flush()) {
            std::fprintf(stderr, "zuv-ui-seed: cannot write %s\n", argv[5]);
            return 1;
        }
    }

    // One entry for each of eight kinds. The first one is the entry that both devices change
    // later.
    const json entries = json::array({
        entry("login", "GitHub",
              {{"username", "alice@example.com"},
               {"password", "gh-7Qm!x2pL9v"},
               {"urls", "https://github.com"}},
              "工作和个人项目都用这个账号。", {"工作"}),
        entry("bank", "招商银行储蓄卡",
              {{"bank_name", "招商银行"},
               {"account_name", "张晓"},
               {"card_no", "6225 8801 2345 6789"},
               {"card_type", "借记卡"},
               {"pin", "402917"}}),
        entry("server", "生产环境跳板机",
              {{"host", "10.20.0.8"},
               {"port", "22"},
               {"protocol", "SSH"},
               {"username", "deploy"},
               {"password", "Jmp#2024-ops"}}),
        entry("email", "公司邮箱",
              {{"address", "zhang.xiao@example.com"},
               {"password", "mail-app-8831"},
               {"imap_host", "imap.example.com"}}),
        entry("website", "京东",
              {{"url", "https://www.jd.com"}, {"username", "zhangxiao88"}, {"password", "Jd@shop2024"}}),
        entry("game", "Steam",
              {{"platform", "Steam"},
               {"account", "xiao_steam"},
               {"password", "st3am-P4ss"},
               {"region", "国服"}}),
        entry("cdkey", "Office 2021 专业版",
              {{"key", "XXXXX-7Q2MK-PL9VX-88JDF-3KQ2Z"}, {"product", "Office 2021"}, {"redeemed", "true"}}),
        entry("note", "家里的 Wi-Fi", {{"body", "网络名：ZhangHome-5G\n密码：sunny-day-2024"}}),
    });
    json saved;
    for (const auto& e : entries)
        if (!run(*state, "save_entry", e, &saved)) return 1;
    // Entry 15, for example, gets both a note and a tag, entry 3 only a note, entry 5 only a tag
    // and entry 1 neither. zuv-ui-peer picks its entries by this title prefix, so the two must
    // stay the same.
    for (int i = 1; i <= bulk; ++i) {
        const std::string n = std::to_string(i);
        json made =
            entry("login", "站点 " + n,
                  {{"username", "user" + n + "@example.com"},
                   {"password", "pw-" + n + "-Xq7!"},
                   {"urls", "https://site" + n + ".example.com"}},
                  i % 3 == 0 ? "第 " + n + " 条" : "", i % 5 == 0 ? json::array({"工作"}) : json::array());
        if (!run(*state, "save_entry", made, &saved)) return 1;
    }
    if (poll_secs >= 0 && !run(*state, "set_poll_interval", {{"seconds", poll_secs}})) return 1;
    // The entries must be on the server before the second device signs in, or its pull would not
    // bring the one it changes.
    if (!run(*state, "sync_now", json::object())) return 1;
    json list;
    if (!run(*state, "list_entries", json::object(), &list)) return 1;
    // Stays null until a row matches, which is what the check after the loop relies on.
    json github_uuid;
    for (const auto& row : list)
        if (row.value("title", "") == "github") github_uuid = row["uuid"];  // listed titles are lower case
    if (github_uuid.is_null()) {
        std::fprintf(stderr, "zuv-ui-seed: the saved entry is not listed\n");
        return 1;
    }

    // The second device changes the entry and syncs first.
    auto other = open_device(dir.parent_path() / "other-device", argv[2]);
    if (!other) return 1;
    json other_change = entry(
        "login", "GitHub",
        {{"username", "alice@example.com"}, {"password", "gh-3Tz!q8Wd5n"}, {"urls", "https://github.com"}},
        "工作和个人项目都用这个账号。", {"工作", "家里"});
    // With the shared uuid the save edits the existing entry instead of adding a second one.
    other_change["uuid"] = github_uuid;
    // The account exists already, so this device logs in instead of registering. The first sync
    // fetches the entry, the second sends the change.
    if (!run(*other, "set_server_url", {{"url", argv[2]}}) ||
        !run(*other, "login", {{"loginName", argv[3]}, {"password", argv[4]}}) ||
        !run(*other, "sync_now", json::object()) || !run(*other, "save_entry", other_change) ||
        !run(*other, "sync_now", json::object()) || !run(*other, "lock", json::object()))
        return 1;

    // This device's change of the same entry waits for the program's first sync.
    json changed = entry(
        "login", "GitHub",
        {{"username", "alice@example.com"}, {"password", "gh-9Wr!k4sT2m"}, {"urls", "https://github.com"}},
        "工作和个人项目都用这个账号。密码刚换过。", {"工作"});
    changed["uuid"] = github_uuid;
    // No sync_now between these two: it would meet the conflict here and leave none for the
    // program.
    if (!run(*state, "save_entry", changed) || !run(*state, "lock", json::object())) return 1;
    // Both edits reuse an existing uuid, so they add nothing to the count: BULK 100 prints 108.
    std::printf("%zu entries for %s, one change in conflict with a second device\n", entries.size() + bulk,
                argv[3]);
    return 0;
}
