/*
 * Computes the master verifier and checks stored ones by computing it afresh. The two variants
 * that take DerivedKeys only pick out its verify key and pass it on, so one routine defines the
 * value.
 */
#include "zuv/crypto/verify.hpp"

#include <sodium.h>

#include "zuv/crypto/labels.hpp"

namespace zuv::crypto::verify {

std::array<std::uint8_t, 32> compute(const VaultKey& vault_key,
                                     std::span<const std::uint8_t, 32> verify_key) {
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, verify_key.data(), verify_key.size());
    // The label goes in before the vault key; another order or label would give a different
    // result, and verifiers already stored would stop matching.
    crypto_auth_hmacsha256_update(&state, as_bytes(labels::kVerifier).data(), labels::kVerifier.size());
    crypto_auth_hmacsha256_update(&state, vault_key.bytes().data(), vault_key.bytes().size());
    std::array<std::uint8_t, 32> out;
    crypto_auth_hmacsha256_final(&state, out.data());
    // The state was derived from the verify key, so it is not left on the stack.
    wipe(&state, sizeof state);
    return out;
}

std::array<std::uint8_t, 32> compute_from(const DerivedKeys& keys, const VaultKey& vault_key) {
    return compute(vault_key, keys.verify_key());
}

bool matches(ByteView stored, const VaultKey& vault_key, std::span<const std::uint8_t, 32> verify_key) {
    // Must come first, since the comparison below reads 32 bytes from the stored value.
    if (stored.size() != 32) return false;
    auto computed = compute(vault_key, verify_key);
    const bool equal = sodium_memcmp(stored.data(), computed.data(), computed.size()) == 0;
    wipe(computed.data(), computed.size());
    return equal;
}

bool matches_from(ByteView stored, const DerivedKeys& keys, const VaultKey& vault_key) {
    return matches(stored, vault_key, keys.verify_key());
}

}  // namespace zuv::crypto::verify
