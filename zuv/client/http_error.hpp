// What a failed server call says, and how the sync engine reads it.
//
// Failures of the account and device calls are `HttpError`s; those of the
// three record-sync calls (the sync engine's server port) are the engine's
// `SyncError`s, converted by `sync_error_from`.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>

#include "zuv/store/sync.hpp"

namespace zuv::client {

// Failure of a server call.
class HttpError {
public:
    enum class Kind : std::uint8_t {
        Unreachable,  // no answer: the client, the address, the connection, TLS, a time limit, or no usable
                      // token
        Refused,      // an answer whose status lies outside 200 to 299
        Unreadable,   // a 2xx answer whose body does not decode
    };

    static HttpError unreachable(std::string text);
    static HttpError refused(std::uint16_t status, std::string error, std::string message);
    static HttpError unreadable(std::string text);

    Kind kind() const noexcept { return kind_; }
    // The carried text of Unreachable and Unreadable; empty for Refused.
    const std::string& text() const noexcept { return text_; }
    // The status, error code and message of Refused (0 and empty otherwise).
    std::uint16_t status() const noexcept { return status_; }
    const std::string& error_code() const noexcept { return error_; }
    const std::string& server_message() const noexcept { return message_; }

    // The display text shown to the user.
    std::string message() const;
    std::string to_string() const { return message(); }

    friend bool operator==(const HttpError&, const HttpError&) = default;

private:
    HttpError(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::string text_;
    std::uint16_t status_ = 0;
    std::string error_;
    std::string message_;
};

std::ostream& operator<<(std::ostream& out, const HttpError& error);

template <class T>
using HttpResult = std::expected<T, HttpError>;

// The sync engine's view of a failed call: Unreachable is Network and
// Unreadable is Failed, each with the carried text; a refusal maps by its
// status (401 and 403 Unauthorized; 409 "conflict" an empty Conflicts; 429
// and 5xx Network; 400, 404, 413, 422, another 409 and any other status
// Failed, with texts naming the code and the message).
store::sync::SyncError sync_error_from(const HttpError& error);

}  // namespace zuv::client
