/*
 * Checks that a verifier matches only under the password and vault key it was made from, and that
 * its bytes agree with a separately built HMAC. Keys come from the test-only work setting, and
 * vault keys are generated anew on each run.
 */
#include "zuv/crypto/verify.hpp"

#include <gtest/gtest.h>

namespace zuv::crypto {
namespace {

TEST(Verifier, MatchesOnlyTheSamePasswordAndVaultKey) {
    const auto keys = kdf::derive("grace", "pw one", KdfWork::TestOnly).value();
    // Same login name, different password, so a mismatch can come only from the password.
    const auto other = kdf::derive("grace", "pw two", KdfWork::TestOnly).value();
    const auto vault_key = VaultKey::generate();
    const auto other_vault = VaultKey::generate();

    const auto v = verify::compute_from(keys, vault_key);
    EXPECT_EQ(v, verify::compute(vault_key, keys.verify_key()));
    EXPECT_TRUE(verify::matches(v, vault_key, keys.verify_key()));
    EXPECT_TRUE(verify::matches_from(v, keys, vault_key));
    EXPECT_FALSE(verify::matches_from(v, other, vault_key));
    EXPECT_FALSE(verify::matches_from(v, keys, other_vault));

    // HMAC-SHA256 under verify_key over the label and the vault key.
    Bytes message(as_bytes("zuv/master-verifier/v1").begin(), as_bytes("zuv/master-verifier/v1").end());
    message.insert(message.end(), vault_key.bytes().begin(), vault_key.bytes().end());
    // Hashes the joined message in one call, which must equal the verifier's piecewise updates.
    EXPECT_EQ(v, kdf::hmac_sha256(keys.verify_key(), message));

    // Flips one bit in each of the 32 bytes in turn, so a comparison that skipped a byte would be
    // caught.
    for (std::size_t i = 0; i < v.size(); ++i) {
        auto changed = v;
        changed[i] ^= 0x40;
        EXPECT_FALSE(verify::matches_from(changed, keys, vault_key)) << i;
    }
}

TEST(Verifier, StoredValueOfAnotherLengthNeverMatches) {
    const auto keys = kdf::derive("grace", "pw", KdfWork::TestOnly).value();
    const auto vault_key = VaultKey::generate();
    const auto v = verify::compute_from(keys, vault_key);
    Bytes shorter(v.begin(), v.end() - 1);
    Bytes longer(v.begin(), v.end());
    // The first 32 bytes stay correct, so only the length of 33 can cause the refusal.
    longer.push_back(0);
    EXPECT_FALSE(verify::matches_from(shorter, keys, vault_key));
    EXPECT_FALSE(verify::matches_from(longer, keys, vault_key));
    // An empty value is refused by its length as well, before any byte is read.
    EXPECT_FALSE(verify::matches_from({}, keys, vault_key));
}

}  // namespace
}  // namespace zuv::crypto
