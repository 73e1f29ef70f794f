// zuv-ui-seed DATA_DIR SERVER_URL LOGIN PASSWORD
//
// Fills a vault for looking at the page: registers LOGIN on the server,
// saves entries of several kinds through the program's own commands, syncs
// them, changes one more (left waiting for the next sync) and locks the
// vault. DATA_DIR is the program's data directory ($APPDATA/zuv). Used by
// scripts/screenshots.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "zuv/client/app.hpp"
#include "zuv/desktop/dispatch.hpp"
#include "zuv/store/store.hpp"

namespace {

using nlohmann::json;

bool run(zuv::client::AppState& state, const std::string& command, const json& args, json* reply = nullptr) {
    auto answer = zuv::desktop::run_command(command, args, &state);
    if (!answer || answer->kind != zuv::desktop::Answer::Kind::Resolve) {
        std::fprintf(stderr, "zuv-ui-seed: %s failed: %s\n", command.c_str(),
                     answer ? answer->text.c_str() : "no such command");
        return false;
    }
    if (reply) *reply = json::parse(answer->text, nullptr, false);
    return true;
}

json entry(const std::string& kind, const std::string& title, const json& fields,
           const std::string& notes = "", const json& tags = json::array()) {
    return {{"uuid", nullptr}, {"kind", kind},   {"title", title},  {"category", nullptr},
            {"tags", tags},    {"notes", notes}, {"fields", fields}};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: zuv-ui-seed DATA_DIR SERVER_URL LOGIN PASSWORD\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    auto store = zuv::store::Store::open(dir / "zuv.db");
    if (!store) {
        std::fprintf(stderr, "zuv-ui-seed: %s\n", store.error().message().c_str());
        return 1;
    }
    auto state = std::make_shared<zuv::client::AppState>(argv[2], std::move(*store));

    json code;
    if (!run(*state, "set_server_url", {{"url", argv[2]}}) ||
        !run(*state, "generate_recovery_code", json::object(), &code) ||
        !run(*state, "register", {{"loginName", argv[3]}, {"password", argv[4]}, {"recoveryCode", code}}))
        return 1;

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
    if (!run(*state, "sync_now", json::object())) return 1;
    // One change left for the next sync.
    json changed = entry(
        "login", "GitHub",
        {{"username", "alice@example.com"}, {"password", "gh-9Wr!k4sT2m"}, {"urls", "https://github.com"}},
        "工作和个人项目都用这个账号。密码刚换过。", {"工作"});
    json list;
    if (!run(*state, "list_entries", json::object(), &list)) return 1;
    for (const auto& row : list)
        if (row.value("title", "") == "github") changed["uuid"] = row["uuid"];
    if (!run(*state, "save_entry", changed) || !run(*state, "lock", json::object())) return 1;
    std::printf("%zu entries for %s\n", entries.size(), argv[3]);
    return 0;
}
