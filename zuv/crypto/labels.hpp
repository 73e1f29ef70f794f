#pragma once

// The domain labels that keep every use of the hash, key-derivation and MAC
// inputs apart. They are part of the stored and exchanged formats: every
// account salt, derived key, wrapped vault key, commit tag, master verifier,
// recovery check group, recovery envelope and sealed entry depends on them.
// Never change a value; the golden test (labels_test.cpp) holds them fixed.

#include <string_view>

namespace zuv::crypto::labels {

// Account keys.
inline constexpr std::string_view kSalt = "zuv/salt/v1:";  // prefix of the SHA-256 input of the account salt
inline constexpr std::string_view kAuthInfo = "zuv/auth/v1";      // HKDF info of auth_key
inline constexpr std::string_view kWrapInfo = "zuv/wrap/v1";      // HKDF info of wrap_key
inline constexpr std::string_view kVerifyInfo = "zuv/verify/v1";  // HKDF info of verify_key
inline constexpr std::string_view kWrapContext =
    "zuv/vault-wrap/v1:";  // prefix of the vault-key wrap context
inline constexpr std::string_view kVerifier =
    "zuv/master-verifier/v1";  // prefix of the HMAC input of the master verifier

// Recovery codes.
inline constexpr std::string_view kChecksum =
    "zuv/recovery-checksum/v1";  // prefix of the check-group SHA-256 input
inline constexpr std::string_view kRecoveryInfo = "zuv/recovery/v1";     // HKDF info of the recovery key
inline constexpr std::string_view kProofInfo = "zuv/recovery-proof/v1";  // HKDF info of the recovery proof
inline constexpr std::string_view kRecoveryContext =
    "zuv/recovery-vault-key:";  // prefix of the envelope's context

// Entry payloads.
inline constexpr std::string_view kRecord = "zuv/record/v1:";  // prefix of a payload seal's associated data

static_assert(kSalt.size() == 12);
static_assert(kAuthInfo.size() == 11);
static_assert(kWrapInfo.size() == 11);
static_assert(kVerifyInfo.size() == 13);
static_assert(kWrapContext.size() == 18);
static_assert(kVerifier.size() == 22);
static_assert(kChecksum.size() == 24);
static_assert(kRecoveryInfo.size() == 15);
static_assert(kProofInfo.size() == 21);
static_assert(kRecoveryContext.size() == 23);
static_assert(kRecord.size() == 14);

}  // namespace zuv::crypto::labels
