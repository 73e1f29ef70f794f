// The account, session and settings commands through the dispatcher,
// against a zuv-server started by the test.
#include "zuv/desktop/account_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "zuv/client/account.hpp"
#include "zuv/client/sync.hpp"
#include "zuv/desktop/test_support.hpp"
#include "zuv/server/test_server.hpp"
#include "zuv/store/remember.hpp"
#include "zuv/store/remember_keyring.hpp"

namespace zuv::desktop {
namespace {

using nlohmann::json;

// Each test gets its own server and a fresh recovery code on top of the state that DesktopTest
// sets up. Commands run through ok() and failure() act on that state, while a Device carries a
// second state with its own store.
class Accounts : public testing::DesktopTest {
protected:
    void SetUp() override {
        // Set before any command derives a key, so every registration and sign-in of the test runs
        // at the same work level.
        client::account::testing::set_work_level(crypto::KdfWork::TestOnly);
        DesktopTest::SetUp();
        auto server = server::TestServer::start();
        // A fatal failure in SetUp makes gtest skip the test body, so the bodies can dereference
        // server_ without checking it.
        ASSERT_TRUE(server) << server.error();
        server_.emplace(std::move(*server));
        ASSERT_TRUE(state_->set_server_url(server_->base_url()));
        // The same code is handed to the server at registration, so tests can later open the vault
        // with code_ as long as no command has replaced it.
        code_ = ok("generate_recovery_code");
    }

    // The spaces and the capital are deliberate: the account ends up as "alice", so tests that
    // sign in with that spelling also prove that names are normalised.
    json register_alice() {
        return ok("register",
                  {{"loginName", " Alice "}, {"password", "pw-alice-1"}, {"recoveryCode", code_}});
    }

    // Another installation with its own store, against the same server.
    struct Device {
        // Declared before the state so that it is destroyed after it: members go in reverse order,
        // and the store inside the state lives in this directory. The pointer also keeps the
        // TempDir at one address when a Device is moved.
        std::unique_ptr<testing::TempDir> dir = std::make_unique<testing::TempDir>();
        std::shared_ptr<client::AppState> state;
    };
    Device other_device() {
        Device d;
        auto store = store::Store::open(*d.dir / "zuv.db");
        EXPECT_TRUE(store);
        d.state = std::make_shared<client::AppState>(server_->base_url(), std::move(*store));
        return d;
    }
    // Goes to the dispatcher with this device's state instead of the fixture's. The raw Answer is
    // returned so that a caller can expect a Reject as well as a Resolve.
    static Answer on(Device& d, std::string_view command, const json& args = json::object()) {
        return *run_command(command, args, d.state.get());
    }

    // Needs an unlocked session, since the result is dereferenced unchecked.
    std::int64_t key_version() {
        return *state_->with_session([](client::Session& s) { return s.key_version(); });
    }

    std::optional<server::TestServer> server_;
    std::string code_;
};

TEST_F(Accounts, AFreshStoreReportsALockedUnboundVault) {
    json status = ok("status");
    // Comparing the dumps is stricter than comparing the values: an extra member fails, and so
    // does 0.0 in place of 0, which json equality would accept. Keys are sorted in both dumps, so
    // their order in the literal does not matter.
    EXPECT_EQ(status.dump(),
              json::parse(R"({"unlocked":false,"login_name":"","bound":false,"entries":0,"pending":0,
        "conflicts":0,"server_url":")" +
                          server_->base_url() + R"(","last_sync_at":0,"poll_interval_secs":20,
        "self_test":false})")
                  .dump());
}

TEST_F(Accounts, RegistrationBindsTheVaultAndLockKeepsEverythingButTheSession) {
    json status = register_alice();
    EXPECT_EQ(status["unlocked"], true);
    EXPECT_EQ(status["bound"], true);
    EXPECT_EQ(status["login_name"], "alice");
    // Saved but not synced, which is why one entry is also one pending change below.
    ok("save_entry", {{"kind", "login"}, {"title", "t"}});

    json locked = ok("lock");
    EXPECT_EQ(locked["unlocked"], false);
    // The flag is overwritten with the same value on both sides, so the comparison covers the
    // remaining members: locking must not alter the counts, the name or the address.
    locked["unlocked"] = true;
    status = ok("status");
    status["unlocked"] = true;
    EXPECT_EQ(locked, status);
    EXPECT_EQ(status["entries"], 1);
    EXPECT_EQ(status["pending"], 1);
    EXPECT_EQ(ok("lock")["unlocked"], false);  // locking twice is no error

    EXPECT_EQ(ok("login", {{"loginName", "ALICE"}, {"password", "pw-alice-1"}})["unlocked"], true);
    // The entry saved before the lock is still listed under the new session, so locking dropped no
    // stored data.
    EXPECT_EQ(ok("list_entries").size(), 1u);
}

TEST_F(Accounts, AWrongPasswordKeepsTheSessionThatWasThere) {
    register_alice();
    json saved = ok("save_entry", {{"kind", "note"}, {"title", "kept"}});
    // The login runs while a session is already open, so a flow that dropped the old session
    // before checking the password would show up in the next two checks.
    EXPECT_FALSE(failure("login", {{"loginName", "alice"}, {"password", "wrong-password"}}).empty());
    EXPECT_EQ(ok("status")["unlocked"], true);
    EXPECT_EQ(ok("get_entry", {{"uuid", saved["uuid"]}})["title"], "kept");  // the same vault key
}

TEST_F(Accounts, RememberedSignInWithTheServerDownDeletesTheFile) {
    register_alice();
    EXPECT_EQ(failure("login_with_remembered"), "这台机器上没有记住密码 —— 请直接输密码登录");

    json remembered = ok("remember_password", {{"loginName", " alice "}, {"password", "pw-alice-1"}});
    EXPECT_EQ(remembered["login_name"], "alice");
    EXPECT_GT(remembered["saved_at"].get<std::int64_t>(), 0);
    EXPECT_EQ(remembered.size(), 2u);  // never the password
    // Equality includes saved_at, so the query returns the stored time and not the time of asking.
    EXPECT_EQ(ok("remembered_login"), remembered);

    // Locked first, otherwise the unlocked flag could come from the session that registration
    // opened.
    ok("lock");
    EXPECT_EQ(ok("login_with_remembered")["unlocked"], true);

    // The password is still right here; the unreachable server alone makes the sign-in fail, and
    // that is enough for the remembered copy to be deleted.
    server_->stop();
    const std::string message = failure("login_with_remembered");
    // Only the two ends of the message are pinned, because the middle carries the connection
    // error, whose wording is not this command's.
    EXPECT_TRUE(message.starts_with("用记住的密码登录失败（连不上服务器：")) << message;
    EXPECT_TRUE(message.ends_with("）—— 这台机器上记住的那一份已经删掉了，请手动输一次密码")) << message;
    EXPECT_FALSE(store::remember::exists(dir()));
    EXPECT_EQ(ok("remembered_login"), nullptr);
}

TEST_F(Accounts, ABlankNameIsNotRememberedAndForgettingTwiceAnswersTrueThenFalse) {
    EXPECT_EQ(failure("remember_password", {{"loginName", "  "}, {"password", "pw"}}),
              "记不住这次登录：数据不合法：账号名是空的，不记");
    // The refusal comes before anything is written, so forgetting right afterwards finds nothing
    // and answers false.
    EXPECT_FALSE(store::remember::exists(dir()));
    EXPECT_EQ(ok("forget_password"), false);
    ok("remember_password", {{"loginName", "bob"}, {"password", "pw"}});
    EXPECT_EQ(ok("forget_password"), true);
    EXPECT_EQ(ok("forget_password"), false);
}

TEST_F(Accounts, TheIntervalIsClampedAndStored) {
    // Values are clamped to 5 through 3600, except that 0 is kept as it is: 1 and 3 become 5, and
    // 100000 becomes 3600.
    for (const auto& [asked, kept] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
             {3, 5}, {0, 0}, {1, 5}, {5, 5}, {20, 20}, {3600, 3600}, {100000, 3600}}) {
        EXPECT_EQ(ok("set_poll_interval", {{"seconds", asked}})["poll_interval_secs"], kept) << asked;
        // Asked again through status, so the kept value is more than an echo in the reply to the
        // setter.
        EXPECT_EQ(ok("status")["poll_interval_secs"], kept);
    }
}

TEST_F(Accounts, TheServerAddressIsCheckedTrimmedAndStoredAndTheSessionSurvives) {
    register_alice();
    struct {
        std::string given, stored, error;
    } cases[] = {
        {" https://vault.example.com/// ", "https://vault.example.com", ""},
        {"http://127.0.0.1:9/", "http://127.0.0.1:9", ""},
        {"", "", "服务端地址不能为空"},
        {"  / ", "", "服务端地址不能为空"},
        {"ftp://vault.example.com", "", "服务端地址必须是 https（本地开发可以是 http://127.0.0.1）"},
        {"http://vault.example.com", "", "服务端地址必须是 https（本地开发可以是 http://127.0.0.1）"},
    };
    // The cases build on each other: the two accepted addresses come first, so each refused one
    // must leave the second accepted address in place. "  / " is refused as empty because nothing
    // remains once spaces and slashes are trimmed.
    for (const auto& c : cases) {
        const std::string before = ok("status")["server_url"];
        if (c.error.empty()) {
            json status = ok("set_server_url", {{"url", c.given}});
            EXPECT_EQ(status["server_url"], c.stored);
            // The session stays open although the new address is not the server it signed in to.
            EXPECT_EQ(status["unlocked"], true);
            // Read straight from the store, since the status alone would not prove that the
            // address was written there.
            EXPECT_EQ(with_store([](store::Store& s) { return *s.get_meta("server_url"); }), c.stored);
        } else {
            EXPECT_EQ(failure("set_server_url", {{"url", c.given}}), c.error) << c.given;
            EXPECT_EQ(ok("status")["server_url"], before);
        }
    }
}

TEST_F(Accounts, DevicesAreListedAndARevokedDeviceIsShutOut) {
    register_alice();
    Device laptop = other_device();
    ASSERT_EQ(on(laptop, "login", {{"loginName", "alice"}, {"password", "pw-alice-1"}}).kind,
              Answer::Kind::Resolve);

    json devices = ok("devices");
    ASSERT_EQ(devices.size(), 2u);
    // Exactly one row may be marked as the asking device. The loop relies on that mark and not on
    // the order of the list, and the other row gives the id to revoke.
    int current = 0;
    std::int64_t laptop_id = 0;
    for (const auto& d : devices) {
        EXPECT_EQ(d.size(), 6u);
        EXPECT_EQ(d["revoked"], false);
        if (d["current"] == true)
            ++current;
        else
            laptop_id = d["device_id"];
    }
    EXPECT_EQ(current, 1);

    // A command without a result resolves with JSON null, which is what nullptr compares equal to.
    EXPECT_EQ(ok("revoke_device", {{"device_id", laptop_id}}), nullptr);
    Answer shut_out = on(laptop, "devices");
    EXPECT_EQ(shut_out.kind, Answer::Kind::Reject) << shut_out.text;

    ok("lock");
    EXPECT_FALSE(failure("devices").empty());  // no token while locked
}

// A revoked device is signed out at its next call and keeps what it queued;
// signing in again with the password or through the recovery code admits it
// and its queued change goes out.
TEST_F(Accounts, ARevokedDeviceSignsInAgainAndPushesWhatItQueued) {
    register_alice();
    Device laptop = other_device();
    ASSERT_EQ(on(laptop, "login", {{"loginName", "alice"}, {"password", "pw-alice-1"}}).kind,
              Answer::Kind::Resolve);
    // Parsing with exceptions off means that a rejection whose text is not JSON is reported by the
    // EXPECT above it and does not throw from the parser.
    auto reply = [&](std::string_view command, const json& args = json::object()) {
        Answer a = on(laptop, command, args);
        EXPECT_EQ(a.kind, Answer::Kind::Resolve) << command << ": " << a.text;
        return json::parse(a.text, nullptr, false);
    };
    // Asks from this machine, so the laptop is the row that is not current. It needs this machine
    // signed in, and it fetches the list anew each time because the revoked flag changes during a
    // case.
    auto laptop_row = [&] {
        for (const auto& d : ok("devices"))
            if (d["current"] == false) return d;
        return json();
    };
    // The password of the moment. The lambdas capture it by reference, so the recovery case can
    // change it and the sign-in at the end of the loop then uses the new one.
    std::string password = "pw-alice-1";

    struct Case {
        std::string way_back;
        std::function<void()> sign_in;  // on the laptop, locked
    };
    const Case cases[] = {
        {"password",
         [&] {
             reply("login", {{"loginName", "alice"}, {"password", password}});
         }},
        {"recovery code",
         [&] {
             reply("open_vault_with_recovery", {{"login_name", "alice"}, {"recovery_code", code_}});
             password = "pw-alice-new";
             // Completing a recovery replaces the recovery code too, so code_ is updated to the
             // one that now opens the vault.
             code_ = reply("complete_recovery", {{"new_password", password}})["recovery_code"];
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.way_back);
        // A separate uuid for each way back keeps both notes apart, which is why both machines end
        // with two entries.
        const std::string uuid = "queued-" + c.way_back;
        reply("save_entry", {{"uuid", uuid}, {"kind", "note"}, {"title", "written while " + c.way_back}});
        // Exactly 1 also shows that the previous case left nothing in the queue.
        ASSERT_EQ(reply("status")["pending"], 1);

        EXPECT_EQ(ok("revoke_device", {{"device_id", laptop_row()["device_id"]}}), nullptr);
        EXPECT_EQ(laptop_row()["revoked"], true);
        // sync_now resolves and carries the refusal in its error member, whereas devices below
        // turns the same refusal into a Reject.
        EXPECT_EQ(reply("sync_now")["error"], client::sync::kUnauthorized) << "the old token is refused";
        EXPECT_EQ(on(laptop, "devices").kind, Answer::Kind::Reject);
        // The refused push must not take the change out of the queue, since it is what goes out
        // after the new sign-in.
        EXPECT_EQ(reply("status")["pending"], 1);

        // Locked so that the way back starts without a session and the new one comes from sign_in
        // alone.
        reply("lock");
        c.sign_in();
        EXPECT_EQ(reply("status")["unlocked"], true);
        EXPECT_TRUE(*laptop.state->poll_due()) << "the back-off of the ended token is over";
        json pushed = reply("sync_now");
        EXPECT_EQ(pushed["error"], "");
        EXPECT_EQ(pushed["pushed"], 1);
        EXPECT_EQ(reply("status")["pending"], 0);

        // This machine signs in with the password of the moment (a recovery
        // ended its session) and finds the change.
        ok("lock");
        ok("login", {{"loginName", "alice"}, {"password", password}});
        EXPECT_EQ(ok("sync_now")["error"], "");
        EXPECT_EQ(ok("get_entry", {{"uuid", uuid}})["title"], "written while " + c.way_back);
        // Checked only after this machine has signed in again, because the list needs its token.
        // Signing in cleared the mark on the laptop's row.
        EXPECT_EQ(laptop_row()["revoked"], false);
    }
    EXPECT_EQ(ok("list_entries").size(), 2u);
    EXPECT_EQ(reply("list_entries").size(), 2u);
}

TEST_F(Accounts, APasswordChangeRaisesTheKeyVersionAndTheNewTokenWorks) {
    // While locked, the missing session is reported and the two passwords are not judged.
    EXPECT_EQ(failure("change_password", {{"old_password", "a"}, {"new_password", "b"}}), "还没有解锁");
    register_alice();
    const std::int64_t before = key_version();
    EXPECT_EQ(failure("change_password", {{"old_password", "pw-alice-1"}, {"new_password", "pw-alice-1"}}),
              "新密码和现在的一样，没有必要换");

    json changed = ok("change_password", {{"old_password", "pw-alice-1"}, {"new_password", "pw-alice-2"}});
    const std::string code = changed["recovery_code"];
    EXPECT_TRUE(code.starts_with("ZU-") && code.size() == 47) << code;
    // The vault is empty, so no record had to be encrypted again.
    EXPECT_EQ(changed["rekeyed_records"], 0);
    // Exactly one step from before, so the refused attempt with the same password did not raise
    // the version.
    EXPECT_EQ(key_version(), before + 1);
    // Still one device: the sign-in that follows the change reuses this machine's entry and does
    // not add a second.
    EXPECT_EQ(ok("devices").size(), 1u);  // with the token of the new sign-in

    ok("lock");
    EXPECT_FALSE(failure("login", {{"loginName", "alice"}, {"password", "pw-alice-1"}}).empty());
    EXPECT_EQ(ok("login", {{"loginName", "alice"}, {"password", "pw-alice-2"}})["unlocked"], true);
}

// The address changed after sign-in and the password was changed on the new
// server: that server's token stays out of the session, which still belongs
// to (and sends its token only to) the server it signed in to.
TEST_F(Accounts, APasswordChangedOnAnotherServerLeavesTheSessionItsOwnToken) {
    register_alice();
    auto other = server::TestServer::start();
    ASSERT_TRUE(other) << other.error();
    Device elsewhere = other_device();
    ASSERT_TRUE(elsewhere.state->set_server_url(other->base_url()));
    // The same name and password exist on both servers, so the old password given to
    // change_password below is also right on the second one.
    ASSERT_EQ(on(elsewhere, "register",
                 {{"loginName", "alice"}, {"password", "pw-alice-1"}, {"recoveryCode", code_}})
                  .kind,
              Answer::Kind::Resolve);

    const std::string first = server_->base_url();
    ok("set_server_url", {{"url", other->base_url()}});
    ok("change_password", {{"old_password", "pw-alice-1"}, {"new_password", "pw-alice-2"}});

    // Back at the first address the session is used without a new sign-in, so devices succeeds
    // only if the session kept the first server's token.
    ok("set_server_url", {{"url", first}});
    EXPECT_EQ(ok("devices").size(), 1u);  // the first server's token, still good there
    // The key version stays with the token: the first server still holds
    // version 1, and a recovery code sealed at it takes there.
    EXPECT_EQ(key_version(), 1);
    const json code = ok("regenerate_recovery");
    EXPECT_TRUE(code.is_string() && code.get<std::string>().starts_with("ZU-")) << code;
}

// A password remembered here follows a change of the master password: the
// next remembered sign-in uses the new one. A remembered password of another
// account is left as it was.
TEST_F(Accounts, ARememberedPasswordFollowsAPasswordChange) {
    register_alice();
    ok("remember_password", {{"loginName", " Alice "}, {"password", "pw-alice-1"}});
    ok("change_password", {{"old_password", "pw-alice-1"}, {"new_password", "pw-alice-2"}});
    auto remembered = store::remember::load(dir());
    ASSERT_TRUE(remembered);
    // The file keeps the name as typed apart from the outer spaces, so "Alice" had to be matched
    // to the account "alice" for its password to be updated. The change leaves that spelling
    // alone.
    EXPECT_EQ((std::pair{remembered->login_name, std::string(remembered->password.expose())}),
              (std::pair{std::string("Alice"), std::string("pw-alice-2")}));
    ok("lock");
    EXPECT_EQ(ok("login_with_remembered")["unlocked"], true);

    // No account "bob" exists on this server; remembering stores the pair without a sign-in. It
    // replaces Alice's entry, so the next change must find a name that is not its own.
    ok("remember_password", {{"loginName", "bob"}, {"password", "pw-bob-1"}});
    ok("change_password", {{"old_password", "pw-alice-2"}, {"new_password", "pw-alice-3"}});
    remembered = store::remember::load(dir());
    ASSERT_TRUE(remembered);
    EXPECT_EQ((std::pair{remembered->login_name, std::string(remembered->password.expose())}),
              (std::pair{std::string("bob"), std::string("pw-bob-1")}));
}

// The same after a recovery on this machine: the remembered (forgotten)
// password gives way to the one set in the recovery.
TEST_F(Accounts, ARememberedPasswordFollowsARecovery) {
    register_alice();
    ok("remember_password", {{"loginName", "alice"}, {"password", "pw-alice-1"}});
    ok("lock");
    // Typed with spaces and capitals, while the file says "alice": the recovery has to match the
    // two names before it replaces the password.
    ok("open_vault_with_recovery", {{"login_name", " ALICE "}, {"recovery_code", code_}});
    ok("complete_recovery", {{"new_password", "pw-alice-new"}});
    ok("lock");
    EXPECT_EQ(ok("login_with_remembered")["unlocked"], true);
    auto remembered = store::remember::load(dir());
    ASSERT_TRUE(remembered);
    EXPECT_EQ(remembered->password.expose(), "pw-alice-new");
}

// A remembered file that cannot be opened any more cannot be given the new
// password; it goes rather than stay behind with the old one.
TEST_F(Accounts, AnUnreadableRememberedFileGoesWithAPasswordChange) {
    register_alice();
    ok("remember_password", {{"loginName", "alice"}, {"password", "pw-alice-1"}});
    // Sealed as the program seals, but holding no login: loading leaves it.
    auto blob = store::remember::keyring::seal(crypto::as_bytes("not a login"),
                                               crypto::as_bytes(store::remember::kEntropy));
    ASSERT_TRUE(blob) << blob.error().error;
    {
        // The inner block closes the stream, and so flushes it, before load reads the file. The
        // layout is one format byte followed by the sealed bytes.
        std::ofstream file(store::remember::path(dir()), std::ios::binary | std::ios::trunc);
        file.put(static_cast<char>(store::remember::kFormat));
        file.write(reinterpret_cast<const char*>(blob->data()), static_cast<std::streamsize>(blob->size()));
    }
    // Establishes that loading fails and yet leaves the file, so its disappearance below can only
    // come from the password change.
    ASSERT_FALSE(store::remember::load(dir()));
    ASSERT_TRUE(store::remember::exists(dir()));

    ok("change_password", {{"old_password", "pw-alice-1"}, {"new_password", "pw-alice-2"}});
    EXPECT_FALSE(store::remember::exists(dir()));
}

TEST_F(Accounts, ARecoveryKeepsTheNameAsTypedUntilItIsCompleted) {
    register_alice();
    ok("save_entry", {{"uuid", "u-1"}, {"kind", "note"}, {"title", "secret note"}});
    // Pushed to the server, because the new machine starts with an empty store and can get the
    // note only from there.
    ASSERT_EQ(ok("sync_now")["error"], "");

    // A new machine, the master password forgotten.
    Device fresh = other_device();
    Answer opened =
        on(fresh, "open_vault_with_recovery", {{"login_name", "  ALICE "}, {"recovery_code", code_}});
    ASSERT_EQ(opened.kind, Answer::Kind::Resolve) << opened.text;
    json status = json::parse(opened.text);
    // The vault is open but the store is not bound yet, so the status has no name to show. The
    // typed name lives only in the session until complete_recovery writes the normalised one to
    // the store.
    EXPECT_EQ((std::tuple{status["unlocked"], status["bound"], status["login_name"]}),
              (std::tuple{json(true), json(false), json("")}));
    EXPECT_EQ(*fresh.state->with_session([](client::Session& s) { return s.login_name(); }), "  ALICE ");

    Answer completed = on(fresh, "complete_recovery", {{"new_password", "pw-alice-new"}});
    ASSERT_EQ(completed.kind, Answer::Kind::Resolve) << completed.text;
    EXPECT_TRUE(json::parse(completed.text)["recovery_code"].get<std::string>().starts_with("ZU-"));
    status = json::parse(on(fresh, "status").text);
    EXPECT_EQ((std::tuple{status["bound"], status["login_name"]}), (std::tuple{json(true), json("alice")}));
    ASSERT_EQ(json::parse(on(fresh, "sync_now").text)["error"], "");
    // The title is readable on the new machine, so the recovery yielded the original vault key and
    // not a fresh one.
    EXPECT_EQ(json::parse(on(fresh, "get_entry", {{"uuid", "u-1"}}).text)["title"], "secret note");

    // The first machine signs in with the new password.
    ok("lock");
    EXPECT_EQ(ok("login", {{"loginName", "alice"}, {"password", "pw-alice-new"}})["unlocked"], true);
}

TEST_F(Accounts, NothingOnStandardErrorCarriesAPasswordATokenOrACode) {
    ::testing::internal::CaptureStderr();
    register_alice();
    ok("remember_password", {{"loginName", "alice"}, {"password", "pw-alice-1"}});
    ok("lock");
    ok("login_with_remembered");
    ok("save_entry", {{"kind", "login"}, {"title", "t"}, {"fields", {{"password", "entry-secret-9"}}}});
    ok("sync_now");
    ok("sync_now");
    // Read before the password change, so the token searched for is the one that the earlier syncs
    // used.
    const std::string token =
        *state_->with_session([](client::Session& s) { return s.token().value_or("no token"); });
    std::string changed = ok(
        "change_password", {{"old_password", "pw-alice-1"}, {"new_password", "pw-alice-2"}})["recovery_code"];
    std::string fresh = ok("regenerate_recovery");
    EXPECT_FALSE(failure("login", {{"loginName", "alice"}, {"password", "pw-wrong-7"}}).empty());
    // Capturing ends before the checks, so a failure message that quotes a secret cannot get into
    // the text being searched.
    const std::string printed = ::testing::internal::GetCapturedStderr();
    for (const std::string& secret :
         {std::string("pw-alice-1"), std::string("pw-alice-2"), std::string("pw-wrong-7"),
          std::string("entry-secret-9"), code_, changed, fresh, token})
        EXPECT_EQ(printed.find(secret), std::string::npos) << secret << " in: " << printed;
}

TEST_F(Accounts, RecoveryCodesAreFreshEachTimeAndANewOneNeedsTheSession) {
    EXPECT_EQ(failure("regenerate_recovery"), "还没有解锁");
    // Works without a session, unlike regenerate_recovery, because a code is needed before an
    // account exists.
    std::string a = ok("generate_recovery_code"), b = ok("generate_recovery_code");
    EXPECT_NE(a, b);
    EXPECT_TRUE(a.starts_with("ZU-") && a.size() == 47) << a;
    register_alice();
    std::string fresh = ok("regenerate_recovery");
    EXPECT_TRUE(fresh.starts_with("ZU-") && fresh.size() == 47) << fresh;
    EXPECT_NE(fresh, code_);
}

TEST_F(Accounts, TheTestModesAreReadAfreshFromTheEnvironment) {
    // Text that is not blank switches the mode on, even "0" and "false". Blank text counts as off,
    // and so does "\xff", which is not valid UTF-8.
    for (const auto& [value, on] : std::vector<std::pair<const char*, bool>>{
             {"   ", false}, {"", false}, {"0", true}, {"false", true}, {"\xff", false}}) {
        setenv("ZUV_SELFTEST", value, 1);
        EXPECT_EQ(ok("status")["self_test"], on) << value;
    }
    EXPECT_EQ(ok("flow_test_plan"), nullptr);
    // The role is looked at only once the flow test is switched on; before that the plan is null.
    // A bad role is then an error that quotes the value.
    setenv("ZUV_FLOWTEST", "1", 1);
    setenv("ZUV_FLOW_ROLE", "bogus", 1);
    EXPECT_EQ(
        failure("flow_test_plan"),
        "ZUV_FLOW_ROLE 只能是 code / seed / verify / edit / conflict / servercopy / bulk / recover / change，"
        "拿到的是「bogus」");
}

}  // namespace
}  // namespace zuv::desktop
