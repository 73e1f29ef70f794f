// The two texts that can sign an account in, the Base64 auth hash and the
// bearer token, must not outlive their use in heap memory given back unwiped
// (a request body, a header, a copy of the token, an answer buffer that
// grew). The watch looks only at blocks the test thread gives back, not at
// the loopback server's.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

#include "zuv/client/account.hpp"
#include "zuv/client/app.hpp"
#include "zuv/client/script_server.hpp"
#include "zuv/crypto/freed_memory_watch.hpp"
#include "zuv/crypto/kdf.hpp"
#include "zuv/crypto/recovery.hpp"
#include "zuv/server/test_server.hpp"

namespace zuv::client {
namespace {

using scripted::reply;
using scripted::ScriptServer;

using crypto::testing::FreedMemoryWatch;

TEST(FreedSecrets, TheWatchSeesAStringGivenBackUnwiped) {
    const std::string needle = "a token long enough for the heap";
    FreedMemoryWatch watch({needle});
    { std::string copy = needle + "!"; }
    EXPECT_GT(watch.stop(), 0);
}

// Signs `name` in through the state's own backend and store into `session`.
// `seen` is shown the new session while the sign-in's backend is still held.
template <typename Seen>
void sign_in(AppState& state, const std::string& name, const std::string& password, const std::string& device,
             std::optional<Session>& session, Seen seen) {
    auto backend = state.client();
    ASSERT_TRUE(backend);
    auto store = state.store();
    ASSERT_TRUE(store);
    auto signed_in = account::login(**backend, **store, name, password, device);
    ASSERT_TRUE(signed_in) << signed_in.error();
    seen(*signed_in);
    if (::testing::Test::HasFatalFailure()) return;
    session.emplace(std::move(*signed_in));
}

// Sign-in, a pass, and locking the vault leave neither the auth hash nor the
// token behind in memory that was given back.
TEST(FreedSecrets, SignInAPassAndLockLeaveNoCopyBehind) {
    account::testing::set_work_level(crypto::KdfWork::TestOnly);
    const std::string name = "alice";
    const std::string password = "correct horse battery staple";
    const auto keys = *crypto::kdf::derive(name, password, crypto::KdfWork::TestOnly);
    const std::string auth_hash = crypto::kdf::base64_encode(keys.auth_key());
    const std::string token = "session-token-5c0f1e7a9b3d4c2e8f6a0b1c2d3e4f50";
    const crypto::VaultKey vault_key = crypto::VaultKey::generate();
    const auto commit = *crypto::keys::commit_vault_key(name, vault_key, keys, 1);

    ScriptServer server;
    server.script(reply(200, R"({"token":")" + token +
                                 R"(","accountId":7,"deviceId":3,"keyVersion":1,"wrapSalt":")" +
                                 commit.wrap_salt + R"(","keyCommit":")" + commit.key_commit +
                                 R"(","commitTag":")" + commit.commit_tag + R"("})"));
    server.script(reply(200, R"({"serverSeq":0,"serverTime":1,"liveRecords":0})"));
    AppState state(server.url(), std::move(*store::Store::open_in_memory()));
    const std::string device = *(*state.store())->device_uuid();

    {
        FreedMemoryWatch watch({auth_hash, token});
        std::optional<Session> session;
        ASSERT_NO_FATAL_FAILURE(sign_in(state, name, password, device, session, [](const Session&) {}));
        ASSERT_TRUE(state.set_session(std::move(*session)));
        session.reset();
        auto report = state.sync_once();
        ASSERT_TRUE(report) << report.error();
        ASSERT_TRUE(report->noop) << report->error;
        ASSERT_TRUE(state.lock());
        EXPECT_EQ(watch.stop(), 0);
    }
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_NE(server.requests()[0].find(auth_hash), std::string::npos);  // the hash did go out
    EXPECT_NE(server.requests()[1].find("Bearer " + token), std::string::npos);
}

// The same against zuv-server, whose answers are libcurl's to receive: its
// buffers (the header lines, the request and the answer) are wiped before
// they are given back. The token is known only once the sign-in has
// answered; it is copied into its needle then, before the sign-in's HTTP
// handle is given back.
TEST(FreedSecrets, SignInAPassAndLockAgainstTheServerLeaveNoCopyBehind) {
    account::testing::set_work_level(crypto::KdfWork::TestOnly);
    auto server = server::TestServer::start();
    ASSERT_TRUE(server) << server.error();
    const std::string name = "alice";
    const std::string password = "correct horse battery staple";
    const auto keys = *crypto::kdf::derive(name, password, crypto::KdfWork::TestOnly);
    const std::string auth_hash = crypto::kdf::base64_encode(keys.auth_key());
    AppState state(server->base_url(), std::move(*store::Store::open_in_memory()));
    const std::string device = *(*state.store())->device_uuid();
    {
        auto backend = state.client();
        ASSERT_TRUE(backend);
        auto store = state.store();
        ASSERT_TRUE(store);
        const std::string code = crypto::RecoveryCode::generate().to_display();
        ASSERT_TRUE(account::register_(**backend, **store, name, password, code, device));
    }

    std::string token(64, '#');  // 64 hexadecimal digits once known
    {
        FreedMemoryWatch watch({auth_hash, token});
        std::optional<Session> session;
        ASSERT_NO_FATAL_FAILURE(
            sign_in(state, name, password, device, session, [&](const Session& signed_in) {
                ASSERT_TRUE(signed_in.token());
                ASSERT_EQ(signed_in.token()->size(), token.size());
                std::memcpy(token.data(), signed_in.token()->data(), token.size());
            }));
        ASSERT_TRUE(state.set_session(std::move(*session)));
        session.reset();
        auto report = state.sync_once();
        ASSERT_TRUE(report) << report.error();
        ASSERT_EQ(report->error, "");
        ASSERT_TRUE(state.lock());
        EXPECT_EQ(watch.stop(), 0);
    }
    EXPECT_EQ(token.find('#'), std::string::npos);
}

}  // namespace
}  // namespace zuv::client
