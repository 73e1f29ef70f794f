// Holds the domain labels fixed: every value below was derived once, with the
// labels as they are, and committed to testdata/golden_v1.txt. Sealed values
// (the key commit, the recovery envelope, the entry payload) carry random
// nonces, so they are checked by opening them.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "zuv/crypto/kdf.hpp"
#include "zuv/crypto/keys.hpp"
#include "zuv/crypto/record.hpp"
#include "zuv/crypto/recovery.hpp"
#include "zuv/crypto/verify.hpp"

namespace zuv::crypto {
namespace {

// Reads "name = value" lines into a map, skipping blank lines, lines starting with # and lines
// without the separator. If the file cannot be opened the loop does not run and the map stays
// empty, so the failure shows up later, in at().
std::map<std::string, std::string> read_golden() {
    std::map<std::string, std::string> values;
    std::ifstream in(std::string(ZUV_TEST_DATA_DIR) + "/golden_v1.txt");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const auto eq = line.find(" = ");
        // Splits at the first " = " and skips its three characters: "proof = ab=" gives the name
        // "proof" and the value "ab=". Base64 padding at the end of a value is kept, and a
        // repeated name keeps its last value.
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 3);
    }
    return values;
}

class GoldenTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { golden_ = new std::map<std::string, std::string>(read_golden()); }
    static void TearDownTestSuite() { delete golden_; }

    // A missing name marks the test as failed but lets it run on. The empty string is static
    // because the function returns a reference, which must outlive the call.
    static const std::string& at(const std::string& name) {
        auto it = golden_->find(name);
        if (it == golden_->end()) {
            ADD_FAILURE() << "golden value missing: " << name;
            static const std::string none;
            return none;
        }
        return it->second;
    }

    // Mixed case and surrounding blanks are deliberate: the golden values match only if the name
    // is normalized before it is used.
    static constexpr const char* kLogin = "  Golden@Example.COM ";
    static constexpr const char* kPassword = "correct horse battery staple";
    // A fixed key of bytes 0x00 to 0x1f, rebuilt on each call since VaultKey is move-only.
    static VaultKey vault_key() {
        std::array<std::uint8_t, 32> bytes;
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
        return VaultKey::from_bytes(bytes);
    }
    // Twenty fixed bytes, 0xa0 to 0xb3, so the displayed code and its proof come out the same on
    // every run.
    static RecoveryCode code() {
        std::array<std::uint8_t, 20> bytes;
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0xa0 + i);
        return RecoveryCode::from_bytes(bytes);
    }

    static std::map<std::string, std::string>* golden_;
};
std::map<std::string, std::string>* GoldenTest::golden_ = nullptr;

// These values contain no random part, so they are compared directly. The work setting is an input
// as well: deriving with anything other than TestOnly could not be expected to reproduce the
// stored keys.
TEST_F(GoldenTest, AccountSaltKeysAndVerifier) {
    EXPECT_EQ(kdf::base64_encode(kdf::account_salt(kLogin).value()), at("account_salt"));
    const auto keys = kdf::derive(kLogin, kPassword, KdfWork::TestOnly).value();
    EXPECT_EQ(kdf::base64_encode(keys.auth_key()), at("auth_key"));
    EXPECT_EQ(kdf::base64_encode(keys.wrap_key()), at("wrap_key"));
    EXPECT_EQ(kdf::base64_encode(keys.verify_key()), at("verify_key"));
    EXPECT_EQ(kdf::base64_encode(verify::compute_from(keys, vault_key())), at("master_verifier"));
    EXPECT_TRUE(verify::matches_from(kdf::base64_decode(at("master_verifier")).value(), keys, vault_key()));
}

TEST_F(GoldenTest, KeyCommitOpens) {
    const auto keys = kdf::derive(kLogin, kPassword, KdfWork::TestOnly).value();
    // The members are filled by position, in the order KeyCommit declares them: salt, sealed key,
    // tag, version. The three strings share a type, so a reordering of the struct would still
    // compile.
    const KeyCommit commit{at("wrap_salt"), at("key_commit"), at("commit_tag"), 1};
    EXPECT_EQ(commit.wrap_salt, at("account_salt"));
    // Opening recreates the wrap context from the login name and version 1, so a changed label or
    // name rule makes the stored seal fail to open.
    auto opened = keys::open_vault_key(kLogin, commit, keys, 1);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, vault_key());
    // A fresh commit of the same key differs (nonce) but has the same salt.
    EXPECT_EQ(keys::commit_vault_key(kLogin, vault_key(), keys, 1)->wrap_salt, commit.wrap_salt);
}

TEST_F(GoldenTest, RecoveryCodeProofAndEnvelope) {
    EXPECT_EQ(code().to_display(), at("recovery_code"));
    EXPECT_EQ(recovery::parse_code(at("recovery_code")).value(), code());
    const std::string salt = "AAECAwQFBgcICQoLDA0ODw==";
    EXPECT_EQ(recovery::prove_recovery(code(), salt, KdfWork::TestOnly).value(), at("proof"));
    // The envelope carries the same salt that the proof above was computed with, next to the
    // stored proof and sealed key.
    const RecoveryEnvelope envelope{salt, at("rec_commit"), at("proof"), 1};
    auto opened = recovery::open_recovery(kLogin, code(), envelope, KdfWork::TestOnly, 1);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, vault_key());
}

TEST_F(GoldenTest, SealedPayloadOpens) {
    const auto blob = kdf::base64_decode(at("sealed_payload")).value();
    auto payload =
        record::open_payload(vault_key(), blob, "8a2f4c1e-5b6d-4e7f-9a0b-1c2d3e4f5a6b", EntryKind::Login);
    ASSERT_TRUE(payload) << payload.error();
    EXPECT_EQ(payload->title, "Golden");
    EXPECT_EQ(payload->fields.at("username"), FieldValue::text("golden"));
    EXPECT_EQ(payload->fields.at("password"), FieldValue::secret("s3cret"));
    // The two timestamps differ by one millisecond, so reading one in place of the other would be
    // noticed.
    EXPECT_EQ(payload->created_at, 1700000000000);
    EXPECT_EQ(payload->updated_at, 1700000000001);
}

}  // namespace
}  // namespace zuv::crypto
