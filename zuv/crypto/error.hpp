#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace zuv::crypto {

// The one error of the vault cryptography and the entry records. Its message()
// is the sentence the user finally sees; callers pass it on unchanged.
class CryptoError {
public:
    enum class Kind : std::uint8_t {
        KdfParams,  // carries the password-hashing library's description
        EmptyAccountName,
        CiphertextTooShort,
        DecryptFailed,
        RecoveryFormat,
        RecoveryChecksum,
        WrappedKeyInvalid,
        PayloadInvalid,  // carries the reason
    };

    CryptoError(Kind kind) : kind_(kind) {}  // NOLINT: a variant without text reads as its kind

    static CryptoError kdf_params(std::string detail) { return {Kind::KdfParams, std::move(detail)}; }
    static CryptoError payload_invalid(std::string detail) {
        return {Kind::PayloadInvalid, std::move(detail)};
    }

    Kind kind() const { return kind_; }
    // The carried text of KdfParams and PayloadInvalid; empty for the others.
    const std::string& detail() const { return detail_; }

    std::string message() const;
    std::string to_string() const { return message(); }

    friend bool operator==(const CryptoError&, const CryptoError&) = default;
    friend std::ostream& operator<<(std::ostream& os, const CryptoError& e) { return os << e.message(); }

private:
    CryptoError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    std::string detail_;
};

}  // namespace zuv::crypto
