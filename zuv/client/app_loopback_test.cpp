// The application state with its real backend factory against loopback
// servers: which server sees the session's token, and a manual sync while a
// pass hangs on a server that never answers.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "zuv/client/app.hpp"
#include "zuv/client/script_server.hpp"

namespace zuv::client {
namespace {

using namespace std::chrono_literals;
using scripted::reply;
using scripted::ScriptServer;

Session session_on(const std::string& server_url, std::string token) {
    auto session = Session::with_key_version("alice", server_url, crypto::VaultKey::generate(), 1);
    session.set_token(std::move(token));
    return session;
}

bool sent_token(const std::string& request, std::string_view token) {
    return request.find("Authorization: Bearer " + std::string(token) + "\r\n") != std::string::npos;
}

// The token stays with the server that issued it: after a change of address
// the vault stays unlocked, but nothing signed in reaches the new server
// until the user signs in there (a pass says so); back on the first server
// the token works again.
TEST(AppStateLoopback, TheTokenGoesOnlyToTheServerThatIssuedIt) {
    ScriptServer a, b;
    AppState state(a.url(), std::move(*store::Store::open_in_memory()));
    ASSERT_TRUE(state.set_session(session_on(a.url(), "token-of-a")));

    a.script(reply(200, "[]"));
    ASSERT_TRUE((*state.client())->devices());
    ASSERT_EQ(a.requests().size(), 1u);
    EXPECT_TRUE(sent_token(a.requests()[0], "token-of-a"));

    ASSERT_TRUE(state.set_server_url(b.url()));
    EXPECT_TRUE(state.is_unlocked());
    auto backend = state.client();
    ASSERT_TRUE(backend);
    EXPECT_EQ((*backend)->base_url(), b.url());
    EXPECT_FALSE((*backend)->token());
    auto devices = (*backend)->devices();
    ASSERT_FALSE(devices);
    EXPECT_EQ(devices.error().message(), "连不上服务器：还没有登录");
    auto report = state.sync_once();
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->error, sync::not_signed_in_at(b.url()));
    EXPECT_TRUE(b.requests().empty());

    ASSERT_TRUE(state.set_server_url(a.url() + "/"));
    a.script(reply(200, "[]"));
    ASSERT_TRUE((*state.client())->devices());
    ASSERT_EQ(a.requests().size(), 2u);
    EXPECT_TRUE(sent_token(a.requests()[1], "token-of-a"));
}

// sync_now runs on the main thread: while a background pass waits for a
// server that never answers, a manual sync answers at once instead of
// waiting behind it, with a report that says a pass is running (no error,
// and not the no-op of a pass that found nothing to do, which the page takes
// as the end of an earlier failure).
TEST(AppStateLoopback, AManualSyncDoesNotWaitForAPassOnASilentServer) {
    auto server = std::make_unique<ScriptServer>();
    AppState state(server->url(), std::move(*store::Store::open_in_memory()));
    ASSERT_TRUE(state.set_session(session_on(server->url(), "tok")));
    server->script(scripted::delayed(reply(200, "{}"), 1h));  // the state call is never answered

    auto background = std::async(std::launch::async, [&] { return state.sync_in_background(); });
    ASSERT_TRUE(server->wait_for_requests(1, 10s));

    auto asked = std::async(std::launch::async, [&] { return state.sync_once(); });
    const bool answered = asked.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(answered) << "the manual sync waited for the running pass";
    if (!answered) server.reset();  // lets both end
    const auto manual = asked.get();
    ASSERT_TRUE(manual) << manual.error();
    EXPECT_FALSE(manual->noop);
    EXPECT_EQ(manual->outcome, PollOutcome::Running);
    EXPECT_EQ(manual->error, "");
    EXPECT_TRUE(manual->serialize().ends_with(R"(,"outcome":"running"})")) << manual->serialize();
    EXPECT_EQ(manual->pulled + manual->pushed + manual->conflicts, 0u);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->requests().size(), 1u);
    EXPECT_FALSE(state.poll().clock().lock().value()->last_pass_at.has_value());  // nothing recorded

    server.reset();  // the silent server goes away; the background pass ends with it
    auto ended = background.get();
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(ended->outcome, PollOutcome::Retryable);
}

}  // namespace
}  // namespace zuv::client
