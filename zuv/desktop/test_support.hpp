// Shared by the desktop tests: a throwaway data directory set as APPDATA, a
// shared state over a store in it, and answers of the dispatcher as JSON.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zuv/client/app.hpp"
#include "zuv/crypto/keys.hpp"
#include "zuv/desktop/dispatch.hpp"
#include "zuv/store/test_util.hpp"

namespace zuv::desktop::testing {

using store::testing::TempDir;

// An address on which nothing listens: a port the system handed out and
// that was closed again at once.
inline std::string closed_server_url() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        ADD_FAILURE() << "no free port";
    close(fd);
    return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

// A data directory of its own (APPDATA points at its parent), the test
// switches off, and one shared state over "zuv.db" in it.
class DesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("APPDATA", temp_.path().c_str(), 1);
        unsetenv("ZUV_SELFTEST");
        unsetenv("ZUV_FLOWTEST");
        std::filesystem::create_directories(dir());
        state_ = open_state(closed_server_url());
    }

    std::filesystem::path dir() const { return temp_.path() / "zuv"; }

    std::shared_ptr<client::AppState> open_state(const std::string& server_url) {
        auto store = store::Store::open(dir() / "zuv.db");
        EXPECT_TRUE(store) << store.error();
        return std::make_shared<client::AppState>(server_url, std::move(*store));
    }

    // Installs a session with a fresh vault key and no token.
    void unlock() {
        auto set = state_->set_session(
            client::Session::with_key_version("alice", "http://127.0.0.1", crypto::VaultKey::generate(), 1));
        ASSERT_TRUE(set) << set.error();
    }

    Answer run(std::string_view command, const nlohmann::json& args = nlohmann::json::object()) {
        auto answer = run_command(command, args, state_.get());
        EXPECT_TRUE(answer) << command << " is not a command";
        return answer.value_or(Answer{Answer::Kind::Refuse, "no command"});
    }

    // The reply of a command that must succeed.
    nlohmann::json ok(std::string_view command, const nlohmann::json& args = nlohmann::json::object()) {
        Answer a = run(command, args);
        EXPECT_EQ(a.kind, Answer::Kind::Resolve) << command << ": " << a.text;
        return nlohmann::json::parse(a.text, nullptr, false);
    }

    // The message of a command that must fail with a command error.
    std::string failure(std::string_view command, const nlohmann::json& args = nlohmann::json::object()) {
        Answer a = run(command, args);
        EXPECT_EQ(a.kind, Answer::Kind::Reject) << command << ": " << a.text;
        auto j = nlohmann::json::parse(a.text, nullptr, false);
        if (!j.is_object() || !j.contains("message") || j.size() != 1)
            return "not an error record: " + a.text;
        return j["message"].get<std::string>();
    }

    // Runs `f` on the store under its lock.
    template <class F>
    auto with_store(F&& f) {
        auto s = state_->store();
        return f(**s);
    }

    std::int64_t queued() {
        return with_store([](store::Store& s) { return *s.pending_count(); });
    }

    TempDir temp_;
    std::shared_ptr<client::AppState> state_;
};

}  // namespace zuv::desktop::testing
