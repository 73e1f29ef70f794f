#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "zuv/crypto/error.hpp"
#include "zuv/crypto/secret.hpp"

// The sealed blob, the one authenticated-encryption format of the vault:
// XChaCha20-Poly1305 under a 32-byte key, laid out as
//   nonce (24 bytes, fresh for every seal) | ciphertext (as long as the
//   plaintext) | Poly1305 tag (16 bytes).
// The associated data is not stored: the opener supplies the same bytes.
namespace zuv::crypto::aead {

inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kNonceLen = 24;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kOverhead = kNonceLen + kTagLen;  // the shortest blob

using Key = std::span<const std::uint8_t, kKeyLen>;

// DecryptFailed only if the cipher refuses the input length.
std::expected<Bytes, CryptoError> seal(Key key, ByteView plaintext, ByteView associated_data);
// CiphertextTooShort below 40 bytes; DecryptFailed when authentication fails.
std::expected<SecretBytes, CryptoError> open(Key key, ByteView blob, ByteView associated_data);

// As seal() and open(), the associated data being a context text.
std::expected<Bytes, CryptoError> seal_with_context(Key key, ByteView plaintext, std::string_view context);
std::expected<SecretBytes, CryptoError> open_with_context(Key key, ByteView blob, std::string_view context);

// 24 fresh random bytes.
std::array<std::uint8_t, kNonceLen> random_nonce();

// A random password of `length` characters, clamped to 8..=128: the start of
// the URL-safe Base64 text (no padding) of 96 fresh random bytes.
std::string generate_password(std::size_t length);

}  // namespace zuv::crypto::aead
