/*
 * Holds the account state of an unlocked vault and limits how its secrets leave it. Replacing a
 * token goes through clear_token, which wipes the text first, and debug reveals only whether a
 * token is set. Flows receive a VaultSession with a cloned key, so they can work without the live
 * session.
 */
#include "zuv/client/session.hpp"

#include "zuv/crypto/secret.hpp"
#include "zuv/json/writer.hpp"

namespace zuv::client {
namespace {

// The text in quotes, with quotes and backslashes escaped.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace

Session Session::with_key_version(std::string login_name, std::string_view server_url,
                                  crypto::VaultKey vault_key, std::int64_t key_version) {
    return Session(std::move(login_name), std::string(server_url), std::move(vault_key), key_version);
}

Session& Session::operator=(Session&& other) noexcept {
    if (this != &other) {
        // Must precede the move into token_, which could otherwise release the old text unwiped.
        // The self-assignment check keeps this from destroying the session's own token.
        clear_token();
        login_name_ = std::move(other.login_name_);
        server_url_ = std::move(other.server_url_);
        vault_key_ = std::move(other.vault_key_);
        key_version_ = other.key_version_;
        token_ = std::move(other.token_);
        recovery_only_ = other.recovery_only_;
        // A moved-from optional still counts as set, so it is emptied explicitly.
        other.token_.reset();
    }
    return *this;
}

void Session::set_token(std::string token) {
    clear_token();
    token_ = std::move(token);
}

void Session::set_recovery_token(std::string token) {
    set_token(std::move(token));
    // Set last, because set_token clears the flag through clear_token.
    recovery_only_ = true;
}

void Session::clear_token() {
    // Wiping comes before reset, after which the text can no longer be reached.
    if (token_) crypto::wipe(*token_);
    token_.reset();
    recovery_only_ = false;
}

std::string Session::debug() const {
    return "Session { login_name: " + quoted(login_name_) + ", server_url: " + quoted(server_url_) +
           ", vault_key: <redacted>, token: " + (token_ ? "Some(\"<set>\")" : "None") + " }";
}

VaultSession VaultSession::of(const Session& session) {
    return VaultSession{.login_name = session.login_name(),
                        .server_url = session.server_url(),
                        .key_version = session.key_version(),
                        .vault_key = session.vault_key().clone()};
}

std::string PasswordChangeResult::serialize() const {
    json::Writer out;
    out.begin_object();
    out.key("recovery_code").string(recovery_code);
    out.key("rekeyed_records").raw(std::to_string(rekeyed_records));
    out.end_object();
    return out.take();
}

}  // namespace zuv::client
