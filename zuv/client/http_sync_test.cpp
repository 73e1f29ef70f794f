/*
 * Drives the push, pull and state calls of `BackendClient` against a local scripted server and
 * checks the exact bytes sent and the `SyncError` that comes back. A test scripts an answer, makes
 * a call, then compares the result or the requests the server recorded. The server keeps its
 * requests across calls, so indexes and counts follow the order of the calls. Failures are mostly
 * compared by display text, which shows both the engine's error kind and the detail the client
 * passed along.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "zuv/client/http.hpp"
#include "zuv/client/script_server.hpp"

namespace zuv::client {
namespace {

using namespace std::chrono_literals;
using scripted::reply;
using scripted::ScriptServer;
using store::RecordChange;
using store::sync::SyncError;
namespace dto = store::sync::dto;

// Complete answers that read without error; tests splice `kRecord` into pull pages and conflict
// documents, and spoil `kState` by adding bytes around it.
const std::string kState = R"({"serverSeq":12,"serverTime":1700000000000,"liveRecords":3})";
const std::string kRecord =
    R"({"recordUuid":"r1","kind":"login","payload":"AAEC","version":2,"updatedAt":5,"deleted":false,"serverSeq":12})";

// Flattens a result to one string, so a table can compare success and failure alike; the value of
// a success is dropped.
template <class T>
std::string outcome(const store::sync::SyncResult<T>& r) {
    return r ? "ok" : r.error().message();
}

// The error of a failed call, none for a success.
template <class T>
std::optional<SyncError> failure(const store::sync::SyncResult<T>& r) {
    if (r) return std::nullopt;
    return r.error();
}

// `value()` throws if the client can't be created, which ends the test there. The token "T" is
// what the tests look for after `Bearer`.
BackendClient signed_in(const ScriptServer& server, HttpLimits limits = {}) {
    auto b = BackendClient::create(server.url(), limits).value();
    b.set_token("T");
    return b;
}

TEST(BackendSync, PushSendsTheBatchSortedAndCompact) {
    ScriptServer server;
    server.script(
        reply(200, R"({"applied":[{"recordUuid":"r1","version":3}],"conflicts":[],"serverSeq":13})"));
    auto b = signed_in(server);
    // The second change covers what the encoder must handle: a quote in the id, a control byte in
    // the kind, an empty payload and a negative time. The `\x01` escape ends at `t`, which is no
    // hex digit, so the kind is five characters long.
    const std::vector<RecordChange> changes = {
        {"r1", "login", "AAEC", 2, 1700000000001, false},
        {"r\"2", "no\x01te", "", 0, -1, true},
    };
    auto pushed = b.push(changes);
    ASSERT_TRUE(pushed) << pushed.error();
    EXPECT_EQ(*pushed, (dto::PushResponse{{{"r1", 3}}, {}, 13}));
    const std::string body =
        R"({"changes":[{"baseVersion":2,"deleted":false,"kind":"login","payload":"AAEC","recordUuid":"r1",)"
        R"("updatedAt":1700000000001},{"baseVersion":0,"deleted":true,"kind":"no\u0001te","payload":"",)"
        R"("recordUuid":"r\"2","updatedAt":-1}]})";
    // The recorded request shows `PORT` for the port number, so the text holds for whichever port
    // the server got. `Content-Length` counts the bytes of the escaped body.
    EXPECT_EQ(server.only_request(),
              "POST /v1/records/push HTTP/1.1\r\n"
              "Host: 127.0.0.1:PORT\r\n"
              "User-Agent: zuv-desktop/0.1.0\r\n"
              "Accept: */*\r\n"
              "Authorization: Bearer T\r\n"
              "Content-Type: application/json\r\n"
              "Content-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);

    // An empty batch is still sent, as an empty array, and its answer is read like any other.
    ScriptServer empty;
    empty.script(reply(200, R"({"applied":[],"conflicts":[],"serverSeq":13})"));
    auto e = signed_in(empty);
    ASSERT_TRUE(e.push({}));
    EXPECT_TRUE(empty.only_request().ends_with("\r\n\r\n{\"changes\":[]}"));
}

TEST(BackendSync, PullAndStateAskAndReadStrictly) {
    ScriptServer server;
    auto b = signed_in(server);
    server.script(
        reply(200, R"({"records":[)" + kRecord + R"(],"hasMore":true,"nextSince":12,"serverSeq":40})"));
    // A negative `since` is passed through unchanged, as the first request below shows.
    auto page = b.pull(-5, 200);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->records, (std::vector<dto::ServerRecord>{{"r1", "login", "AAEC", 2, 5, false, 12}}));
    EXPECT_TRUE(page->has_more);
    EXPECT_EQ(page->next_since, 12);

    server.script(reply(200, kState));
    EXPECT_EQ(b.state().value(), (dto::StateResponse{12, 1700000000000, 3}));

    server.script(reply(200, R"({"records":[],"hasMore":false,"nextSince":0,"serverSeq":0})"));
    // The largest signed 64-bit and unsigned 32-bit values must reach the wire digit for digit; a
    // detour through floating point would round the first.
    ASSERT_TRUE(b.pull(9223372036854775807, 4294967295u));

    // Taken before the unreadable answers below, whose calls would add to the count of three.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_TRUE(requests[0].starts_with("POST /v1/records/pull HTTP/1.1\r\n"));
    EXPECT_TRUE(requests[0].ends_with("\r\n\r\n{\"limit\":200,\"since\":-5}"));
    EXPECT_NE(requests[0].find("\r\nAuthorization: Bearer T\r\n"), std::string::npos);
    EXPECT_TRUE(requests[1].starts_with("GET /v1/state HTTP/1.1\r\n"));
    // The token line is directly followed by the blank line and nothing more, so this GET has
    // neither a content type nor a body.
    EXPECT_TRUE(requests[1].ends_with("\r\nAuthorization: Bearer T\r\n\r\n"));
    EXPECT_TRUE(requests[2].ends_with("{\"limit\":4294967295,\"since\":9223372036854775807}"));

    // Answers that do not read: the reader's detail stays out of the text.
    const std::vector<std::string> unreadable = {
        "",
        "\xEF\xBB\xBF" + kState,
        kState + "x",
        R"({"serverSeq":1,"serverTime":2})",
        R"({"serverSeq":"1","serverTime":2,"liveRecords":3})",
    };
    // In turn: an empty body, a byte order mark before good JSON, a stray character after it, a
    // missing `liveRecords`, and a number written as a string. One wrong detail is enough to fail
    // the whole answer.
    for (const auto& body : unreadable) {
        server.script(reply(200, body));
        EXPECT_EQ(outcome(b.state()), "同步失败：error decoding response body") << body;
    }
    // A null list is not taken for an empty one.
    server.script(reply(200, R"({"records":null,"hasMore":false,"nextSince":0,"serverSeq":0})"));
    EXPECT_EQ(outcome(b.pull(0, 200)), "同步失败：error decoding response body");
}

TEST(BackendSync, TokenProblemsAreNetworkFailuresAndSendNothing) {
    ScriptServer server;
    auto b = BackendClient::create(server.url()).value();
    // The first token is absent, the second holds a line break, which would end the header line
    // early. Both are reported as network trouble by all three calls.
    for (const auto& [token, text] : std::vector<std::pair<std::optional<std::string>, std::string>>{
             {std::nullopt, "还没有登录"}, {"a\nb", "令牌里有不合法的字符"}}) {
        b.set_token(token);
        for (const auto& error : {failure(b.pull(0, 200)), failure(b.push({})), failure(b.state())}) {
            ASSERT_TRUE(error);
            EXPECT_EQ(*error, SyncError::network(text));
            EXPECT_EQ(error->message(), "网络问题，稍后重试：" + text);
        }
    }
    // Six calls were made and none reached the server, so the token is checked before a request
    // goes out.
    EXPECT_TRUE(server.requests().empty());
}

TEST(BackendSync, StatusesMapToTheEnginesErrors) {
    // Target of the 307 redirect below; its empty request list at the end shows that the client
    // did not follow it.
    ScriptServer other;
    std::uint16_t closed_port;
    {
        // The inner scope destroys the server, so the port number outlives its listener and a
        // later connection to it fails.
        ScriptServer gone;
        closed_port = gone.port();
    }
    struct Case {
        scripted::Reply answer;
        SyncError::Kind kind;
        std::string message;
    };
    const std::string html = "<html><body>Bad Gateway</body></html>";
    // A refusal whose body is not an error document has the code "unknown" and an empty message,
    // which is why some texts end in a colon. 401 and 403 drop the server's words altogether.
    // "Conflict" with a capital is not the conflict code. The 204 is a success by status, so its
    // empty body fails as unreadable, not as a refusal.
    const std::vector<Case> cases = {
        {reply(400, R"({"error":"bad_request","message":"缺少 since"})"), SyncError::Kind::Failed,
         "同步失败：bad_request：缺少 since"},
        {reply(404, R"({"error":"not_found","message":"没有这个接口"})"), SyncError::Kind::Failed,
         "同步失败：not_found：没有这个接口"},
        {reply(413, "too big", "Content-Type: text/plain\r\n"), SyncError::Kind::Failed,
         "同步失败：unknown："},
        {reply(422, R"({"error":"invalid","message":"m"})"), SyncError::Kind::Failed, "同步失败：invalid：m"},
        {reply(401, R"({"error":"unauthorized","message":"m"})"), SyncError::Kind::Unauthorized,
         "登录状态已失效"},
        {reply(403, ""), SyncError::Kind::Unauthorized, "登录状态已失效"},
        {reply(409, R"({"error":"conflict","message":"版本对不上"})"), SyncError::Kind::Conflicts,
         "有 0 条冲突待处理"},
        {reply(409, R"({"error":"Conflict","message":"另一个库"})"), SyncError::Kind::Failed,
         "同步失败：库身份对不上（Conflict）：另一个库"},
        {reply(409, html, "Content-Type: text/html\r\n"), SyncError::Kind::Failed,
         "同步失败：库身份对不上（unknown）："},
        {reply(418, R"({"error":"teapot","message":"m"})"), SyncError::Kind::Failed,
         "同步失败：未预期的状态码 418（teapot）：m"},
        {reply(429, R"({"error":"rate","message":"慢一点"})"), SyncError::Kind::Network,
         "网络问题，稍后重试：请求太频繁：慢一点"},
        {reply(500, html, "Content-Type: text/html\r\n"), SyncError::Kind::Network,
         "网络问题，稍后重试：服务端错误 500："},
        {reply(502, R"({"error":"gw","message":"上游挂了"})"), SyncError::Kind::Network,
         "网络问题，稍后重试：服务端错误 502：上游挂了"},
        {reply(307, "", "Location: " + other.url() + "/v1/state\r\n"), SyncError::Kind::Failed,
         "同步失败：未预期的状态码 307（unknown）："},
        {reply(204, ""), SyncError::Kind::Failed, "同步失败：error decoding response body"},
    };
    ScriptServer server;
    auto b = signed_in(server);
    for (const auto& c : cases) {
        // State and pull share one mapping. Push is left out because it reads a 409 in its own
        // way, tested below.
        for (int call = 0; call < 2; ++call) {
            server.script(c.answer);
            auto error = call == 0 ? failure(b.state()) : failure(b.pull(0, 200));
            ASSERT_TRUE(error) << c.message;
            EXPECT_EQ(error->kind(), c.kind) << c.message;
            EXPECT_EQ(error->message(), c.message);
            // With these calls a conflict carries no records and no sequence number, even though
            // the status is the same as for a push.
            if (c.kind == SyncError::Kind::Conflicts) {
                EXPECT_EQ(*error->conflict_error(), store::sync::ConflictError{});
            }
        }
    }
    EXPECT_TRUE(other.requests().empty());

    auto closed = BackendClient::create("http://127.0.0.1:" + std::to_string(closed_port)).value();
    closed.set_token("T");
    EXPECT_EQ(outcome(closed.state()),
              "网络问题，稍后重试：error sending request for url (http://127.0.0.1:" +
                  std::to_string(closed_port) + "/v1/state)");
}

TEST(BackendSync, APushRefusedWith409ReadsTheConflictDocumentFirst) {
    ScriptServer server;
    auto b = signed_in(server);
    const std::vector<RecordChange> batch = {{"r1", "login", "AAEC", 1, 5, false}};
    struct Case {
        scripted::Reply answer;
        std::string message;
        store::sync::ConflictError conflicts;  // for the Conflicts outcome
    };
    // A 409 is first read as a conflict document whose missing fields count as empty, so `{}` and
    // even a "vault_mismatch" without `conflicts` give zero conflicts. With `"conflicts":null`
    // that reading fails and the error code decides: "conflict" gives zero conflicts,
    // "vault_mismatch" a failure. A null `server` becomes a conflict without a record.
    const std::vector<Case> cases = {
        {reply(409, R"({"error":"conflict","message":"1 条冲突","conflicts":[{"recordUuid":"r1","server":)" +
                        kRecord + R"(},{"recordUuid":"r9","server":null}],"serverSeq":44})"),
         "有 2 条冲突待处理",
         {{{"r1", dto::ServerRecord{"r1", "login", "AAEC", 2, 5, false, 12}}, {"r9", std::nullopt}}, 44}},
        {reply(409, "{}"), "有 0 条冲突待处理", {}},
        {reply(409, R"({"error":"vault_mismatch","message":"另一个库"})"), "有 0 条冲突待处理", {}},
        {reply(409, R"({"conflicts":null,"error":"conflict","message":"m"})"), "有 0 条冲突待处理", {}},
        {reply(409, R"({"conflicts":null,"error":"vault_mismatch","message":"m"})"),
         "同步失败：库身份对不上（vault_mismatch）：m",
         {}},
        {reply(409, "conflict", "Content-Type: text/plain\r\n"), "同步失败：库身份对不上（unknown）：", {}},
        {reply(409, ""), "同步失败：库身份对不上（unknown）：", {}},
        {reply(401, R"({"error":"unauthorized","message":"m"})"), "登录状态已失效", {}},
        {reply(413, R"({"error":"too_large","message":"请求体太大"})"),
         "同步失败：too_large：请求体太大",
         {}},
        {reply(503, "<html></html>", "Content-Type: text/html\r\n"),
         "网络问题，稍后重试：服务端错误 503：",
         {}},
        {reply(200, ""), "同步失败：推送的响应看不懂：EOF while parsing a value at line 1 column 0", {}},
        {reply(200, R"({"applied":[],"conflicts":[]})"),
         "同步失败：推送的响应看不懂：missing field `serverSeq` at line 1 column 29",
         {}},
        {reply(201, "<html>"), "同步失败：推送的响应看不懂：expected value at line 1 column 1", {}},
    };
    // Unlike the other two calls, a push names the reader's detail for an unreadable success.
    // Column 29 is the closing brace of the 29-byte answer, the point where `serverSeq` is known
    // to be missing.
    for (const auto& c : cases) {
        server.script(c.answer);
        auto r = b.push(batch);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
        if (r.error().kind() == SyncError::Kind::Conflicts) {
            EXPECT_EQ(*r.error().conflict_error(), c.conflicts);
        }
    }
}

TEST(BackendSync, SyncBodiesAreTimeLimitedFromTheHead) {
    ScriptServer server;
    auto b = signed_in(server, HttpLimits{1000ms, 1000ms});
    const auto state = reply(200, kState);
    // The head and four bytes of the body arrive at once, the rest an hour later. The server has
    // answered, so running out of time counts as an unreadable answer, a failure.
    server.script(scripted::split(state, scripted::body_offset(state) + 4, 1h));
    EXPECT_EQ(outcome(b.state()), "同步失败：error decoding response body");

    // Here the head itself is late, so there is no answer at all and the result is network
    // trouble.
    server.script(scripted::delayed(state, 1h));
    EXPECT_EQ(outcome(b.state()),
              "网络问题，稍后重试：error sending request for url (" + server.url() + "/v1/state)");

    // A push answer that does not arrive in time reads as the empty text.
    const auto pushed = reply(200, R"({"applied":[],"conflicts":[],"serverSeq":1})");
    // Same cut as for the state call, but the four bytes that did arrive are dropped: the reader
    // reports column 0, as for an empty body.
    server.script(scripted::split(pushed, scripted::body_offset(pushed) + 4, 1h));
    EXPECT_EQ(outcome(b.push({})),
              "同步失败：推送的响应看不懂：EOF while parsing a value at line 1 column 0");
}

}  // namespace
}  // namespace zuv::client
