// The signed-in state of one account while the vault is unlocked.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "zuv/crypto/keys.hpp"

namespace zuv::client {

class Session {
public:
    // A session without a token.
    static Session with_key_version(std::string login_name, std::string_view server_url,
                                    crypto::VaultKey vault_key, std::int64_t key_version);

    Session(Session&&) noexcept = default;
    ~Session() { clear_token(); }
    // The token this session held is wiped, not just given back.
    Session& operator=(Session&& other) noexcept;

    const std::string& login_name() const { return login_name_; }
    // The server that issued the token; the token is sent to no other.
    const std::string& server_url() const { return server_url_; }
    const crypto::VaultKey& vault_key() const { return vault_key_; }
    std::int64_t key_version() const { return key_version_; }
    const std::optional<std::string>& token() const { return token_; }
    // Whether the token only completes a recovery: the server refuses it for
    // anything else, so no pass runs with it.
    bool recovery_only() const { return recovery_only_; }

    // A sign-in token, usable for everything.
    void set_token(std::string token);
    // The token of an opened recovery, until a sign-in token replaces it.
    void set_recovery_token(std::string token);
    void clear_token();
    void set_key_version(std::int64_t key_version) { key_version_ = key_version; }

    // Session { login_name: "…", server_url: "…", vault_key: <redacted>,
    // token: Some("<set>") | None }: never the key or the token.
    std::string debug() const;
    friend std::ostream& operator<<(std::ostream& out, const Session& session) {
        return out << session.debug();
    }

private:
    Session(std::string login_name, std::string server_url, crypto::VaultKey vault_key,
            std::int64_t key_version)
        : login_name_(std::move(login_name)),
          server_url_(std::move(server_url)),
          vault_key_(std::move(vault_key)),
          key_version_(key_version) {}

    std::string login_name_;
    std::string server_url_;
    crypto::VaultKey vault_key_;
    std::int64_t key_version_;
    std::optional<std::string> token_;
    bool recovery_only_ = false;
};

// What the flows that act on an unlocked vault receive in place of the live
// session: a copy taken under the session lock. Its key wipes itself.
struct VaultSession {
    std::string login_name;
    std::string server_url;  // no flow reads it
    std::int64_t key_version = 0;
    crypto::VaultKey vault_key;

    // The copy the command surface hands to a flow.
    static VaultSession of(const Session& session);
};

// What a password change or a recovery completion gives back.
struct PasswordChangeResult {
    std::string recovery_code{};  // display form, shown to the user once
    std::uint64_t rekeyed_records = 0;

    // {"recovery_code":"…","rekeyed_records":n}
    std::string serialize() const;

    friend bool operator==(const PasswordChangeResult&, const PasswordChangeResult&) = default;
};

}  // namespace zuv::client
