/*
 * Checks the address rule, the status JSON and the session, store and sync steps of the
 * application state. The fixture tests drive a state over an in-memory store, with backends that
 * come from a scripted factory, so a test queues the server's answers first and runs the pass
 * afterwards. The last tests let an exception escape while a lock is held and then look at which
 * calls still answer. Steps inside a test depend on their order: each one builds on the session,
 * binding or broken lock left by those before it.
 */
#include "zuv/client/app.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "zuv/client/app_test_support.hpp"
#include "zuv/client/fake_backend.hpp"

namespace zuv::client {
namespace {

using testing::AppStateTest;
using testing::FakeBackend;
using testing::session_for;
namespace dto = store::sync::dto;

// ---------------------------------------------------------------- address

TEST(ServerAddressRule, AcceptedAndRefusedForms) {
    // `text` defaults to the malformed-address message, so a refusal row names a message just when
    // the address counts as empty.
    struct Case {
        std::string given;
        std::string kept;  // empty: refused with `text`
        std::string_view text = kBadServerUrl;
    };
    std::vector<Case> cases = {
        {"  http://127.0.0.1:8080///  ", "http://127.0.0.1:8080"},
        {"http://127.0.0.1", "http://127.0.0.1"},
        {"http://127.0.0.1/", "http://127.0.0.1"},
        {"http://127.0.0.1:8787/api/v2", "http://127.0.0.1:8787/api/v2"},
        {"http://127.0.0.1:", "http://127.0.0.1:"},
        {"http://127.0.0.1:8080?tenant=a", "http://127.0.0.1:8080?tenant=a"},
        {"http://127.0.0.1:8080#top", "http://127.0.0.1:8080#top"},
        {"https://vault.example", "https://vault.example"},
        {"\u3000https://vault.example:8443/zuv/\t", "https://vault.example:8443/zuv"},
        {"https://[::1]:8443", "https://[::1]:8443"},
        {"https://user@vault.example", "https://user@vault.example"},
        {"///", "", kEmptyServerUrl},
        {"   ", "", kEmptyServerUrl},
        {"", "", kEmptyServerUrl},
        {"https://", ""},
        {"https:/vault.example", ""},
        {"http://vault.example", ""},
        {"HTTPS://vault.example", ""},
        {"http://127.0.0.10", ""},
        {"http://127.0.0.1.evil.example", ""},
        {"http://127.0.0.1:80@evil.example", ""},
        {"http://127.0.0.1:80@evil.example/", ""},
        {"http://127.0.0.1@evil.example", ""},
        {"http://127.0.0.1:8o8o", ""},
        {"http://127.0.0.1:99999", ""},
        {"http://127.0.0.1?x=1", ""},
        {"https://:443", ""},
        {"https://user@", ""},
        {"https:///path", ""},
        {"ftp://127.0.0.1", ""},
    };
    for (const auto& c : cases) {
        auto checked = check_server_url(c.given);
        // The ASSERT lines leave the test before `error()` or `*checked` is read from a result in
        // the wrong state, so the first such row also ends the table. A wrong text is an EXPECT
        // and lets the later rows run.
        if (c.kept.empty()) {
            ASSERT_FALSE(checked) << c.given;
            EXPECT_EQ(checked.error().message(), c.text) << c.given;
        } else {
            ASSERT_TRUE(checked) << c.given << ": " << checked.error();
            EXPECT_EQ(*checked, c.kept) << c.given;
        }
    }
}

TEST_F(AppStateTest, SetServerUrlStoresAndAdoptsTheCheckedAddress) {
    ASSERT_TRUE(state().set_server_url(" http://127.0.0.1:8080/// "));
    EXPECT_EQ(*state().server_url(), "http://127.0.0.1:8080");
    EXPECT_EQ(meta().server_url, "http://127.0.0.1:8080");

    // A refused address must leave the live value and the stored one as they were, or the two
    // could disagree after a restart.
    EXPECT_EQ(state().set_server_url("http://127.0.0.1:80@evil.example").error().message(), kBadServerUrl);
    EXPECT_EQ(*state().server_url(), "http://127.0.0.1:8080");
    EXPECT_EQ(meta().server_url, "http://127.0.0.1:8080");

    // The next backend is made for the new address.
    ASSERT_TRUE(state().client());
    // The factory logs addresses in the order they are asked for, so the last item is the one
    // `client()` has just passed.
    EXPECT_EQ(factory_.script->asked_for.back(), "http://127.0.0.1:8080");
}

TEST(StatusDto, JsonKeysInOrder) {
    StatusDto status{.unlocked = true,
                     .login_name = "alice",
                     .bound = true,
                     .entries = 3,
                     .pending = 1,
                     .conflicts = 0,
                     .server_url = "http://127.0.0.1:8787",
                     .last_sync_at = 1700000000000,
                     .poll_interval_secs = 20,
                     .self_test = false};
    // The comparison is on the exact text, so moving a key fails the test just as renaming it
    // would. The `last_sync_at` value does not fit in 32 bits, so a narrowed integer would show up
    // as well.
    EXPECT_EQ(
        status.serialize(),
        R"({"unlocked":true,"login_name":"alice","bound":true,"entries":3,"pending":1,"conflicts":0,)"
        R"("server_url":"http://127.0.0.1:8787","last_sync_at":1700000000000,"poll_interval_secs":20,"self_test":false})");
}
TEST_F(AppStateTest, SessionOperationsNeedAnUnlockedVault) {
    // The fixture installs no session, so the state starts out locked. The callbacks below return
    // 1, which would come back as a value if one of them were run.
    EXPECT_FALSE(state().is_unlocked());
    auto locked = state().with_unlocked([](const crypto::VaultKey&, store::Store&) { return 1; });
    EXPECT_EQ(locked.error().message(), "还没有解锁");
    EXPECT_EQ(state().with_session([](Session&) { return 1; }).error().message(), "还没有解锁");
    EXPECT_EQ(state().with_vault_key([](const crypto::VaultKey&) { return 1; }).error().message(),
              "还没有解锁");

    ASSERT_TRUE(state().set_session(session_for(key_)));
    EXPECT_TRUE(state().is_unlocked());
    // The callback tests `live` before reading it, so a failing count turns into false instead of
    // an invalid access.
    auto seen = state().with_unlocked([&](const crypto::VaultKey& key, store::Store& store) {
        auto live = store.live_count();
        return live && *live == 0 && key == key_;
    });
    // Two results are nested here: `seen` says whether the callback could run at all, and `*seen`
    // is what it returned.
    ASSERT_TRUE(seen);
    EXPECT_TRUE(*seen);
    // A function's own error comes back as a command error.
    auto failed =
        state().with_unlocked([](const crypto::VaultKey&, store::Store&) -> store::StoreResult<int> {
            // The callback returns a result of its own. Its error takes the place of the outer
            // one, converted with `CommandError::from`, so the caller has a single result to
            // check.
            return std::unexpected(store::StoreError::not_found("abc"));
        });
    EXPECT_EQ(failed.error(), CommandError::from(store::StoreError::not_found("abc")));
    // The session is updated in place.
    ASSERT_TRUE(state().with_session([](Session& s) { s.set_key_version(2); }));
    // `session_for` starts at key version 1, so reading 2 in a separate call shows that the first
    // callback changed the held session and not a copy.
    EXPECT_EQ(*state().with_session([](Session& s) { return s.key_version(); }), 2);

    ASSERT_TRUE(state().lock());
    EXPECT_FALSE(state().is_unlocked());
    EXPECT_EQ(
        state().with_unlocked([](const crypto::VaultKey&, store::Store&) { return 1; }).error().message(),
        "还没有解锁");
}

// A device whose token the server ended has been failing and backing off;
// once it signs in again, its first pass (which pushes what it queued
// meanwhile) is due at once.
TEST_F(AppStateTest, ASignInForgetsTheFailuresOfTheTokenBefore) {
    ASSERT_TRUE(state().set_session(session_for(key_, "ended-token")));
    bind();
    for (int i = 0; i < 4; ++i) {
        // Each pass gets its own backend with one unauthorized answer. Without it the factory
        // would supply an unscripted backend, whose `state` call fails as a network error instead.
        factory_.add().state_answers.push_back(std::unexpected(store::sync::SyncError::unauthorized()));
        ASSERT_EQ(state().sync_once()->outcome, PollOutcome::Unauthorized);
    }
    EXPECT_EQ(state().poll().failures(), 4u);
    // After four failures in a row the next pass has been put off, so it is not due yet.
    EXPECT_FALSE(*state().poll_due());

    // Installing the new session has to clear the count as well as the delay; otherwise the device
    // would wait out a backoff earned by the old token.
    ASSERT_TRUE(state().set_session(session_for(key_, "new-token")));
    EXPECT_EQ(state().poll().failures(), 0u);
    EXPECT_TRUE(*state().poll_due());
}

TEST_F(AppStateTest, ClientCarriesTheSessionsToken) {
    auto anonymous = state().client();
    ASSERT_TRUE(anonymous);
    // With no session installed a backend can still be made; it just carries no token.
    EXPECT_EQ((*anonymous)->token(), std::nullopt);

    ASSERT_TRUE(state().set_session(session_for(key_, "session-token")));
    auto backend = state().client();
    ASSERT_TRUE(backend);
    EXPECT_EQ((*backend)->token(), "session-token");
    EXPECT_EQ((*backend)->base_url(), "https://vault.example");

    // Replacing the session with one that has no token must not leave "session-token" on the next
    // backend.
    ASSERT_TRUE(state().set_session(session_for(key_, std::nullopt)));
    EXPECT_EQ((*state().client())->token(), std::nullopt);

    // The test changes the script after the state was built. The factory reaches it through a
    // shared pointer, so the next `client()` call sees the failure and returns its message
    // unchanged.
    factory_.script->failure = CommandError("连不上服务器：builder error");
    EXPECT_EQ(state().client().error().message(), "连不上服务器：builder error");
}

// ---------------------------------------------------------------- broken locks

TEST_F(AppStateTest, BrokenSessionLockRefusesEverySessionStep) {
    ASSERT_TRUE(state().set_session(session_for(key_)));
    bind();
    // The exception leaves the callback while the session lock is held. It reaches the caller
    // unchanged, and the lock counts as broken from then on.
    EXPECT_THROW(
        (void)state().with_session([](Session&) -> int { throw std::runtime_error("holder failed"); }),
        std::runtime_error);

    const std::string broken = "内部状态锁坏了";
    EXPECT_FALSE(state().is_unlocked());
    // `poll_due` answers a plain false when the session lock is broken, whereas a broken store
    // lock makes it return an error.
    EXPECT_EQ(state().poll_due(), false);
    EXPECT_EQ(state().with_session([](Session&) { return 1; }).error().message(), broken);
    EXPECT_EQ(state().with_vault_key([](const crypto::VaultKey&) { return 1; }).error().message(), broken);
    EXPECT_EQ(
        state().with_unlocked([](const crypto::VaultKey&, store::Store&) { return 1; }).error().message(),
        broken);
    // Neither a new session nor `lock()` repairs the broken lock; both are refused like the other
    // session steps.
    EXPECT_EQ(state().set_session(session_for(key_)).error().message(), broken);
    EXPECT_EQ(state().lock().error().message(), broken);
    EXPECT_EQ(state().client().error().message(), broken);
    EXPECT_EQ(state().sync_once().error().message(), broken);
    // The store is untouched by it.
    EXPECT_TRUE(state().store());
    // Reading the policy needs the store but not the session, so it still works.
    EXPECT_TRUE(state().poll_policy());
}

TEST_F(AppStateTest, BrokenStoreLockRefusesEveryStoreStep) {
    ASSERT_TRUE(state().set_session(session_for(key_)));
    bind();
    // The guard in `store` has to be alive when the exception is thrown, because its destruction
    // during unwinding is what breaks the lock. Catching inside the guard's scope would let it be
    // released normally.
    try {
        auto store = state().store();
        ASSERT_TRUE(store);
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }

    const std::string broken = "内部状态锁坏了";
    EXPECT_EQ(state().store().error().message(), broken);
    EXPECT_EQ(state().poll_policy().error().message(), broken);
    EXPECT_EQ(state().set_poll_interval(30).error().message(), broken);
    EXPECT_EQ(state().poll_due().error().message(), broken);
    EXPECT_EQ(state().set_server_url("https://other.example").error().message(), broken);
    // The address can still be read without the store, and it is the old one: the refused change
    // above did not reach the live value.
    EXPECT_EQ(*state().server_url(), "https://vault.example");
    EXPECT_EQ(
        state().with_unlocked([](const crypto::VaultKey&, store::Store&) { return 1; }).error().message(),
        broken);
    // The session lock is not broken by it.
    EXPECT_TRUE(state().is_unlocked());

    // A pass reports the store's own text, and records nothing.
    FakeBackend& backend = factory_.add();
    // A good state answer is queued so that the failure cannot come from the server. The text
    // expected below is the store's own, not the one in `broken`.
    backend.state_answers.push_back(dto::StateResponse{.server_seq = 5});
    auto pass = state().sync_once();
    ASSERT_FALSE(pass);
    EXPECT_EQ(pass.error().message(), "本地库的内部锁坏了（有线程在持锁时 panic）");
    // The poll clock has no pass time, so the failed pass was not counted as a completed one.
    EXPECT_EQ((*state().poll().clock().lock())->last_pass_at, std::nullopt);
}

TEST_F(AppStateTest, FailureUnderBothLocksBreaksBoth) {
    ASSERT_TRUE(state().set_session(session_for(key_)));
    // `with_unlocked` holds the session and store locks together while its callback runs, so one
    // escaping exception breaks both. The checks below probe each lock through a call that reports
    // its own error.
    EXPECT_THROW((void)state().with_unlocked([](const crypto::VaultKey&, store::Store&) -> int {
        throw std::runtime_error("holder failed");
    }),
                 std::runtime_error);
    EXPECT_FALSE(state().is_unlocked());
    EXPECT_EQ(state().store().error().message(), "内部状态锁坏了");
    EXPECT_EQ(state().lock().error().message(), "内部状态锁坏了");
}

// ---------------------------------------------------------------- the pass

}  // namespace
}  // namespace zuv::client
