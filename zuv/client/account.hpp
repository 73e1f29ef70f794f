// The account flows: registration, sign-in, master-password change, the two
// steps of a recovery with a recovery code, and a fresh recovery code.
//
// Each flow is one synchronous operation over a server backend and, where it
// receives one, the store; the caller holds the store lock for the whole
// flow and installs or updates the session afterwards. The flows take no
// locks, keep no state and print nothing. Every login name is made canonical
// before it is used, on the wire and in the store alike.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "zuv/client/command_error.hpp"
#include "zuv/client/http.hpp"
#include "zuv/client/session.hpp"
#include "zuv/crypto/kdf.hpp"
#include "zuv/crypto/keys.hpp"
#include "zuv/crypto/recovery.hpp"
#include "zuv/store/store.hpp"

namespace zuv::client {

template <class T>
using FlowResult = std::expected<T, CommandError>;

namespace account {

// The texts of the flows.
inline constexpr std::string_view kWrongPasswordOrVault = "密码不对，或者这个账号绑的是另一个密码库";
inline constexpr std::string_view kSamePassword = "新密码和现在的一样，没有必要换";
inline constexpr std::string_view kPasswordTooShort = "新密码太短了，至少 8 个字符";
inline constexpr std::string_view kWrongCurrentPassword = "当前密码不对";
// The server reports another key version after a change (server's, expected).
std::string version_mismatch_after_change(std::int64_t reported, std::int64_t expected);
std::string version_mismatch_after_recovery(std::int64_t reported, std::int64_t expected);
// The server stored a recovery envelope at another version (server's, envelope's).
std::string recovery_version_mismatch(std::int64_t stored, std::int64_t sealed);
// The local vault belongs to another account (stored name, asked-for name).
std::string vault_of_other_account(std::string_view stored, std::string_view asked);
// Registration on a store that is already bound to an account.
std::string already_bound(std::optional<std::string_view> stored_login);

// The shortest new master password, in Unicode scalar values.
inline constexpr std::size_t kMinPasswordChars = 8;

// The work level of every key derivation in the flows: Standard. Only a test
// program lowers it, for its own process, with `testing::set_work_level`.
crypto::KdfWork work_level();
namespace testing {
void set_work_level(crypto::KdfWork work);
}

struct PreparedRecovery {
    crypto::RecoveryCode code;
    crypto::RecoveryEnvelope envelope;
};

// What opening the vault with a recovery code gives back.
struct RecoveryOpened {
    crypto::VaultKey vault_key;
    std::int64_t key_version = 0;
    std::string token;  // the recovery token for completing the recovery
};

// A new account with a new vault key at key version 1, its recovery envelope
// sealed under the given code; binds the store and writes the master
// verifier. Refused on a store already bound to an account.
FlowResult<Session> register_(Backend& backend, store::Store& store, std::string_view login_name,
                              std::string_view password, std::string_view recovery_code,
                              std::string_view device_uuid);

// Signs in, unwraps the vault key from the server's commitment and checks it
// against the stored master verifier (writing one when there is none).
FlowResult<Session> login(Backend& backend, store::Store& store, std::string_view login_name,
                          std::string_view password, std::string_view device_uuid);

// Wraps the session's vault key under the new password at the next key
// version; the backend holds the token of the sign-in made inside.
FlowResult<PasswordChangeResult> change_password(Backend& backend, store::Store& store,
                                                 const VaultSession& vault, std::string_view current_password,
                                                 std::string_view new_password, std::string_view device_uuid);

// Redeems the recovery code and opens the vault key it seals. Writes
// nothing; a vault bound to another account is refused before the server is
// asked.
FlowResult<RecoveryOpened> open_with_recovery(Backend& backend, store::Store& store,
                                              std::string_view login_name, std::string_view recovery_code,
                                              std::string_view device_uuid);

// Sets the new password after opening with a recovery code; run with a
// backend that carries the recovery token.
FlowResult<PasswordChangeResult> complete_recovery(Backend& backend, store::Store& store,
                                                   const VaultSession& vault, std::string_view new_password,
                                                   std::string_view device_uuid);

// A fresh recovery code at the session's key version; the store is not used.
FlowResult<std::string> regenerate_recovery(Backend& backend, const VaultSession& vault);

// A fresh salt from the server and the envelope of the code (a new one when
// none is given) for the key version.
FlowResult<PreparedRecovery> prepare_recovery(Backend& backend, std::string_view login_name,
                                              const crypto::VaultKey& vault_key, std::int64_t key_version,
                                              std::optional<crypto::RecoveryCode> code);

// Stores the envelope on the server, which must report its key version.
FlowResult<void> upload_recovery(Backend& backend, const crypto::RecoveryEnvelope& envelope);

// Signs in again with the given keys; the server must report the expected
// key version. The backend keeps the new token.
FlowResult<void> relogin(Backend& backend, std::string_view login_name, const crypto::DerivedKeys& keys,
                         std::int64_t expected_key_version, std::string_view device_uuid);

// The token of a fresh sign-in with the password; no check, nothing stored.
FlowResult<std::string> relogin_after_password_change(Backend& backend, std::string_view login_name,
                                                      std::string_view password,
                                                      std::string_view device_uuid);

}  // namespace account
}  // namespace zuv::client
