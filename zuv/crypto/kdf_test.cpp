/*
 * Checks the key derivation against published vectors, against direct calls of the Argon2 library,
 * and against its own rules for names, limits and refusals. The primitives come first, then login
 * names, the full derivation and Base64. Some tests also call the keys module, to show that it
 * treats names and HMAC the same way. Derivations use the cheap TestOnly level except in one smoke
 * test. The tests share no state and can run in any order.
 */
#include "zuv/crypto/kdf.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zuv/crypto/keys.hpp"
#include "zuv/crypto/test_util.hpp"

namespace zuv::crypto {
namespace {

using testing::from_hex;
using testing::repeat;
using testing::to_hex;

// Half-open, so range(0x00, 0x0d) gives 13 bytes. The bounds are int because an end of 0x100 is
// needed to include 0xff.
std::vector<std::uint8_t> range(int from, int to) {
    std::vector<std::uint8_t> out;
    for (int i = from; i < to; ++i) out.push_back(static_cast<std::uint8_t>(i));
    return out;
}

// RFC 5869, appendix A.1 to A.3 (the SHA-256 cases).
TEST(Hkdf, Rfc5869Vectors) {
    // The input keying material stands before the salt here, while the kdf functions take the salt
    // first. Both are byte vectors, so a mix-up would compile and show only as a wrong digest.
    struct Case {
        std::vector<std::uint8_t> ikm, salt, info;
        std::string prk, okm;
    };
    // The cases differ in what they reach: a cut second block, inputs longer than a hash block
    // with output spanning three blocks, and an empty salt with empty info.
    const std::vector<Case> cases = {
        {repeat(0x0b, 22), range(0x00, 0x0d), range(0xf0, 0xfa),
         "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {range(0x00, 0x50), range(0x60, 0xb0), range(0xb0, 0x100),
         "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3"
         "275"
         "600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {repeat(0x0b, 22),
         {},
         {},
         "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cases) {
        std::array<std::uint8_t, 32> prk{};
        kdf::hkdf_extract(c.salt, c.ikm, prk);
        EXPECT_EQ(to_hex(prk), c.prk);

        // Two hex digits make one byte, so the expected text sets the length asked for: 84 digits
        // request 42 bytes, one full block and 10 bytes of the next.
        std::vector<std::uint8_t> okm(c.okm.size() / 2);
        ASSERT_TRUE(kdf::hkdf_expand(prk, c.info, okm));
        EXPECT_EQ(to_hex(okm), c.okm);

        // The combined call must give the same bytes as extract followed by expand.
        std::vector<std::uint8_t> one_shot(okm.size());
        ASSERT_TRUE(kdf::hkdf(c.salt, c.ikm, c.info, one_shot));
        EXPECT_EQ(one_shot, okm);
    }
}

// Both spellings of the salt must lead to the same pseudorandom key, so callers may pass {} when
// they have none.
TEST(Hkdf, EmptySaltIsThirtyTwoZeroBytes) {
    std::array<std::uint8_t, 32> a{}, b{};
    kdf::hkdf_extract({}, repeat(7, 32), a);
    kdf::hkdf_extract(repeat(0, 32), repeat(7, 32), b);
    EXPECT_EQ(a, b);
}

TEST(Hkdf, OutputLimitIs255Blocks) {
    std::array<std::uint8_t, 32> prk{};
    // 8160 bytes is the largest output allowed; its last block uses counter 255, the highest value
    // a byte can hold.
    std::vector<std::uint8_t> okm(255 * 32);
    EXPECT_TRUE(kdf::hkdf_expand(prk, {}, okm));
    // One byte more would need a 256th block, so the call must refuse it instead of wrapping the
    // counter.
    okm.resize(255 * 32 + 1);
    auto r = kdf::hkdf_expand(prk, {}, okm);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CryptoError::Kind::KdfParams);
}

// RFC 4231, test cases 1 to 7 (case 5 compares the 128-bit truncation).
TEST(HmacSha256, Rfc4231Vectors) {
    struct Case {
        std::vector<std::uint8_t> key, data;
        std::string mac;
    };
    // Goes through string_view, so the terminating NUL of a literal does not become part of the
    // key or message.
    auto text = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
    // The 131-byte keys exceed the 64-byte SHA-256 block, which makes HMAC hash the key first; the
    // short keys take the zero-padded path.
    const std::vector<Case> cases = {
        {repeat(0x0b, 20), text("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {text("Jefe"), text("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {repeat(0xaa, 20), repeat(0xdd, 50),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {range(0x01, 0x1a), repeat(0xcd, 50),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {repeat(0x0c, 20), text("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
        {repeat(0xaa, 131), text("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {repeat(0xaa, 131),
         text("This is a test using a larger than block-size key and a larger than block-size data. The key "
              "needs to "
              "be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) {
        // Cuts the result to the length of the expected text. That is 32 digits, or 16 bytes, in
        // the truncated case and the full 64 digits in the others.
        EXPECT_EQ(to_hex(kdf::hmac_sha256(c.key, c.data)).substr(0, c.mac.size()), c.mac);
    }
    // The commit tag is the same HMAC with a 32-byte key.
    const auto key = repeat(0x42, 32);
    // commit_tag wants a span of exactly 32 bytes, which a vector does not convert to implicitly,
    // hence the explicit pointer and length.
    EXPECT_EQ(keys::commit_tag(std::span<const std::uint8_t, 32>(key.data(), 32), text("msg")),
              kdf::hmac_sha256(key, text("msg")));
}

// RFC 9106, section 5.3, through the hashing library the derivation uses.
TEST(Argon2id, Rfc9106Vector) {
    // The vector includes a secret value and associated data. argon2id_hash_raw has no arguments
    // for them, so this test fills a context by hand and checks the library itself, not
    // kdf::argon2id.
    auto password = repeat(0x01, 32), salt = repeat(0x02, 16), secret = repeat(0x03, 8),
         ad = repeat(0x04, 12);
    std::array<std::uint8_t, 32> out{};
    // Zeroing the context leaves the allocation callbacks null, which makes the library use its
    // own allocator, and leaves the flags clear.
    argon2_context ctx{};
    ctx.out = out.data();
    ctx.outlen = out.size();
    ctx.pwd = password.data();
    ctx.pwdlen = static_cast<std::uint32_t>(password.size());
    ctx.salt = salt.data();
    ctx.saltlen = static_cast<std::uint32_t>(salt.size());
    ctx.secret = secret.data();
    ctx.secretlen = static_cast<std::uint32_t>(secret.size());
    ctx.ad = ad.data();
    ctx.adlen = static_cast<std::uint32_t>(ad.size());
    ctx.t_cost = 3;
    // In KiB. Argon2 needs at least 8 KiB per lane, so 32 is the minimum for 4 lanes.
    ctx.m_cost = 32;
    ctx.lanes = 4;
    ctx.threads = 4;
    ctx.version = ARGON2_VERSION_13;
    ASSERT_EQ(argon2id_ctx(&ctx), ARGON2_OK);
    EXPECT_EQ(to_hex(out), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(Argon2id, OurCallIsTheLibrarysRawHash) {
    const auto salt = repeat(0x02, 32);
    const std::string_view password = "correct horse";
    std::array<std::uint8_t, 32> ours{}, raw{};
    ASSERT_TRUE(kdf::argon2id(as_bytes(password), salt, KdfWork(KdfWork::TestOnly).params(), ours));
    // The costs are written out as passes, memory, lanes instead of being read from params(). A
    // swapped argument in the wrapper, or a changed TestOnly level, therefore makes this test
    // fail.
    ASSERT_EQ(argon2id_hash_raw(1, 8192, 1, password.data(), password.size(), salt.data(), salt.size(),
                                raw.data(), raw.size()),
              ARGON2_OK);
    EXPECT_EQ(ours, raw);
}

TEST(Argon2id, LibraryRefusalCarriesItsText) {
    std::array<std::uint8_t, 32> out{};
    // Seven bytes is one below the library's minimum salt length of 8.
    auto r = kdf::argon2id(as_bytes("pw"), repeat(1, 7), KdfWork(KdfWork::TestOnly).params(), out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CryptoError::Kind::KdfParams);
    // The library's part is fetched by error code, so the test follows its wording and fixes only
    // the prefix.
    EXPECT_EQ(r.error().message(),
              std::string("密钥派生参数不合法：") + argon2_error_message(ARGON2_SALT_TOO_SHORT));
}

TEST(KdfWork, ParamsAndDescriptions) {
    EXPECT_EQ(KdfWork(KdfWork::Standard).params(), (Argon2Params{65536, 3, 1, 32}));
    EXPECT_EQ(KdfWork(KdfWork::TestOnly).params(), (Argon2Params{8192, 1, 1, 32}));
    EXPECT_EQ(KdfWork(KdfWork::Standard).describe(), "Argon2id m=64MiB t=3 p=1");
    EXPECT_EQ(KdfWork(KdfWork::TestOnly).describe(), "Argon2id m=8MiB t=1 p=1 (仅测试)");
    // Pins the numeric values at compile time, so renumbering the levels breaks the build.
    static_assert(KdfWork::Standard == 0 && KdfWork::TestOnly == 1);
}

// Variants of one login name that must all give the same salt (and so the
// same keys): surrounding blanks of every sort, letter case, final sigma.
TEST(LoginName, VariantsShareOneSalt) {
    struct Group {
        std::string canonical;
        std::vector<std::string> variants;
    };
    // Every group also lists its canonical form as a variant, which checks that normalizing an
    // already normalized name changes nothing.
    const std::vector<Group> groups = {
        {"alice@example.com",
         {"alice@example.com", "  Alice@Example.COM", "ALICE@EXAMPLE.COM\t\n",
          "\u3000alice@example.com\u3000", "\u00a0\u2003alice@example.com\u2029\u0085"}},
        // Full lower case: the capital sigma at the end becomes the final form.
        {"οδος", {"ΟΔΟΣ", "οδος", " Οδος "}},
        // Full mapping: İ (U+0130) lowers to i and a combining dot, two code points.
        {"i\u0307stanbul", {"İSTANBUL", "i\u0307stanbul"}},
        // Blanks inside the name stay.
        {"张 三", {"张 三", "\u3000张 三 "}},
    };
    for (const auto& g : groups) {
        const auto expected_salt = kdf::account_salt(g.canonical);
        ASSERT_TRUE(expected_salt);
        for (const auto& v : g.variants) {
            // The name is checked before the salt, so a failure shows whether normalizing or
            // hashing went wrong. The wrap context is compared too, because it must be bound to
            // the same canonical name.
            auto name = kdf::normalize_login_name(v);
            ASSERT_TRUE(name) << v;
            EXPECT_EQ(*name, g.canonical) << v;
            EXPECT_EQ(kdf::account_salt(v).value(), *expected_salt) << v;
            EXPECT_EQ(keys::wrap_context(v, 1).value(), keys::wrap_context(g.canonical, 1).value()) << v;
        }
    }
    // A non-final sigma typed as such is another name.
    EXPECT_NE(kdf::account_salt("οδοσ").value(), kdf::account_salt("ΟΔΟΣ").value());
}

TEST(LoginName, BlankIsRefusedEverywhere) {
    // commit_vault_key cannot be called without a vault key and derived keys. Their bytes play no
    // part here, since the blank name is what must be refused.
    const auto vault_key = VaultKey::from_bytes(std::array<std::uint8_t, 32>{});
    const DerivedKeys some_keys(std::array<std::uint8_t, 32>{}, std::array<std::uint8_t, 32>{},
                                std::array<std::uint8_t, 32>{});
    // Covers an empty name, plain spaces, ASCII control blanks and Unicode blanks. The last would
    // pass as a name if trimming knew only ASCII.
    for (std::string blank : {"", "   ", "\t\r\n", "\u3000\u00a0\u2028"}) {
        EXPECT_EQ(kdf::normalize_login_name(blank).error().kind(), CryptoError::Kind::EmptyAccountName);
        EXPECT_EQ(kdf::account_salt(blank).error().kind(), CryptoError::Kind::EmptyAccountName);
        EXPECT_EQ(kdf::derive(blank, "pw", KdfWork::TestOnly).error().kind(),
                  CryptoError::Kind::EmptyAccountName);
        EXPECT_EQ(keys::wrap_context(blank, 1).error().kind(), CryptoError::Kind::EmptyAccountName);
        EXPECT_EQ(keys::commit_vault_key(blank, vault_key, some_keys, 1).error().kind(),
                  CryptoError::Kind::EmptyAccountName);
    }
    EXPECT_EQ(kdf::normalize_login_name("").error().message(), "账号名不能为空");
}

TEST(Derive, NameIsCanonicalButPasswordIsByteForByte) {
    // The first two calls differ only in the case and outer blanks of the name, so all their keys
    // must match. The other two change the password by a trailing space and by one capital, and
    // must not match.
    const auto a = kdf::derive("Bob", "hunter2", KdfWork::TestOnly).value();
    const auto b = kdf::derive("  bob ", "hunter2", KdfWork::TestOnly).value();
    const auto c = kdf::derive("bob", "hunter2 ", KdfWork::TestOnly).value();
    const auto d = kdf::derive("bob", "Hunter2", KdfWork::TestOnly).value();
    EXPECT_TRUE(std::ranges::equal(a.auth_key(), b.auth_key()));
    EXPECT_TRUE(std::ranges::equal(a.wrap_key(), b.wrap_key()));
    EXPECT_TRUE(std::ranges::equal(a.verify_key(), b.verify_key()));
    EXPECT_FALSE(std::ranges::equal(a.auth_key(), c.auth_key()));
    EXPECT_FALSE(std::ranges::equal(a.auth_key(), d.auth_key()));
    // The three keys are distinct.
    EXPECT_FALSE(std::ranges::equal(a.auth_key(), a.wrap_key()));
    EXPECT_FALSE(std::ranges::equal(a.wrap_key(), a.verify_key()));

    // "BOB" lowers to the same name as "Bob" above, so the hash must be the Base64 text of that
    // auth key.
    auto hash = kdf::derive_auth_hash("BOB", Secret::from("hunter2"), KdfWork::TestOnly);
    ASSERT_TRUE(hash);
    EXPECT_EQ(*hash, kdf::base64_encode(a.auth_key()));
    // 32 bytes fill 11 groups of three, the last one padded, and 11 * 4 gives 44 characters.
    EXPECT_EQ(hash->size(), 44u);
}

// One run at the level the program uses.
TEST(Derive, StandardWorkLevelSmoke) {
    const auto keys = kdf::derive("smoke@example.com", "a long master password", KdfWork::Standard);
    ASSERT_TRUE(keys);
    const auto test_keys =
        kdf::derive("smoke@example.com", "a long master password", KdfWork::TestOnly).value();
    // Name and password are equal in both runs, so only the Argon2id costs can make the keys
    // differ. This shows that the work level really reaches the hash.
    EXPECT_FALSE(std::ranges::equal(keys->auth_key(), test_keys.auth_key()));
}

TEST(Base64, EncodeAndDecode) {
    EXPECT_EQ(kdf::base64_encode({}), "");
    EXPECT_EQ(kdf::base64_encode(as_bytes("f")), "Zg==");
    EXPECT_EQ(kdf::base64_encode(as_bytes("fo")), "Zm8=");
    EXPECT_EQ(kdf::base64_encode(as_bytes("foobar")), "Zm9vYmFy");
    // The bits 111110 111111 1111 give index 62, index 63 and, padded with two zero bits, 60. That
    // yields "+", "/" and "8", covering both characters in which the standard and URL-safe
    // alphabets differ.
    EXPECT_EQ(kdf::base64_encode(std::vector<std::uint8_t>{0xfb, 0xff}), "+/8=");

    struct Case {
        std::string text;
        // A null pointer keeps refusal apart from the empty string, which is a valid result for
        // empty input.
        const char* decoded;  // nullptr: refused
    };
    // "Zg==" and "Zh==" would both decode to "f" if spare bits were ignored: g is 100000 and h is
    // 100001, and only the top two bits belong to the byte. Refusing the second leaves one
    // accepted spelling per value, apart from outer blanks.
    const std::vector<Case> cases = {
        {"Zm9vYmFy", "foobar"},  {"Zg==", "f"},          {"", ""},
        {"  Zm8=\r\n", "fo"},    {"\u3000Zm8=\t", "fo"}, {"Zm8", nullptr},  // padding missing
        {"Zg=", nullptr},                                                   // padding short
        {"Zg===", nullptr},                                                 // padding surplus
        {"Zm8==", nullptr},      {"Zh==", nullptr},                         // trailing bits not zero
        {"Zm 9vYmFy", nullptr},                                             // blank inside
        {"Zm9v\nYmFy", nullptr}, {"Zm9-YmFy", nullptr},                     // URL-safe alphabet
        {"Zm9vYmFy!", nullptr},
    };
    for (const auto& c : cases) {
        auto r = kdf::base64_decode(c.text);
        if (c.decoded == nullptr) {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().message(), "条目载荷无法解析：base64 解码失败");
        } else {
            ASSERT_TRUE(r) << c.text;
            // Builds a string from the decoded bytes so that both length and content are compared
            // with the expected text.
            EXPECT_EQ(std::string(r->begin(), r->end()), c.decoded);
        }
    }
}

}  // namespace
}  // namespace zuv::crypto
