/*
 * Checks the account and device calls of `BackendClient` against a local scripted server: the
 * bytes they send, when the held token changes, and how answers, refusals, time limits and bad
 * addresses turn into display texts. Most tests are tables of an answer or input and the expected
 * text, flattened by `outcome`. The scripted server records requests in order, so a test can also
 * prove that nothing was sent or that a redirect was not followed. Certificate checking needs real
 * TLS, so that test runs an HTTPS server with a certificate made on the spot.
 */
#include "zuv/client/http.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "zuv/client/script_server.hpp"

namespace zuv::client {
namespace {

using namespace std::chrono_literals;
using scripted::reply;
using scripted::ScriptServer;

// A complete sign-in answer; tests append bytes to it, put bytes before it or cut it to see what
// the reader accepts.
const std::string kAuthAnswer =
    R"({"token":"tok-1","accountId":11,"deviceId":22,"keyVersion":1,"wrapSalt":"d3M=","keyCommit":"a2M=","commitTag":"Y3Q="})";

// Values are in the order id, name, platform, version, while the wire sorts them by key, so
// `appVersion` comes first there.
const DeviceInfo kDevice{"6f1c2d9e-0b5e-4a8e-9d35-2f1f3c0e7a11", "书房电脑", "windows", "0.1.0"};

// The client is moved out of the `expected` and starts without a token, so tests of signed-in
// calls must set one.
BackendClient client_for(const ScriptServer& server, HttpLimits limits = {}) {
    auto b = BackendClient::create(server.url(), limits);
    EXPECT_TRUE(b) << b.error();
    return std::move(*b);
}

// A call without a value matches the template below as well; overload resolution prefers this
// plain function.
std::string outcome(const HttpResult<void>& r) { return r ? "ok" : r.error().message(); }
template <class T>
std::string outcome(const HttpResult<T>& r) {
    return r ? "ok" : r.error().message();
}

// ---------------------------------------------------------------------------
// What goes on the wire.

TEST(BackendClient, LoginAndRegisterSendExactlyTheseBytes) {
    ScriptServer server;
    server.script(reply(200, kAuthAnswer));
    // Three trailing slashes are cut off, so paths can be appended without doubling a slash.
    auto b = BackendClient::create(server.url() + "///").value();
    EXPECT_EQ(b.base_url(), server.url());
    // Login must not send a token even when one is held: the expected request below has no
    // `Authorization` line.
    b.set_token("held-but-not-sent");

    auto auth = b.login("alice@example.com", "aGFzaA==", kDevice);
    ASSERT_TRUE(auth) << auth.error();
    const std::string login_body =
        R"({"authHash":"aGFzaA==","device":{"appVersion":"0.1.0","deviceName":"书房电脑",)"
        R"("deviceUuid":"6f1c2d9e-0b5e-4a8e-9d35-2f1f3c0e7a11","platform":"windows"},"loginName":"alice@example.com"})";
    // Compared whole, so an extra header, another header order or a space in the JSON fails the
    // test. `Content-Length` counts bytes, and the Chinese device name takes three per character.
    EXPECT_EQ(server.only_request(),
              "POST /v1/login HTTP/1.1\r\n"
              "Host: 127.0.0.1:PORT\r\n"
              "User-Agent: zuv-desktop/0.1.0\r\n"
              "Accept: */*\r\n"
              "Content-Type: application/json\r\n"
              "Content-Length: " +
                  std::to_string(login_body.size()) + "\r\n\r\n" + login_body);
    EXPECT_EQ(*auth, (AuthResponse{"tok-1", 11, 22, 1, "d3M=", "a2M=", "Y3Q="}));
    // A successful login replaces the token set earlier with the one from the answer.
    EXPECT_EQ(b.token(), "tok-1");

    ScriptServer second;
    // Registration is answered with 201 here, which counts as success just as 200 does.
    second.script(reply(201, kAuthAnswer));
    auto r = client_for(second);
    const RegisterFields fields{"alice", "a2Rm", "YXV0aA==", "d3JhcA==", "Y29tbWl0", "dGFn", "windows"};
    ASSERT_TRUE(r.register_(fields, kDevice));
    // The platform is sent twice, once inside `device` and once at the top level from
    // `RegisterFields`; the salts and commitments come from the fields in their own order, not the
    // sorted one.
    const std::string register_body =
        R"({"authHash":"YXV0aA==","commitTag":"dGFn","device":{"appVersion":"0.1.0","deviceName":"书房电脑",)"
        R"("deviceUuid":"6f1c2d9e-0b5e-4a8e-9d35-2f1f3c0e7a11","platform":"windows"},"kdfSalt":"a2Rm",)"
        R"("keyCommit":"Y29tbWl0","loginName":"alice","platform":"windows","wrapSalt":"d3JhcA=="})";
    EXPECT_EQ(second.only_request(),
              "POST /v1/register HTTP/1.1\r\n"
              "Host: 127.0.0.1:PORT\r\n"
              "User-Agent: zuv-desktop/0.1.0\r\n"
              "Accept: */*\r\n"
              "Content-Type: application/json\r\n"
              "Content-Length: " +
                  std::to_string(register_body.size()) + "\r\n\r\n" + register_body);
    EXPECT_EQ(r.token(), "tok-1");
}

TEST(BackendClient, EveryOtherCallHasItsMethodPathTokenAndSortedBody) {
    ScriptServer server;
    auto b = client_for(server);
    b.set_token("T");
    // `run` makes the call and flattens its result; `request` is a digest rebuilt below from the
    // recorded bytes, with "-" where no token was sent.
    struct Call {
        std::function<std::string()> run;
        std::string answer;
        std::string request;  // request line, Authorization (if any), body
    };
    // An absent login name leaves the query out, an empty one sends `login_name=` with no value.
    // In the third name the space, `@` and `+` become %20, %40 and %2B, `~._-` stay as they are,
    // and the Chinese character becomes its three UTF-8 bytes. Salt lookup, redeeming and
    // `change_auth` send no token although one is held. `complete_recovery` has to come last,
    // because its success drops the token the other calls need.
    const std::vector<Call> calls = {
        {[&] { return outcome(b.recovery_salt(std::nullopt)); }, R"({"recSalt":"c2FsdA=="})",
         "GET /v1/recovery/code|-|"},
        {[&] { return outcome(b.recovery_salt("")); }, R"({"recSalt":"c2FsdA=="})",
         "GET /v1/recovery/code?login_name=|-|"},
        {[&] { return outcome(b.recovery_salt("A z@b+c~._-中")); }, R"({"recSalt":"c2FsdA=="})",
         "GET /v1/recovery/code?login_name=A%20z%40b%2Bc~._-%E4%B8%AD|-|"},
        {[&] { return outcome(b.put_recovery("cHJvb2Y=", "c2FsdA==", "Y29tbWl0")); }, R"({"keyVersion":3})",
         R"(POST /v1/recovery|Bearer T|{"proof":"cHJvb2Y=","recCommit":"Y29tbWl0","recSalt":"c2FsdA=="})"},
        {[&] { return outcome(b.redeem_recovery("alice", "cHJvb2Y=", kDevice)); },
         R"({"recSalt":"s","recCommit":"c","keyVersion":2,"token":"rec"})",
         R"(POST /v1/recovery/redeem|-|{"device":{"appVersion":"0.1.0","deviceName":"书房电脑",)"
         R"("deviceUuid":"6f1c2d9e-0b5e-4a8e-9d35-2f1f3c0e7a11","platform":"windows"},"loginName":"alice",)"
         R"("proof":"cHJvb2Y="})"},
        {[&] {
             return outcome(b.change_auth({"alice", "b2xk", "bmV3", "a2Rm", "d3Jw", "a2M=", "dGFn"}));
         },
         "{}",
         R"(POST /v1/change-auth|-|{"authHash":"b2xk","loginName":"alice","newAuthHash":"bmV3",)"
         R"("newCommitTag":"dGFn","newKdfSalt":"a2Rm","newKeyCommit":"a2M=","newWrapSalt":"d3Jw"})"},
        {[&] { return outcome(b.devices()); }, "[]", "GET /v1/devices|Bearer T|"},
        {[&] { return outcome(b.revoke_device(-9)); }, "null", "DELETE /v1/devices/-9|Bearer T|"},
        {[&] { return outcome(b.revoke_device(9223372036854775807)); }, "true",
         "DELETE /v1/devices/9223372036854775807|Bearer T|"},
        {[&] {
             return outcome(b.complete_recovery({"bmV3", "a2Rm", "d3Jw", "a2M=", "dGFn"}));
         },
         "{}",
         R"(POST /v1/complete-recovery|Bearer T|{"newAuthHash":"bmV3","newCommitTag":"dGFn","newKdfSalt":"a2Rm",)"
         R"("newKeyCommit":"a2M=","newWrapSalt":"d3Jw"})"},
    };
    // Results are checked while the calls run, and the requests afterwards in one go; this works
    // because the server keeps them in call order.
    for (const auto& call : calls) {
        server.script(reply(200, call.answer));
        EXPECT_EQ(call.run(), "ok") << call.request;
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const std::string& raw = requests[i];
        // Cuts at the second space, so `GET /v1/devices HTTP/1.1` becomes `GET /v1/devices`.
        std::string line = raw.substr(0, raw.find(' ', raw.find(' ') + 1));
        std::string auth = "-";
        if (auto at = raw.find("\r\nAuthorization: "); at != std::string::npos) {
            // Skips the 17 characters searched for: two for the line break, 13 for the name, two
            // for the colon and space.
            at += 17;
            auth = raw.substr(at, raw.find("\r\n", at) - at);
        }
        // The first blank line ends the headers; the 4 skips its two line breaks, leaving an empty
        // string for a request without a body.
        const std::string body = raw.substr(raw.find("\r\n\r\n") + 4);
        EXPECT_EQ(line + "|" + auth + "|" + body, calls[i].request);
        // The content type must be there exactly when a body is, so GET and DELETE must not carry
        // it.
        const bool has_body = !body.empty();
        EXPECT_EQ(raw.find("Content-Type: application/json\r\n") != std::string::npos, has_body) << raw;
    }
    // complete_recovery gave the token up.
    EXPECT_EQ(b.token(), std::nullopt);
}

TEST(BackendClient, TokenBytesAreCheckedBeforeAnythingIsSent) {
    struct Case {
        std::string token;
        std::string outcome;  // the Authorization line sent, or the refusal
    };
    // Accepted are tab, printable characters and bytes from 0x80 up, even where they are not valid
    // UTF-8. Refused are the other control bytes tried here, among them line breaks, zero and
    // 0x7f. An empty token is still a token and is sent as `Bearer ` with nothing after it. The
    // explicit length 3 keeps the zero byte, which would otherwise end the string after `a`.
    const std::vector<Case> cases = {
        {"abc", "Authorization: Bearer abc"},
        {"", "Authorization: Bearer "},
        {"a\tb", "Authorization: Bearer a\tb"},
        {"令牌\x80\xFF", "Authorization: Bearer 令牌\x80\xFF"},
        {"a~!#$%&'*+-.^_`|", "Authorization: Bearer a~!#$%&'*+-.^_`|"},
        {"a\nb", "连不上服务器：令牌里有不合法的字符"},
        {"a\r\nX-Injected: 1", "连不上服务器：令牌里有不合法的字符"},
        {std::string("a\0b", 3), "连不上服务器：令牌里有不合法的字符"},
        {"\x1f", "连不上服务器：令牌里有不合法的字符"},
        {"\x7f", "连不上服务器：令牌里有不合法的字符"},
    };
    for (const auto& c : cases) {
        // A fresh server for each case, so the count of zero and the single request speak for this
        // token alone.
        ScriptServer server;
        server.script(reply(200, "[]"));
        auto b = client_for(server);
        b.set_token(c.token);
        auto r = b.devices();
        std::string got;
        if (!r) {
            got = r.error().message();
            EXPECT_EQ(server.requests().size(), 0u);
        } else {
            const std::string raw = server.only_request();
            // Takes the header line up to its line break, so the token is compared byte for byte
            // with what was set.
            const auto at = raw.find("Authorization: ");
            got = raw.substr(at, raw.find("\r\n", at) - at);
        }
        EXPECT_EQ(got, c.outcome);
    }
}

// Calls without a token fail with the text for not being signed in, and logout is no exception: it
// does not pass as done.
TEST(BackendClient, CallsThatNeedATokenRefuseWithoutOneAndSendNothing) {
    ScriptServer server;
    auto b = client_for(server);
    const std::vector<std::function<std::string()>> calls = {
        [&] { return outcome(b.put_recovery("p", "s", "c")); },
        [&] {
            return outcome(b.complete_recovery({"a", "b", "c", "d", "e"}));
        },
        [&] { return outcome(b.devices()); },
        [&] { return outcome(b.revoke_device(1)); },
        [&] { return outcome(b.logout()); },
    };
    for (const auto& call : calls) EXPECT_EQ(call(), "连不上服务器：还没有登录");
    EXPECT_TRUE(server.requests().empty());
}

// ---------------------------------------------------------------------------
// The token's life.

TEST(BackendClient, TheTokenChangesOnlyAfterAcceptedAnswers) {
    // One client goes through the whole sequence, so each step starts from the token the previous
    // one left behind.
    ScriptServer server;
    auto b = client_for(server);
    b.set_token("old");

    // A refused login and a login whose answer lacks fields both leave the old token in place; the
    // token is replaced after the whole answer has been read, not as soon as `token` is seen.
    server.script(reply(401, R"({"error":"unauthorized","message":"密码不对"})"));
    EXPECT_EQ(outcome(b.login("a", "h", kDevice)), "服务器返回 401（unauthorized）：密码不对");
    EXPECT_EQ(b.token(), "old");
    server.script(reply(200, R"({"token":"new"})"));
    EXPECT_EQ(outcome(b.login("a", "h", kDevice)), "服务器的回答看不懂：error decoding response body");
    EXPECT_EQ(b.token(), "old");
    // Empty strings are valid values here, so the client ends up holding an empty token, which is
    // not the same as holding none.
    server.script(reply(
        200,
        R"({"token":"","accountId":1,"deviceId":2,"keyVersion":1,"wrapSalt":"","keyCommit":"","commitTag":""})"));
    EXPECT_EQ(outcome(b.login("a", "h", kDevice)), "ok");
    EXPECT_EQ(b.token(), "");

    b.set_token("rec");
    server.script(reply(200, R"({"recSalt":"s","recCommit":"c","keyVersion":4,"token":"recovery-only"})"));
    // Redeeming hands the new token to the caller, together with the proof that was passed in, and
    // leaves the client's own token alone. A caller that wants to go on with it must set it.
    auto redeemed = b.redeem_recovery("a", "cHJvb2Y=", kDevice);
    ASSERT_TRUE(redeemed) << redeemed.error();
    EXPECT_EQ(*redeemed, (RedeemedRecovery{"s", "c", 4, "recovery-only", "cHJvb2Y="}));
    EXPECT_EQ(b.token(), "rec");

    server.script(reply(403, R"({"error":"forbidden","message":"不是恢复令牌"})"));
    EXPECT_EQ(outcome(b.complete_recovery({"a", "b", "c", "d", "e"})),
              "服务器返回 403（forbidden）：不是恢复令牌");
    EXPECT_EQ(b.token(), "rec");
    // `complete_recovery` gives up its token after a success status with a JSON body. An empty
    // body does not qualify, while `null` does, so the same call fails here and succeeds two steps
    // later.
    server.script(reply(200, ""));
    EXPECT_EQ(outcome(b.complete_recovery({"a", "b", "c", "d", "e"})),
              "服务器的回答看不懂：error decoding response body");
    EXPECT_EQ(b.token(), "rec");
    server.script(reply(200, "null"));
    EXPECT_EQ(outcome(b.complete_recovery({"a", "b", "c", "d", "e"})), "ok");
    EXPECT_EQ(b.token(), std::nullopt);
    // Refused before sending, so this call does not appear in the count at the end.
    EXPECT_EQ(outcome(b.put_recovery("p", "s", "c")), "连不上服务器：还没有登录");

    b.set_token("t");
    // A failed logout keeps the token, so it can be tried again.
    server.script(reply(500, "<html>down</html>", "Content-Type: text/html\r\n"));
    EXPECT_EQ(outcome(b.logout()), "服务器返回 500（unknown）：");
    EXPECT_EQ(b.token(), "t");
    // A 2xx logout is not read: here the body never comes.
    server.script(
        scripted::split(reply(200, "{\"a\":1}"), scripted::body_offset(reply(200, "{\"a\":1}")), 1h));
    // The body is due an hour later, yet the call succeeds: logout is decided by the status alone,
    // and the token is dropped.
    EXPECT_EQ(outcome(b.logout()), "ok");
    EXPECT_EQ(b.token(), std::nullopt);
    // Three logins, one redemption, three recovery completions and two logouts make nine; the
    // refused `put_recovery` adds none.
    EXPECT_EQ(server.requests().size(), 9u);
}

// ---------------------------------------------------------------------------
// Status and body handling of the account and device calls.

TEST(BackendClient, RefusalsCarryTheStatusAndTheErrorDocument) {
    ScriptServer other;  // where a redirect points
    ScriptServer server;
    auto b = client_for(server);
    struct Case {
        scripted::Reply answer;
        std::string outcome;
    };
    // An error document may leave out a field, which becomes "unknown" or empty, or come as an
    // array read by position. A null message spoils the whole document, so its code "slow_down" is
    // lost too. In a refusal the byte 0xFF is shown as the replacement character instead of
    // failing the read. A success body is read strictly: whitespace may follow the JSON, but a
    // stray letter, a leading byte order mark or an empty body makes it unreadable, whatever the
    // 2xx status.
    const std::vector<Case> cases = {
        {reply(401, R"({"error":"unauthorized","message":"密码不对"})"),
         "服务器返回 401（unauthorized）：密码不对"},
        {reply(403, R"({"message":"令牌已吊销"})"), "服务器返回 403（unknown）：令牌已吊销"},
        {reply(409, R"(["conflict","版本对不上"])"), "服务器返回 409（conflict）：版本对不上"},
        {reply(413, R"({"error":"too_large","message":"太大","extra":[1,2]})"),
         "服务器返回 413（too_large）：太大"},
        {reply(418, "I'm a teapot", "Content-Type: text/plain\r\n"), "服务器返回 418（unknown）："},
        {reply(429, R"({"error":"slow_down","message":null})"), "服务器返回 429（unknown）："},
        {reply(500, "<html><body>Internal Server Error</body></html>", "Content-Type: text/html\r\n"),
         "服务器返回 500（unknown）："},
        {reply(503, "{\"error\":\"\xFF\",\"message\":\"m\"}"), "服务器返回 503（\xEF\xBF\xBD）：m"},
        {reply(302, "", "Location: " + other.url() + "/v1/login\r\n"), "服务器返回 302（unknown）："},
        {reply(301, R"({"error":"moved","message":"去别处"})", "Location: " + other.url() + "/v1/login\r\n"),
         "服务器返回 301（moved）：去别处"},
        {reply(200, kAuthAnswer + "x"), "服务器的回答看不懂：error decoding response body"},
        {reply(204, ""), "服务器的回答看不懂：error decoding response body"},
        {reply(200, "\xEF\xBB\xBF" + kAuthAnswer), "服务器的回答看不懂：error decoding response body"},
        {reply(299, kAuthAnswer + "\r\n\t "), "ok"},
        {[] {
             scripted::Reply r = reply(200, kAuthAnswer);
             // Puts an interim 100 head in front of the real one; the client has to skip it and
             // read the answer after it.
             r.pieces.front().bytes = "HTTP/1.1 100 Continue\r\n\r\n" + r.pieces.front().bytes;
             return r;
         }(),
         "ok"},
        // A head that is not HTTP is no answer at all.
        {[] {
             scripted::Reply r = reply(200, kAuthAnswer);
             // The 12 characters replaced are `HTTP/1.1 200`; the status then has four digits,
             // which makes the head malformed.
             r.pieces.front().bytes.replace(0, 12, "HTTP/1.1 2000");
             return r;
         }(),
         "连不上服务器：error sending request for url (" + server.url() + "/v1/login)"},
        {scripted::Reply{{{0ms, "SSH-2.0-OpenSSH\r\n\r\n"}}, true},
         "连不上服务器：error sending request for url (" + server.url() + "/v1/login)"},
    };
    for (const auto& c : cases) {
        server.script(c.answer);
        EXPECT_EQ(outcome(b.login("a", "h", kDevice)), c.outcome) << c.answer.pieces.front().bytes;
    }
    // Neither the 301 nor the 302 was followed, so the login data did not go to another address.
    EXPECT_TRUE(other.requests().empty());
}

TEST(BackendClient, AnswersThatAreOnlyCheckedMustStillBeJson) {
    ScriptServer server;
    auto b = client_for(server);
    b.set_token("t");
    struct Case {
        std::string body;
        std::string outcome;
    };
    // These calls ignore the value, so any single JSON value will do, with whitespace around it.
    // Refused are an empty body, a bare word, two values in a row, a trailing comma and text that
    // is not UTF-8. The bytes ED A0 80 would encode a lone surrogate, which UTF-8 forbids, and the
    // check covers object keys as well as values.
    const std::vector<Case> cases = {
        {"null", "ok"},
        {"{\"ok\":true}", "ok"},
        {"[1,[2]]", "ok"},
        {"\"done\"", "ok"},
        {" 7 \n", "ok"},
        {"false", "ok"},
        {"", "服务器的回答看不懂：error decoding response body"},
        {"ok", "服务器的回答看不懂：error decoding response body"},
        {"{} {}", "服务器的回答看不懂：error decoding response body"},
        {"[1,]", "服务器的回答看不懂：error decoding response body"},
        {"\"\xFF\"", "服务器的回答看不懂：error decoding response body"},
        {"{\"\xED\xA0\x80\":1}", "服务器的回答看不懂：error decoding response body"},
    };
    // The same body is tried with a token-bearing DELETE and a POST without one, scripted anew
    // before each call.
    for (const auto& c : cases) {
        server.script(reply(200, c.body));
        EXPECT_EQ(outcome(b.revoke_device(3)), c.outcome) << c.body;
        server.script(reply(200, c.body));
        EXPECT_EQ(outcome(b.change_auth({"a", "b", "c", "d", "e", "f", "g"})), c.outcome) << c.body;
    }

    // The device list, by contrast, is really read: it must be an array at the top level, and
    // neither an object wrapping it nor null will do.
    const std::vector<Case> device_cases = {
        {R"([{"deviceId":1,"deviceName":"a","platform":"windows","lastSeenAt":5,"revoked":false,"current":true}])",
         "ok"},
        {R"({"devices":[]})", "服务器的回答看不懂：error decoding response body"},
        {"null", "服务器的回答看不懂：error decoding response body"},
    };
    for (const auto& c : device_cases) {
        server.script(reply(200, c.body));
        EXPECT_EQ(outcome(b.devices()), c.outcome) << c.body;
    }
    // A device may also come as an array, read by position: id, name, platform, last seen,
    // revoked, current.
    server.script(reply(200, R"([[7,"n","p",42,false,true]])"));
    EXPECT_EQ(b.devices().value(), (std::vector<DeviceView>{{7, "n", "p", 42, false, true}}));
    // Required fields are not converted: a null salt and a version written as "3" both fail the
    // read.
    server.script(reply(200, R"({"recSalt":null})"));
    EXPECT_EQ(outcome(b.recovery_salt(std::nullopt)), "服务器的回答看不懂：error decoding response body");
    server.script(reply(200, R"({"keyVersion":"3"})"));
    EXPECT_EQ(outcome(b.put_recovery("p", "s", "c")), "服务器的回答看不懂：error decoding response body");
}

// ---------------------------------------------------------------------------
// Addresses, connections, time limits and TLS.

TEST(BackendClient, UnusableAddressesAndClosedPortsAreUnreachable) {
    // A port that was free a moment ago and has nothing listening now.
    std::uint16_t closed_port;
    {
        // Leaving the scope destroys the server and frees its port, while the number is kept for
        // the addresses below.
        ScriptServer gone;
        closed_port = gone.port();
    }
    const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port);
    struct Case {
        std::string address;
        std::string outcome;
    };
    // An address that does not parse gives a builder error without a URL; one that parses but has
    // a scheme other than HTTP gives the same error with the URL it would have called. A trailing
    // slash is cut off, but a trailing space is not. The length 22 keeps the zero byte inside the
    // address: 16 characters before it, the byte itself and five after it.
    const std::vector<Case> cases = {
        {closed, "连不上服务器：error sending request for url (" + closed + "/v1/login)"},
        {closed + "/", "连不上服务器：error sending request for url (" + closed + "/v1/login)"},
        {"", "连不上服务器：builder error"},
        {"///", "连不上服务器：builder error"},
        {"not a url", "连不上服务器：builder error"},
        {closed + " ", "连不上服务器：builder error"},
        {std::string("http://127.0.0.1\0.evil", 22), "连不上服务器：builder error"},
        {"ftp://127.0.0.1:21", "连不上服务器：builder error for url (ftp://127.0.0.1:21/v1/login)"},
        {"file:///etc", "连不上服务器：builder error for url (file:///etc/v1/login)"},
    };
    for (const auto& c : cases) {
        // `create` succeeds even for an empty address, since `value()` would throw otherwise; the
        // problem shows when a call is made.
        auto b = BackendClient::create(c.address).value();
        EXPECT_EQ(outcome(b.login("a", "h", kDevice)), c.outcome) << c.address;
    }
}

TEST(BackendClient, TheHeadAndTheBodyEachHaveTheirOwnTimeLimit) {
    ScriptServer server;
    auto b = client_for(server, HttpLimits{1000ms, 1000ms});
    const std::string url = server.url() + "/v1/login";

    // No head within the first limit.
    server.script(scripted::delayed(reply(200, kAuthAnswer), 1h));
    // Without a head there is no answer, so the failure is of the unreachable kind and names the
    // URL.
    EXPECT_EQ(outcome(b.login("a", "h", kDevice)),
              "连不上服务器：error sending request for url (" + url + ")");

    // The head in time, the body not.
    const auto answer = reply(200, kAuthAnswer);
    // The head and ten bytes of the body arrive, the rest comes too late. Once a head has been
    // read the failure is an unreadable answer, no longer an unreachable server.
    server.script(scripted::split(answer, scripted::body_offset(answer) + 10, 1h));
    EXPECT_EQ(outcome(b.login("a", "h", kDevice)), "服务器的回答看不懂：error decoding response body");

    // A body that breaks off is unreadable too.
    scripted::Reply broken = scripted::split(answer, scripted::body_offset(answer) + 10, 0ms);
    // Ten bytes of the body are sent, then the emptied last piece and `close` end the connection.
    // The text says "reading" where the time limit above says "decoding", so the two causes can be
    // told apart.
    broken.pieces.back().bytes.clear();
    broken.close = true;
    server.script(broken);
    EXPECT_EQ(outcome(b.login("a", "h", kDevice)), "服务器的回答看不懂：error reading response body");

    // A refusal whose body does not arrive in time reads as the empty text.
    const auto refusal = reply(401, R"({"error":"unauthorized","message":"m"})");
    // The status is already known when the body stalls, so the refusal stands; the three bytes
    // that arrived are dropped, leaving the code "unknown" and no message.
    server.script(scripted::split(refusal, scripted::body_offset(refusal) + 3, 1h));
    EXPECT_EQ(outcome(b.login("a", "h", kDevice)), "服务器返回 401（unknown）：");

    // The body's limit is counted from the head: head and body each take most
    // of their limit, together more than either.
    auto slow = client_for(server, HttpLimits{3000ms, 3000ms});
    // The head comes after 2000 ms and the body 2000 ms later, 4000 ms in all. Each part stays
    // under its 3000 ms; one limit over the whole call would cut it off.
    server.script(scripted::split(scripted::delayed(answer, 2000ms), scripted::body_offset(answer), 2000ms));
    EXPECT_EQ(outcome(slow.login("a", "h", kDevice)), "ok");
}

// A self-signed certificate for 127.0.0.1, with its key, in a fresh
// directory that goes away with the object.
class SelfSigned {
public:
    // Throws if the directory can't be made; the later OpenSSL and file calls are not checked one
    // by one, and the test asserts `is_valid` on the server that loads the files.
    SelfSigned() {
        // `mkdtemp` replaces the six X's in place, so it needs a writable buffer, and `dir_` has
        // to be taken from it afterwards.
        std::string tmpl = (std::filesystem::temp_directory_path() / "zuv-tls-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
        dir_ = tmpl;
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        // The field counts from zero, so 2 means version 3, the version that allows extensions
        // such as the alternative name below.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Valid from a minute ago, which allows for small clock differences, until an hour from
        // now.
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        // Points into the certificate, which keeps ownership, so the name must not be freed
        // separately.
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        // Issuer and subject are the same name and the certificate is signed with its own key,
        // which makes it self-signed.
        X509_set_issuer_name(cert, name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        // Names the address the client connects to, so the certificate fits the host and what
        // remains to object to is its unknown issuer.
        X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
        // The certificate takes a copy, so the extension made here is still ours to free; -1
        // appends it.
        X509_add_ext(cert, san, -1);
        X509_EXTENSION_free(san);
        // Signing has to come last: the signature covers the fields and the extension set above,
        // and a later change would invalidate it.
        X509_sign(cert, key, EVP_sha256());
        FILE* f = std::fopen(cert_path().c_str(), "w");
        PEM_write_X509(f, cert);
        std::fclose(f);
        f = std::fopen(key_path().c_str(), "w");
        // No cipher and no password, so the key is written unencrypted and the server can load it
        // without asking for one.
        PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
        // The certificate holds its own reference to the public key, so both objects are released,
        // in either order.
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    ~SelfSigned() { std::filesystem::remove_all(dir_); }

    std::string cert_path() const { return (dir_ / "cert.pem").string(); }
    std::string key_path() const { return (dir_ / "key.pem").string(); }

private:
    std::filesystem::path dir_;
};

TEST(BackendClient, AServerWhoseCertificateIsNotTrustedIsRefused) {
    // Declared before the server, so the directory with the certificate and key is removed after
    // the server is gone.
    SelfSigned tls;
    httplib::SSLServer server(tls.cert_path().c_str(), tls.key_path().c_str());
    ASSERT_TRUE(server.is_valid());
    int handled = 0;
    server.Post("/v1/login", [&](const httplib::Request&, httplib::Response& res) {
        ++handled;
        res.set_content(kAuthAnswer, "application/json");
    });
    server.Get("/alive",
               [](const httplib::Request&, httplib::Response& res) { res.set_content("yes", "text/plain"); });
    // Binding comes before the thread starts, so the port is already known when the client's
    // address is built; `listen_after_bind` then blocks its thread until `stop`.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });

    const std::string url = "https://127.0.0.1:" + std::to_string(port);
    auto b = BackendClient::create(url).value();
    EXPECT_EQ(outcome(b.login("a", "h", kDevice)),
              "连不上服务器：error sending request for url (" + url + "/v1/login)");
    // The connection ended during the TLS handshake, so the login request with its hash did not
    // reach the handler.
    EXPECT_EQ(handled, 0);

    // The stand-in itself serves HTTPS to a client that skips the check.
    httplib::SSLClient probe("127.0.0.1", port);
    // Shows that the server was up and answering, so the failed login above comes from the
    // certificate check and not from a dead server.
    probe.enable_server_certificate_verification(false);
    auto alive = probe.Get("/alive");
    ASSERT_TRUE(alive);
    EXPECT_EQ(alive->body, "yes");

    // `stop` makes the listening call return; joining before it would wait forever.
    server.stop();
    serving.join();
}

}  // namespace
}  // namespace zuv::client
