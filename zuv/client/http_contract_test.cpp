// What the client relies on of the vault server, checked through the real
// client against zuv-server on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "zuv/client/http.hpp"
#include "zuv/server/test_server.hpp"

namespace zuv::client {
namespace {

// One zuv-server for the whole suite (in memory); each test uses accounts of
// its own.
class ServerContract : public ::testing::Test {
protected:
    // gtest runs this once before the first test of the suite. ASSERT_TRUE leaves the function on
    // failure, so the result is not dereferenced when the server did not start.
    static void SetUpTestSuite() {
        auto started = server::TestServer::start();
        ASSERT_TRUE(started) << started.error().message();
        server_ = new server::TestServer(std::move(*started));
    }
    static void TearDownTestSuite() {
        // The suite owns the server through a raw pointer, so it has to be deleted by hand after
        // the last test.
        delete server_;
        server_ = nullptr;
    }

    // Each call gives a new client without a token, so a test can play several devices, or an
    // anonymous caller, side by side.
    static BackendClient backend() { return BackendClient::create(server_->base_url()).value(); }

    // An account's key material at one key version.
    struct Keys {
        // keys() fills these by position, and all five are strings, so a changed order would
        // compile and silently swap values.
        std::string auth_hash, kdf_salt, wrap_salt, key_commit, commit_tag;
    };
    // keys("v1") gives "auth-v1", "kdf-v1", "wrap-v1", "commit-v1" and "tag-v1". The tests spell
    // these values out in their checks, so the prefixes cannot change alone.
    static Keys keys(std::string_view tag) {
        const std::string t(tag);
        return {"auth-" + t, "kdf-" + t, "wrap-" + t, "commit-" + t, "tag-" + t};
    }

    static DeviceInfo device(std::string uuid, std::string name) {
        return {std::move(uuid), std::move(name), "windows", "0.1.0"};
    }

    // Registers `name` from a backend of its own, which keeps the token.
    static std::pair<BackendClient, AuthResponse> registered(const std::string& name, const DeviceInfo& dev) {
        auto b = backend();
        const Keys k = keys("v1");
        // RegisterFields is filled by position, with the auth hash third, after the KDF salt; Keys
        // has it first.
        auto auth = b.register_(
            {name, k.kdf_salt, k.auth_hash, k.wrap_salt, k.key_commit, k.commit_tag, "windows"}, dev);
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has
        // to return one. After a failure the caller gets a default AuthResponse.
        EXPECT_TRUE(auth) << auth.error();
        return {std::move(b), auth.value_or(AuthResponse{})};
    }

    static server::TestServer* server_;
};

server::TestServer* ServerContract::server_ = nullptr;

// Registers an account, tries the same name again, then signs in from a second device and compares
// that answer with the first.
TEST_F(ServerContract, RegistrationAndSignInAnswerTheKeyCommitment) {
    auto [b, reg] = registered("reg@example.com", device("dev-reg-1", "A"));
    EXPECT_EQ(reg.key_version, 1);
    EXPECT_FALSE(reg.token.empty());
    EXPECT_EQ(b.token(), reg.token);
    EXPECT_EQ(reg.wrap_salt, "wrap-v1");
    EXPECT_EQ(reg.key_commit, "commit-v1");
    EXPECT_EQ(reg.commit_tag, "tag-v1");

    // The second attempt uses another device, so the taken name is what it shares with the first.
    // The refusal must also leave the client without a token.
    auto again = backend();
    const Keys k = keys("v1");
    auto twice = again.register_(
        {"reg@example.com", k.kdf_salt, k.auth_hash, k.wrap_salt, k.key_commit, k.commit_tag, "windows"},
        device("dev-reg-2", "B"));
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().kind(), HttpError::Kind::Refused);
    EXPECT_EQ(again.token(), std::nullopt);

    auto other = backend();
    auto signed_in = other.login("reg@example.com", k.auth_hash, device("dev-reg-2", "B"));
    ASSERT_TRUE(signed_in) << signed_in.error();
    // The same account under a second device: a new token and device id, but an unchanged account
    // id and key version.
    EXPECT_NE(signed_in->token, reg.token);
    EXPECT_EQ(signed_in->account_id, reg.account_id);
    EXPECT_NE(signed_in->device_id, reg.device_id);
    EXPECT_EQ(signed_in->key_version, 1);
    EXPECT_EQ(signed_in->key_commit, "commit-v1");

    // A wrong hash and an unknown name are the same 401 with an error document.
    for (const auto& [name, hash] : std::vector<std::pair<std::string, std::string>>{
             {"reg@example.com", "auth-wrong"}, {"nobody@example.com", k.auth_hash}}) {
        auto refused = backend().login(name, hash, device("dev-x", "X"));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), HttpError::Kind::Refused);
        EXPECT_EQ(refused.error().status(), 401);
        // "unknown" is what the client fills in when the body is no error document, so any other
        // code shows that the server sent a real one.
        EXPECT_NE(refused.error().error_code(), "unknown");
        EXPECT_FALSE(refused.error().server_message().empty());
    }
}

// Follows one account through key versions 1, 2 and 3: registration, password change, completed
// recovery. After each change the old hash must stop working and the new one must return the new
// key material.
TEST_F(ServerContract, PasswordChangeAndRecoveryRaiseTheKeyVersion) {
    const std::string name = "keys@example.com";
    auto [b, reg] = registered(name, device("dev-keys-1", "A"));

    // Recovery salt: fresh without a name; with a name only once an envelope exists.
    auto fresh = backend().recovery_salt(std::nullopt);
    ASSERT_TRUE(fresh) << fresh.error();
    auto decoded = store::sync::decode_base64(*fresh);
    ASSERT_TRUE(decoded) << *fresh;
    EXPECT_GE(decoded->size(), 8u);
    // Two calls without a name must not return the same salt.
    EXPECT_NE(backend().recovery_salt(std::nullopt).value(), *fresh);
    // The account exists but has stored no recovery envelope yet, so asking by name fails until
    // put_recovery below.
    EXPECT_FALSE(backend().recovery_salt(name));

    auto stored_version = b.put_recovery("proof-1", *fresh, "rec-commit-1");
    ASSERT_TRUE(stored_version) << stored_version.error();
    // Storing an envelope does not raise the key version; the answer is the version the account
    // already had.
    EXPECT_EQ(*stored_version, 1);
    EXPECT_EQ(backend().recovery_salt(name).value(), *fresh);

    // Password change: the current hash in the body, no token needed.
    const Keys v2 = keys("v2");
    auto changer = backend();
    // The fields go by position: name, current hash, new hash, then the four new values. The
    // client sending them has never signed in.
    ASSERT_TRUE(changer.change_auth(
        {name, "auth-v1", v2.auth_hash, v2.kdf_salt, v2.wrap_salt, v2.key_commit, v2.commit_tag}));
    // The device is the registered one, so the old hash is what causes the 401.
    EXPECT_EQ(backend().login(name, "auth-v1", device("dev-keys-1", "A")).error().status(), 401);
    auto after_change = backend().login(name, v2.auth_hash, device("dev-keys-1", "A"));
    ASSERT_TRUE(after_change) << after_change.error();
    EXPECT_EQ(after_change->key_version, 2);
    EXPECT_EQ(after_change->wrap_salt, "wrap-v2");
    EXPECT_EQ(after_change->key_commit, "commit-v2");
    EXPECT_EQ(after_change->commit_tag, "tag-v2");

    // Redemption by proof, then completion with the recovery token.
    EXPECT_EQ(backend().redeem_recovery(name, "proof-wrong", device("dev-keys-2", "B")).error().status(),
              401);
    auto redeemer = backend();
    auto redeemed = redeemer.redeem_recovery(name, "proof-1", device("dev-keys-2", "B"));
    ASSERT_TRUE(redeemed) << redeemed.error();
    EXPECT_EQ(redeemed->rec_salt, *fresh);
    EXPECT_EQ(redeemed->rec_commit, "rec-commit-1");
    // Still 1, although the account has reached version 2: the envelope was stored at version 1,
    // and the password change did not touch it.
    EXPECT_EQ(redeemed->key_version, 1);
    EXPECT_EQ(redeemed->proof, "proof-1");
    EXPECT_FALSE(redeemed->token.empty());
    // Redeeming must not sign the client in, so the token is set by hand before the completion.
    EXPECT_EQ(redeemer.token(), std::nullopt);

    redeemer.set_token(redeemed->token);
    const Keys v3 = keys("v3");
    ASSERT_TRUE(
        redeemer.complete_recovery({v3.auth_hash, v3.kdf_salt, v3.wrap_salt, v3.key_commit, v3.commit_tag}));
    // The client drops the recovery token itself once the completion is accepted.
    EXPECT_EQ(redeemer.token(), std::nullopt);
    auto after_recovery = backend().login(name, v3.auth_hash, device("dev-keys-2", "B"));
    ASSERT_TRUE(after_recovery) << after_recovery.error();
    EXPECT_EQ(after_recovery->key_version, 3);
    EXPECT_EQ(after_recovery->key_commit, "commit-v3");
    EXPECT_EQ(backend().login(name, v2.auth_hash, device("dev-keys-1", "A")).error().status(), 401);

    // The upload answers the account's current key version.
    auto uploader = backend();
    ASSERT_TRUE(uploader.login(name, v3.auth_hash, device("dev-keys-1", "A")));
    // The same call answered 1 at the start of this test; after two key changes it answers 3.
    EXPECT_EQ(uploader.put_recovery("proof-3", *fresh, "rec-commit-3").value(), 3);
}

// Two devices of one account each list the devices, then the first revokes the second. A revoked
// device loses access but stays in the list, marked as revoked.
TEST_F(ServerContract, ExactlyTheCallingDeviceIsCurrentAndRevocationEndsItsToken) {
    const std::string name = "devices@example.com";
    auto [a, reg] = registered(name, device("dev-dv-a", "甲"));
    auto b = backend();
    auto b_auth = b.login(name, "auth-v1", device("dev-dv-b", "乙"));
    ASSERT_TRUE(b_auth) << b_auth.error();

    // Runs the same checks from both sides. Comparing addresses tells which client is asking, and
    // so which device id has to be the current one.
    for (auto* who : {&a, &b}) {
        auto listed = who->devices();
        ASSERT_TRUE(listed) << listed.error();
        ASSERT_EQ(listed->size(), 2u);
        const auto current =
            std::count_if(listed->begin(), listed->end(), [](const DeviceView& d) { return d.current; });
        EXPECT_EQ(current, 1);
        const std::int64_t mine = who == &a ? reg.device_id : b_auth->device_id;
        for (const auto& d : *listed) {
            EXPECT_EQ(d.current, d.device_id == mine);
            EXPECT_FALSE(d.revoked);
            EXPECT_EQ(d.platform, "windows");
        }
    }

    ASSERT_TRUE(a.revoke_device(b_auth->device_id));
    auto refused = b.devices();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), HttpError::Kind::Refused);
    // Either status is accepted, so the test does not fix which of the two the server uses for a
    // revoked device.
    EXPECT_TRUE(refused.error().status() == 401 || refused.error().status() == 403) << refused.error();
    auto listed = a.devices().value();
    ASSERT_EQ(listed.size(), 2u);
    for (const auto& d : listed) EXPECT_EQ(d.revoked, d.device_id == b_auth->device_id);

    // An id that belongs to neither device must be refused rather than quietly accepted.
    EXPECT_EQ(a.revoke_device(987654321).error().kind(), HttpError::Kind::Refused);
}

TEST_F(ServerContract, ARecoveryTokenServesOnlyTheRecoveryCompletion) {
    const std::string name = "rectoken@example.com";
    auto [a, reg] = registered(name, device("dev-rt-a", "A"));
    // An envelope has to be stored before the redemption below can succeed.
    ASSERT_TRUE(a.put_recovery("proof-rt", "c2FsdHNhbHQ=", "rec-commit"));

    auto r = backend();
    auto redeemed = r.redeem_recovery(name, "proof-rt", device("dev-rt-b", "B"));
    ASSERT_TRUE(redeemed) << redeemed.error();
    r.set_token(redeemed->token);
    // 403 and not 401: the server recognises the recovery token but does not let it make these
    // calls.
    EXPECT_EQ(r.devices().error().status(), 403);
    EXPECT_EQ(r.put_recovery("p", "s", "c").error().status(), 403);
    EXPECT_EQ(r.revoke_device(reg.device_id).error().status(), 403);

    // A session token is no recovery token.
    const Keys k = keys("x");
    EXPECT_EQ(a.complete_recovery({k.auth_hash, k.kdf_salt, k.wrap_salt, k.key_commit, k.commit_tag})
                  .error()
                  .status(),
              403);
    // A refused completion must not clear the token, and the session must go on working with it.
    EXPECT_EQ(a.token(), reg.token);
    EXPECT_TRUE(a.devices());
}

std::vector<store::RecordChange> new_records(const std::string& prefix, int n) {
    std::vector<store::RecordChange> out;
    for (int i = 0; i < n; ++i) {
        // Record 2 of prefix "p-" is "p-2" with three payload bytes of value 2 and time 1002.
        // Payloads differ in length and content, so a mix-up between records shows. The 0 is the
        // version the change is based on, as for a record the server does not have.
        out.push_back({prefix + std::to_string(i), "login",
                       store::sync::encode_base64(
                           std::vector<std::uint8_t>(static_cast<std::size_t>(i + 1), std::uint8_t(i))),
                       0, 1000 + i, false});
    }
    return out;
}

// Pushes 5 and then 2 records and reads them back 3 at a time. Afterwards it changes one record
// and checks that a pull from the old cursor returns that record alone.
TEST_F(ServerContract, PullPagesCoverEveryRecordOnceInOrder) {
    auto [b, reg] = registered("pages@example.com", device("dev-pg-a", "A"));
    EXPECT_EQ(b.state().value().server_seq, 0);
    const auto empty = b.pull(0, 3).value();
    EXPECT_TRUE(empty.records.empty());
    EXPECT_FALSE(empty.has_more);
    EXPECT_EQ(empty.next_since, 0);

    const auto first = new_records("p-", 5);
    ASSERT_TRUE(b.push(first));
    ASSERT_TRUE(b.push(new_records("q-", 2)));

    // Pages of at most 3, each after the cursor, in sequence order.
    auto pull_all = [&](std::int64_t since) {
        std::vector<store::sync::dto::ServerRecord> seen;
        std::vector<std::size_t> sizes;
        // The limit of 20 pages ends the loop even if the server kept announcing more.
        for (int page = 0; page < 20; ++page) {
            auto p = b.pull(since, 3);
            EXPECT_TRUE(p) << p.error();
            if (!p) break;
            EXPECT_LE(p->records.size(), 3u);
            sizes.push_back(p->records.size());
            std::int64_t last = since;
            for (const auto& r : p->records) {
                // `last` starts at the page's cursor, so this demands rising sequence numbers
                // within a page and across the page boundary, which also rules out a record coming
                // twice.
                EXPECT_GT(r.server_seq, last) << r.record_uuid;
                EXPECT_LE(r.server_seq, p->next_since) << r.record_uuid;
                last = r.server_seq;
                seen.push_back(r);
            }
            EXPECT_GE(p->next_since, since);
            since = p->next_since;
            if (!p->has_more) break;
            // The same as next_since >= last: while more pages follow, the cursor must have
            // reached the last record of this one.
            EXPECT_GT(p->next_since, last - 1);
        }
        return std::tuple{seen, sizes, since};
    };
    auto [seen, sizes, cursor] = pull_all(0);
    // 7 records at 3 a page come as 3, 3 and 1.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 3, 1}));
    ASSERT_EQ(seen.size(), 7u);
    std::vector<std::string> uuids;
    for (const auto& r : seen) uuids.push_back(r.record_uuid);
    EXPECT_EQ(uuids, (std::vector<std::string>{"p-0", "p-1", "p-2", "p-3", "p-4", "q-0", "q-1"}));
    EXPECT_EQ(seen[2].payload, first[2].payload);
    EXPECT_EQ(seen[2].version, 1);
    EXPECT_EQ(seen[2].updated_at, 1002);
    EXPECT_EQ(seen[2].kind, "login");

    // Nothing changed: state names the last page's cursor, and a pull from it is empty.
    EXPECT_EQ(b.state().value().server_seq, cursor);
    EXPECT_EQ(b.state().value().live_records, 7);
    const auto tail = b.pull(cursor, 3).value();
    EXPECT_TRUE(tail.records.empty());
    EXPECT_FALSE(tail.has_more);
    EXPECT_EQ(tail.next_since, cursor);

    // One change later only that record comes, at its new version.
    ASSERT_TRUE(b.push({{"p-1", "login", "AAAA", 1, 2000, true}}));
    auto [later, later_sizes, later_cursor] = pull_all(cursor);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].record_uuid, "p-1");
    EXPECT_EQ(later[0].version, 2);
    EXPECT_TRUE(later[0].deleted);
    EXPECT_GT(later_cursor, cursor);
    EXPECT_EQ(b.state().value().server_seq, later_cursor);
    EXPECT_EQ(b.state().value().live_records, 6);

    // Another account sees none of it.
    auto [other, other_reg] = registered("pages-other@example.com", device("dev-pg-o", "O"));
    // The other account starts at cursor 0, so an empty page here means separation and not a
    // cursor that is too far along.
    EXPECT_TRUE(other.pull(0, 100).value().records.empty());
}

// Sends a batch of two valid and two conflicting changes and checks that none of it is written,
// then sends corrected changes that go through.
TEST_F(ServerContract, APushIsAcceptedWholeOrRefusedWithTheConflicts) {
    auto [b, reg] = registered("batch@example.com", device("dev-bt-a", "A"));
    auto accepted = b.push(new_records("b-", 3));
    ASSERT_TRUE(accepted) << accepted.error();
    ASSERT_EQ(accepted->applied.size(), 3u);
    for (const auto& a : accepted->applied) EXPECT_EQ(a.version, 1) << a.record_uuid;
    EXPECT_TRUE(accepted->conflicts.empty());
    const auto before = b.state().value();
    EXPECT_EQ(accepted->server_seq, before.server_seq);

    // One good change, one made against an old version, one claiming a version
    // of a record the server never had: nothing is written.
    const std::vector<store::RecordChange> batch = {
        {"b-new", "note", "AAAA", 0, 5, false},
        {"b-1", "login", "BBBB", 0, 6, false},
        {"b-ghost", "login", "CCCC", 4, 7, false},
        {"b-2", "login", "DDDD", 1, 8, false},
    };
    auto refused = b.push(batch);
    ASSERT_FALSE(refused);
    // ASSERT, because the conflict details dereferenced on the next line belong to this kind of
    // error.
    ASSERT_EQ(refused.error().kind(), store::sync::SyncError::Kind::Conflicts) << refused.error();
    const auto& conflicts = *refused.error().conflict_error();
    EXPECT_EQ(conflicts.server_seq, before.server_seq);
    // "b-1" is based on version 0 but stored at 1, and "b-ghost" claims version 4 of a record that
    // does not exist. "b-new" and "b-2" are valid and not listed.
    ASSERT_EQ(conflicts.conflicts.size(), 2u);
    EXPECT_EQ(conflicts.conflicts[0].record_uuid, "b-1");
    ASSERT_TRUE(conflicts.conflicts[0].server);
    const auto& server_copy = *conflicts.conflicts[0].server;
    EXPECT_EQ(server_copy.record_uuid, "b-1");
    EXPECT_EQ(server_copy.version, 1);
    // The conflict carries the stored payload from the first push, not the "BBBB" that was just
    // refused.
    EXPECT_EQ(server_copy.payload, new_records("b-", 3)[1].payload);
    EXPECT_EQ(conflicts.conflicts[1].record_uuid, "b-ghost");
    // The server has no such record, so there is no copy to send.
    EXPECT_FALSE(conflicts.conflicts[1].server);

    const auto unchanged = b.state().value();
    EXPECT_EQ(unchanged.server_seq, before.server_seq);
    EXPECT_EQ(unchanged.live_records, before.live_records);
    const auto after = b.pull(0, 100).value();
    EXPECT_EQ(after.records.size(), 3u);
    // "b-2" was based on the right version, so finding it still at 1 shows that the valid half of
    // the batch was dropped too.
    for (const auto& r : after.records) EXPECT_EQ(r.version, 1) << r.record_uuid;

    // Made against the stored versions, the same changes go through.
    auto retried = b.push({{"b-new", "note", "AAAA", 0, 5, false}, {"b-1", "login", "BBBB", 1, 6, false}});
    ASSERT_TRUE(retried) << retried.error();
    // "b-new" starts at version 1, and "b-1", now based on 1, moves to 2.
    EXPECT_EQ(retried->applied, (std::vector<store::sync::dto::AppliedRecord>{{"b-new", 1}, {"b-1", 2}}));
}

TEST_F(ServerContract, RefusedTokensEndSyncCalls) {
    auto [a, reg] = registered("synctoken@example.com", device("dev-st-a", "A"));
    ASSERT_TRUE(a.put_recovery("proof-st", "c2FsdHNhbHQ=", "rec-commit"));
    auto b = backend();
    auto b_auth = b.login("synctoken@example.com", "auth-v1", device("dev-st-b", "B"));
    ASSERT_TRUE(b_auth);
    // Shows that the session worked before the revocation, so the later refusal comes from the
    // revocation.
    ASSERT_TRUE(b.state());

    // A revoked device, a recovery token and a made-up token are all refused.
    ASSERT_TRUE(a.revoke_device(b_auth->device_id));
    auto r = backend();
    // redeem_recovery leaves the client's token alone, so the recovery token from its result is
    // set on the same client.
    r.set_token(
        r.redeem_recovery("synctoken@example.com", "proof-st", device("dev-st-c", "C")).value().token);
    auto made_up = backend();
    made_up.set_token("not-a-token");
    for (auto* who : {&b, &r, &made_up}) {
        // Nine calls in all, three for each client. Even a push without changes must be refused,
        // and each refusal has to reach the sync engine as Unauthorized.
        for (const auto& error : {who->state().error(), who->pull(0, 10).error(), who->push({}).error()}) {
            EXPECT_EQ(error.kind(), store::sync::SyncError::Kind::Unauthorized) << error;
        }
    }
    // The device that did the revoking keeps its own access.
    EXPECT_TRUE(a.state());
}

}  // namespace
}  // namespace zuv::client
