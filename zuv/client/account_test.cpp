/*
 * Runs the account flows against a scripted FakeBackend and an in-memory store, at the test work
 * level. A test queues the server's answers, runs a flow, then checks the recorded calls, the
 * result and the store's metadata. The crypto is real: auth_answer and verifier_of build true
 * wraps and verifiers, so a wrong password or vault key fails in the flow itself. The fixtures
 * build on each other, with bind signing in once to reach a bound store. Many tests rest on call
 * order: an empty call list proves a refusal came before the network.
 */
#include "zuv/client/account.hpp"

#include <gtest/gtest.h>

#include "zuv/client/fake_backend.hpp"
#include "zuv/crypto/verify.hpp"

namespace zuv::client {
namespace {

using testing::FakeBackend;
using Names = std::vector<std::string>;

constexpr std::string_view kSalt = "c2FsdHNhbHRzYWx0c2FsdA==";  // the server's recovery salt

// Uses the same level that SetUp sets for the flows; at another level the keys would differ and no
// wrap would open. The name is used as given, so pass the canonical spelling.
crypto::DerivedKeys keys_of(std::string_view name, std::string_view password) {
    return *crypto::kdf::derive(name, password, crypto::KdfWork::TestOnly);
}

// The server's sign-in answer for an account whose vault key is wrapped
// under `password` at `version`.
AuthResponse auth_answer(std::string_view name, std::string_view password, const crypto::VaultKey& vault_key,
                         std::int64_t version, std::string token = "tok") {
    // A real wrap, so login can open it with this password and no other. The version is sealed in
    // and repeated in the answer below, as the two have to agree.
    auto commit = *crypto::keys::commit_vault_key(name, vault_key, keys_of(name, password), version);
    return AuthResponse{.token = std::move(token),
                        .account_id = 7,
                        .device_id = 3,
                        .key_version = version,
                        .wrap_salt = commit.wrap_salt,
                        .key_commit = commit.key_commit,
                        .commit_tag = commit.commit_tag};
}

// Follows the same recipe as the flows' own verifier text, so the result can be compared directly
// with the stored one.
std::string verifier_of(std::string_view name, std::string_view password, const crypto::VaultKey& vault_key) {
    return crypto::kdf::base64_encode(crypto::verify::compute_from(keys_of(name, password), vault_key));
}

class AccountFlows : public ::testing::Test {
protected:
    void SetUp() override {
        // Must run before any flow derives a key. The level is process-wide, so it is set again
        // for each test and never put back.
        account::testing::set_work_level(crypto::KdfWork::TestOnly);
        // Each test gets an empty store of its own, so nothing is bound unless the test binds it.
        store_ = std::move(*store::Store::open_in_memory());
        device_ = *store_->device_uuid();
    }

    store::Store& store() { return *store_; }
    // Reads the store afresh at each call, so a copy taken before a flow can be compared with the
    // state after it.
    store::Meta meta() { return *store_->meta(); }

    // Binds the store to alice at `version` by signing in once.
    void bind(std::string_view password, const crypto::VaultKey& vault_key, std::int64_t version = 1) {
        // Goes through the real login, so the binding and the verifier are both written as a
        // user's sign-in would write them.
        FakeBackend backend;
        backend.login_answers.push_back(auth_answer("alice", password, vault_key, version));
        // On failure this ends bind alone, not the test that called it; ASSERT macros return from
        // the function they stand in.
        ASSERT_TRUE(account::login(backend, store(), "alice", password, device_));
    }

    // Optional because the store is opened in SetUp, after the fixture has been constructed.
    std::optional<store::Store> store_;
    std::string device_;
    // New for each test, as GoogleTest builds a new fixture object for each. Two vault keys from
    // generate stand for two different vaults.
    crypto::VaultKey vault_key_ = crypto::VaultKey::generate();
};

// ---------------------------------------------------------------- sign-in

TEST_F(AccountFlows, SignInUsesTheCanonicalNameAndBindsTheStore) {
    FakeBackend backend("http://127.0.0.1:8787");
    // Version 4 differs from the version 1 that bind and registration use, so a value not taken
    // from the answer would show.
    backend.login_answers.push_back(auth_answer("alice", "pw-alice", vault_key_, 4, "token-1"));
    // Spaces and capitals in the name test the normalizing: the call, the keys, the session and
    // the store must all have "alice".
    auto session = account::login(backend, store(), "  ALICE ", "pw-alice", device_);
    ASSERT_TRUE(session) << session.error();

    EXPECT_EQ(backend.call_names(), Names{"login"});
    EXPECT_EQ(backend.calls[0].args[0], "alice");
    // The server receives the Base64 text of the auth key, derived with the canonical name; the
    // password is not among the compared arguments.
    EXPECT_EQ(backend.calls[0].args[1], crypto::kdf::base64_encode(keys_of("alice", "pw-alice").auth_key()));
    EXPECT_EQ(backend.calls[0].args[2], device_);
    EXPECT_EQ(session->login_name(), "alice");
    EXPECT_EQ(session->server_url(), "http://127.0.0.1:8787");
    EXPECT_EQ(session->key_version(), 4);
    // Shows that the token was moved into the session before the wipe guard ran.
    EXPECT_EQ(session->token(), "token-1");
    EXPECT_EQ(session->vault_key(), vault_key_);

    auto bound = meta();
    EXPECT_EQ(bound.login_name, "alice");
    EXPECT_EQ(bound.server_url, "http://127.0.0.1:8787");
    EXPECT_EQ(bound.account_id, 7);
    EXPECT_EQ(bound.device_id, 3);
    EXPECT_EQ(bound.key_version, 4);
    EXPECT_EQ(bound.master_verifier, verifier_of("alice", "pw-alice", vault_key_));
}

TEST_F(AccountFlows, SignInRefusalsWriteNothing) {
    // Another vault's verifier is stored.
    ASSERT_TRUE(
        store().set_meta("master_verifier", verifier_of("alice", "pw-alice", crypto::VaultKey::generate())));
    // The answer is an HttpResult, so one table can hold both accepted sign-ins and server
    // refusals.
    struct Case {
        std::string name;
        std::string password;
        HttpResult<AuthResponse> answer;
        std::string text;
    };
    std::vector<Case> cases;
    // The wrap opens with the password, so the refusal comes from the verifier. The store is
    // unbound, so the exception for a newer wrap does not apply.
    cases.push_back({"verifier of another vault", "pw-alice", auth_answer("alice", "pw-alice", vault_key_, 1),
                     "密码不对，或者这个账号绑的是另一个密码库"});
    // The wrap was made with pw-alice and is opened with pw-wrong, so this stops at the
    // decryption, before the verifier is looked at.
    cases.push_back({"wrong password the server took", "pw-wrong",
                     auth_answer("alice", "pw-alice", vault_key_, 1), "解密失败：密钥不对或数据已被篡改"});
    // The refusal from the server must reach the user with its status, code and message intact.
    cases.push_back({"server refused", "pw-wrong",
                     std::unexpected(HttpError::refused(401, "unauthorized", "账号或密码不对")),
                     "服务器返回 401（unauthorized）：账号或密码不对"});
    for (auto& c : cases) {
        FakeBackend backend;
        // The answer is moved out of the case, which is why the loop takes it by non-const
        // reference.
        backend.login_answers.push_back(std::move(c.answer));
        auto session = account::login(backend, store(), "alice", c.password, device_);
        ASSERT_FALSE(session) << c.name;
        EXPECT_EQ(session.error().message(), c.text) << c.name;
        // The account id is written by save_account, so its absence shows that the flow stopped
        // before the binding.
        EXPECT_EQ(meta().account_id, std::nullopt) << c.name;
        EXPECT_EQ(meta().login_name, std::nullopt) << c.name;
    }
    // A name of blanks is refused while it is normalized, so the backend needs no scripted answer.
    // The temporary backend lives until the whole expression ends.
    EXPECT_EQ(
        account::login(*std::make_unique<FakeBackend>(), store(), " \t", "pw", device_).error().message(),
        "账号名不能为空");
}

TEST_F(AccountFlows, SignInOnAStoreWithItsOwnVerifierKeepsIt) {
    bind("pw-alice", vault_key_);
    auto verifier = meta().master_verifier;
    FakeBackend backend;
    backend.login_answers.push_back(auth_answer("alice", "pw-alice", vault_key_, 1, "token-2"));
    // Same password, key and version, so the stored verifier matches and is left alone; the
    // different spelling of the name must not change that.
    ASSERT_TRUE(account::login(backend, store(), "Alice", "pw-alice", device_));
    EXPECT_EQ(meta().master_verifier, verifier);
}

TEST_F(AccountFlows, SignInAfterAPasswordChangeOnAnotherDevice) {
    // Leaves a verifier keyed by pw-old in the store, which pw-new cannot match.
    bind("pw-old", vault_key_, 1);
    // Elsewhere the password changed: version 2 under the new password.
    FakeBackend backend;
    backend.login_answers.push_back(auth_answer("alice", "pw-new", vault_key_, 2));
    auto session = account::login(backend, store(), "alice", "pw-new", device_);
    ASSERT_TRUE(session) << session.error();
    // Version 2 is above the stored 1 with the same name and account id, so the sign-in is let
    // through and both the binding and the verifier are replaced.
    EXPECT_EQ(meta().key_version, 2);
    EXPECT_EQ(meta().master_verifier, verifier_of("alice", "pw-new", vault_key_));

    // A wrap that is not newer, or another account, still meets the verifier.
    struct Case {
        std::string name;
        AuthResponse answer;
    };
    // Version 3 is above the stored 2, so here the account id, 99 against the stored 7, is what
    // refuses it.
    auto other_account = auth_answer("alice", "pw-other", crypto::VaultKey::generate(), 3);
    other_account.account_id = 99;
    // Each wrap opens with pw-other, so each refusal comes from the verifier. The versions 2 and 1
    // fail the test for being newer than the stored 2.
    std::vector<Case> cases = {
        {"same version, other vault", auth_answer("alice", "pw-other", crypto::VaultKey::generate(), 2)},
        {"older version", auth_answer("alice", "pw-other", vault_key_, 1)},
        {"other account id", other_account},
    };
    for (auto& c : cases) {
        FakeBackend refused;
        refused.login_answers.push_back(c.answer);
        auto result = account::login(refused, store(), "alice", "pw-other", device_);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().message(), "密码不对，或者这个账号绑的是另一个密码库") << c.name;
        // The version staying at 2 also keeps the cases independent, since each one starts from
        // the same stored state.
        EXPECT_EQ(meta().key_version, 2) << c.name;
    }
}

// ---------------------------------------------------------------- registration

TEST_F(AccountFlows, RegistrationSealsTheGivenCodeAndBindsTheStore) {
    auto code = crypto::RecoveryCode::generate();
    FakeBackend backend;
    backend.salt_answers.push_back(std::string(kSalt));
    // The wrap fields are placeholders that would not open. Registration does not open the answer,
    // and the distinct texts let the test see below that the binding is taken from it.
    AuthResponse answer{.token = "reg-token",
                        .account_id = 11,
                        .device_id = 12,
                        .key_version = 1,
                        .wrap_salt = "ws",
                        .key_commit = "kc",
                        .commit_tag = "ct"};
    backend.register_answers.push_back(answer);
    // Equals the version the envelope is sealed at, so the upload is accepted.
    backend.put_recovery_answers.push_back(1);

    auto session = account::register_(backend, store(), " Bob ", "pw-bob-12", code.to_display(), device_);
    ASSERT_TRUE(session) << session.error();
    // The salt is fetched before the account is created, and the envelope goes up afterwards, when
    // a token exists.
    EXPECT_EQ(backend.call_names(), (Names{"recovery_salt", "register", "put_recovery"}));
    // The salt is asked for without a name, since the account does not exist yet.
    EXPECT_EQ(backend.calls[0].args[0], "<none>");
    const auto& reg = backend.calls[1].args;
    EXPECT_EQ(reg[0], "bob");
    EXPECT_EQ(reg[1], crypto::kdf::base64_encode(*crypto::kdf::account_salt("bob")));
    EXPECT_EQ(reg[2], crypto::kdf::base64_encode(keys_of("bob", "pw-bob-12").auth_key()));
    EXPECT_EQ(reg[3], reg[1]);  // the wrap salt is the account salt
    EXPECT_EQ(reg[6], "windows");
    // The wrap opens with the password at version 1.
    crypto::KeyCommit commit{
        .wrap_salt = reg[3], .key_commit = reg[4], .commit_tag = reg[5], .key_version = 1};
    // Opens the commitment that was sent, not the one in the answer, so it proves that the server
    // got a usable wrap.
    auto opened = crypto::keys::open_vault_key("bob", commit, keys_of("bob", "pw-bob-12"), 1);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, session->vault_key());
    // The envelope opens with the code the user was shown, sent with the new token.
    const auto& put = backend.calls[2].args;
    EXPECT_EQ(put[3], "reg-token");
    crypto::RecoveryEnvelope envelope{
        .rec_salt = put[1], .rec_commit = put[2], .proof = put[0], .key_version = 1};
    EXPECT_EQ(*crypto::recovery::open_recovery("bob", code, envelope, crypto::KdfWork::TestOnly, 1),
              session->vault_key());

    EXPECT_EQ(session->login_name(), "bob");
    EXPECT_EQ(session->key_version(), 1);
    EXPECT_EQ(session->token(), "reg-token");
    auto bound = meta();
    EXPECT_EQ(bound.login_name, "bob");
    EXPECT_EQ(bound.account_id, 11);
    // "ws" comes from the answer and not from the request, which shows which of the two is stored.
    EXPECT_EQ(bound.wrap_salt, "ws");
    EXPECT_EQ(bound.master_verifier, verifier_of("bob", "pw-bob-12", session->vault_key()));
}

TEST_F(AccountFlows, RegistrationRefusalsComeBeforeTheServerWhereTheyCan) {
    std::string code = crypto::RecoveryCode::generate().to_display();
    std::string mistyped = code;
    // Replaces one character with a different digit, whichever was there, so the code keeps its
    // length and shape and fails on its check digits.
    mistyped[3] = mistyped[3] == '0' ? '1' : '0';

    FakeBackend backend;
    auto refused = account::register_(backend, store(), "bob", "pw-bob-12", mistyped, device_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "恢复码校验位对不上，请检查是否抄错");
    // Too short to be a code at all, so the format error comes and not the check-digit one.
    EXPECT_EQ(account::register_(backend, store(), "bob", "pw-bob-12", "ZU-1234", device_).error().message(),
              "恢复码格式不正确");
    EXPECT_TRUE(backend.calls.empty());

    // The server stored the envelope at another version: the account exists
    // there, but the store stays unbound.
    backend.salt_answers.push_back(std::string(kSalt));
    // Empty wrap fields are enough, as registration does not try to open them.
    backend.register_answers.push_back(AuthResponse{.token = "t",
                                                    .account_id = 1,
                                                    .device_id = 0,
                                                    .key_version = 1,
                                                    .wrap_salt = "",
                                                    .key_commit = "",
                                                    .commit_tag = ""});
    // The envelope is sealed at 1 and the server reports 2, so upload_recovery refuses it.
    backend.put_recovery_answers.push_back(2);
    // The same backend serves again, because the two refusals above made no calls and used up no
    // answers.
    refused = account::register_(backend, store(), "bob", "pw-bob-12", code, device_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), account::recovery_version_mismatch(2, 1));
    EXPECT_EQ(meta().account_id, std::nullopt);
    EXPECT_EQ(meta().master_verifier, std::nullopt);
}

TEST_F(AccountFlows, RegistrationOnABoundStoreIsRefusedBeforeAnyServerCall) {
    bind("pw-alice", vault_key_);
    auto before = meta();
    FakeBackend backend;
    // The name, password and code are all acceptable, so the bound store is the sole reason for
    // the refusal.
    auto refused = account::register_(backend, store(), "mallory", "pw-mallory",
                                      crypto::RecoveryCode::generate().to_display(), device_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "这台设备上的库已经绑定了「alice」，不能再用它注册新账号。如果你确定要注册新账号，请先导出备份"
              "，再清空本地数据。");
    EXPECT_TRUE(backend.calls.empty());
    // Compares the whole metadata, so a change to any field of alice's binding would be seen.
    EXPECT_EQ(meta(), before);
}

// ---------------------------------------------------------------- password change

class PasswordChange : public AccountFlows {
protected:
    void SetUp() override {
        // Must come first: bind needs the store and the device id that the base SetUp creates.
        AccountFlows::SetUp();
        // At version 4, so that a successful change is expected at 5.
        bind("pw-current", vault_key_, 4);
    }
    // The key is cloned, so vault_key_ stays available for the checks after the flow.
    VaultSession vault(std::string login_name = "alice") {
        return VaultSession{.login_name = std::move(login_name),
                            .server_url = "https://vault.example",
                            .key_version = 4,
                            .vault_key = vault_key_.clone()};
    }
    // The server's side of a successful change to `new_password`.
    void script_success(FakeBackend& backend, std::string_view new_password) {
        // One answer for each of the four calls of a change. The sign-in and the upload both
        // report 5, one above the session's 4.
        backend.salt_answers.push_back(std::string(kSalt));
        backend.change_auth_answers.push_back({});
        backend.login_answers.push_back(auth_answer("alice", new_password, vault_key_, 5, "token-new"));
        backend.put_recovery_answers.push_back(5);
    }
};

TEST_F(PasswordChange, NewPasswordChecksComeFirst) {
    struct Case {
        std::string current;
        std::string next;
        std::string text;
    };
    // The first pair is both equal and too short, and the text shows that equality is tested
    // first. "1234567" is 7 characters. "密码密码" is 12 bytes but 4 characters, so a count of bytes
    // would let it pass.
    for (const auto& [current, next, text] : std::vector<Case>{
             {"short", "short", "新密码和现在的一样，没有必要换"},
             {"pw-current", "1234567", "新密码太短了，至少 8 个字符"},
             {"pw-current", "密码密码", "新密码太短了，至少 8 个字符"},
             {"pw-current", "", "新密码太短了，至少 8 个字符"},
         }) {
        FakeBackend backend;
        auto refused = account::change_password(backend, store(), vault(), current, next, device_);
        ASSERT_FALSE(refused) << next;
        EXPECT_EQ(refused.error().message(), text) << next;
        // No answers are scripted, and none are needed: the checks end the flow before any call.
        EXPECT_TRUE(backend.calls.empty());
    }
}

TEST_F(PasswordChange, WrongCurrentPasswordIsRefusedLocally) {
    FakeBackend backend;
    // A password that does not open the stored wrap.
    EXPECT_EQ(account::change_password(backend, store(), vault(), "pw-wrong", "pw-next-1", device_)
                  .error()
                  .message(),
              "解密失败：密钥不对或数据已被篡改");
    // One that opens it, while the stored verifier belongs to another vault.
    ASSERT_TRUE(store().set_meta("master_verifier",
                                 verifier_of("alice", "pw-current", crypto::VaultKey::generate())));
    EXPECT_EQ(account::change_password(backend, store(), vault(), "pw-current", "pw-next-1", device_)
                  .error()
                  .message(),
              "当前密码不对");
    // Covers both refusals above, as they share this backend.
    EXPECT_TRUE(backend.calls.empty());
}

TEST_F(PasswordChange, RewrapsAtTheNextVersionAndWritesTheNewBinding) {
    FakeBackend backend;
    script_success(backend, "pw-next-1");
    // The session may hold the name as it was typed.
    auto result =
        account::change_password(backend, store(), vault(" Alice"), "pw-current", "pw-next-1", device_);
    ASSERT_TRUE(result) << result.error();
    // The salt comes before the change, so a failure there changes nothing; the upload comes last,
    // after the sign-in has brought a new token.
    EXPECT_EQ(backend.call_names(), (Names{"recovery_salt", "change_auth", "login", "put_recovery"}));
    const auto& change = backend.calls[1].args;
    EXPECT_EQ(change[0], "alice");
    EXPECT_EQ(change[1], crypto::kdf::base64_encode(keys_of("alice", "pw-current").auth_key()));
    EXPECT_EQ(change[2], crypto::kdf::base64_encode(keys_of("alice", "pw-next-1").auth_key()));
    EXPECT_EQ(backend.calls[2].args[0], "alice");
    EXPECT_EQ(backend.token(), "token-new");
    // The upload goes out under the token of the new sign-in and not the earlier one.
    EXPECT_EQ(backend.calls[3].args[3], "token-new");

    EXPECT_EQ(result->rekeyed_records, 0u);
    EXPECT_TRUE(crypto::recovery::parse_code(result->recovery_code));
    auto bound = meta();
    EXPECT_EQ(bound.key_version, 5);
    EXPECT_EQ(bound.account_id, 7);
    // The stored commitment is the very one sent with the change, as this flow does not take the
    // binding from an answer.
    EXPECT_EQ(bound.key_commit, change[5]);
    EXPECT_EQ(bound.master_verifier, verifier_of("alice", "pw-next-1", vault_key_));
    crypto::KeyCommit commit{*bound.wrap_salt, *bound.key_commit, *bound.commit_tag, 5};
    // Opening with the new password gives the old vault key: the wrap changed, the vault did not.
    EXPECT_EQ(*crypto::keys::open_vault_key("alice", commit, keys_of("alice", "pw-next-1"), 5), vault_key_);
}

TEST_F(PasswordChange, VersionReportedAfterTheChangeMustBeTheNewOne) {
    FakeBackend backend;
    backend.salt_answers.push_back(std::string(kSalt));
    backend.change_auth_answers.push_back({});
    // Version 6 where 4 + 1 = 5 is expected. No upload answer is queued, since the flow must stop
    // before that call.
    backend.login_answers.push_back(auth_answer("alice", "pw-next-1", vault_key_, 6));
    auto before = meta();
    auto refused = account::change_password(backend, store(), vault(), "pw-current", "pw-next-1", device_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(
        refused.error().message(),
        "服务端报的密钥材料版本（6）和本地刚写上去的（5）对不上。密码已经改了，但本地状态需要重新同步一次。");
    // The server has the new password by now, yet the store keeps its former binding and verifier.
    EXPECT_EQ(meta(), before);
}

TEST_F(PasswordChange, FailedRecoveryUploadStillLeavesADeviceThatOpensWithTheNewPassword) {
    FakeBackend backend;
    script_success(backend, "pw-next-1");
    // Drops the accepted upload queued by script_success, so that the failure below is the answer
    // the flow meets.
    backend.put_recovery_answers.clear();
    backend.put_recovery_answers.push_back(std::unexpected(HttpError::unreachable("error sending request")));
    auto refused = account::change_password(backend, store(), vault(), "pw-current", "pw-next-1", device_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "连不上服务器：error sending request");
    // The binding at 5 was written before the upload was tried, so the error does not undo it.
    EXPECT_EQ(meta().key_version, 5);

    // The server now answers with the new wrap: the new password signs in here.
    FakeBackend later;
    later.login_answers.push_back(auth_answer("alice", "pw-next-1", vault_key_, 5));
    // The answer's version 5 equals the stored 5, so the exception for newer wraps cannot help:
    // this passes only because the new verifier was stored before the upload failed.
    auto session = account::login(later, store(), "alice", "pw-next-1", device_);
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(session->vault_key(), vault_key_);
}

// ---------------------------------------------------------------- recovery

class Recovery : public AccountFlows {
protected:
    // The server's side of a redemption of `code_` for alice at version 2.
    void script_redeem(FakeBackend& backend) {
        // Sealed with the real code, salt and version, so the flow can open it. The proof in the
        // answer is left empty, and opening works without it.
        auto envelope =
            *crypto::recovery::seal_recovery("alice", code_, kSalt, vault_key_, crypto::KdfWork::TestOnly, 2);
        backend.salt_answers.push_back(std::string(kSalt));
        backend.redeem_answers.push_back(RedeemedRecovery{.rec_salt = envelope.rec_salt,
                                                          .rec_commit = envelope.rec_commit,
                                                          .key_version = 2,
                                                          .token = "recovery-token",
                                                          .proof = ""});
    }
    // New for each test; any other generated code serves as a wrong one.
    crypto::RecoveryCode code_ = crypto::RecoveryCode::generate();
};

TEST_F(Recovery, OpensTheVaultWithTheCodeAndWritesNothing) {
    bind("pw-old", vault_key_, 2);
    auto before = meta();
    FakeBackend backend;
    // A marker: the flow must return the recovery token to its caller and leave the backend's own
    // token alone.
    backend.set_token("unchanged");
    script_redeem(backend);
    auto opened = account::open_with_recovery(backend, store(), " Alice", code_.to_display(), device_);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(backend.call_names(), (Names{"recovery_salt", "redeem_recovery"}));
    // Here the salt is asked for by name, unlike in the flows that make a new envelope.
    EXPECT_EQ(backend.calls[0].args[0], "alice");
    EXPECT_EQ(backend.calls[1].args[0], "alice");
    // The server is sent the proof made from the code and the salt, and it can be recomputed here
    // from the same two values.
    EXPECT_EQ(backend.calls[1].args[1],
              *crypto::recovery::prove_recovery(code_, kSalt, crypto::KdfWork::TestOnly));
    EXPECT_EQ(opened->vault_key, vault_key_);
    EXPECT_EQ(opened->key_version, 2);
    EXPECT_EQ(opened->token, "recovery-token");
    EXPECT_EQ(backend.token(), "unchanged");
    // The store was already bound to alice, and opening with the code must not touch that binding.
    EXPECT_EQ(meta(), before);
}

TEST_F(Recovery, AnUnboundStoreOpensAnyAccountAndAWrongCodeDoesNotOpen) {
    FakeBackend backend;
    script_redeem(backend);
    ASSERT_TRUE(account::open_with_recovery(backend, store(), "alice", code_.to_display(), device_));
    EXPECT_EQ(meta().account_id, std::nullopt);

    FakeBackend other;
    script_redeem(other);
    // The scripted backend answers whatever proof it is sent, so the refusal must come from
    // opening the envelope locally with the wrong code.
    auto wrong = account::open_with_recovery(other, store(), "alice",
                                             crypto::RecoveryCode::generate().to_display(), device_);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "解密失败：密钥不对或数据已被篡改");
}

TEST_F(Recovery, AVaultOfAnotherAccountIsRefusedBeforeTheCodeIsRedeemed) {
    bind("pw-old", vault_key_, 2);
    FakeBackend backend;
    // The answers are ready, so the empty call list below shows that the flow chose not to ask.
    script_redeem(backend);
    auto refused = account::open_with_recovery(backend, store(), "Bob", code_.to_display(), device_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "这台设备上的库属于「alice」，不是「bob」。如果你确定要用「bob」这个账号的库，请先导出备份，再"
              "清空本地数据。");
    EXPECT_TRUE(backend.calls.empty());
}

TEST_F(Recovery, CompletionSetsTheNewPasswordAtTheNextVersion) {
    bind("pw-old", vault_key_, 2);
    // The name is in a typed form, with capitals and a trailing blank, to show that this flow
    // normalizes it as well.
    VaultSession vault{
        .login_name = "ALICE ", .server_url = "", .key_version = 2, .vault_key = vault_key_.clone()};

    FakeBackend short_one;
    EXPECT_EQ(account::complete_recovery(short_one, store(), vault, "密码密码", device_).error().message(),
              "新密码太短了，至少 8 个字符");
    // The length is checked before the salt is fetched, so the refused attempt makes no call.
    EXPECT_TRUE(short_one.calls.empty());

    FakeBackend backend;
    // Set by hand, as open_with_recovery leaves it to its caller to put the recovery token on the
    // backend.
    backend.set_token("recovery-token");
    backend.salt_answers.push_back(std::string(kSalt));
    backend.complete_recovery_answers.push_back({});
    backend.login_answers.push_back(auth_answer("alice", "pw-new-12", vault_key_, 3, "token-new"));
    backend.put_recovery_answers.push_back(3);
    auto result = account::complete_recovery(backend, store(), vault, "pw-new-12", device_);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(backend.call_names(), (Names{"recovery_salt", "complete_recovery", "login", "put_recovery"}));
    // The completion goes out under the recovery token, while the upload two calls later uses the
    // token of the new sign-in.
    EXPECT_EQ(backend.calls[1].args[5], "recovery-token");
    EXPECT_EQ(backend.calls[2].args[0], "alice");
    EXPECT_EQ(backend.calls[3].args[3], "token-new");
    EXPECT_EQ(result->rekeyed_records, 0u);
    // The vault was opened at 2, so the new wrap is at 2 + 1 = 3.
    EXPECT_EQ(meta().key_version, 3);
    EXPECT_EQ(meta().login_name, "alice");
    EXPECT_EQ(meta().master_verifier, verifier_of("alice", "pw-new-12", vault_key_));
}

TEST_F(Recovery, CompletionVersionMismatchAndAFailedUpload) {
    bind("pw-old", vault_key_, 2);
    VaultSession vault{
        .login_name = "alice", .server_url = "", .key_version = 2, .vault_key = vault_key_.clone()};
    {
        FakeBackend backend;
        backend.salt_answers.push_back(std::string(kSalt));
        backend.complete_recovery_answers.push_back({});
        // The server reports 4 where 2 + 1 = 3 is expected.
        backend.login_answers.push_back(auth_answer("alice", "pw-new-12", vault_key_, 4));
        EXPECT_EQ(
            account::complete_recovery(backend, store(), vault, "pw-new-12", device_).error().message(),
            "服务端报的密钥材料版本（4）和本地刚写上去的（3）对不上。密码已经改了，请用新密码重新登录一次。");
        // Nothing was written, so the second half of the test starts from the same store at
        // version 2.
        EXPECT_EQ(meta().key_version, 2);
    }
    FakeBackend backend;
    backend.salt_answers.push_back(std::string(kSalt));
    backend.complete_recovery_answers.push_back({});
    backend.login_answers.push_back(auth_answer("alice", "pw-new-12", vault_key_, 3));
    // The version is right this time and the upload fails, which is the last step of the flow.
    backend.put_recovery_answers.push_back(std::unexpected(HttpError::refused(500, "unknown", "")));
    EXPECT_FALSE(account::complete_recovery(backend, store(), vault, "pw-new-12", device_));
    // Written before the upload: the new password opens this device.
    EXPECT_EQ(meta().key_version, 3);
    EXPECT_EQ(meta().master_verifier, verifier_of("alice", "pw-new-12", vault_key_));
}

TEST_F(Recovery, FreshCodeAtTheSessionVersion) {
    // The store is not bound here, because this flow does not use one.
    VaultSession vault{
        .login_name = " Alice", .server_url = "", .key_version = 2, .vault_key = vault_key_.clone()};
    FakeBackend backend;
    backend.salt_answers.push_back(std::string(kSalt));
    backend.put_recovery_answers.push_back(2);
    auto code = account::regenerate_recovery(backend, vault);
    ASSERT_TRUE(code) << code.error();
    auto parsed = crypto::recovery::parse_code(*code);
    ASSERT_TRUE(parsed);
    // The first call fetched the salt, so the upload is the second. Its arguments start with the
    // proof, the salt and the commitment.
    const auto& put = backend.calls[1].args;
    crypto::RecoveryEnvelope envelope{
        .rec_salt = put[1], .rec_commit = put[2], .proof = put[0], .key_version = 2};
    // Opening the uploaded envelope with the returned code proves that the code shown to the user
    // belongs to it.
    EXPECT_EQ(*crypto::recovery::open_recovery("alice", *parsed, envelope, crypto::KdfWork::TestOnly, 2),
              vault_key_);

    FakeBackend stale;
    stale.salt_answers.push_back(std::string(kSalt));
    // The server has moved on to 3 while the session still seals at 2.
    stale.put_recovery_answers.push_back(3);
    EXPECT_EQ(account::regenerate_recovery(stale, vault).error().message(),
              account::recovery_version_mismatch(3, 2));
    // The check above compares with the function's own output, so the wording itself is pinned
    // here.
    EXPECT_EQ(account::recovery_version_mismatch(3, 2),
              "服务端记下的密钥材料版本（3）和这次封进恢复码的版本（2）对不上，新恢复码不会生效。"
              "这个账号的密钥材料多半在别的设备上改过了 —— 请重新同步（或重新登录）之后再生成一次恢复码。");
}

TEST_F(AccountFlows, SignInAgainChecksTheVersion) {
    FakeBackend backend;
    backend.login_answers.push_back(auth_answer("alice", "pw", vault_key_, 5, "fresh"));
    auto keys = keys_of("alice", "pw");
    // The sign-in succeeds but reports 5 where 4 was expected, so relogin returns the mismatch.
    EXPECT_EQ(account::relogin(backend, "alice", keys, 4, device_).error().message(),
              account::version_mismatch_after_change(5, 4));
    // The backend took the new token before the version was compared, and keeps it despite the
    // error.
    EXPECT_EQ(backend.token(), "fresh");

    backend.login_answers.push_back(auth_answer("alice", "pw", vault_key_, 5, "again"));
    // Takes no expected version, so the same version 5 is accepted and the token comes back to the
    // caller.
    auto token = account::relogin_after_password_change(backend, " Alice ", "pw", device_);
    ASSERT_TRUE(token);
    EXPECT_EQ(*token, "again");
    EXPECT_EQ(backend.calls.back().args[0], "alice");
}

}  // namespace
}  // namespace zuv::client
