/*
 * Checks the recovery code's text form and the envelope built from it, from single Base32
 * characters up to rewrapping a vault key. Most tests use one fixed code, so that exact positions
 * and check characters stay the same from run to run, while salts and vault keys are fresh.
 * Refusals are compared by error kind, and inputs with two faults pin down which check comes
 * first. A few messages are compared as text. Derivations run with KdfWork::TestOnly, and sealing
 * and opening must share that setting to reach the same key.
 */
#include "zuv/crypto/recovery.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "zuv/crypto/aead.hpp"
#include "zuv/crypto/test_util.hpp"

namespace zuv::crypto {
namespace {

using K = CryptoError::Kind;
// Repeated here because the one in recovery.cpp is local to that file. CheckFlips does arithmetic
// on positions, so the order has to match.
constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

RecoveryCode code_of(std::array<std::uint8_t, 20> bytes) { return RecoveryCode::from_bytes(bytes); }

// 37 is odd, so the twenty values modulo 256 all differ: 11, 48, 85 and so on, with index 7
// wrapping from 270 to 14.
std::array<std::uint8_t, 20> counting_bytes() {
    std::array<std::uint8_t, 20> b;
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 37 + 11);
    return b;
}

TEST(Base32, EncodeDecode) {
    EXPECT_EQ(recovery::base32_encode({}), "");
    EXPECT_EQ(recovery::base32_encode(std::vector<std::uint8_t>{0x00, 0x00}), "0000");
    // Two bytes: four characters, the last carrying one data bit and four zero bits.
    EXPECT_EQ(recovery::base32_encode(std::vector<std::uint8_t>{0xff, 0xff}), "ZZZG");
    // 0x66 is 01100110: the first five bits are 12, "C"; the other three with two zero bits are
    // 11000, 24, "R".
    EXPECT_EQ(recovery::base32_encode(as_bytes("f")), "CR");
    // These 40 bits are eight groups of 00001, the pattern TypedVariantsOfOneCode repeats to get a
    // code full of ones.
    EXPECT_EQ(recovery::base32_encode(std::vector<std::uint8_t>{0x08, 0x42, 0x10, 0x84, 0x21}), "11111111");
    EXPECT_EQ(recovery::base32_encode(counting_bytes()).size(), 32u);

    const auto bytes = counting_bytes();
    EXPECT_EQ(recovery::base32_decode(recovery::base32_encode(bytes)).value(),
              Bytes(bytes.begin(), bytes.end()));
    EXPECT_EQ(recovery::base32_decode("ZZZG").value(), (Bytes{0xff, 0xff}));
    EXPECT_EQ(recovery::base32_decode("ZZZZ").value(), (Bytes{0xff, 0xff}));  // fill bits not examined
    // The decoder is strict: look-alikes, lower case and dashes are sorted out by parse_code()
    // before it is called, so here they must fail.
    for (std::string bad : {"zzzg", "ZZZU", "ZZZI", "ZZZL", "ZZZO", "ZZ-G", "ZZZ\xc3\xa9"}) {
        EXPECT_FALSE(recovery::base32_decode(bad)) << bad;
    }
}

TEST(Render, GroupsOfFour) {
    EXPECT_EQ(recovery::render(""), "ZU-");
    EXPECT_EQ(recovery::render("ABCDEFGH"), "ZU-ABCD-EFGH");
    EXPECT_EQ(recovery::render("ABCDEF"), "ZU-ABCD-EF");
}

TEST(RecoveryCode, DisplayFormAndRoundTrip) {
    // The character class skips I, L, O and U. Nine groups of four, eight dashes between them and
    // the three-character prefix make 47.
    const std::regex shape("ZU-([0-9A-HJKMNP-TV-Z]{4}-){8}[0-9A-HJKMNP-TV-Z]{4}");
    for (int i = 0; i < 50; ++i) {
        const auto code = RecoveryCode::generate();
        const auto display = code.to_display();
        ASSERT_EQ(display.size(), 47u);
        EXPECT_TRUE(std::regex_match(display, shape)) << display;
        EXPECT_EQ(recovery::parse_code(display).value(), code);
    }
    const auto code = code_of(counting_bytes());
    // The first 42 characters are the prefix and eight code groups, 3 + 32 + 7, without the dash
    // and check group after them. The same text is the Argon2id input.
    EXPECT_EQ(code.to_display().substr(0, 42), recovery::render(recovery::base32_encode(counting_bytes())));
    std::ostringstream os;
    os << code;
    EXPECT_EQ(os.str(), "RecoveryCode(<redacted>)");
    EXPECT_FALSE(RecoveryCode::generate() == RecoveryCode::generate());
}

TEST(ParseCode, TypedVariantsOfOneCode) {
    // All-zero bytes show as groups of 0; this pattern shows as groups of 1.
    std::array<std::uint8_t, 20> ones;
    // Four rounds of the five-byte pattern fill the 20 bytes and give 32 ones, so the swaps of "1"
    // for "l", "i", "I" and "L" have something to change.
    for (std::size_t i = 0; i < 20; ++i)
        ones[i] = std::array<std::uint8_t, 5>{0x08, 0x42, 0x10, 0x84, 0x21}[i % 5];
    for (const auto& bytes : {counting_bytes(), std::array<std::uint8_t, 20>{}, ones}) {
        const auto code = code_of(bytes);
        const std::string display = code.to_display();
        // The replacement is a string because some variants put two or three characters in place
        // of one dash.
        auto replace_all = [](std::string s, char from, std::string_view to) {
            std::string out;
            for (char c : s) out += c == from ? std::string(to) : std::string(1, c);
            return out;
        };
        std::string lower;
        // tolower() is undefined for negative values other than EOF, hence the cast to unsigned
        // char.
        for (char c : display) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string bare;
        for (char c : display)
            if (c != '-') bare += c;

        // Where look-alikes are swapped in, the prefix is written separately. substr(3) also drops
        // the dash behind it, while substr(2) keeps that dash.
        const std::vector<std::string> variants = {
            display,
            lower,
            replace_all(display, '-', " "),
            replace_all(display, '-', "_"),
            replace_all(display, '-', "\r\n"),
            replace_all(display, '-', "\t-\t"),
            bare,
            "  " + lower + "\n",
            "zu" +
                replace_all(replace_all(display.substr(3), '0', "o"), '1', "l"),  // no dash after the prefix
            "ZU" + replace_all(replace_all(display.substr(2), '0', "O"), '1', "I"),
            "zu" + replace_all(display.substr(2), '1', "i"),
            "ZU" + replace_all(display.substr(2), '1', "L"),
        };
        for (const auto& v : variants) {
            auto parsed = recovery::parse_code(v);
            // The streamed error() is evaluated only when the assertion fails, so it is not read
            // from a result that holds a code.
            ASSERT_TRUE(parsed) << v << ": " << parsed.error();
            EXPECT_EQ(*parsed, code) << v;
        }
    }
}

TEST(ParseCode, RefusedTexts) {
    const std::string display = code_of(counting_bytes()).to_display();
    // The 38 characters without dashes: 0 and 1 are the prefix, 2 to 33 the code, 34 to 37 the
    // check group. The cases below cut and replace by these positions.
    const std::string bare = [&] {
        std::string b;
        for (char c : display)
            if (c != '-') b += c;
        return b;
    }();
    struct Case {
        std::string text;
        K expected;
    };
    // Replacing one character by "U" or "*" keeps the length at 38, so those refusals come from
    // the decoder. The non-ASCII texts already stop at their first byte of 0x80 or above. The row
    // of zeros is well formed and gets as far as the checksum, which shows that an all-zero code
    // does not have an all-zero check group.
    const std::vector<Case> cases = {
        {"", K::RecoveryFormat},
        {"ZU-", K::RecoveryFormat},
        {bare.substr(0, 37), K::RecoveryFormat},     // 37 characters
        {bare + "0", K::RecoveryFormat},             // 39 characters
        {"XU" + bare.substr(2), K::RecoveryFormat},  // other prefix
        {"UZ" + bare.substr(2), K::RecoveryFormat},
        {bare.substr(0, 10) + "U" + bare.substr(11), K::RecoveryFormat},  // U is not in the alphabet
        {bare.substr(0, 37) + "U", K::RecoveryFormat},                    // also in the check group
        {bare.substr(0, 10) + "*" + bare.substr(11), K::RecoveryFormat},
        {display + "\u3000", K::RecoveryFormat},                                     // non-ASCII blank
        {bare.substr(0, 10) + "\xef\xbc\x91" + bare.substr(11), K::RecoveryFormat},  // full-width 1
        {"ZU" + std::string(36, '0'), K::RecoveryChecksum},
    };
    for (const auto& c : cases) {
        auto r = recovery::parse_code(c.text);
        // Stops the test here on an accepted text, since error() on the next line needs a result
        // without a value.
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind(), c.expected) << c.text;
    }
    EXPECT_EQ(recovery::parse_code("").error().message(), "恢复码格式不正确");
    EXPECT_EQ(recovery::parse_code("ZU" + std::string(36, '0')).error().message(),
              "恢复码校验位对不上，请检查是否抄错");
}

TEST(ParseCode, CheckFlips) {
    const auto code = code_of(counting_bytes());
    const std::string display = code.to_display();
    std::string bare;
    for (char c : display)
        if (c != '-') bare += c;

    // Any one of the 32 code characters changed: the check group no longer fits.
    for (std::size_t i = 2; i < 34; ++i) {
        std::string changed = bare;
        // A step of 7 modulo 32 always lands on another character. A changed code could still
        // match two check bytes by chance, about once in 65536; with a fixed code the outcome is
        // the same in each run.
        changed[i] = kAlphabet[(kAlphabet.find(bare[i]) + 7) % 32];
        EXPECT_EQ(recovery::parse_code(changed).error().kind(), K::RecoveryChecksum) << i;
    }
    // The first three check characters carry five check bits each.
    for (std::size_t i = 34; i < 37; ++i) {
        std::string changed = bare;
        // Here the code is intact and the check group is wrong, the reverse of the loop above.
        changed[i] = kAlphabet[(kAlphabet.find(bare[i]) + 1) % 32];
        EXPECT_EQ(recovery::parse_code(changed).error().kind(), K::RecoveryChecksum) << i;
    }
    // The last carries one: any character of the same half reads the same.
    const std::size_t last = kAlphabet.find(bare[37]);
    for (std::size_t v = 0; v < 32; ++v) {
        std::string changed = bare;
        changed[37] = kAlphabet[v];
        auto r = recovery::parse_code(changed);
        // Only the top bit of the five, worth 16, is data: 0 to 15 read as 0 and 16 to 31 as 1.
        // The other half therefore flips the lowest bit of the second check byte.
        if ((v < 16) == (last < 16)) {
            ASSERT_TRUE(r) << v;
            EXPECT_EQ(*r, code);
        } else {
            EXPECT_EQ(r.error().kind(), K::RecoveryChecksum) << v;
        }
    }
}

// GoogleTest builds a new fixture object for each test, so salt and vault key differ between tests
// while the code stays fixed.
class EnvelopeTest : public ::testing::Test {
protected:
    const std::string salt = recovery::new_recovery_salt();
    const RecoveryCode code = code_of(counting_bytes());
    const VaultKey vault_key = VaultKey::generate();
};

TEST_F(EnvelopeTest, SealOpenAndProof) {
    ASSERT_EQ(salt.size(), 24u);
    ASSERT_EQ(kdf::base64_decode(salt)->size(), 16u);

    // Sealed as "Heidi" and opened below in other spellings, which works because the name is
    // normalized before it enters the context.
    const auto env = recovery::seal_recovery("Heidi", code, salt, vault_key, KdfWork::TestOnly, 2).value();
    EXPECT_EQ(env.rec_salt, salt);
    EXPECT_EQ(env.rec_commit.size(), 96u);
    EXPECT_EQ(env.proof.size(), 44u);
    EXPECT_EQ(env.key_version, 2);

    EXPECT_EQ(recovery::open_recovery("heidi", code, env, KdfWork::TestOnly, 2).value(), vault_key);
    // The ideographic space is trimmed from a login name, although parse_code() refuses it in a
    // code.
    EXPECT_EQ(recovery::open_recovery(" HEIDI\u3000", code, env, KdfWork::TestOnly, 2).value(), vault_key);

    // The proof depends on the code and the salt only.
    const auto proof = recovery::prove_recovery(code, salt, KdfWork::TestOnly).value();
    EXPECT_EQ(proof, env.proof);
    // Name, vault key and version all change at once and the proof must not. The work setting
    // stays the same throughout, as it does feed the derivation.
    EXPECT_EQ(recovery::seal_recovery("ivan", code, salt, VaultKey::generate(), KdfWork::TestOnly, 9)->proof,
              proof);
    EXPECT_EQ(recovery::recovery_proof("judy", code, salt, vault_key, KdfWork::TestOnly, 1).value(), proof);
    EXPECT_NE(recovery::prove_recovery(code, recovery::new_recovery_salt(), KdfWork::TestOnly).value(),
              proof);
    EXPECT_NE(recovery::prove_recovery(RecoveryCode::generate(), salt, KdfWork::TestOnly).value(), proof);

    // The proof is not examined when opening.
    auto no_proof = env;
    no_proof.proof = "";
    EXPECT_EQ(recovery::open_recovery("heidi", code, no_proof, KdfWork::TestOnly, 2).value(), vault_key);
}

TEST_F(EnvelopeTest, OpenRefusals) {
    const auto env = recovery::seal_recovery("heidi", code, salt, vault_key, KdfWork::TestOnly, 2).value();
    auto changed_commit = env;
    {
        auto blob = kdf::base64_decode(env.rec_commit).value();
        // Flips one bit in the sealed bytes. Length and Base64 stay valid, so only authentication
        // can refuse it.
        blob[40] ^= 4;
        changed_commit.rec_commit = kdf::base64_encode(blob);
    }
    auto bad_base64 = env;
    bad_base64.rec_commit = "%%%";
    auto short_blob = env;
    // Valid Base64, so the refusal has to come from the length of the sealed bytes.
    short_blob.rec_commit = kdf::base64_encode(Bytes(39, 1));
    // A seal of 16 bytes under the right key and context.
    auto short_key = env;
    {
        auto key = recovery::derive_recovery_key(code, salt, KdfWork::TestOnly).value();
        // Key and context are the right ones, so the seal opens and only the check for 32
        // unwrapped bytes is left to refuse it.
        short_key.rec_commit = kdf::base64_encode(
            aead::seal_with_context(key.bytes(), Bytes(16, 2), recovery::recovery_context("heidi", 2).value())
                .value());
    }
    auto bad_salt = env;
    bad_salt.rec_salt = "not base64";
    auto tiny_salt = env;
    tiny_salt.rec_salt = "AAAAAA==";  // 4 bytes

    const auto other_code = RecoveryCode::generate();
    struct Case {
        const char* what;
        std::string login;
        // A pointer, because RecoveryCode is move-only and the rows of an initializer list are
        // copied into the vector. The codes and envelopes pointed to must outlive the table.
        const RecoveryCode* code;
        const RecoveryEnvelope* env;
        std::int64_t expected_version;
        K expected;
    };
    // Rows with two faults fix the order of the checks: the version goes before the salt, the salt
    // before the name, and the name before the Base64 of the commit. "other login" derives the
    // right key but the wrong context, while "other code" has the right context and the wrong key;
    // both end as DecryptFailed.
    const std::vector<Case> cases = {
        {"other version", "heidi", &code, &env, 3, K::WrappedKeyInvalid},
        {"other version and bad salt", "heidi", &code, &bad_salt, 1, K::WrappedKeyInvalid},
        {"salt not Base64", "heidi", &code, &bad_salt, 2, K::PayloadInvalid},
        {"salt too short", "heidi", &code, &tiny_salt, 2, K::KdfParams},
        {"salt too short and name blank", " ", &code, &tiny_salt, 2, K::KdfParams},
        {"name blank", " ", &code, &env, 2, K::EmptyAccountName},
        {"name blank and commit not Base64", "", &code, &bad_base64, 2, K::EmptyAccountName},
        {"commit not Base64", "heidi", &code, &bad_base64, 2, K::PayloadInvalid},
        {"commit too short", "heidi", &code, &short_blob, 2, K::CiphertextTooShort},
        {"other code", "heidi", &other_code, &env, 2, K::DecryptFailed},
        {"other login", "heidi2", &code, &env, 2, K::DecryptFailed},
        {"commit changed", "heidi", &code, &changed_commit, 2, K::DecryptFailed},
        {"unwrapped 16 bytes", "heidi", &code, &short_key, 2, K::WrappedKeyInvalid},
    };
    for (const auto& c : cases) {
        auto r = recovery::open_recovery(c.login, *c.code, *c.env, KdfWork::TestOnly, c.expected_version);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind(), c.expected) << c.what << ": " << r.error();
    }
    EXPECT_EQ(recovery::open_recovery("heidi", code, bad_salt, KdfWork::TestOnly, 2).error().message(),
              "条目载荷无法解析：base64 解码失败");
}

TEST_F(EnvelopeTest, SaltRefusalsFromEveryOperation) {
    // All three are valid Base64, so the refusal is KdfParams from the key derivation and not
    // PayloadInvalid from decoding.
    for (std::string bad : {"", "AAAAAA==", "AAAAAAAAAA=="}) {  // 0, 4 and 7 bytes
        EXPECT_EQ(recovery::derive_recovery_key(code, bad, KdfWork::TestOnly).error().kind(), K::KdfParams)
            << bad;
        EXPECT_EQ(recovery::seal_recovery("x", code, bad, vault_key, KdfWork::TestOnly, 1).error().kind(),
                  K::KdfParams);
        EXPECT_EQ(recovery::prove_recovery(code, bad, KdfWork::TestOnly).error().kind(), K::KdfParams);
        // The version matches the one expected below, so opening gets past that check and reaches
        // the salt. The 72 bytes encode to 96 characters, the length of a real rec_commit.
        const RecoveryEnvelope envelope{bad, kdf::base64_encode(Bytes(72, 0)), "", 1};
        EXPECT_EQ(recovery::open_recovery("x", code, envelope, KdfWork::TestOnly, 1).error().kind(),
                  K::KdfParams);
        EXPECT_TRUE(recovery::prove_recovery(code, bad, KdfWork::TestOnly)
                        .error()
                        .message()
                        .starts_with("密钥派生参数不合法："));
    }
    // The other side of the limit: 7 bytes are refused above and 8 are enough.
    EXPECT_TRUE(recovery::derive_recovery_key(code, "AAAAAAAAAAA=", KdfWork::TestOnly));  // 8 bytes
    EXPECT_EQ(recovery::seal_recovery("x", code, "#", vault_key, KdfWork::TestOnly, 1).error().message(),
              "条目载荷无法解析：base64 解码失败");
    // The salt is good here, so the derivation succeeds and the blank name is what gets refused.
    EXPECT_EQ(recovery::seal_recovery("\t", code, salt, vault_key, KdfWork::TestOnly, 1).error().kind(),
              K::EmptyAccountName);
}

// Pins the exact text, because it is bound into the seal: any change to label, separator or number
// format would stop existing envelopes from opening. Negative versions are written with their sign
// and not refused.
TEST(RecoveryContext, LabelNameColonVersion) {
    EXPECT_EQ(recovery::recovery_context(" Mallory ", 7).value(), "zuv/recovery-vault-key:mallory:7");
    EXPECT_EQ(recovery::recovery_context("m", -1).value(), "zuv/recovery-vault-key:m:-1");
    EXPECT_EQ(recovery::recovery_context("  ", 1).error().kind(), K::EmptyAccountName);
}

TEST(Rewrap, NewPasswordOpensTheSameVaultKey) {
    const auto vault_key = VaultKey::generate();
    auto r = recovery::rewrap_after_recovery("niaj", vault_key, Secret::from("fresh"), KdfWork::TestOnly, 5);
    ASSERT_TRUE(r);
    // Both halves of the pair are needed, the commit and the keys derived from the new password,
    // along with the name and version they were made for.
    EXPECT_EQ(keys::open_vault_key("niaj", r->first, r->second, 5).value(), vault_key);
}

}  // namespace
}  // namespace zuv::crypto
