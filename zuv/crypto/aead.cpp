/*
 * Seals and opens byte strings with libsodium's XChaCha20-Poly1305. A sealed blob carries its own
 * nonce in front, so opening needs only the key, the blob and the same associated data. The
 * context variants pass their text on as associated data, and the password generator draws on the
 * same random source.
 */
#include "zuv/crypto/aead.hpp"

#include <sodium.h>

#include <algorithm>

namespace zuv::crypto::aead {

// Ties the header's lengths to libsodium's at compile time, since the offsets below rest on them.
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == kKeyLen);
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kNonceLen);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kTagLen);

std::expected<Bytes, CryptoError> seal(Key key, ByteView plaintext, ByteView associated_data) {
    if (plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX) {
        return std::unexpected(CryptoError::Kind::DecryptFailed);
    }
    Bytes blob(kNonceLen + plaintext.size() + kTagLen);
    // The nonce goes straight into its final place; the cipher then reads it there and writes
    // ciphertext and tag behind it.
    fill_random(std::span(blob).first(kNonceLen));
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(
            blob.data() + kNonceLen, &written, plaintext.data(), plaintext.size(), associated_data.data(),
            associated_data.size(), nullptr, blob.data(), key.data()) != 0) {
        return std::unexpected(CryptoError::Kind::DecryptFailed);
    }
    return blob;
}

std::expected<SecretBytes, CryptoError> open(Key key, ByteView blob, ByteView associated_data) {
    // Must come before the subtraction below: at 39 bytes, 39 - 40 would wrap to a huge unsigned
    // size.
    if (blob.size() < kOverhead) return std::unexpected(CryptoError::Kind::CiphertextTooShort);
    SecretBytes plaintext(blob.size() - kOverhead);
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            plaintext.data(), &written, nullptr, blob.data() + kNonceLen, blob.size() - kNonceLen,
            associated_data.data(), associated_data.size(), blob.data(), key.data()) != 0) {
        return std::unexpected(CryptoError::Kind::DecryptFailed);
    }
    return plaintext;
}

std::expected<Bytes, CryptoError> seal_with_context(Key key, ByteView plaintext, std::string_view context) {
    return seal(key, plaintext, as_bytes(context));
}

std::expected<SecretBytes, CryptoError> open_with_context(Key key, ByteView blob, std::string_view context) {
    return open(key, blob, as_bytes(context));
}

std::array<std::uint8_t, kNonceLen> random_nonce() {
    std::array<std::uint8_t, kNonceLen> nonce;
    fill_random(nonce);
    return nonce;
}

std::string generate_password(std::size_t length) {
    const std::size_t n = std::clamp<std::size_t>(length, 8, 128);
    SecretArray<96> random;
    fill_random(random.bytes());
    const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    // 96 bytes make 96 / 3 * 4 = 128 characters, so the largest n never reaches the NUL.
    SecretBytes text(sodium_base64_encoded_len(random.size(), variant));  // 128 characters and a NUL
    sodium_bin2base64(reinterpret_cast<char*>(text.data()), text.size(), random.data(), random.size(),
                      variant);
    return std::string(text.view().substr(0, n));
}

}  // namespace zuv::crypto::aead
