// Saving and synchronising through the commands against a zuv-server: entries
// too large for the server, a server that takes less than ours, the passes
// around a recovery and a fresh device's first pass.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "zuv/client/account.hpp"
#include "zuv/client/poller.hpp"
#include "zuv/crypto/record.hpp"
#include "zuv/desktop/test_support.hpp"
#include "zuv/server/server.hpp"
#include "zuv/server/test_server.hpp"

namespace zuv::desktop {
namespace {

using nlohmann::json;

// Printable text that does not compress, as the payload codec would
// otherwise shrink it.
std::string noise(std::size_t size, std::uint64_t seed) {
    std::string out(size, ' ');
    std::uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
    for (char& c : out) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(33 + (x >> 32) % 94);
    }
    return out;
}

class SyncCommands : public testing::DesktopTest {
protected:
    void SetUp() override {
        client::account::testing::set_work_level(crypto::KdfWork::TestOnly);
        DesktopTest::SetUp();
    }

    // A server of our own program, signed in to as alice.
    void sign_up_at(const std::string& url) {
        ASSERT_TRUE(state_->set_server_url(url));
        const std::string code = ok("generate_recovery_code");
        ok("register", {{"loginName", "alice"}, {"password", "pw-alice-1"}, {"recoveryCode", code}});
    }
    void start_server() {
        auto server = server::TestServer::start();
        ASSERT_TRUE(server) << server.error();
        server_.emplace(std::move(*server));
        sign_up_at(server_->base_url());
    }

    json save_note(const std::string& title, std::size_t size) {
        return ok("save_entry", {{"kind", "note"}, {"title", title}, {"notes", noise(size, ++seed_)}});
    }

    // Every record identifier the server holds for the account.
    std::set<std::string> on_server() {
        auto backend = state_->client();
        EXPECT_TRUE(backend);
        std::set<std::string> out;
        std::int64_t since = 0;
        for (;;) {
            auto page = (*backend)->pull(since, 1000);
            EXPECT_TRUE(page) << page.error();
            if (!page) return out;
            for (const auto& r : page->records) out.insert(r.record_uuid);
            since = page->next_since;
            if (!page->has_more) return out;
        }
    }

    // Two devices of one account and the entry "u-c" that both change: this
    // device's state_ and a second one, other_.
    void save_on(client::AppState& on, json fields, const std::string& title) {
        json args = {{"uuid", "u-c"}, {"kind", "login"}, {"title", title}};
        if (!fields.is_null()) args["fields"] = std::move(fields);
        Answer a = *run_command("save_entry", args, &on);
        EXPECT_EQ(a.kind, Answer::Kind::Resolve) << a.text;
    }
    // What this device reads as the entry: its title, password and version.
    std::tuple<std::string, std::string, std::int64_t> shown() {
        json d = ok("get_entry", {{"uuid", "u-c"}});
        std::string password;
        for (const auto& f : d["fields"])
            if (f["key"] == "password") password = f["value"];
        return {d["title"].get<std::string>(), password, d["version"].get<std::int64_t>()};
    }
    json on_other(std::string_view command, const json& args = json::object()) {
        Answer a = *run_command(command, args, &*other_);
        EXPECT_EQ(a.kind, Answer::Kind::Resolve) << command << ": " << a.text;
        return json::parse(a.text, nullptr, false);
    }

    // This device saves the entry as "邮箱" with "pw-first" and pushes it
    // (version 1); the second device pulls it, saves it as "邮箱（另一台）"
    // with "pw-other" and pushes that (version 2), unseen by this device.
    void changed_on_both_sides_of_version_one() {
        start_server();
        save_on(*state_, {{"password", "pw-first"}}, "邮箱");
        ASSERT_EQ(ok("sync_now")["error"], "");
        ASSERT_EQ(shown(), (std::tuple{std::string("邮箱"), std::string("pw-first"), std::int64_t{1}}));

        auto opened = store::Store::open(other_dir_ / "zuv.db");
        ASSERT_TRUE(opened) << opened.error();
        other_.emplace(server_->base_url(), std::move(*opened));
        on_other("login", {{"loginName", "alice"}, {"password", "pw-alice-1"}});
        ASSERT_EQ(on_other("sync_now")["pulled"], 1);
        save_on(*other_, {{"password", "pw-other"}}, "邮箱（另一台）");
        ASSERT_EQ(on_other("sync_now")["pushed"], 1);
    }

    std::optional<server::TestServer> server_;
    std::uint64_t seed_ = 0;
    testing::TempDir other_dir_;
    std::optional<client::AppState> other_;
};

TEST_F(SyncCommands, A12MiBNoteIsRefusedAtSaveAndASmallLoginStillReachesTheServer) {
    start_server();
    const std::string refusal =
        failure("save_entry", {{"kind", "note"}, {"title", "大笔记"}, {"notes", noise(12u << 20, 1)}});
    EXPECT_TRUE(refusal.starts_with("这条条目太大了：加密后有 ")) << refusal;
    EXPECT_TRUE(
        refusal.ends_with(" MiB，一条最多只能 2 MiB（再大就同步不上去了）；请删短一些或拆成几条再保存"))
        << refusal;
    EXPECT_EQ(queued(), 0);  // nothing staged
    EXPECT_EQ(ok("status")["entries"], 0);

    json login = ok("save_entry", {{"kind", "login"}, {"title", "邮箱"}, {"fields", {{"password", "pw"}}}});
    json report = ok("sync_now");
    EXPECT_EQ(report["error"], "");
    EXPECT_EQ(report["pushed"], 1);
    EXPECT_EQ(on_server(), (std::set<std::string>{login["uuid"]}));
}

TEST_F(SyncCommands, TwoHundredEntriesOf60KBAllReachTheServer) {
    start_server();
    std::set<std::string> saved;
    for (int i = 0; i < 200; ++i) saved.insert(save_note("条目 " + std::to_string(i), 60'000)["uuid"]);
    json report = ok("sync_now");
    EXPECT_EQ(report["error"], "");
    EXPECT_EQ(report["pushed"], 200);
    EXPECT_EQ(queued(), 0);
    EXPECT_EQ(on_server(), saved);
}

// A change queued before the store capped them (written into the outbox
// here): the server refuses it, everything else goes out, and it stays
// queued, named by its title.
TEST_F(SyncCommands, AnOversizedChangeQueuedBeforeIsNamedByItsTitleAndStaysQueued) {
    start_server();
    std::set<std::string> saved;
    for (int i = 0; i < 3; ++i) saved.insert(save_note("小 " + std::to_string(i), 100)["uuid"]);

    const std::string big = "5b0a6e58-0000-4000-8000-000000000001";
    crypto::EntryPayload payload;
    payload.uuid = big;
    payload.kind = crypto::EntryKind::Note;
    payload.title = "旧的大笔记";
    payload.notes = noise(9u << 20, 99);
    auto sealed = state_->with_vault_key(
        [&](const crypto::VaultKey& key) { return crypto::record::seal_payload(key, payload); });
    ASSERT_TRUE(sealed);
    {
        static constexpr char hex[] = "0123456789abcdef";
        std::string blob;
        blob.reserve(sealed->size() * 2);
        for (std::uint8_t b : *sealed) {
            blob += hex[b >> 4];
            blob += hex[b & 15];
        }
        store::testing::RawDb raw(dir() / "zuv.db");
        raw.exec(
            "INSERT INTO outbox (record_uuid, kind, payload_blob, base_version, updated_at, deleted, "
            "search_text, local_hash, created_at) VALUES ('" +
            big + "', 'note', X'" + blob + "', 0, 1, 0, '', '" + store::content_hash(*sealed) + "', 1)");
    }
    for (int i = 3; i < 5; ++i) saved.insert(save_note("小 " + std::to_string(i), 100)["uuid"]);

    for (int pass = 0; pass < 2; ++pass) {
        json report = ok("sync_now");
        EXPECT_EQ(report["error"],
                  "有 1 条改动太大，服务器不收，还留在待同步里：「旧的大笔记」；其余的改动都同步了。"
                  "请把它删短一些或拆成几条再保存");
        EXPECT_EQ(report["outcome"], "fatal");
        EXPECT_EQ(report["pushed"], pass == 0 ? 5 : 0);
        // The rest went through: background sync keeps to its interval.
        EXPECT_EQ(state_->poll().failures(), 0u);
        EXPECT_EQ(queued(), 1);
        EXPECT_TRUE(with_store([&](store::Store& s) { return s.pending_change(big)->has_value(); }));
        EXPECT_EQ(on_server(), saved);
    }
}

// A server that takes smaller bodies than ours: batches shrink until they
// pass, and an entry within our cap that it still refuses is named.
TEST_F(SyncCommands, AServerWithASmallerLimitGetsEverythingItTakes) {
    server::Options options;
    options.port = 0;
    options.max_body = 1 << 20;
    auto small = server::Server::open(options);
    ASSERT_TRUE(small) << small.error();
    (*small)->start();
    sign_up_at((*small)->base_url());

    std::set<std::string> saved;
    for (int i = 0; i < 40; ++i) saved.insert(save_note("条目 " + std::to_string(i), 100'000)["uuid"]);
    save_note("大附件", 1'500'000);
    json report = ok("sync_now");
    EXPECT_EQ(
        report["error"],
        "有 1 条改动太大，服务器不收，还留在待同步里：「大附件」；其余的改动都同步了。请把它删短一些或拆成"
        "几条再保存");
    EXPECT_EQ(report["pushed"], 40);
    EXPECT_EQ(queued(), 1);
    EXPECT_EQ(on_server(), saved);
}

// The session of an opened recovery holds a token the server takes only to
// complete the recovery: no pass runs on it, so none fails, and the passes
// after the completion report no error.
TEST_F(SyncCommands, ARecoveryOnABoundDeviceLeavesNoSyncError) {
    start_server();
    ok("save_entry", {{"kind", "login"}, {"title", "t"}});
    const std::string recovery = ok("regenerate_recovery");
    ok("lock");

    json opened = ok("open_vault_with_recovery", {{"login_name", "alice"}, {"recovery_code", recovery}});
    ASSERT_EQ(opened["bound"], true);
    EXPECT_FALSE(*state_->poll_due());  // though no pass was recorded yet
    json during = ok("sync_now");
    EXPECT_EQ(during["error"], "");
    EXPECT_EQ(state_->poll().failures(), 0u);

    ok("complete_recovery", {{"new_password", "pw-alice-2"}});
    EXPECT_TRUE(*state_->poll_due());
    json after = ok("sync_now");
    EXPECT_EQ(after["error"], "");
    EXPECT_EQ(after["pushed"], 1);
    EXPECT_EQ(state_->poll().failures(), 0u);
}

// The shared state as the poll thread sees it, telling each answer of
// poll_due.
struct WatchedState {
    client::AppState& state;
    std::function<void(bool)> on_due;

    auto poll_policy() { return state.poll_policy(); }
    auto poll_due() {
        auto due = state.poll_due();
        on_due(due && *due);
        return due;
    }
    auto sync_in_background() { return state.sync_in_background(); }
    client::PollGate& poll() { return state.poll(); }
};

// A fresh device signed in with the password, or opened with the recovery
// code and given a new password, gets its first background pass at once:
// the poll thread's own wait is an hour here, so only the sign-in's wake-up
// can start it. For the recovery, the poll thread has found nothing due for
// the opened code and gone back to its wait before the new password is set,
// as when a person types it. That pass brings the whole vault, titles and
// all, before it is reported.
TEST_F(SyncCommands, AFreshDevicesFirstBackgroundPassBringsTheVaultAtOnce) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        bool with_recovery;
    };
    start_server();
    for (const char* title : {"邮箱", "网银", "路由器"})
        ok("save_entry", {{"kind", "login"}, {"title", title}});
    ASSERT_EQ(ok("sync_now")["pushed"], 3);
    const std::string recovery = ok("regenerate_recovery");

    for (const Case& c : {Case{"a sign-in with the password", false}, Case{"a recovery", true}}) {
        SCOPED_TRACE(c.name);

        client::AppState fresh(server_->base_url(), std::move(*store::Store::open_in_memory()));
        auto on_fresh = [&](std::string_view command, const json& args = json::object()) {
            Answer a = *run_command(command, args, &fresh);
            EXPECT_EQ(a.kind, Answer::Kind::Resolve) << command << ": " << a.text;
            return json::parse(a.text, nullptr, false);
        };
        std::mutex mu;
        std::condition_variable changed;
        std::vector<client::SyncReport> reports;
        int not_due = 0;
        auto publish = [&](const client::SyncReport& report) {
            std::lock_guard lock(mu);
            reports.push_back(report);
            changed.notify_all();
        };
        WatchedState watched{fresh, [&](bool due) {
                                 std::lock_guard lock(mu);
                                 if (!due) ++not_due;
                                 changed.notify_all();
                             }};
        std::jthread poll([&](std::stop_token stop) {
            client::poller::run_until(watched, publish, {.first_wait = 0ms, .max_wait = 1h}, stop);
        });

        if (c.with_recovery) {
            int before = 0;
            {
                std::unique_lock lock(mu);  // its first look, with no session
                ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return not_due > 0; }));
                before = not_due;
            }
            on_fresh("open_vault_with_recovery", {{"login_name", "alice"}, {"recovery_code", recovery}});
            {
                std::unique_lock lock(mu);
                ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return not_due > before; }));
            }
            on_fresh("complete_recovery", {{"new_password", "pw-alice-2"}});
        } else {
            on_fresh("login", {{"loginName", "alice"}, {"password", "pw-alice-1"}});
        }
        {
            std::unique_lock lock(mu);
            ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return !reports.empty(); }))
                << "no pass after the sign-in";
            EXPECT_EQ(reports.front().error, "");
            EXPECT_EQ(reports.front().pulled, 3u);
        }
        std::multiset<std::string> titles;
        for (const json& row : on_fresh("list_entries")) titles.insert(row["title"].get<std::string>());
        EXPECT_EQ(titles, (std::multiset<std::string>{"邮箱", "网银", "路由器"}));
        EXPECT_GT(on_fresh("status")["last_sync_at"].get<std::int64_t>(), 0);

        poll.request_stop();
        poll.join();
    }
}

// While a refused change waits for the user's decision, the entry reads as
// the change this device made: not the copy both devices started from, which
// the refusal left in the records. A save in the meantime builds on it, and
// the decision for the server's side brings that side in.
TEST_F(SyncCommands, DuringAConflictTheEntryReadsAsTheChangeThisDeviceMade) {
    ASSERT_NO_FATAL_FAILURE(changed_on_both_sides_of_version_one());

    // This device changes it too, without a pass first: its pass meets the
    // conflict.
    save_on(*state_, {{"password", "pw-mine"}}, "邮箱（这台）");
    json report = ok("sync_now");
    ASSERT_EQ((std::tuple{report["conflicts"], report["pushed"]}), (std::tuple{json(1), json(0)}));
    EXPECT_EQ(shown(), (std::tuple{std::string("邮箱（这台）"), std::string("pw-mine"), std::int64_t{0}}));

    // A save that sends no fields keeps this device's value.
    save_on(*state_, nullptr, "邮箱（这台，又改）");
    EXPECT_EQ(shown(),
              (std::tuple{std::string("邮箱（这台，又改）"), std::string("pw-mine"), std::int64_t{0}}));

    EXPECT_EQ(ok("resolve_conflict", {{"uuid", "u-c"}, {"use_local", false}}), nullptr);
    EXPECT_EQ(shown(), (std::tuple{std::string("邮箱（另一台）"), std::string("pw-other"), std::int64_t{2}}));
}

// A refused deletion leaves nothing of this device's to read: while it waits
// for the user's decision the entry reads as the server's copy that refused
// it (not the copy both devices started from, nor the wiped deletion), and
// stays listed, marked as in conflict. Keeping this device's side deletes it.
TEST_F(SyncCommands, DuringTheConflictOfARefusedDeletionTheEntryReadsAsTheServersCopy) {
    ASSERT_NO_FATAL_FAILURE(changed_on_both_sides_of_version_one());

    EXPECT_EQ(ok("delete_entry", {{"uuid", "u-c"}}), nullptr);
    json report = ok("sync_now");
    ASSERT_EQ((std::tuple{report["conflicts"], report["pushed"]}), (std::tuple{json(1), json(0)}));
    EXPECT_EQ(shown(), (std::tuple{std::string("邮箱（另一台）"), std::string("pw-other"), std::int64_t{2}}));
    json listed = ok("list_entries");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ((std::tuple{listed[0]["uuid"], listed[0]["sync_state"]}),
              (std::tuple{json("u-c"), json("conflict")}));

    EXPECT_EQ(ok("resolve_conflict", {{"uuid", "u-c"}, {"use_local", true}}), nullptr);
    ASSERT_EQ(ok("sync_now")["pushed"], 1);
    EXPECT_EQ(ok("list_entries"), json::array());
    ASSERT_EQ(on_other("sync_now")["pulled"], 1);
    EXPECT_EQ(on_other("list_entries"), json::array());
}

}  // namespace
}  // namespace zuv::desktop
