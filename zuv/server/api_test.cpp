/*
 * Drives the server's HTTP API from outside. Each fixture test starts its own server on an
 * in-memory database and a free port, sends requests through a small client, and judges the
 * status, the error code and the JSON that come back. Nearly all tests begin with a registration,
 * whose token opens the session calls; a recovery envelope and its proof lead to a second kind of
 * token that can only complete a recovery. What a request did or failed to do is read back through
 * later requests, not from the database. The one lock test skips HTTP and calls Api directly while
 * it holds the mutex.
 */
#include "zuv/server/api.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zuv/server/body.hpp"
#include "zuv/server/server.hpp"
#include "zuv/server/test_http.hpp"

namespace zuv::server {

// Holds the API's lock from a test.
struct ApiTestAccess {
    // Works because Api names this struct its friend. While a test holds the returned mutex, a
    // request whose body parses blocks inside handle(), so the test must release it before it
    // waits for such an answer.
    static std::mutex& lock_of(Api& api) { return api.mutex_; }
};

namespace {

using test_http::device;
using test_http::Json;
using test_http::Reply;

// The default argument takes the limit from a default-built Options, so tests that do not care
// about body size run with the server's own limit. Port 0 lets the system choose a free port,
// which the caller then reads from Server::port().
Options in_memory(std::size_t max_body = Options{}.max_body) {
    Options options;
    options.port = 0;
    options.data = ":memory:";
    options.max_body = max_body;
    return options;
}

// Registration fields of `name`; the authentication hash is "auth-" + name.
Json registration(const std::string& name, const std::string& device_uuid) {
    // Each value is built from the name so that a test can predict it: "alice" gets the hash
    // "auth-alice", the salt "salt-alice" and the tag "tag-1-alice". Both salts hold the same
    // text, so a test cannot tell from the value which of the two came back.
    return Json{
        {"loginName", name},          {"authHash", "auth-" + name},      {"kdfSalt", "salt-" + name},
        {"wrapSalt", "salt-" + name}, {"keyCommit", "commit-1-" + name}, {"commitTag", "tag-1-" + name},
        {"platform", "linux"},        {"device", device(device_uuid)}};
}

// The replacement credentials sent by a password change or a recovery completion. The version only
// labels the commitment and the tag ("commit-2", "tag-2") and is not sent as a field; the server
// works out the new key version itself.
Json new_keys(const std::string& auth, int version) {
    const std::string v = std::to_string(version);
    return Json{{"newAuthHash", auth},
                {"newKdfSalt", "salt"},
                {"newWrapSalt", "salt"},
                {"newKeyCommit", "commit-" + v},
                {"newCommitTag", "tag-" + v}};
}

// One entry of a push. A base version of 0 says that the record is new; otherwise it must equal
// the version the server holds, so a record pushed once is next changed with base version 1. The
// default payload is padded standard Base64, which the server insists on, and an empty payload is
// accepted too.
Json change(const std::string& uuid, std::int64_t base_version,
            const std::string& payload = "cGF5bG9hZA==", bool deleted = false) {
    return Json{{"recordUuid", uuid},         {"kind", "login"},
                {"payload", payload},         {"baseVersion", base_version},
                {"updatedAt", 1700000000000}, {"deleted", deleted}};
}

// The request helpers send one call each and hand back the reply unjudged; only the two that
// answer a token also expect a 200.
class ApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on to use an
        // empty server_ or client_.
        auto opened = Server::open(in_memory());
        ASSERT_TRUE(opened) << opened.error();
        server_ = std::move(*opened);
        server_->start();
        // The client needs the port the running server was given, so it cannot be built with the
        // fixture; that is why it sits in an optional.
        client_.emplace(server_->port());
    }

    test_http::Client& client() { return *client_; }

    // Registers `name` from `device_uuid`; answers the registration's token.
    std::string register_account(const std::string& name, const std::string& device_uuid = "dev-a") {
        Reply r = client().post("/v1/register", registration(name, device_uuid));
        // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
        // function that answers a string. After a refusal whose document has no token the caller
        // gets an empty string, and its next calls fail as unauthorized.
        EXPECT_EQ(r.status, 200) << r.text;
        return r.body.value("token", "");
    }

    Reply login(const std::string& name, const std::string& auth, const std::string& device_uuid = "dev-a") {
        return client().post("/v1/login",
                             Json{{"loginName", name}, {"authHash", auth}, {"device", device(device_uuid)}});
    }

    // Each call opens one more session. Calling it twice with the same device gives two separate
    // tokens of that one device, which the revocation test relies on.
    std::string login_token(const std::string& name, const std::string& auth,
                            const std::string& device_uuid) {
        Reply r = login(name, auth, device_uuid);
        EXPECT_EQ(r.status, 200) << r.text;
        return r.body.value("token", "");
    }

    // A probe for what a token is worth: 200 for a live session, 401 for a token that is ended or
    // unknown. A recovery token would give 403 here.
    int state_status(const std::string& token) { return client().get("/v1/state", token).status; }

    // Uploads a recovery envelope whose proof is `proof`; answers the reported key version.
    Reply put_recovery(const std::string& token, const std::string& proof,
                       const std::string& salt = "c2FsdHNhbHQ=") {
        return client().post("/v1/recovery",
                             Json{{"proof", proof}, {"recSalt", salt}, {"recCommit", "sealed-key"}}, token);
    }

    // Signs in from "dev-r" unless told otherwise, a device apart from the "dev-a" of the
    // registration, so a redemption does not touch the registered device by accident.
    Reply redeem(const std::string& name, const std::string& proof,
                 const std::string& device_uuid = "dev-r") {
        return client().post("/v1/recovery/redeem",
                             Json{{"loginName", name}, {"proof", proof}, {"device", device(device_uuid)}});
    }

    Reply push(const std::string& token, Json changes) {
        return client().post("/v1/records/push", Json{{"changes", std::move(changes)}}, token);
    }

    // Asks for records whose sequence number is greater than `since`, so passing the last number
    // seen continues without repeating that record.
    Reply pull(const std::string& token, std::int64_t since, std::int64_t limit) {
        return client().post("/v1/records/pull", Json{{"since", since}, {"limit", limit}}, token);
    }

    std::unique_ptr<Server> server_;
    // Declared after server_ and therefore destroyed before it, so the client is gone by the time
    // the server is torn down.
    std::optional<test_http::Client> client_;
};

// --- accounts ---------------------------------------------------------------

TEST_F(ApiTest, RegistrationAnswersKeyVersionOneAndAWorkingToken) {
    Reply r = client().post("/v1/register", registration("alice", "dev-a"));
    ASSERT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(r.body["keyVersion"], 1);
    EXPECT_EQ(r.body["wrapSalt"], "salt-alice");
    EXPECT_EQ(r.body["keyCommit"], "commit-1-alice");
    EXPECT_EQ(r.body["commitTag"], "tag-1-alice");
    EXPECT_TRUE(r.body["accountId"].is_number_integer());
    EXPECT_TRUE(r.body["deviceId"].is_number_integer());
    const std::string token = r.body["token"];
    EXPECT_EQ(token.size(), 64u);  // 32 random bytes in hexadecimal
    EXPECT_EQ(state_status(token), 200);

    // The second attempt comes from another device, which shows that the login name alone decides
    // the conflict.
    Reply again = client().post("/v1/register", registration("alice", "dev-b"));
    EXPECT_EQ(again.status, 409);
    EXPECT_TRUE(again.is_error_document("account_exists")) << again.text;
}

TEST_F(ApiTest, SignInAnswersAFreshTokenAndTheLastCommitment) {
    const std::string first = register_account("alice");
    Reply r = login("alice", "auth-alice");
    ASSERT_EQ(r.status, 200) << r.text;
    EXPECT_NE(r.body["token"], first);
    EXPECT_EQ(r.body["keyVersion"], 1);
    EXPECT_EQ(r.body["keyCommit"], "commit-1-alice");
    EXPECT_EQ(r.body["commitTag"], "tag-1-alice");
    EXPECT_EQ(r.body["wrapSalt"], "salt-alice");
    // Same device as the registration: same device id, both tokens live.
    Reply registered_device = client().get("/v1/devices", first);
    // One entry proves that signing in with a known device identifier added no second device; it
    // also guards the [0] below.
    ASSERT_EQ(registered_device.body.size(), 1u);
    EXPECT_EQ(r.body["deviceId"], registered_device.body[0]["deviceId"]);
    EXPECT_EQ(state_status(first), 200);
    EXPECT_EQ(state_status(r.body["token"]), 200);
}

TEST_F(ApiTest, WrongHashAndUnknownNameAreRefusedAlike) {
    register_account("alice");
    struct Case {
        const char* name;
        const char* auth;
    };
    // "bob" is not registered, so his case is the unknown name, and "Alice" shows that names are
    // compared with their case. Both must look exactly like the wrong hash for "alice", or the
    // answer would tell which names exist.
    for (const Case& c : {Case{"alice", "auth-bob"}, Case{"alice", ""}, Case{"bob", "auth-bob"},
                          Case{"Alice", "auth-alice"}}) {
        Reply r = login(c.name, c.auth);
        // An empty hash is refused as an ill-formed body, before any account is considered, so it
        // gives 400 and not 401.
        if (std::string(c.auth).empty()) {
            EXPECT_EQ(r.status, 400) << c.name;
            continue;
        }
        EXPECT_EQ(r.status, 401) << c.name << " " << c.auth;
        EXPECT_TRUE(r.is_error_document("bad_credentials")) << r.text;
    }
}

TEST_F(ApiTest, PasswordChangeRaisesTheKeyVersionAndEndsEverySession) {
    const std::string here = register_account("alice", "dev-a");
    const std::string there = login_token("alice", "auth-alice", "dev-b");

    // A password change carries no token: the login name and the current hash in the body prove
    // who is asking. The same object is sent again further down.
    Json body = new_keys("auth-alice-2", 2);
    body["loginName"] = "alice";
    body["authHash"] = "auth-alice";
    Reply changed = client().post("/v1/change-auth", body);
    ASSERT_EQ(changed.status, 200) << changed.text;
    EXPECT_EQ(changed.body["keyVersion"], 2);

    EXPECT_EQ(state_status(here), 401);
    EXPECT_EQ(state_status(there), 401);
    EXPECT_EQ(login("alice", "auth-alice").status, 401);
    Reply after = login("alice", "auth-alice-2");
    ASSERT_EQ(after.status, 200) << after.text;
    EXPECT_EQ(after.body["keyVersion"], 2);
    EXPECT_EQ(after.body["keyCommit"], "commit-2");
    EXPECT_EQ(after.body["commitTag"], "tag-2");

    // The old hash no longer changes anything.
    body["authHash"] = "auth-alice";
    // The repeated request was valid a moment ago and differs in nothing but its timing. It must
    // fail on the old hash and leave the key version at 2 instead of raising it to 3.
    Reply stale = client().post("/v1/change-auth", body);
    EXPECT_EQ(stale.status, 401);
    EXPECT_TRUE(stale.is_error_document("bad_credentials"));
    EXPECT_EQ(login("alice", "auth-alice-2").body["keyVersion"], 2);
}

// --- recovery ---------------------------------------------------------------

TEST_F(ApiTest, RecoverySaltWithoutANameIsFreshAndWithANameIsTheEnvelopes) {
    std::set<std::string> salts;
    for (int i = 0; i < 3; ++i) {
        Reply r = client().get("/v1/recovery/code");
        ASSERT_EQ(r.status, 200) << r.text;
        const std::string salt = r.body["recSalt"];
        unsigned char bytes[64];
        size_t length = 0;
        // No characters are passed as ignorable and no end pointer is given, so libsodium fails on
        // anything that is not standard Base64 from the first character to the last. It also fails
        // when the result would not fit the 64 bytes.
        ASSERT_EQ(sodium_base642bin(bytes, sizeof bytes, salt.data(), salt.size(), nullptr, &length, nullptr,
                                    sodium_base64_VARIANT_ORIGINAL),
                  0)
            << salt;
        EXPECT_GE(length, 8u);
        salts.insert(salt);
    }
    // The set drops duplicates, so three entries after three calls mean that no salt was handed
    // out twice.
    EXPECT_EQ(salts.size(), 3u);

    const std::string token = register_account("alice");
    EXPECT_EQ(client().get("/v1/recovery/code?login_name=alice").status, 404);  // no envelope yet
    Reply put = put_recovery(token, "proof-1", "bmFtZWRzYWx0");
    ASSERT_EQ(put.status, 200) << put.text;
    EXPECT_EQ(put.body["keyVersion"], 1);
    EXPECT_EQ(client().get("/v1/recovery/code?login_name=alice").body["recSalt"], "bmFtZWRzYWx0");

    // An empty login_name still counts as a name: the request carries the parameter, so it gets
    // 404 like any unknown account and not a fresh salt. This is the difference that the optional
    // in Request keeps.
    for (const char* query : {"?login_name=bob", "?login_name=", "?login_name=Alice"}) {
        Reply r = client().get(std::string("/v1/recovery/code") + query);
        EXPECT_EQ(r.status, 404) << query;
        EXPECT_TRUE(r.is_error_document("not_found")) << r.text;
    }
}

TEST_F(ApiTest, RedemptionByProofAnswersTheEnvelopeAndARecoveryOnlyToken) {
    const std::string session = register_account("alice");
    ASSERT_EQ(put_recovery(session, "proof-1").status, 200);

    // A wrong proof, the right proof under an unknown name, and the right proof with a space
    // added. The last shows that a proof is compared exactly, without trimming.
    for (const auto& [name, proof] : std::vector<std::pair<std::string, std::string>>{
             {"alice", "proof-2"}, {"bob", "proof-1"}, {"alice", "proof-1 "}}) {
        Reply r = redeem(name, proof);
        EXPECT_EQ(r.status, 401) << name << " " << proof;
        EXPECT_TRUE(r.is_error_document("invalid_proof")) << r.text;
    }

    Reply r = redeem("alice", "proof-1");
    ASSERT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(r.body["recSalt"], "c2FsdHNhbHQ=");
    EXPECT_EQ(r.body["recCommit"], "sealed-key");
    EXPECT_EQ(r.body["keyVersion"], 1);
    const std::string recovery = r.body["token"];

    // Outside the completion of a recovery the token is refused with 403.
    struct Call {
        const char* method;
        const char* path;
        const char* body;
    };
    // The POST bodies are well formed, so that what gets these calls refused is the kind of token
    // and not their content. The answer is 403 and not 401 because the token is known and live,
    // merely not good for these calls.
    for (const Call& call : {Call{"GET", "/v1/state", ""}, Call{"GET", "/v1/devices", ""},
                             Call{"POST", "/v1/records/pull", R"({"since":0,"limit":10})"},
                             Call{"POST", "/v1/records/push", R"({"changes":[]})"},
                             Call{"POST", "/v1/recovery", R"({"proof":"p","recSalt":"s","recCommit":"c"})"},
                             Call{"DELETE", "/v1/devices/1", ""}}) {
        Reply refused = client().send(call.method, call.path, "Bearer " + recovery, call.body);
        EXPECT_EQ(refused.status, 403) << call.path;
        EXPECT_TRUE(refused.is_error_document("forbidden")) << refused.text;
    }
    // A session token cannot complete a recovery.
    Reply with_session = client().post("/v1/complete-recovery", new_keys("auth-new", 2), session);
    EXPECT_EQ(with_session.status, 403);
    EXPECT_TRUE(with_session.is_error_document("forbidden"));
    // The refused completion carried new keys. That the old hash still signs in, at key version 1,
    // shows that none of them were stored.
    EXPECT_EQ(login("alice", "auth-alice").body["keyVersion"], 1);
}

TEST_F(ApiTest, RecoveryCompletionRaisesTheKeyVersionAndSpendsEveryToken) {
    const std::string session = register_account("alice");
    ASSERT_EQ(put_recovery(session, "proof-1").status, 200);
    const std::string recovery = redeem("alice", "proof-1").body["token"];

    Reply done = client().post("/v1/complete-recovery", new_keys("auth-new", 2), recovery);
    ASSERT_EQ(done.status, 200) << done.text;
    EXPECT_EQ(done.body["keyVersion"], 2);

    EXPECT_EQ(state_status(session), 401);
    // The token that completed the recovery is ended together with the sessions, so a second use
    // gives 401, as for an unknown token, and not the 403 of a live token in the wrong place. The
    // new hash in this call would show up as a third key version if it were accepted.
    EXPECT_EQ(client().post("/v1/complete-recovery", new_keys("auth-other", 3), recovery).status, 401);
    EXPECT_EQ(login("alice", "auth-alice").status, 401);
    Reply after = login("alice", "auth-new");
    ASSERT_EQ(after.status, 200);
    EXPECT_EQ(after.body["keyVersion"], 2);
    EXPECT_EQ(after.body["keyCommit"], "commit-2");

    // The envelope uploaded afterwards is filed under the new version.
    Reply put = put_recovery(after.body["token"], "proof-2");
    EXPECT_EQ(put.body["keyVersion"], 2);
    EXPECT_EQ(redeem("alice", "proof-2").body["keyVersion"], 2);
    // Uploading the second envelope replaced the first, so the earlier proof opens nothing any
    // more.
    EXPECT_EQ(redeem("alice", "proof-1").status, 401);
}

// --- devices ----------------------------------------------------------------

TEST_F(ApiTest, EachCallerSeesExactlyItselfAsCurrent) {
    const std::string a = register_account("alice", "dev-a");
    const std::string b = login_token("alice", "auth-alice", "dev-b");
    const std::string c = login_token("alice", "auth-alice", "dev-c");
    register_account("bob", "dev-a");  // same device identifier, other account

    // Remembers for each token which device its own list marked as current, for the comparison
    // after the loop.
    std::map<std::string, std::int64_t> current_of;
    for (const std::string& token : {a, b, c}) {
        Reply r = client().get("/v1/devices", token);
        ASSERT_EQ(r.status, 200) << r.text;
        ASSERT_TRUE(r.body.is_array());
        // Three and not four: bob's device carries the same identifier "dev-a" but belongs to
        // another account, so it must not appear here.
        ASSERT_EQ(r.body.size(), 3u);
        int current = 0;
        for (const Json& d : r.body) {
            // Checks the exact number of fields, so adding a field to the device list fails here
            // until this count is changed with it.
            EXPECT_EQ(d.size(), 6u);
            EXPECT_FALSE(d["revoked"].get<bool>());
            EXPECT_TRUE(d["lastSeenAt"].is_number_integer());
            if (d["current"].get<bool>()) {
                ++current;
                current_of[token] = d["deviceId"];
            }
        }
        EXPECT_EQ(current, 1);
    }
    // Counting one current device per list is not enough, since a server that marked the same
    // device for every caller would pass. Three different ids prove that the mark follows the
    // token.
    EXPECT_EQ(std::set<std::int64_t>({current_of[a], current_of[b], current_of[c]}).size(), 3u);
}

// Revoking ends every token of the device; the account's password or its
// recovery code admits the device again, under the same identifier.
TEST_F(ApiTest, ARevokedDeviceIsSignedOutUntilItSignsInAgain) {
    const std::string a = register_account("alice", "dev-a");
    ASSERT_EQ(put_recovery(a, "proof-1").status, 200);
    // Looks the device up through the session of "dev-a", which stays live throughout. The result
    // is empty when the device is not listed at all, so comparing it with true or false also fails
    // if revoking were to delete the device.
    auto revoked_of = [&](std::int64_t id) {
        std::optional<bool> revoked;
        // The loop runs over a data member of a temporary reply, and binding to a member keeps the
        // whole reply alive for the loop. If body became a function returning a reference, the
        // reply could be destroyed before the first step, so it would then have to be stored
        // first.
        for (const Json& d : client().get("/v1/devices", a).body) {
            if (d["deviceId"] == id) revoked = d["revoked"].get<bool>();
        }
        return revoked;
    };

    struct Case {
        std::string way_back;
        std::function<Reply()> sign_in;
    };
    const Case cases[] = {
        {"password", [&] { return login("alice", "auth-alice", "dev-b"); }},
        {"recovery code", [&] { return redeem("alice", "proof-1", "dev-b"); }},
    };
    // Taken once, before the first revocation, and used in both rounds. Every later check against
    // it therefore also proves that the device keeps its id when it is admitted again.
    const std::int64_t b_id = login("alice", "auth-alice", "dev-b").body["deviceId"];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.way_back);
        // Two sessions of the same device, because revoking must end all of its tokens and not
        // just the latest. In the second round these sign-ins start from the device that the first
        // round admitted again.
        const std::string b = login_token("alice", "auth-alice", "dev-b");
        const std::string b_again = login_token("alice", "auth-alice", "dev-b");
        Reply revoked = client().del("/v1/devices/" + std::to_string(b_id), a);
        ASSERT_EQ(revoked.status, 200) << revoked.text;
        EXPECT_EQ(state_status(b), 401);
        EXPECT_EQ(state_status(b_again), 401);
        EXPECT_EQ(state_status(a), 200);
        EXPECT_EQ(revoked_of(b_id), true);

        // A wrong credential leaves it revoked.
        EXPECT_EQ(login("alice", "auth-wrong", "dev-b").status, 401);
        EXPECT_EQ(redeem("alice", "proof-wrong", "dev-b").status, 401);
        EXPECT_EQ(revoked_of(b_id), true);

        Reply back = c.sign_in();
        ASSERT_EQ(back.status, 200) << back.text;
        EXPECT_EQ(revoked_of(b_id), false);
        EXPECT_EQ(state_status(b), 401) << "the old tokens stay ended";
        EXPECT_NE(back.body["token"], b);
    }
    const std::string b = login_token("alice", "auth-alice", "dev-b");
    EXPECT_EQ(state_status(b), 200);
    for (const Json& d : client().get("/v1/devices", b).body) {
        if (d["current"].get<bool>()) {
            EXPECT_EQ(d["deviceId"], b_id) << "the same device, not a new one";
        }
    }
}

TEST_F(ApiTest, RevokingSomethingThatIsNotTheCallersDeviceIs404) {
    const std::string a = register_account("alice", "dev-a");
    const std::string bob = register_account("bob", "dev-b");
    const std::int64_t bob_device = client().get("/v1/devices", bob).body[0]["deviceId"];
    // Another account's device, an id that does not exist, a negative one, no number, a number
    // with a tail, and one of about 10^20, beyond the 64-bit maximum of about 9.2 * 10^18. All get
    // the same 404, so the caller cannot tell a foreign device from none.
    for (const std::string& id :
         {std::to_string(bob_device), std::string("999"), std::string("-1"), std::string("abc"),
          std::string("1x"), std::string("99999999999999999999")}) {
        Reply r = client().del("/v1/devices/" + id, a);
        EXPECT_EQ(r.status, 404) << id;
        EXPECT_TRUE(r.is_error_document("not_found")) << r.text;
    }
    EXPECT_EQ(state_status(bob), 200);
}

// --- records ----------------------------------------------------------------

TEST_F(ApiTest, PullPagesKeepTheirInvariants) {
    const std::string token = register_account("alice");
    Json first = Json::array();
    // These seven changes take the sequence numbers 1 to 7.
    for (int i = 0; i < 7; ++i) first.push_back(change("r" + std::to_string(i), 0));
    ASSERT_EQ(push(token, first).status, 200);
    // Two later changes leave gaps in the sequence and move those records to the end.
    ASSERT_EQ(push(token, Json::array({change("r2", 1, "djI="), change("r5", 1, "", true)})).status, 200);

    const Json state = client().get("/v1/state", token).body;
    // Nine changes were applied in all, so the sequence stands at 9 although only seven records
    // exist, and two numbers belong to no record any more. The deleted record still counts as a
    // record to pull but not as a live one, hence 6.
    EXPECT_EQ(state["serverSeq"], 9);
    EXPECT_EQ(state["liveRecords"], 6);

    // 1 gives the most pages, 2 and 3 leave a last page that is not full, 7 matches the number of
    // records exactly, which is where hasMore is easiest to get wrong, and 100 takes everything at
    // once.
    for (const std::int64_t limit : {1, 2, 3, 7, 100}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        std::int64_t since = 0;
        std::map<std::string, Json> seen;
        for (int pages = 0;; ++pages) {
            // Ends the loop if nextSince stops advancing. Even with a limit of 1 the seven records
            // need far fewer than 20 pages.
            ASSERT_LT(pages, 20);
            Reply page = pull(token, since, limit);
            ASSERT_EQ(page.status, 200) << page.text;
            const Json& records = page.body["records"];
            EXPECT_LE(static_cast<std::int64_t>(records.size()), limit);
            std::int64_t last = since;
            for (const Json& r : records) {
                // Numbers must rise strictly, starting above the `since` that was asked for. Gaps
                // are allowed, so this does not expect steps of one.
                EXPECT_GT(r["serverSeq"].get<std::int64_t>(), last);
                last = r["serverSeq"];
                // emplace() reports false when the record is already there, so a record served on
                // two pages is caught here.
                EXPECT_TRUE(seen.emplace(r["recordUuid"], r).second) << "twice: " << r["recordUuid"];
            }
            EXPECT_EQ(page.body["serverSeq"], state["serverSeq"]);
            since = page.body["nextSince"];
            if (!page.body["hasMore"].get<bool>()) break;
            // While more pages follow, the next start must be the last record served; a higher
            // value would skip records and a lower one would repeat them. The check stands after
            // the break because it is not made for the final page.
            EXPECT_EQ(since, last);
        }
        EXPECT_EQ(since, state["serverSeq"]);
        ASSERT_EQ(seen.size(), 7u);
        EXPECT_EQ(seen["r2"]["version"], 2);
        EXPECT_EQ(seen["r2"]["payload"], "djI=");
        EXPECT_TRUE(seen["r5"]["deleted"].get<bool>());
        EXPECT_EQ(seen["r0"]["version"], 1);

        // Pulling again from the end must answer an empty page whose nextSince stays at the end,
        // so a client that keeps polling does not fall back to the beginning.
        Reply tail = pull(token, since, limit);
        EXPECT_TRUE(tail.body["records"].empty());
        EXPECT_FALSE(tail.body["hasMore"].get<bool>());
        EXPECT_EQ(tail.body["nextSince"], state["serverSeq"]);
    }
}

TEST_F(ApiTest, AnEmptyAccountPullsNothingAtSequenceZero) {
    const std::string token = register_account("alice");
    Reply page = pull(token, 0, 200);
    ASSERT_EQ(page.status, 200);
    // Compares the whole document, so a field too many or too few fails as well as a wrong value.
    EXPECT_EQ(page.body,
              (Json{{"records", Json::array()}, {"hasMore", false}, {"nextSince", 0}, {"serverSeq", 0}}));
    EXPECT_EQ(client().get("/v1/state", token).body["serverSeq"], 0);
}

TEST_F(ApiTest, APageNeverExceedsTheServersMaximum) {
    const std::string token = register_account("alice");
    Json changes = Json::array();
    // The bound is inclusive on purpose: 0 to 1000 makes 1001 records, one more than a page holds.
    // The first pull then has to answer 1000 and the second the single one left.
    for (std::int64_t i = 0; i <= Api::kMaxPage; ++i)
        changes.push_back(change("r" + std::to_string(i), 0, ""));
    ASSERT_EQ(push(token, changes).status, 200);
    // The largest limit that is accepted, 2^32 - 1. It is cut down to the server's maximum without
    // an error, whereas a limit one higher is refused as ill-formed.
    Reply page = pull(token, 0, 4294967295);
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(static_cast<std::int64_t>(page.body["records"].size()), Api::kMaxPage);
    EXPECT_TRUE(page.body["hasMore"].get<bool>());
    EXPECT_EQ(pull(token, page.body["nextSince"], 4294967295).body["records"].size(), 1u);
}

TEST_F(ApiTest, APushIsAppliedWhollyOrNotAtAll) {
    const std::string token = register_account("alice");
    Reply created = push(token, Json::array({change("a", 0), change("b", 0)}));
    ASSERT_EQ(created.status, 200) << created.text;
    EXPECT_EQ(created.body["applied"], Json::array({Json{{"recordUuid", "a"}, {"version", 1}},
                                                    Json{{"recordUuid", "b"}, {"version", 1}}}));
    EXPECT_EQ(created.body["conflicts"], Json::array());
    EXPECT_EQ(created.body["serverSeq"], 2);

    // One good change, one made against an old version, one against a
    // version of a record the server never had, one new record.
    Reply refused = push(
        token, Json::array({change("a", 1, "bmV3"), change("b", 0), change("ghost", 3), change("c", 0)}));
    // The refusal is an error document with two more fields, the sequence number and the
    // conflicts, so a client can resolve them without another pull.
    ASSERT_EQ(refused.status, 409) << refused.text;
    EXPECT_TRUE(refused.is_error_document("conflict"));
    // Still 2: although "a" and "c" were acceptable on their own, the refused batch used up no
    // sequence numbers.
    EXPECT_EQ(refused.body["serverSeq"], 2);
    const Json& conflicts = refused.body["conflicts"];
    // Only the two offending changes are listed, in the order of the request. Each brings the
    // record as the server holds it, or null for "ghost", which the server does not have.
    ASSERT_EQ(conflicts.size(), 2u);
    EXPECT_EQ(conflicts[0]["recordUuid"], "b");
    EXPECT_EQ(conflicts[0]["server"]["recordUuid"], "b");
    EXPECT_EQ(conflicts[0]["server"]["version"], 1);
    EXPECT_EQ(conflicts[0]["server"]["payload"], "cGF5bG9hZA==");
    EXPECT_EQ(conflicts[0]["server"].size(), 7u);
    EXPECT_EQ(conflicts[1]["recordUuid"], "ghost");
    EXPECT_TRUE(conflicts[1]["server"].is_null());

    // Nothing of the refused batch was kept.
    const Json state = client().get("/v1/state", token).body;
    EXPECT_EQ(state["serverSeq"], 2);
    EXPECT_EQ(state["liveRecords"], 2);
    const Json records = pull(token, 0, 100).body["records"];
    // Two records show that "c" was not created, and the old payload of the first that the change
    // to "a" was undone.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["payload"], "cGF5bG9hZA==");

    // The same change to "a" succeeds now with the same base version 1, which it could not if the
    // refused batch had raised the version. Deleting "b" is a change like any other: it takes
    // version 2 and sequence number 4, and leaves one live record.
    Reply accepted = push(token, Json::array({change("a", 1, "bmV3"), change("b", 1, "", true)}));
    ASSERT_EQ(accepted.status, 200) << accepted.text;
    EXPECT_EQ(accepted.body["applied"][0]["version"], 2);
    EXPECT_EQ(accepted.body["applied"][1]["version"], 2);
    EXPECT_EQ(accepted.body["serverSeq"], 4);
    EXPECT_EQ(client().get("/v1/state", token).body["liveRecords"], 1);
    // An empty batch changes nothing.
    Reply empty = push(token, Json::array());
    ASSERT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body["serverSeq"], 4);
}

TEST_F(ApiTest, AccountsDoNotShareRecords) {
    const std::string alice = register_account("alice", "dev-a");
    const std::string bob = register_account("bob", "dev-b");
    ASSERT_EQ(push(alice, Json::array({change("same", 0, "YWxpY2U=")})).status, 200);
    EXPECT_TRUE(pull(bob, 0, 10).body["records"].empty());
    // A base version of 0 claims that the record is new. It is accepted although alice has a
    // record of that name, because identifiers count within one account; shared ones would give a
    // conflict here.
    Reply bobs = push(bob, Json::array({change("same", 0, "Ym9i")}));
    ASSERT_EQ(bobs.status, 200) << bobs.text;
    EXPECT_EQ(bobs.body["applied"][0]["version"], 1);
    EXPECT_EQ(pull(alice, 0, 10).body["records"][0]["payload"], "YWxpY2U=");
}

TEST_F(ApiTest, IllFormedSyncBodiesAre400) {
    const std::string token = register_account("alice");
    struct Case {
        const char* path;
        const char* body;
    };
    // The pull cases put the limit just outside its range of 1 to 4294967295 and `since` at 2^63,
    // one above the largest 64-bit signed value. Numbers must also be written as integers, so 0.0
    // and 1e0 are refused although their values are whole, and `deleted` must be a boolean, not 0.
    const Case cases[] = {
        {"/v1/records/pull", R"({"since":0,"limit":0})"},
        {"/v1/records/pull", R"({"since":0,"limit":-1})"},
        {"/v1/records/pull", R"({"since":0,"limit":4294967296})"},
        {"/v1/records/pull", R"({"since":"0","limit":10})"},
        {"/v1/records/pull", R"({"since":0.0,"limit":10})"},
        {"/v1/records/pull", R"({"since":9223372036854775808,"limit":10})"},
        {"/v1/records/pull", R"({"limit":10})"},
        {"/v1/records/push", R"({"changes":{}})"},
        {"/v1/records/push", R"({"changes":null})"},
        {"/v1/records/push", R"({"changes":[1]})"},
        {"/v1/records/push",
         R"({"changes":[{"recordUuid":"a","kind":"login","payload":"","baseVersion":0,"updatedAt":1}]})"},
        {"/v1/records/push",
         R"({"changes":[{"recordUuid":"a","kind":"login","payload":"","baseVersion":1e0,"updatedAt":1,"deleted":false}]})"},
        {"/v1/records/push",
         R"({"changes":[{"recordUuid":"","kind":"login","payload":"","baseVersion":0,"updatedAt":1,"deleted":false}]})"},
        {"/v1/records/push",
         R"({"changes":[{"recordUuid":"a","kind":"login","payload":"","baseVersion":0,"updatedAt":1,"deleted":0}]})"},
    };
    for (const Case& c : cases) {
        // Sent as raw text so that a spelling such as 1e0 reaches the server as written; a Json
        // object would write the number in its own way.
        Reply r = client().post_raw(c.path, c.body, token);
        EXPECT_EQ(r.status, 400) << c.body;
        EXPECT_TRUE(r.is_error_document("bad_request")) << r.text;
    }
    // Two changes of one record in one batch.
    Reply twice = push(token, Json::array({change("a", 0), change("a", 0)}));
    // This is a fault of the request and not a conflict with the server, hence 400 and not 409.
    // The sequence number of 0 shows that the first of the two changes was not applied either.
    EXPECT_EQ(twice.status, 400);
    EXPECT_EQ(client().get("/v1/state", token).body["serverSeq"], 0);
}

// A record is served to every device of the account, and a payload that is
// not standard Base64 would stop every pass there: such records, and ones
// without a kind or with a negative time or version, are refused whole.
TEST_F(ApiTest, PushedRecordsNoClientCouldReadAre400) {
    const std::string token = register_account("alice");
    // Starts from a change that would be accepted and replaces one field, so each case can only be
    // refused for that field.
    const auto with = [](const std::string& key, Json value) {
        Json c = change("a", 0);
        c[key] = std::move(value);
        return c;
    };
    // Most cases break one rule of strict Base64. In "Zh==" two characters carry 12 bits for a
    // single byte, so the last four bits must be 0; "h" stands for 33, binary 100001, which leaves
    // 0001. A lenient decoder would let that pass.
    const std::pair<const char*, Json> cases[] = {
        {"padding missing", with("payload", "cGF5bG9hZA")},
        {"padding short", with("payload", "Zg=")},
        {"unused bits set", with("payload", "Zh==")},
        {"a line break", with("payload", "cGF5\nbG9hZA==")},
        {"white space", with("payload", " cGF5bG9hZA==")},
        {"URL-safe alphabet", with("payload", "-_-_")},
        {"not Base64 at all", with("payload", "{not base64}")},
        {"empty kind", with("kind", "")},
        {"negative time", with("updatedAt", -1)},
        {"negative base version", with("baseVersion", -1)},
    };
    for (const auto& [what, bad] : cases) {
        // The good change comes first, so a server that applied changes one by one would already
        // have stored it when it met the bad one. The checks after the loop would then find it.
        Reply r = push(token, Json::array({change("good", 0), bad}));
        EXPECT_EQ(r.status, 400) << what;
        EXPECT_TRUE(r.is_error_document("bad_request")) << what << ": " << r.text;
    }
    EXPECT_EQ(client().get("/v1/state", token).body["serverSeq"], 0);
    EXPECT_TRUE(pull(token, 0, 10).body["records"].empty());
    // An empty payload and a time of 0 stay accepted.
    EXPECT_EQ(
        push(token, Json::array({change("good", 0), change("empty", 0, ""), with("updatedAt", 0)})).status,
        200);
}

// A body is parsed before the request waits for the database: while another
// request holds it, one whose body does not parse is answered at once.
TEST(ApiLock, ABodyIsParsedWithoutTheLock) {
    auto db = Database::open(":memory:");
    ASSERT_TRUE(db);
    Api api(std::move(*db));
    // Request holds only views, so the path and the body must outlive the call. The strings passed
    // below are declared before the futures that use them and so are destroyed after them.
    const auto post = [&api](std::string_view path, std::string_view body) {
        Request request;
        request.method = "POST";
        request.path = path;
        request.body = body;
        return api.handle(request);
    };
    std::unique_lock held(ApiTestAccess::lock_of(api));
    const std::string unparsable(4096, '[');
    // The launch policy forces a thread of its own. Without it the call might be deferred until
    // get(), and the wait would report neither ready nor timeout.
    auto answered = std::async(std::launch::async, [&] { return post("/v1/login", unparsable); });
    const bool ready = answered.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Released before the assertion, not after. If the request did wait for the lock, a failing
    // ASSERT would leave the function with the lock held, and the destructor of the future would
    // then wait forever for a thread that waits for the lock.
    held.unlock();
    ASSERT_TRUE(ready) << "the body waited for the lock";
    EXPECT_EQ(answered.get().status, 400);

    // A body that parses still waits for its turn at the database.
    const std::string login =
        R"({"loginName":"a","authHash":"h","device":{"deviceUuid":"d","deviceName":"n",)"
        R"("platform":"p","appVersion":"v"}})";
    held.lock();
    auto waiting = std::async(std::launch::async, [&] { return post("/v1/login", login); });
    // A timeout is the expected outcome. A slow machine can only make it more likely, so load does
    // not fail this check; EXPECT lets the test run on to the unlock.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    held.unlock();
    // The account does not exist, so 401 shows that the request got past its body and asked the
    // database once the lock was free.
    EXPECT_EQ(waiting.get().status, 401);
}

// --- refusals ---------------------------------------------------------------

TEST_F(ApiTest, MissingOrUnknownTokensAre401) {
    const std::string token = register_account("alice");
    // The scheme must be spelled exactly "Bearer ", so another scheme, a lower-case one and an
    // empty token fail alike. The last header has the right form and the right length of 64 but
    // names no token that was issued.
    for (const std::string& header : {std::string(), std::string("Basic ") + token, std::string("Bearer "),
                                      std::string("bearer ") + token, std::string("Bearer x") + token,
                                      std::string("Bearer ") + std::string(64, '0')}) {
        for (const char* path : {"/v1/state", "/v1/devices"}) {
            Reply r = client().send("GET", path, header);
            EXPECT_EQ(r.status, 401) << header << " " << path;
            EXPECT_TRUE(r.is_error_document("unauthorized")) << r.text;
        }
    }
    // Signing out needs no body. The token was valid until here, so the 401 that follows comes
    // from the logout itself.
    Reply logout = client().post_raw("/v1/logout", "", token);
    EXPECT_EQ(logout.status, 200);
    EXPECT_EQ(state_status(token), 401);
}

// A token or credential with a control byte in it is no token the server
// issued, whatever stands before that byte: the client never sends one.
TEST_F(ApiTest, TokensAndCredentialsWithControlBytesAre401) {
    const std::string token = register_account("alice");
    // Writes the request by hand on a raw connection, so the control bytes go out exactly as
    // given, without an HTTP client in between to alter or reject them.
    auto state_with = [&](const std::string& authorization) {
        test_http::RawConnection connection(server_->port());
        EXPECT_TRUE(connection.connected());
        connection.send("GET /v1/state HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + authorization +
                        "\r\nConnection: close\r\n\r\n");
        return connection.status_within(std::chrono::seconds(10));
    };
    // The control case: the handwritten request works with the plain token, so the refusals below
    // come from the added bytes and not from the way the request is written.
    ASSERT_EQ(state_with("Bearer " + token), 200);
    // The zero byte is built with std::string(1, '\0') because a string made from a literal would
    // end at it, and the test would send the plain token.
    for (const std::string& tail : {std::string(1, '\0') + "junk", std::string(1, '\0'), std::string("\x01x"),
                                    std::string("\x1f"), std::string("\x7f"), std::string("\tjunk")}) {
        EXPECT_EQ(state_with("Bearer " + token + tail), 401) << testing::PrintToString(tail);
        // The same bytes after the first ten characters of the token, since a check of the end
        // alone would miss them there.
        EXPECT_EQ(state_with("Bearer " + token.substr(0, 10) + tail + token.substr(10)), 401)
            << testing::PrintToString(tail);
    }

    // The same for an authentication hash and a recovery proof.
    EXPECT_EQ(login("alice", std::string("auth-alice") + '\0' + "junk").status, 401);
    EXPECT_EQ(login("alice", "auth-alice").status, 200);
    ASSERT_EQ(put_recovery(token, "proof").status, 200);
    EXPECT_EQ(redeem("alice", std::string("proof") + '\0' + "junk").status, 401);
}

// Such a credential could never be used, so it is refused where it is set,
// and nothing of the request is kept.
TEST_F(ApiTest, CredentialsWithControlBytesAreRefusedWhereTheyAreSet) {
    const std::string token = register_account("alice");
    ASSERT_EQ(put_recovery(token, "proof-1").status, 200);
    // Fetched before the attempts, as the completion case needs a live recovery token. It is kept
    // for the end, where it shows that the refused completions did not spend it.
    const std::string recovery = redeem("alice", "proof-1").body["token"];

    struct Case {
        std::string where;
        std::function<Reply(const std::string&)> set;  // sets the credential to its argument
    };
    // One entry for each request that stores a credential. Everything else in these requests is
    // valid, so the value under test is the only reason for a refusal.
    const Case cases[] = {
        {"register",
         [&](const std::string& v) {
             Json bob = registration("bob", "dev-b");
             bob["authHash"] = v;
             return client().post("/v1/register", bob);
         }},
        {"change-auth",
         [&](const std::string& v) {
             Json body = new_keys(v, 2);
             body["loginName"] = "alice";
             body["authHash"] = "auth-alice";
             return client().post("/v1/change-auth", body);
         }},
        {"complete-recovery",
         [&](const std::string& v) {
             return client().post("/v1/complete-recovery", new_keys(v, 2), recovery);
         }},
        {"recovery", [&](const std::string& v) { return put_recovery(token, v); }},
    };
    // The zero byte alone and in the middle, both ends of the range below the space (0x01 and
    // 0x1f), 0x7f, and the tab and line breaks that a looser check might allow as white space.
    const std::string refused[] = {std::string(1, '\0'),
                                   std::string("a") + '\0' + "b",
                                   "a\x01",
                                   "\x1f",
                                   "a\x7f",
                                   "a\tb",
                                   "a\nb",
                                   "a\rb"};
    for (const Case& c : cases) {
        for (const std::string& value : refused) {
            Reply r = c.set(value);
            EXPECT_EQ(r.status, 400) << c.where << " " << testing::PrintToString(value);
            EXPECT_TRUE(r.is_error_document("bad_request")) << r.text;
        }
    }

    // Nothing was set: the account, its password, its recovery envelope and
    // the recovery token are as they were.
    EXPECT_EQ(login("bob", "auth-bob", "dev-b").status, 401);
    Reply alice = login("alice", "auth-alice");
    ASSERT_EQ(alice.status, 200);
    EXPECT_EQ(alice.body["keyVersion"], 1);
    EXPECT_EQ(state_status(token), 200);
    // Must come after the checks of the old password and the session token, because a completed
    // recovery ends both.
    EXPECT_EQ(client().post("/v1/complete-recovery", new_keys("auth-new", 2), recovery).status, 200);
    EXPECT_EQ(login("alice", "auth-new").status, 200);
    // Completing the recovery raised the key version but left the envelope in place, so its proof
    // still redeems. It also shows that none of the refused uploads replaced it.
    EXPECT_EQ(redeem("alice", "proof-1").status, 200);
}

TEST_F(ApiTest, MalformedBodiesAre400AndTheServerCarriesOn) {
    // None of these four calls needs a token, so the body is judged without a 401 getting in
    // first.
    const char* paths[] = {"/v1/register", "/v1/login", "/v1/change-auth", "/v1/recovery/redeem"};
    // From no JSON at all through broken JSON, a repeated key and a byte that is not UTF-8 to
    // fields of the wrong type. The later bodies carry both a hash and a proof, so that the same
    // text can be sent to login and to redemption.
    const char* bodies[] = {
        "",
        "not json",
        "null",
        "[]",
        "\"text\"",
        "{",
        R"({"loginName":"a"} x)",
        R"({"loginName":"a","loginName":"a"})",
        "{\"loginName\":\"\xff\"}",
        R"({"loginName":1,"authHash":"h","proof":"p"})",
        R"({"loginName":"a","authHash":null,"proof":null})",
        R"({"loginName":"a","authHash":"h","proof":"p","device":"dev"})",
        R"({"loginName":"a","authHash":"h","proof":"p","device":{"deviceUuid":"","deviceName":"n","platform":"p","appVersion":"v"}})",
    };
    for (const char* path : paths) {
        for (const char* text : bodies) {
            Reply r = client().post_raw(path, text);
            EXPECT_EQ(r.status, 400) << path << " " << text;
            EXPECT_TRUE(r.is_error_document("bad_request")) << r.text;
        }
    }
    // The brackets all close, so this is correct JSON, 101 levels deep with the object around the
    // arrays. It has to end in an ordinary 400 like the others.
    std::string deep(100, '[');
    deep = "{\"a\":" + deep + std::string(100, ']') + "}";
    EXPECT_EQ(client().post_raw("/v1/login", deep).status, 400);
    std::string many = "{\"loginName\":[{}";
    // Together with the first one this makes kMaxValues + 1 empty objects, so the limit is passed
    // however the values around them are counted.
    for (std::size_t i = 0; i < body::kMaxValues; ++i) many += ",{}";
    Reply crowded = client().post_raw("/v1/login", many + "]}");
    EXPECT_EQ(crowded.status, 400);
    EXPECT_TRUE(crowded.is_error_document("bad_request")) << crowded.text;
    // The status alone would prove little, because a list as the login name is refused anyway.
    // Only the sentence shows that the limit on the number of values was what stopped the body.
    EXPECT_NE(crowded.text.find("请求体里的值太多"), std::string::npos) << crowded.text;
    EXPECT_EQ(client().post("/v1/register", registration("alice", "dev-a")).status, 200);
}

TEST_F(ApiTest, TheHttpLayersOwnRefusalsCarryErrorDocuments) {
    auto small = Server::open(in_memory(1024));
    ASSERT_TRUE(small);
    (*small)->start();
    test_http::Client to_small((*small)->port());
    // The device identifier alone fills the 1024 bytes, so the document around it pushes the body
    // over the limit. The ordinary registration below fits and shows that the server still works
    // after the refusal.
    Reply big = to_small.post_raw("/v1/register", registration("alice", std::string(1024, 'd')).dump());
    EXPECT_EQ(big.status, 413);
    EXPECT_TRUE(big.is_error_document("payload_too_large")) << big.text;
    EXPECT_EQ(to_small.post("/v1/register", registration("alice", "dev-a")).status, 200);

    Reply unknown = client().get("/v2/state");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_TRUE(unknown.is_error_document("not_found"));

    // Known paths with a method they do not take. The calls carry no token and still get 405
    // instead of 401, so the method is judged before the authorization.
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/v1/login"}, {"PUT", "/v1/state"}, {"POST", "/v1/devices/1"}}) {
        Reply r = client().send(method, path, "");
        EXPECT_EQ(r.status, 405) << method << " " << path;
        EXPECT_TRUE(r.is_error_document("method_not_allowed")) << r.text;
    }
}

}  // namespace
}  // namespace zuv::server
