#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "zuv/crypto/error.hpp"
#include "zuv/json/reader.hpp"

namespace zuv::store {

// The error of every store operation (and of the remembered-password file).
// message() is the finished sentence shown to the user unchanged.
class StoreError {
public:
    enum class Kind : std::uint8_t {
        Database,      // the database engine failed
        Json,          // a stored JSON field could not be parsed
        Crypto,        // a decryption failed
        SchemaTooNew,  // the database was written by a newer client
        NotFound,      // no row for an identifier
        Invalid,       // data that breaks a rule
        LockPoisoned,  // the store lock was abandoned by a failing thread
        TooLarge,      // a sealed entry above the size an entry may have
    };

    // `engine_message` is the engine's own text ("database is locked");
    // `code` its extended result code, kept for callers that need to tell
    // failures apart.
    static StoreError database(std::string engine_message, int code = 0);
    static StoreError json(json::Error parse_error);
    static StoreError crypto(crypto::CryptoError error);
    static StoreError schema_too_new(std::int64_t found, std::int64_t supported);
    static StoreError not_found(std::string record_uuid);
    static StoreError invalid(std::string reason);
    static StoreError lock_poisoned();
    // An entry whose sealed payload has `size` bytes, above `limit`.
    static StoreError too_large(std::size_t size, std::size_t limit);

    Kind kind() const noexcept { return kind_; }
    // The carried text: engine message, identifier or reason; the display
    // text of a parse or crypto error; empty for SchemaTooNew, LockPoisoned
    // and TooLarge.
    const std::string& detail() const noexcept { return detail_; }
    // The carried errors of Json and Crypto.
    const json::Error* json_error() const noexcept { return json_ ? &*json_ : nullptr; }
    const crypto::CryptoError* crypto_error() const noexcept { return crypto_ ? &*crypto_ : nullptr; }
    // Extended result code of a Database error, 0 otherwise.
    int code() const noexcept { return code_; }
    std::int64_t found_version() const noexcept { return found_; }
    std::int64_t supported_version() const noexcept { return supported_; }
    // The size and the limit of a TooLarge error, in bytes.
    std::size_t size() const noexcept { return size_; }
    std::size_t limit() const noexcept { return limit_; }

    std::string message() const;

    friend bool operator==(const StoreError&, const StoreError&) = default;

private:
    StoreError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    std::string detail_;
    int code_ = 0;
    std::int64_t found_ = 0;
    std::int64_t supported_ = 0;
    std::size_t size_ = 0;
    std::size_t limit_ = 0;
    std::optional<json::Error> json_;
    std::optional<crypto::CryptoError> crypto_;
};

std::ostream& operator<<(std::ostream& out, const StoreError& error);

}  // namespace zuv::store
