// The error record of every desktop command and of the client operations the
// commands call: one finished sentence for the user, nothing else. Errors of
// the lower layers become command errors with their display text unchanged.
#pragma once

#include <iosfwd>
#include <string>

#include "zuv/client/http.hpp"
#include "zuv/crypto/error.hpp"
#include "zuv/json/writer.hpp"
#include "zuv/store/error.hpp"

namespace zuv::client {

class CommandError {
public:
    explicit CommandError(std::string message) : message_(std::move(message)) {}

    // The error's display text, word for word.
    static CommandError from(const HttpError& error) { return CommandError(error.message()); }
    static CommandError from(const store::StoreError& error) { return CommandError(error.message()); }
    static CommandError from(const crypto::CryptoError& error) { return CommandError(error.message()); }

    const std::string& message() const noexcept { return message_; }
    std::string to_string() const { return message_; }

    // {"message": text}
    json::Value to_json() const;

    friend bool operator==(const CommandError&, const CommandError&) = default;

private:
    std::string message_;
};

std::ostream& operator<<(std::ostream& out, const CommandError& error);

}  // namespace zuv::client
