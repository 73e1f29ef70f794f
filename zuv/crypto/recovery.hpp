#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "zuv/crypto/error.hpp"
#include "zuv/crypto/kdf.hpp"
#include "zuv/crypto/keys.hpp"
#include "zuv/crypto/secret.hpp"

namespace zuv::crypto {

// A recovery code: 20 random bytes that the user writes down once, shown as
// "ZU-" and nine groups of four Base32 characters (the last group a check).
// Move-only; the bytes are wiped when released.
class RecoveryCode {
public:
    static constexpr std::size_t kLen = 20;

    static RecoveryCode generate();
    static RecoveryCode from_bytes(std::span<const std::uint8_t, kLen> bytes);

    RecoveryCode(RecoveryCode&&) noexcept = default;
    RecoveryCode& operator=(RecoveryCode&&) noexcept = default;

    // "ZU-XXXX-…-XXXX-CCCC", 47 characters.
    std::string to_display() const;

    std::span<const std::uint8_t, kLen> bytes() const { return bytes_.bytes(); }

    friend bool operator==(const RecoveryCode& a, const RecoveryCode& b) { return a.bytes_ == b.bytes_; }
    friend std::ostream& operator<<(std::ostream& os, const RecoveryCode&) {
        return os << "RecoveryCode(<redacted>)";
    }

private:
    RecoveryCode() = default;
    SecretArray<kLen> bytes_;
};

// The vault key wrapped under a recovery code for one key version, as the
// server keeps it (recSalt, recCommit, proof, keyVersion).
struct RecoveryEnvelope {
    std::string rec_salt;    // the salt text exactly as the server issued it
    std::string rec_commit;  // Base64 of the sealed vault key (96 characters)
    std::string proof;       // Base64 of the 32-byte proof (44 characters)
    std::int64_t key_version = 0;

    friend bool operator==(const RecoveryEnvelope&, const RecoveryEnvelope&) = default;
};

namespace recovery {

// Base32 over the alphabet "0123456789ABCDEFGHJKMNPQRSTVWXYZ", most
// significant bit first, the last group filled with zero bits, no padding.
std::string base32_encode(ByteView bytes);
// Refuses any character outside the alphabet (lower case included); leftover
// bits of the last character are not examined.
std::optional<Bytes> base32_decode(std::string_view text);

// "ZU-" and the characters in groups of four joined by "-".
std::string render(std::string_view characters);

// Drops blanks, "-" and "_"; upper-cases ASCII letters; reads I and L as 1 and
// O as 0. RecoveryFormat unless that leaves "ZU" and 36 alphabet characters;
// RecoveryChecksum when the check group does not match.
std::expected<RecoveryCode, CryptoError> parse_code(std::string_view typed);

// Argon2id over the code's key text ("ZU-" and its eight code groups) with the
// decoded salt, then HKDF-SHA256 with the recovery info label.
std::expected<SecretArray<32>, CryptoError> derive_recovery_key(const RecoveryCode& code,
                                                                std::string_view rec_salt, KdfWork work);

// Label, canonical login name, ":", key version in decimal.
std::expected<std::string, CryptoError> recovery_context(std::string_view login_name,
                                                         std::int64_t key_version);

std::expected<RecoveryEnvelope, CryptoError> seal_recovery(std::string_view login_name,
                                                           const RecoveryCode& code,
                                                           std::string_view rec_salt,
                                                           const VaultKey& vault_key, KdfWork work,
                                                           std::int64_t key_version);

// The proof seal_recovery() puts into the envelope for this code and salt.
std::expected<std::string, CryptoError> prove_recovery(const RecoveryCode& code, std::string_view rec_salt,
                                                       KdfWork work);

// Checks, in this order: key version (WrappedKeyInvalid); the salt
// (PayloadInvalid, KdfParams); login name (EmptyAccountName); rec_commit Base64
// (PayloadInvalid); the seal (CiphertextTooShort, DecryptFailed); unwrapped
// length (WrappedKeyInvalid). The proof is not examined.
std::expected<VaultKey, CryptoError> open_recovery(std::string_view login_name, const RecoveryCode& code,
                                                   const RecoveryEnvelope& envelope, KdfWork work,
                                                   std::int64_t expected_key_version);

// Only the proof of the envelope seal_recovery() would make.
std::expected<std::string, CryptoError> recovery_proof(std::string_view login_name, const RecoveryCode& code,
                                                       std::string_view rec_salt, const VaultKey& vault_key,
                                                       KdfWork work, std::int64_t key_version);

// Base64 of 16 fresh random bytes (24 characters).
std::string new_recovery_salt();

// keys::commit_with_password() with these values.
std::expected<std::pair<KeyCommit, DerivedKeys>, CryptoError> rewrap_after_recovery(
    std::string_view login_name, const VaultKey& vault_key, const Secret& new_password, KdfWork work,
    std::int64_t key_version);

}  // namespace recovery
}  // namespace zuv::crypto
