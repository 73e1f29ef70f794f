#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "zuv/crypto/error.hpp"
#include "zuv/crypto/kdf.hpp"
#include "zuv/crypto/secret.hpp"

namespace zuv::crypto {

// The 32-byte key that seals every entry of one vault. Made only by
// generate() or by unwrapping; move-only, wiped when released.
class VaultKey {
public:
    static VaultKey generate();
    // For the unwrapping operations and for tests that need a fixed key.
    static VaultKey from_bytes(std::span<const std::uint8_t, 32> bytes);

    VaultKey(VaultKey&&) noexcept = default;
    VaultKey& operator=(VaultKey&&) noexcept = default;

    // An explicit copy (a session's copy, say), wiped when released like any other.
    VaultKey clone() const { return from_bytes(key_.bytes()); }

    std::span<const std::uint8_t, 32> bytes() const { return key_.bytes(); }

    friend bool operator==(const VaultKey& a, const VaultKey& b) { return a.key_ == b.key_; }
    friend std::ostream& operator<<(std::ostream& os, const VaultKey&) {
        return os << "VaultKey(<redacted>)";
    }

private:
    VaultKey() = default;
    SecretArray<32> key_;
};

// The vault key wrapped for one account at one key version, as the server and
// the local metadata keep it (wrapSalt, keyCommit, commitTag, keyVersion).
struct KeyCommit {
    std::string wrap_salt;   // Base64 of the 32-byte account salt (44 characters)
    std::string key_commit;  // Base64 of the sealed vault key (72 bytes, 96 characters)
    std::string commit_tag;  // Base64 of HMAC-SHA256 under verify_key over the key_commit characters
    std::int64_t key_version = 0;

    friend bool operator==(const KeyCommit&, const KeyCommit&) = default;
};

namespace keys {

// Label, canonical login name, ":", key version in decimal; blank name:
// EmptyAccountName. The associated data of the vault-key seal.
std::expected<std::string, CryptoError> wrap_context(std::string_view login_name, std::int64_t key_version);

// HMAC-SHA256 (RFC 2104).
std::array<std::uint8_t, 32> commit_tag(std::span<const std::uint8_t, 32> key, ByteView message);

std::expected<KeyCommit, CryptoError> commit_vault_key(std::string_view login_name, const VaultKey& vault_key,
                                                       const DerivedKeys& keys, std::int64_t key_version);

// Checks, in this order: key version (WrappedKeyInvalid); key_commit Base64
// (PayloadInvalid); login name (EmptyAccountName); the seal (CiphertextTooShort,
// DecryptFailed); commit_tag Base64 (PayloadInvalid); tag and unwrapped length
// (WrappedKeyInvalid). wrap_salt is not examined.
std::expected<VaultKey, CryptoError> open_vault_key(std::string_view login_name, const KeyCommit& commit,
                                                    const DerivedKeys& keys,
                                                    std::int64_t expected_key_version);

// False when the lengths differ; otherwise examines every byte.
bool constant_time_eq(ByteView a, ByteView b);

// derive(), then commit_vault_key(); the commit together with the new
// password's keys.
std::expected<std::pair<KeyCommit, DerivedKeys>, CryptoError> commit_with_password(
    std::string_view login_name, const Secret& new_password, const VaultKey& vault_key, KdfWork work,
    std::int64_t key_version);

}  // namespace keys
}  // namespace zuv::crypto
