/*
 * Exercises the wrapping of a vault key: round trips, the order in which opening refuses altered
 * input, the context text, the byte comparison and the printed form. The KeysTest fixture derives
 * two key sets once and shares them across its tests, which only read them. The refusal test
 * starts from one good commit and applies a table of changes, each to its own copy, expecting a
 * particular error kind. The remaining tests stand alone and derive whatever keys they need.
 */
#include "zuv/crypto/keys.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

#include "zuv/crypto/aead.hpp"
#include "zuv/crypto/test_util.hpp"

namespace zuv::crypto {
namespace {

// The key sets are held by static pointers so that the password derivation runs once for the suite
// and not once per test. Tests must treat them as read-only, since a change would carry over into
// the next test.
class KeysTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        keys_ = new DerivedKeys(kdf::derive("Carol@Example.com", "pass word", KdfWork::TestOnly).value());
        // Same account as keys_ once the name is normalized, but a password one character longer,
        // so a failure with these keys comes from the password alone.
        other_keys_ =
            new DerivedKeys(kdf::derive("carol@example.com", "pass word!", KdfWork::TestOnly).value());
    }
    static void TearDownTestSuite() {
        delete keys_;
        delete other_keys_;
    }
    static DerivedKeys* keys_;
    static DerivedKeys* other_keys_;
};
DerivedKeys* KeysTest::keys_ = nullptr;
DerivedKeys* KeysTest::other_keys_ = nullptr;

TEST_F(KeysTest, CommitOpensWithTheSameAccountAndVersion) {
    const auto vault_key = VaultKey::generate();
    const auto commit = keys::commit_vault_key("Carol@Example.com", vault_key, *keys_, 3).value();
    // The salt is computed here from the lower-case name while the commit used mixed case, so this
    // also checks that normalization reaches the salt. Base64 turns 32 bytes into 44 characters
    // and 72 bytes into 96.
    EXPECT_EQ(commit.wrap_salt, kdf::base64_encode(kdf::account_salt("carol@example.com").value()));
    EXPECT_EQ(commit.wrap_salt.size(), 44u);
    EXPECT_EQ(commit.key_commit.size(), 96u);
    EXPECT_EQ(commit.commit_tag.size(), 44u);
    EXPECT_EQ(commit.key_version, 3);

    // The name may differ by case and surrounding blanks.
    auto opened = keys::open_vault_key("  CAROL@example.com ", commit, *keys_, 3);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, vault_key);

    // The wrapped bytes are the vault key sealed under wrap_key with the context.
    const auto blob = kdf::base64_decode(commit.key_commit).value();
    // The context is written out instead of being built with wrap_context; otherwise a changed
    // label or layout would alter both sides alike and go unnoticed.
    const auto plain =
        aead::open_with_context(keys_->wrap_key(), blob, "zuv/vault-wrap/v1:carol@example.com:3");
    ASSERT_TRUE(plain);
    EXPECT_TRUE(std::ranges::equal(plain->span(), vault_key.bytes()));
}

// Each row changes one thing of a good commit; the checks run in a fixed
// order, so a row that breaks two things reports the earlier one.
TEST_F(KeysTest, OpenRefusesMutationsInCheckOrder) {
    const auto vault_key = VaultKey::generate();
    const auto good = keys::commit_vault_key("carol@example.com", vault_key, *keys_, 2).value();
    using K = CryptoError::Kind;

    // A wrap of 31 bytes with a valid tag over its text.
    KeyCommit short_wrap = good;
    // Sealing adds 40 bytes (72 for a 32-byte key), so this blob has 71 and passes the minimum
    // size. With the right context and a matching tag, only the check on the unwrapped length is
    // left to refuse it.
    short_wrap.key_commit =
        kdf::base64_encode(aead::seal_with_context(keys_->wrap_key(), std::vector<std::uint8_t>(31, 1),
                                                   "zuv/vault-wrap/v1:carol@example.com:2")
                               .value());
    short_wrap.commit_tag =
        kdf::base64_encode(keys::commit_tag(keys_->verify_key(), as_bytes(short_wrap.key_commit)));

    // The change function receives the commit, login name, expected version and key set by
    // reference. The key set is a pointer so that a row can point to another set without touching
    // the shared one.
    struct Case {
        const char* what;
        std::function<void(KeyCommit&, std::string&, std::int64_t&, const DerivedKeys*&)> change;
        K expected;
    };
    // Rows follow the order of checks in open_vault_key. Rows with two faults pin that order: the
    // reported kind must belong to the check that runs first. The 39-byte blob is one byte below
    // the 40 that sealing adds, so it is refused for its size before decryption.
    const std::vector<Case> cases = {
        {"expected version one higher", [](auto&, auto&, auto& v, auto&) { v = 3; }, K::WrappedKeyInvalid},
        {"commit version changed", [](auto& c, auto&, auto&, auto&) { c.key_version = 1; },
         K::WrappedKeyInvalid},
        {"version wrong and key_commit not Base64",
         [](auto& c, auto&, auto& v, auto&) {
             // Without the version fault this text would give PayloadInvalid, so the expected
             // WrappedKeyInvalid shows that versions are compared before anything is decoded.
             c.key_commit = "***";
             v = 5;
         },
         K::WrappedKeyInvalid},
        {"key_commit not Base64", [](auto& c, auto&, auto&, auto&) { c.key_commit = "not base64!"; },
         K::PayloadInvalid},
        {"key_commit not Base64 and name blank",
         [](auto& c, auto& n, auto&, auto&) {
             c.key_commit = "%%";
             n = " ";
         },
         K::PayloadInvalid},
        {"name blank", [](auto&, auto& n, auto&, auto&) { n = "\u3000"; }, K::EmptyAccountName},
        {"name blank and tag not Base64",
         [](auto& c, auto& n, auto&, auto&) {
             n = "";
             c.commit_tag = "?";
         },
         K::EmptyAccountName},
        {"key_commit too short",
         [](auto& c, auto&, auto&, auto&) { c.key_commit = kdf::base64_encode(Bytes(39, 0)); },
         K::CiphertextTooShort},
        {"another account", [](auto&, auto& n, auto&, auto&) { n = "dave@example.com"; }, K::DecryptFailed},
        {"keys of another password", [this](auto&, auto&, auto&, auto& k) { k = other_keys_; },
         K::DecryptFailed},
        {"wrapped blob altered",
         [](auto& c, auto&, auto&, auto&) {
             auto b = kdf::base64_decode(c.key_commit).value();
             // Flipping one bit keeps the blob at 72 bytes and valid Base64, so the refusal must
             // come from the seal's own authentication.
             b[30] ^= 1;
             c.key_commit = kdf::base64_encode(b);
         },
         K::DecryptFailed},
        {"wrap altered and tag not Base64",
         [](auto& c, auto&, auto&, auto&) {
             auto b = kdf::base64_decode(c.key_commit).value();
             b[60] ^= 0x80;
             c.key_commit = kdf::base64_encode(b);
             // The tag would fail to decode with PayloadInvalid, but the seal is opened first and
             // its DecryptFailed is what comes back.
             c.commit_tag = "!";
         },
         K::DecryptFailed},
        {"tag not Base64", [](auto& c, auto&, auto&, auto&) { c.commit_tag = "AAAA="; }, K::PayloadInvalid},
        {"tag of 31 bytes",
         [](auto& c, auto&, auto&, auto&) { c.commit_tag = kdf::base64_encode(Bytes(31, 0)); },
         K::WrappedKeyInvalid},
        {"tag of 33 bytes",
         [](auto& c, auto&, auto&, auto&) {
             auto t = kdf::base64_decode(c.commit_tag).value();
             // The first 32 bytes still match, so only the length comparison can refuse this tag.
             t.push_back(0);
             c.commit_tag = kdf::base64_encode(t);
         },
         K::WrappedKeyInvalid},
        {"tag one bit off",
         [](auto& c, auto&, auto&, auto&) {
             auto t = kdf::base64_decode(c.commit_tag).value();
             // The difference sits in the last byte, so a comparison that stopped early would
             // accept it.
             t[31] ^= 1;
             c.commit_tag = kdf::base64_encode(t);
         },
         K::WrappedKeyInvalid},
        // The tag covers the characters as given, so a trailing blank still
        // decodes but no longer matches.
        {"key_commit with a trailing blank", [](auto& c, auto&, auto&, auto&) { c.key_commit += " "; },
         K::WrappedKeyInvalid},
        {"unwrapped key of 31 bytes", [&](auto& c, auto&, auto&, auto&) { c = short_wrap; },
         K::WrappedKeyInvalid},
    };
    for (const auto& c : cases) {
        // Each row starts again from the good commit, name and version, so changes do not build up
        // from row to row.
        KeyCommit commit = good;
        std::string name = "carol@example.com";
        std::int64_t expected_version = 2;
        const DerivedKeys* keys = keys_;
        c.change(commit, name, expected_version, keys);
        // The local variable keys does not get in the way here: a name before :: is looked up only
        // among namespaces, types and templates, so this still finds the namespace.
        auto r = keys::open_vault_key(name, commit, *keys, expected_version);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind(), c.expected) << c.what << ": " << r.error();
    }

    // Surrounding blanks on the Base64 texts are fine when the tag was made over
    // that same text; the salt is never examined.
    KeyCommit padded = good;
    padded.key_commit = "\n" + good.key_commit + " ";
    padded.commit_tag =
        " " + kdf::base64_encode(keys::commit_tag(keys_->verify_key(), as_bytes(padded.key_commit)));
    padded.wrap_salt = "anything";
    EXPECT_EQ(keys::open_vault_key("carol@example.com", padded, *keys_, 2).value(), vault_key);

    // The message texts are compared literally, so rewording either one fails here.
    EXPECT_EQ(CryptoError(K::WrappedKeyInvalid).message(), "库密钥密文长度不正确");
    KeyCommit bad = good;
    bad.key_commit = "not base64";
    EXPECT_EQ(keys::open_vault_key("carol@example.com", bad, *keys_, 2).error().message(),
              "条目载荷无法解析：base64 解码失败");
}

TEST(WrapContext, LabelNameColonVersion) {
    // The version is printed as a signed decimal with no range check, so negative values and the
    // smallest 64-bit integer are accepted and keep their minus sign.
    EXPECT_EQ(keys::wrap_context(" Eve ", 1).value(), "zuv/vault-wrap/v1:eve:1");
    EXPECT_EQ(keys::wrap_context("eve", -1).value(), "zuv/vault-wrap/v1:eve:-1");
    EXPECT_EQ(keys::wrap_context("eve", INT64_MIN).value(), "zuv/vault-wrap/v1:eve:-9223372036854775808");
}

TEST(ConstantTimeEq, LengthsAndBytes) {
    // Two empty views count as equal and return before sodium_memcmp is reached. The last two
    // cases below differ in length, and the first of those shares its leading bytes, so a common
    // prefix is not enough.
    EXPECT_TRUE(keys::constant_time_eq({}, {}));
    EXPECT_TRUE(keys::constant_time_eq(as_bytes("abc"), as_bytes("abc")));
    EXPECT_FALSE(keys::constant_time_eq(as_bytes("abc"), as_bytes("abd")));
    EXPECT_FALSE(keys::constant_time_eq(as_bytes("abc"), as_bytes("ab")));
    EXPECT_FALSE(keys::constant_time_eq(as_bytes(""), as_bytes("a")));
}

TEST(CommitWithPassword, CommitOpensWithTheReturnedKeys) {
    const auto vault_key = VaultKey::generate();
    auto r = keys::commit_with_password("frank", Secret::from("new pw"), vault_key, KdfWork::TestOnly, 4);
    ASSERT_TRUE(r);
    auto& [commit, keys] = *r;
    EXPECT_EQ(commit.key_version, 4);
    EXPECT_EQ(keys::open_vault_key("frank", commit, keys, 4).value(), vault_key);
    // Deriving again from the same name and password must give the same auth_key, which shows that
    // the returned keys belong to the new password.
    const auto fresh = kdf::derive("frank", "new pw", KdfWork::TestOnly).value();
    EXPECT_TRUE(std::ranges::equal(fresh.auth_key(), keys.auth_key()));

    // A blank name yields an error and neither a commit nor keys.
    EXPECT_EQ(
        keys::commit_with_password(" ", Secret::from("pw"), vault_key, KdfWork::TestOnly, 1).error().kind(),
        CryptoError::Kind::EmptyAccountName);
}

TEST(VaultKey, GenerateCloneAndPrintedForm) {
    const auto a = VaultKey::generate();
    const auto b = VaultKey::generate();
    // Two random 32-byte keys coincide with probability 2^-256, so equality here would mean that
    // the generator is not filling them.
    EXPECT_FALSE(a == b);
    const auto c = a.clone();
    EXPECT_TRUE(a == c);

    std::ostringstream os;
    // Both types print a fixed placeholder, so streaming them into a log or a test failure does
    // not reveal key bytes.
    os << a << " " << kdf::derive("x", "y", KdfWork::TestOnly).value();
    EXPECT_EQ(os.str(), "VaultKey(<redacted>) DerivedKeys(<redacted>)");
}

}  // namespace
}  // namespace zuv::crypto
