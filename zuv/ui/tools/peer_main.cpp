// zuv-ui-peer DATA_DIR SERVER_URL LOGIN PASSWORD EDITS GAPS_MS
//
// A second device of LOGIN that keeps changing entries while the program
// runs on the first: signs in with a vault of its own in DATA_DIR, pulls,
// then EDITS times waits, changes the notes of one of the made-up logins
// of zuv-ui-seed (another one each time) and syncs. GAPS_MS is a comma
// list of waits in milliseconds, used in turn ("3000,3000,14000"). Prints
// one line per change ("edit N TITLE pushed=P") and locks at the end. Used
// by scripts/soak.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "zuv/client/app.hpp"
#include "zuv/desktop/dispatch.hpp"
#include "zuv/store/store.hpp"

namespace {

using nlohmann::json;

bool run(zuv::client::AppState& state, const std::string& command, const json& args, json* reply = nullptr) {
    auto answer = zuv::desktop::run_command(command, args, &state);
    if (!answer || answer->kind != zuv::desktop::Answer::Kind::Resolve) {
        std::fprintf(stderr, "zuv-ui-peer: %s failed: %s\n", command.c_str(),
                     answer ? answer->text.c_str() : "no such command");
        return false;
    }
    if (reply) *reply = json::parse(answer->text, nullptr, false);
    return true;
}

std::vector<int> gaps_of(const std::string& text) {
    std::vector<int> gaps;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t comma = text.find(',', at);
        if (comma == std::string::npos) comma = text.size();
        int ms = std::atoi(text.substr(at, comma - at).c_str());
        if (ms <= 0 || ms > 600000) return {};
        gaps.push_back(ms);
        at = comma + 1;
    }
    return gaps;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: zuv-ui-peer DATA_DIR SERVER_URL LOGIN PASSWORD EDITS GAPS_MS\n");
        return 2;
    }
    const int edits = std::atoi(argv[5]);
    const std::vector<int> gaps = gaps_of(argv[6]);
    if (edits < 0 || edits > 100000 || gaps.empty()) {
        std::fprintf(stderr, "zuv-ui-peer: EDITS is 0 to 100000, GAPS_MS a list of 1 to 600000\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    auto store = zuv::store::Store::open(dir / "zuv.db");
    if (!store) {
        std::fprintf(stderr, "zuv-ui-peer: %s\n", store.error().message().c_str());
        return 1;
    }
    auto state = std::make_shared<zuv::client::AppState>(argv[2], std::move(*store));
    json list;
    if (!run(*state, "set_server_url", {{"url", argv[2]}}) ||
        !run(*state, "login", {{"loginName", argv[3]}, {"password", argv[4]}}) ||
        !run(*state, "sync_now", json::object()) || !run(*state, "list_entries", {{"kind", "login"}}, &list))
        return 1;
    std::vector<std::string> uuids;
    for (const auto& row : list)
        if (row.value("title", "").starts_with("站点 ")) uuids.push_back(row.value("uuid", ""));
    if (uuids.empty()) {
        std::fprintf(stderr, "zuv-ui-peer: no made-up login to change\n");
        return 1;
    }
    std::printf("peer %zu logins to change\n", uuids.size());
    std::fflush(stdout);

    for (int i = 1; i <= edits; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(gaps[(i - 1) % gaps.size()]));
        const std::string& uuid = uuids[(static_cast<std::size_t>(i) * 7919) % uuids.size()];
        json detail, report;
        if (!run(*state, "get_entry", {{"uuid", uuid}}, &detail)) return 1;
        json fields = json::object();
        for (const auto& f : detail.value("fields", json::array()))
            fields[f.value("key", "")] = f.value("value", "");
        json change = {{"uuid", uuid},
                       {"kind", detail.value("kind", "login")},
                       {"title", detail.value("title", "")},
                       {"category", detail.contains("category") ? detail["category"] : json(nullptr)},
                       {"tags", detail.value("tags", json::array())},
                       {"notes", "第二台设备改的第 " + std::to_string(i) + " 次"},
                       {"fields", fields}};
        if (!run(*state, "save_entry", change) || !run(*state, "sync_now", json::object(), &report)) return 1;
        std::printf("edit %d %s pushed=%d\n", i, detail.value("title", "").c_str(),
                    report.value("pushed", 0));
        std::fflush(stdout);
    }
    return run(*state, "lock", json::object()) ? 0 : 1;
}
