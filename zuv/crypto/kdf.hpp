#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "zuv/crypto/error.hpp"
#include "zuv/crypto/secret.hpp"

namespace zuv::crypto {

// Argon2id parameters of one work level.
struct Argon2Params {
    std::uint32_t memory_kib;
    std::uint32_t passes;
    std::uint32_t lanes;
    std::uint32_t output_len;
    friend bool operator==(const Argon2Params&, const Argon2Params&) = default;
};

// The work level of the password hashing. Every caller in the program passes
// Standard; TestOnly exists for unit tests.
class KdfWork {
public:
    enum Level : std::uint8_t { Standard = 0, TestOnly = 1 };

    constexpr KdfWork(Level level) : level_(level) {}  // NOLINT: KdfWork::Standard reads as a KdfWork
    constexpr Level level() const { return level_; }

    Argon2Params params() const;
    // "Argon2id m=64MiB t=3 p=1", or the test level's text.
    std::string describe() const;

    friend constexpr bool operator==(KdfWork, KdfWork) = default;

private:
    Level level_;
};

// The three account keys derived from a login name and master password.
// Move-only; all 96 bytes are wiped when released.
class DerivedKeys {
public:
    DerivedKeys(std::span<const std::uint8_t, 32> auth_key, std::span<const std::uint8_t, 32> wrap_key,
                std::span<const std::uint8_t, 32> verify_key)
        : auth_(auth_key), wrap_(wrap_key), verify_(verify_key) {}

    // Its Base64 text is the authentication hash the server stores.
    std::span<const std::uint8_t, 32> auth_key() const { return auth_.bytes(); }
    // Seals the vault key in a KeyCommit.
    std::span<const std::uint8_t, 32> wrap_key() const { return wrap_.bytes(); }
    // Keys the commit tag and the master verifier.
    std::span<const std::uint8_t, 32> verify_key() const { return verify_.bytes(); }

    friend std::ostream& operator<<(std::ostream& os, const DerivedKeys&) {
        return os << "DerivedKeys(<redacted>)";
    }

private:
    SecretArray<32> auth_;
    SecretArray<32> wrap_;
    SecretArray<32> verify_;
};

namespace kdf {

// SHA-256 and HMAC-SHA256 (RFC 2104), with a key of any length.
std::array<std::uint8_t, 32> sha256(ByteView data);
std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView message);

// HKDF-SHA256 (RFC 5869). An empty salt stands for 32 zero bytes. The output
// fills `okm`, at most 255 * 32 bytes (longer: KdfParams). Intermediate keys
// are wiped before returning.
void hkdf_extract(ByteView salt, ByteView ikm, std::span<std::uint8_t, 32> prk);
std::expected<void, CryptoError> hkdf_expand(std::span<const std::uint8_t, 32> prk, ByteView info,
                                             std::span<std::uint8_t> okm);
std::expected<void, CryptoError> hkdf(ByteView salt, ByteView ikm, ByteView info,
                                      std::span<std::uint8_t> okm);

// Argon2id, version 0x13, no secret value and no associated data, with the
// memory, passes and lanes of `params`; fills `out` (params.output_len bytes
// for the work levels). A refusal of the hashing library (a salt shorter than
// 8 bytes, say) gives KdfParams with the library's own description.
std::expected<void, CryptoError> argon2id(ByteView password, ByteView salt, const Argon2Params& params,
                                          std::span<std::uint8_t> out);

// Trimmed (Unicode white space) and lower-cased (full Unicode mapping); blank:
// EmptyAccountName. Keys, contexts, requests and sessions use this form.
std::expected<std::string, CryptoError> normalize_login_name(std::string_view login_name);

// SHA-256 over the salt label and the canonical login name.
std::expected<std::array<std::uint8_t, 32>, CryptoError> account_salt(std::string_view login_name);

// Argon2id of the password (byte for byte, never trimmed) over the account
// salt, then HKDF-SHA256 to auth_key, wrap_key and verify_key.
std::expected<DerivedKeys, CryptoError> derive(std::string_view login_name, std::string_view password,
                                               KdfWork work);

// Base64 of auth_key from derive(); the derived keys are wiped before returning.
std::expected<std::string, CryptoError> derive_auth_hash(std::string_view login_name, const Secret& password,
                                                         KdfWork work);

// RFC 4648 standard alphabet with "=" padding. Decoding trims Unicode white
// space at both ends, then requires canonical padding and zero trailing bits;
// failure: PayloadInvalid("base64 解码失败").
std::string base64_encode(ByteView bytes);
std::expected<Bytes, CryptoError> base64_decode(std::string_view text);

}  // namespace kdf
}  // namespace zuv::crypto
