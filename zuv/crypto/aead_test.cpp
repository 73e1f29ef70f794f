/*
 * Tests sealing and opening against a published vector, through round trips, and with blobs that
 * are too short, altered, or opened under another key or other associated data. The refusal tests
 * check the error kind, and in two places the exact message, so that a length refusal and an
 * authentication failure stay distinct. The last tests cover nonce freshness and the length,
 * alphabet and variety of generated passwords.
 */
#include "zuv/crypto/aead.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "zuv/crypto/test_util.hpp"

namespace zuv::crypto {
namespace {

using testing::from_hex;

// A key of one repeated byte, so that different arguments give different keys.
std::array<std::uint8_t, 32> key_of(std::uint8_t b) {
    std::array<std::uint8_t, 32> k;
    k.fill(b);
    return k;
}

std::string text_of(const SecretBytes& s) { return std::string(s.view()); }

// The XChaCha20-Poly1305 vector of draft-irtf-cfrg-xchacha (A.3.1), laid out as
// a sealed blob: nonce, ciphertext, tag.
TEST(Aead, PublishedVectorOpensAsSealedBlob) {
    const auto key = from_hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    auto blob = from_hex("404142434445464748494a4b4c4d4e4f5051525354555657");
    const auto body = from_hex(
        "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64"
        "c6708c54"
        "c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9"
        "768812f6"
        "15c68b13b52e"
        "c0875924c1c7987947deafd8780acf49");
    // The last 16 bytes of the body are the tag, so appending it to the nonce completes the blob
    // layout.
    blob.insert(blob.end(), body.begin(), body.end());
    const auto aad = from_hex("50515253c0c1c2c3c4c5c6c7");

    auto plain = aead::open(aead::Key(key.data(), 32), blob, aad);
    ASSERT_TRUE(plain);
    EXPECT_EQ(text_of(*plain),
              "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
              "sunscreen "
              "would be it.");
    // 114 bytes of text and 40 of overhead make the 154-byte blob.
    EXPECT_EQ(plain->size() + aead::kOverhead, blob.size());
}

TEST(Aead, RoundTripAndFreshNonces) {
    const auto key = key_of(7);
    const auto a = aead::seal(key, as_bytes("attack at dawn"), as_bytes("ctx")).value();
    const auto b = aead::seal(key, as_bytes("attack at dawn"), as_bytes("ctx")).value();
    EXPECT_EQ(a.size(), 14 + 40u);
    // Under one key, equal input would give equal blobs if the nonce repeated.
    EXPECT_NE(a, b);
    EXPECT_NE(std::vector(a.begin(), a.begin() + 24), std::vector(b.begin(), b.begin() + 24));
    EXPECT_EQ(text_of(aead::open(key, a, as_bytes("ctx")).value()), "attack at dawn");
    EXPECT_EQ(text_of(aead::open(key, b, as_bytes("ctx")).value()), "attack at dawn");

    const auto c = aead::seal_with_context(key, as_bytes("x"), "label:1").value();
    EXPECT_EQ(text_of(aead::open_with_context(key, c, "label:1").value()), "x");
    // The context variant adds nothing of its own: plain open() accepts the blob when given the
    // label's bytes.
    EXPECT_EQ(text_of(aead::open(key, c, as_bytes("label:1")).value()), "x");
}

TEST(Aead, EmptyPlaintextGivesTheShortestBlob) {
    const auto key = key_of(1);
    const auto blob = aead::seal(key, {}, as_bytes("ad")).value();
    ASSERT_EQ(blob.size(), 40u);
    auto plain = aead::open(key, blob, as_bytes("ad"));
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->empty());
    // Associated data is compared byte for byte, so case matters, and leaving it out fails as
    // well.
    EXPECT_EQ(aead::open(key, blob, as_bytes("AD")).error().kind(), CryptoError::Kind::DecryptFailed);
    EXPECT_EQ(aead::open(key, blob, {}).error().kind(), CryptoError::Kind::DecryptFailed);
}

TEST(Aead, ShortBlobsAreRefusedBeforeDecrypting) {
    const auto key = key_of(1);
    // 24 bytes hold a whole nonce but no tag; 39 is one below the shortest blob.
    for (std::size_t n : {0u, 1u, 24u, 39u}) {
        const Bytes blob(n, 0);
        auto r = aead::open(key, blob, {});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), CryptoError::Kind::CiphertextTooShort);
        EXPECT_EQ(r.error().message(), "密文长度不足，无法解析出 nonce");
    }
}

// Every bit of every region (nonce, ciphertext, tag) is covered by the tag,
// the shortest blob (no ciphertext at all) included.
TEST(Aead, EveryTamperedBitIsRefused) {
    const auto key = key_of(9);
    for (std::string_view plaintext : {"secret!", ""}) {
        const auto sealed = aead::seal(key, as_bytes(plaintext), as_bytes("aad")).value();
        // The 7-byte text seals to 47 bytes, hence 376 single-bit changes; the empty one to 40
        // bytes, hence 320.
        for (std::size_t bit = 0; bit < sealed.size() * 8; ++bit) {
            auto changed = sealed;
            changed[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
            auto r = aead::open(key, changed, as_bytes("aad"));
            ASSERT_FALSE(r) << sealed.size() << " bytes, bit " << bit;
            EXPECT_EQ(r.error().kind(), CryptoError::Kind::DecryptFailed)
                << sealed.size() << " bytes, bit " << bit;
        }
    }
    const auto blob = aead::seal(key, as_bytes("secret!"), as_bytes("aad")).value();
    auto longer = blob;
    // The tag is taken from the end of the blob, so an extra byte shifts which 16 bytes are read
    // as the tag.
    longer.push_back(0);
    EXPECT_EQ(aead::open(key, longer, as_bytes("aad")).error().kind(), CryptoError::Kind::DecryptFailed);
    auto shorter = blob;
    // 46 bytes still pass the length check, so the refusal comes from authentication.
    shorter.pop_back();
    EXPECT_EQ(aead::open(key, shorter, as_bytes("aad")).error().kind(), CryptoError::Kind::DecryptFailed);
    EXPECT_EQ(aead::open(key_of(8), blob, as_bytes("aad")).error().message(),
              "解密失败：密钥不对或数据已被篡改");
}

TEST(Aead, RandomNonceIsFresh) { EXPECT_NE(aead::random_nonce(), aead::random_nonce()); }

TEST(GeneratePassword, LengthIsClampedAndAlphabetIsUrlSafe) {
    // Pairs of requested and expected length, with values on both sides of each clamping bound, 8
    // and 128.
    const std::vector<std::pair<std::size_t, std::size_t>> lengths = {
        {0, 8}, {7, 8}, {8, 8}, {20, 20}, {127, 127}, {128, 128}, {129, 128}, {500, 128}};
    for (auto [asked, got] : lengths) {
        const auto pw = aead::generate_password(asked);
        EXPECT_EQ(pw.size(), got) << asked;
        for (char c : pw) {
            EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_')
                << c;
        }
    }
    // Each 20-character password carries 20 * 6 = 120 random bits, so a repeat among twenty would
    // point to a broken random source.
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) seen.insert(aead::generate_password(20));
    EXPECT_EQ(seen.size(), 20u);
}

}  // namespace
}  // namespace zuv::crypto
