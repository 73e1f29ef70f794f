// The real client against a zuv-server started by the test: accounts on two
// and three devices, each with its own store, synchronising through it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "zuv/client/account.hpp"
#include "zuv/client/app.hpp"
#include "zuv/crypto/record.hpp"
#include "zuv/server/test_server.hpp"
#include "zuv/store/test_util.hpp"

namespace zuv::client {
namespace {

using store::testing::TempDir;

// One installation: its own data directory, store and shared state, driven
// the way the command surface drives them.
class Device {
public:
    // The store is opened first because the state takes ownership of it; the server address given
    // to AppState is then replaced by the test server's. Each device has its own temporary
    // directory, so two devices have no file in common and can exchange entries only through the
    // server. Failures throw, since a constructor has no result to return.
    Device(const std::string& server_url, std::string_view name) {
        auto dir = temp_.path() / name;
        std::filesystem::create_directories(dir);
        auto store = store::Store::open(dir / "zuv.db");
        if (!store) throw std::runtime_error(store.error().message());
        state_ = std::make_unique<AppState>("https://unused.example", std::move(*store));
        if (auto set = state_->set_server_url(server_url); !set)
            throw std::runtime_error(set.error().message());
    }

    AppState& state() { return *state_; }

    std::string device_uuid() { return *(*state_->store())->device_uuid(); }

    // The flow only produces a Session; install then puts it into the state. On success the device
    // is therefore unlocked and signed in, with no separate login call needed.
    FlowResult<void> register_account(std::string_view login, std::string_view password,
                                      std::string_view code) {
        return install(run_with_store([&](Backend& backend, store::Store& store, const std::string& uuid) {
            return account::register_(backend, store, login, password, code, uuid);
        }));
    }
    FlowResult<void> login(std::string_view login, std::string_view password) {
        return install(run_with_store([&](Backend& backend, store::Store& store, const std::string& uuid) {
            return account::login(backend, store, login, password, uuid);
        }));
    }
    // The flow works on a VaultSession copy, so the live session does not change by itself. Only
    // after success does adopt_rewrap bring it up to date; after a failure the old token and key
    // version stay as they were.
    FlowResult<PasswordChangeResult> change_password(std::string_view current, std::string_view next) {
        auto vault = state_->with_session([](Session& s) { return VaultSession::of(s); });
        if (!vault) return std::unexpected(vault.error());
        auto backend = state_->client();
        if (!backend) return std::unexpected(backend.error());
        auto uuid = device_uuid();
        FlowResult<PasswordChangeResult> result;
        {
            // The inner scope gives the store handle back before adopt_rewrap goes to the session,
            // so the two are not held together. The uuid was read earlier for the same reason, as
            // device_uuid takes a store handle of its own.
            auto store = state_->store();
            result = account::change_password(**backend, **store, *vault, current, next, uuid);
        }
        if (result) adopt_rewrap(**backend);
        return result;
    }
    // Unlike registration and login, this flow returns a key, a key version and a token instead of
    // a finished Session, so the session is assembled here. It must run before complete_recovery,
    // which takes the vault key from that session.
    FlowResult<void> open_with_recovery(std::string_view login, std::string_view code) {
        auto backend = state_->client();
        if (!backend) return std::unexpected(backend.error());
        auto uuid = device_uuid();
        auto opened = [&] {
            auto store = state_->store();
            return account::open_with_recovery(**backend, **store, login, code, uuid);
        }();
        if (!opened) return std::unexpected(opened.error());
        auto name = *crypto::kdf::normalize_login_name(login);
        auto session = Session::with_key_version(name, (*backend)->base_url(), std::move(opened->vault_key),
                                                 opened->key_version);
        // This marks the session as recovery-only. The mark stays until adopt_rewrap sets a
        // sign-in token after complete_recovery.
        session.set_recovery_token(std::move(opened->token));
        return state_->set_session(std::move(session));
    }
    // Takes no current password: the unlocked session left by open_with_recovery stands in for it.
    // Without a session, with_session fails and that error is returned before the server is
    // contacted.
    FlowResult<PasswordChangeResult> complete_recovery(std::string_view next) {
        auto vault = state_->with_session([](Session& s) { return VaultSession::of(s); });
        if (!vault) return std::unexpected(vault.error());
        auto backend = state_->client();
        if (!backend) return std::unexpected(backend.error());
        auto uuid = device_uuid();
        FlowResult<PasswordChangeResult> result;
        {
            auto store = state_->store();
            result = account::complete_recovery(**backend, **store, *vault, next, uuid);
        }
        if (result) adopt_rewrap(**backend);
        return result;
    }

    // Saves one entry with a password field, as the editor would.
    FlowResult<void> save(const std::string& uuid, const std::string& title, const std::string& password) {
        // Nothing is sent from here. The change is sealed and queued in the local store, and a
        // later sync_once pushes it, which lets the tests decide which device reaches the server
        // first.
        return state_->with_unlocked(
            [&](const crypto::VaultKey& key, store::Store& store) -> FlowResult<void> {
                crypto::EntryPayload payload;
                // The queued change is looked up before the stored record because it is the newer
                // of the two. Two saves without a pass between them thus build on each other, and
                // starting from an existing payload keeps its creation time and its other fields.
                // Only an entry found in neither place starts from an empty payload.
                if (auto queued = store.pending_change(uuid); queued && *queued) {
                    payload = *crypto::record::open_payload(key, (*queued)->payload_blob, uuid,
                                                            crypto::EntryKind::Login);
                } else if (auto stored = store.get_record(uuid); stored && *stored) {
                    payload = *crypto::record::open_payload(key, (*stored)->payload_blob, uuid,
                                                            crypto::EntryKind::Login);
                } else {
                    payload.uuid = uuid;
                    payload.kind = crypto::EntryKind::Login;
                    payload.created_at = store::sync::now();
                }
                payload.title = title;
                payload.set_field("password", password);
                payload.updated_at = store::sync::now();
                // Normalising has to come before both sealing and search_blob, so that the
                // encrypted payload and the search text describe the same content.
                if (auto tidy = payload.normalize(); !tidy)
                    return std::unexpected(CommandError::from(tidy.error()));
                auto sealed = crypto::record::seal_payload(key, payload);
                if (!sealed) return std::unexpected(CommandError::from(sealed.error()));
                auto staged = store.stage_change(store::RecordPatch{.updated_at = std::nullopt,
                                                                    .record_uuid = uuid,
                                                                    .kind = "login",
                                                                    .payload = std::move(*sealed),
                                                                    .search_text = payload.search_blob(),
                                                                    .deleted = false});
                if (!staged) return std::unexpected(CommandError::from(staged.error()));
                return {};
            });
    }

    // The entry's title and password as this device reads it (its queued
    // change first).
    std::pair<std::string, std::string> read(const std::string& uuid) {
        using Read = std::pair<std::string, std::string>;
        auto read = state_->with_unlocked([&](const crypto::VaultKey& key, store::Store& store) -> Read {
            auto queued = *store.pending_change(uuid);
            auto stored = *store.get_record(uuid);
            if (!queued && !stored) return {"<none>", ""};
            const auto& blob = queued ? queued->payload_blob : stored->payload_blob;
            auto payload = crypto::record::open_payload(key, blob, uuid, crypto::EntryKind::Login);
            if (!payload) return {"<" + payload.error().message() + ">", ""};
            return {payload->title, payload->text("password").value_or("")};
        });
        return read ? *read : std::pair<std::string, std::string>{"<" + read.error().message() + ">", ""};
    }

    // Gives nothing both when the session cannot be reached and when it holds no token, so a test
    // that needs a token has to assert that first.
    std::optional<std::string> token() {
        auto token = state_->with_session([](Session& s) { return s.token(); });
        return token ? *token : std::nullopt;
    }

private:
    // Shared frame of the flows that end in a new Session. The store handle lives until the flow
    // returns and is gone before install stores the session, because the call to this function
    // finishes first.
    template <class Flow>
    FlowResult<Session> run_with_store(Flow&& flow) {
        auto backend = state_->client();
        if (!backend) return std::unexpected(backend.error());
        auto uuid = device_uuid();
        auto store = state_->store();
        if (!store) return std::unexpected(store.error());
        return flow(**backend, **store, uuid);
    }
    // A failed flow passes its error through and leaves the state's present session untouched.
    FlowResult<void> install(FlowResult<Session> session) {
        if (!session) return std::unexpected(session.error());
        return state_->set_session(std::move(*session));
    }
    // After a change of the password: the token of the sign-in made inside,
    // and the next key version.
    void adopt_rewrap(const Backend& backend) {
        auto token = backend.token();
        (void)state_->with_session([&](Session& s) {
            // set_token also clears the recovery-only mark, so this line is what turns a session
            // opened by a recovery code into one that can synchronise. The string is copied
            // because the backend is const and keeps its own token.
            if (token) s.set_token(std::string(*token));
            // The flow saw only a copy of the session, so the version has to be raised here, for
            // example from 1 to 2. The vault key is left alone: a change of password does not
            // replace it.
            s.set_key_version(s.key_version() + 1);
        });
    }

    // Members are destroyed in reverse order, so the state and the store it owns go before the
    // temporary directory that holds the database. Swapping the two declarations would reverse
    // that.
    TempDir temp_;
    std::unique_ptr<AppState> state_;
};

class ServerFlows : public ::testing::Test {
protected:
    void SetUp() override {
        // The work level has to be set before the first account call, since registering and
        // signing in derive keys from the password. A failed assertion in SetUp keeps the test
        // body from running, so server_ holds a value whenever a test calls url().
        account::testing::set_work_level(crypto::KdfWork::TestOnly);
        auto server = server::TestServer::start();
        ASSERT_TRUE(server) << server.error();
        server_.emplace(std::move(*server));
        code_ = crypto::RecoveryCode::generate().to_display();
    }
    std::string url() const { return server_->base_url(); }

    // Alice registered on a first device.
    std::unique_ptr<Device> registered(std::string_view name) {
        // The name is registered with spaces and a capital letter, while the tests later use
        // "alice" and "ALICE"; they pass only if all the spellings lead to one account. EXPECT is
        // used because ASSERT cannot appear in a function that returns a value.
        auto device = std::make_unique<Device>(url(), name);
        auto registered = device->register_account(" Alice ", "pw-alice-1", code_);
        EXPECT_TRUE(registered) << registered.error();
        return device;
    }

    std::optional<server::TestServer> server_;
    std::string code_;
    // Fixed, so that saves on different devices concern the same record and can clash.
    const std::string entry_ = "6c1e1a3e-7f5d-4c1b-9a51-1d4c4b0f0a01";
};

TEST_F(ServerFlows, SecondDeviceSignsInAndPullsWhatTheFirstSaved) {
    // The pass on A must come before the one on B, as B can only pull what the server already has.
    auto a = registered("a");
    ASSERT_TRUE(a->save(entry_, "Mail", "s3cret-1"));
    auto pushed = a->state().sync_once();
    ASSERT_TRUE(pushed) << pushed.error();
    EXPECT_EQ(pushed->error, "");
    EXPECT_EQ(pushed->pushed, 1u);
    EXPECT_EQ(pushed->outcome, PollOutcome::Synced);

    Device b(url(), "b");
    ASSERT_TRUE(b.login("alice", "pw-alice-1"));
    auto pulled = b.state().sync_once();
    ASSERT_TRUE(pulled) << pulled.error();
    EXPECT_EQ(pulled->error, "");
    EXPECT_EQ(pulled->pulled, 1u);
    EXPECT_EQ(pulled->conflicts, 0u);
    EXPECT_EQ(b.read(entry_), (std::pair<std::string, std::string>{"Mail", "s3cret-1"}));
    // Pulled without a search text; the pass rebuilt it.
    auto record = *(*b.state().store())->get_record(entry_);
    ASSERT_TRUE(record);
    // The search text is the title in lower case; the password "s3cret-1" does not appear in it.
    EXPECT_EQ(record->search_text, "mail");
    // Nothing more to do on either side.
    EXPECT_TRUE(b.state().sync_once()->noop);
}

// A conflict needs both devices to start from the same version, so B pulls the entry before either
// one edits it. Each round then lets one device push while the other edits without pulling.
TEST_F(ServerFlows, StalePushMeetsAConflictResolvedEitherWay) {
    auto a = registered("a");
    ASSERT_TRUE(a->save(entry_, "Mail", "v1"));
    ASSERT_TRUE(a->state().sync_once());
    Device b(url(), "b");
    ASSERT_TRUE(b.login("alice", "pw-alice-1"));
    ASSERT_TRUE(b.state().sync_once());

    // Settling can change which payload the entry now shows, the queued or the stored one, so its
    // search text is rebuilt within the same unlocked call.
    auto resolve = [](Device& device, const std::string& uuid, bool keep_local) {
        return device.state().with_unlocked(
            [&](const crypto::VaultKey& key, store::Store& store) -> FlowResult<void> {
                if (auto settled = store::sync::resolve_conflict(store, uuid, keep_local); !settled) {
                    return std::unexpected(CommandError::from(settled.error()));
                }
                return sync::rebuild_entry_index(key, store, uuid);
            });
    };

    // Round one: B changes it first; A, stale, keeps its own copy.
    ASSERT_TRUE(b.save(entry_, "Mail", "from-b"));
    ASSERT_EQ(b.state().sync_once()->pushed, 1u);
    // A has not pulled since B's push, so this edit rests on the version before it. That is what
    // makes the next pass clash.
    ASSERT_TRUE(a->save(entry_, "Mail", "from-a"));
    auto clash = a->state().sync_once();
    ASSERT_TRUE(clash) << clash.error();
    // The pass itself succeeds: the clash appears in the outcome and the count, while the error
    // text stays empty.
    EXPECT_EQ(clash->outcome, PollOutcome::Conflict);
    EXPECT_EQ(clash->conflicts, 1u);
    EXPECT_EQ(clash->error, "");
    // Keeping the local copy leaves the change queued, now acceptable to the server, so the next
    // pass pushes exactly one record and B then reads "from-a".
    ASSERT_TRUE(resolve(*a, entry_, true));
    auto kept = a->state().sync_once();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->pushed, 1u);
    EXPECT_EQ(kept->conflicts, 0u);
    ASSERT_TRUE(b.state().sync_once());
    EXPECT_EQ(b.read(entry_).second, "from-a");

    // Round two: A changes it first; B, stale, takes the server's copy.
    ASSERT_TRUE(a->save(entry_, "Mail", "from-a-2"));
    ASSERT_EQ(a->state().sync_once()->pushed, 1u);
    ASSERT_TRUE(b.save(entry_, "Mail", "from-b-2"));
    EXPECT_EQ(b.state().sync_once()->outcome, PollOutcome::Conflict);
    // Taking the server's copy drops B's queued change. B reads "from-a-2" with no pass in
    // between, so the clashing pass had already brought that copy, and the following pass has
    // nothing to push.
    ASSERT_TRUE(resolve(b, entry_, false));
    EXPECT_EQ(b.read(entry_).second, "from-a-2");
    EXPECT_EQ(*(*b.state().store())->pending_count(), 0);
    auto after = b.state().sync_once();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->conflicts, 0u);
    EXPECT_EQ(after->pushed, 0u);
    EXPECT_EQ(b.read(entry_).second, "from-a-2");
}

TEST_F(ServerFlows, PasswordChangeOnOneDeviceHoldsOnBoth) {
    auto a = registered("a");
    Device b(url(), "b");
    ASSERT_TRUE(b.login("alice", "pw-alice-1"));
    // Taken before the change, because adopt_rewrap replaces the token in A's session and the old
    // one is needed below.
    auto old_token = a->token();
    ASSERT_TRUE(old_token);

    auto changed = a->change_password("pw-alice-1", "pw-alice-2");
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_EQ(changed->rekeyed_records, 0u);
    EXPECT_TRUE(crypto::recovery::parse_code(changed->recovery_code));
    EXPECT_NE(a->token(), old_token);

    // The token from before the change is refused.
    auto stale = *BackendClient::create(url());
    stale.set_token(*old_token);
    auto devices = stale.devices();
    ASSERT_FALSE(devices);
    EXPECT_TRUE(devices.error().status() == 401 || devices.error().status() == 403) << devices.error();
    // The new token works.
    auto fresh = a->state().client();
    ASSERT_TRUE(fresh && (*fresh)->devices());

    // The old password is refused; the new one signs in on both devices.
    Device c(url(), "c");
    auto refused = c.login("alice", "pw-alice-1");
    ASSERT_FALSE(refused);
    // rfind with position 0 tests for a prefix: the message has to begin with the text for status
    // 401, whatever follows it.
    EXPECT_EQ(refused.error().message().rfind("服务器返回 401", 0), 0u) << refused.error();
    // A is locked first, so this login starts without a session. B below signs in over the session
    // it still has, which covers the other case.
    ASSERT_TRUE(a->state().lock());
    auto again = a->login("alice", "pw-alice-2");
    EXPECT_TRUE(again) << again.error();
    auto on_b = b.login("alice", "pw-alice-2");
    EXPECT_TRUE(on_b) << on_b.error();
    // B took no part in the change and learns the new version by signing in: one change on A makes
    // it 2.
    EXPECT_EQ((*(*b.state().store())->meta()).key_version, 2);
}

TEST_F(ServerFlows, RecoveryOpensCompletesAndTheNewPasswordSignsIn) {
    auto a = registered("a");
    ASSERT_TRUE(a->save(entry_, "Mail", "kept"));
    ASSERT_TRUE(a->state().sync_once());

    // A fresh device with only the recovery code.
    Device c(url(), "c");
    // C has never signed in and has no local copy of the account, so everything it needs to unlock
    // comes from the server and the code.
    auto opened = c.open_with_recovery("ALICE", code_);
    ASSERT_TRUE(opened) << opened.error();
    auto completed = c.complete_recovery("pw-after-recovery");
    ASSERT_TRUE(completed) << completed.error();
    // One record exists, yet none is encrypted anew, because the vault key stays the same. The
    // entry A saved before the recovery therefore opens on C afterwards.
    EXPECT_EQ(completed->rekeyed_records, 0u);
    auto pulled = c.state().sync_once();
    ASSERT_TRUE(pulled) << pulled.error();
    EXPECT_EQ(pulled->error, "");
    EXPECT_EQ(c.read(entry_).second, "kept");

    // The new password signs in, here and on the first device.
    ASSERT_TRUE(c.state().lock());
    auto here = c.login("alice", "pw-after-recovery");
    EXPECT_TRUE(here) << here.error();
    ASSERT_TRUE(a->state().lock());
    // A signed in with this password earlier, but its local data does not let the old password
    // through once the account has changed.
    EXPECT_FALSE(a->login("alice", "pw-alice-1"));
    auto there = a->login("alice", "pw-after-recovery");
    EXPECT_TRUE(there) << there.error();
    // The code shown after the completion is the one that works now.
    Device d(url(), "d");
    // Completing the recovery replaced the code, so the one from registration is refused. D gets
    // no session from the failed attempt, and the second one starts from the same state.
    EXPECT_FALSE(d.open_with_recovery("alice", code_));
    EXPECT_TRUE(d.open_with_recovery("alice", completed->recovery_code));
}

}  // namespace
}  // namespace zuv::client
