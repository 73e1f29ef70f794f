// The vault server's HTTP API as the program calls it.
//
// `Backend` is every call the program makes to the server; `BackendClient` is
// its one implementation, blocking HTTP(S) calls over libcurl that send JSON
// bodies (compact, object keys in ascending byte order) and read the answers
// with the strict JSON reader. A backend talks to one server address, holds an
// optional bearer token and its own HTTP handle, and lives for one command or
// one sync pass.
//
// What a failed call says is in http_error.hpp (`HttpError`, and
// `sync_error_from` for the three record-sync calls); the records the calls
// send and read are in api_records.hpp. Both come with this header.
//
// Two names differ from the API's own because they are C++ keywords: the
// registration call is `register_`, and the fallible constructor of
// `BackendClient` is `BackendClient::create`.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zuv/client/api_records.hpp"
#include "zuv/client/http_error.hpp"
#include "zuv/crypto/secret.hpp"
#include "zuv/store/sync.hpp"
#include "zuv/store/sync_dto.hpp"

namespace zuv::client {

// ---------------------------------------------------------------------------
// Every call to the server, in this order.

class Backend {
public:
    virtual ~Backend() = default;

    virtual const std::string& base_url() const = 0;
    // Replaces the token; none clears it.
    virtual void set_token(std::optional<std::string> token) = 0;
    virtual std::optional<std::string_view> token() const = 0;

    // Adopts the answer's token.
    virtual HttpResult<AuthResponse> register_(const RegisterFields& fields, const DeviceInfo& device) = 0;
    // Adopts the answer's token.
    virtual HttpResult<AuthResponse> login(std::string_view login_name, std::string_view auth_hash,
                                           const DeviceInfo& device) = 0;
    // Without a name a fresh salt; with one, that account's envelope salt.
    virtual HttpResult<std::string> recovery_salt(std::optional<std::string_view> login_name) = 0;
    // The key version the server stored.
    virtual HttpResult<std::int64_t> put_recovery(std::string_view proof, std::string_view rec_salt,
                                                  std::string_view rec_commit) = 0;
    // Leaves the token alone: the recovery token travels in the result.
    virtual HttpResult<RedeemedRecovery> redeem_recovery(std::string_view login_name, std::string_view proof,
                                                         const DeviceInfo& device) = 0;
    virtual HttpResult<void> change_auth(const ChangeAuthFields& fields) = 0;
    // Clears the token once the server has accepted.
    virtual HttpResult<void> complete_recovery(const CompleteRecoveryFields& fields) = 0;
    virtual HttpResult<std::vector<DeviceView>> devices() = 0;
    virtual HttpResult<void> revoke_device(std::int64_t device_id) = 0;

    // The sync engine's server port. A push refused with the server's
    // conflict document fails with Conflicts carrying it.
    virtual store::sync::SyncResult<store::sync::dto::PullResponse> pull(std::int64_t since,
                                                                         std::uint32_t limit) = 0;
    virtual store::sync::SyncResult<store::sync::dto::PushResponse> push(
        const std::vector<store::RecordChange>& changes) = 0;
    virtual store::sync::SyncResult<store::sync::dto::StateResponse> state() = 0;
};

static_assert(store::sync::SyncApi<Backend>);

// The longest answer body a call takes. A longer one, or one announced as
// longer, is refused as soon as that is known.
inline constexpr std::size_t kMaxAnswerBody = 64 * 1024 * 1024;

// The two time limits of a call: sending the request and receiving the
// answer's head; then reading the answer's body, counted from the end of the
// head.
struct HttpLimits {
    std::chrono::milliseconds send{30000};
    std::chrono::milliseconds body{30000};
};

// Initialises libcurl for the whole program, once, through curl::init (the
// updater starts it through the same call): every block libcurl gives back
// (its header lines, request and answer buffers, which hold auth hashes and
// tokens) is wiped first. BackendClient::create calls it. False when libcurl
// cannot be initialised.
bool init_http();

class BackendClient final : public Backend {
public:
    using Limits = HttpLimits;

    // Builds the HTTP handle (user agent "zuv-desktop/0.1.0", certificates
    // verified, redirects not followed, http and https only) and keeps the
    // address with every trailing "/" removed. Fails with Unreachable
    // "builder error" when the handle cannot be built.
    static HttpResult<BackendClient> create(std::string_view server_address, Limits limits = {});

    BackendClient(BackendClient&&) noexcept;
    BackendClient& operator=(BackendClient&&) noexcept;
    ~BackendClient() override;

    const std::string& base_url() const override { return base_url_; }
    // Keeps a wiped copy; the given text is wiped.
    void set_token(std::optional<std::string> token) override;
    std::optional<std::string_view> token() const override;

    HttpResult<AuthResponse> register_(const RegisterFields& fields, const DeviceInfo& device) override;
    HttpResult<AuthResponse> login(std::string_view login_name, std::string_view auth_hash,
                                   const DeviceInfo& device) override;
    HttpResult<std::string> recovery_salt(std::optional<std::string_view> login_name) override;
    HttpResult<std::int64_t> put_recovery(std::string_view proof, std::string_view rec_salt,
                                          std::string_view rec_commit) override;
    HttpResult<RedeemedRecovery> redeem_recovery(std::string_view login_name, std::string_view proof,
                                                 const DeviceInfo& device) override;
    HttpResult<void> change_auth(const ChangeAuthFields& fields) override;
    HttpResult<void> complete_recovery(const CompleteRecoveryFields& fields) override;
    HttpResult<std::vector<DeviceView>> devices() override;
    HttpResult<void> revoke_device(std::int64_t device_id) override;
    store::sync::SyncResult<store::sync::dto::PullResponse> pull(std::int64_t since,
                                                                 std::uint32_t limit) override;
    store::sync::SyncResult<store::sync::dto::PushResponse> push(
        const std::vector<store::RecordChange>& changes) override;
    store::sync::SyncResult<store::sync::dto::StateResponse> state() override;

    // Ends the session on the server; clears the token on a 2xx answer, whose
    // body is not read.
    HttpResult<void> logout();

    // One HTTP exchange on libcurl (transport.hpp, private to the client).
    struct Transport;

private:
    BackendClient(std::string base_url, std::unique_ptr<Transport> transport);

    std::string base_url_;
    std::optional<crypto::Secret> token_;
    std::unique_ptr<Transport> transport_;
};

static_assert(store::sync::SyncApi<BackendClient>);

}  // namespace zuv::client
