#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "zuv/crypto/kdf.hpp"
#include "zuv/crypto/keys.hpp"
#include "zuv/crypto/secret.hpp"

// The master verifier: HMAC-SHA256 under verify_key over the verifier label
// and the vault key. It depends on the password and the vault key alike, so it
// tells whether a password belongs to the vault held locally.
namespace zuv::crypto::verify {

std::array<std::uint8_t, 32> compute(const VaultKey& vault_key, std::span<const std::uint8_t, 32> verify_key);
std::array<std::uint8_t, 32> compute_from(const DerivedKeys& keys, const VaultKey& vault_key);

// False when `stored` is not exactly 32 bytes; otherwise compares all 32 bytes
// without stopping early. The computed copy is wiped before returning.
bool matches(ByteView stored, const VaultKey& vault_key, std::span<const std::uint8_t, 32> verify_key);
bool matches_from(ByteView stored, const DerivedKeys& keys, const VaultKey& vault_key);

}  // namespace zuv::crypto::verify
