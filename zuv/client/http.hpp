// The vault server's HTTP API as the program calls it.
//
// `Backend` is every call the program makes to the server; `BackendClient` is
// its one implementation, blocking HTTP(S) calls over libcurl that send JSON
// bodies (compact, object keys in ascending byte order) and read the answers
// with the strict JSON reader. A backend talks to one server address, holds an
// optional bearer token and its own HTTP handle, and lives for one command or
// one sync pass.
//
// Failures of the account and device calls are `HttpError`s; those of the
// three record-sync calls (the sync engine's server port) are the engine's
// `SyncError`s, converted by `sync_error_from`. The answer
// records of the account API are read here too (`AuthResponse`, `DeviceView`,
// `ErrorBody`, `ConflictBody` and the three recovery answers), and
// `DeviceInfo` describes this computer in sign-in requests.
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

#include "zuv/crypto/secret.hpp"
#include "zuv/json/reader.hpp"
#include "zuv/json/writer.hpp"
#include "zuv/store/sync.hpp"
#include "zuv/store/sync_dto.hpp"

namespace zuv::client {

// ---------------------------------------------------------------------------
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

// ---------------------------------------------------------------------------
// Records of the account API.
//
// Each is read from a whole answer body in object form (the keys below, any
// order, unknown keys skipped, a known key twice refused) or in array form (the
// values in declaration order; missing trailing values take their defaults
// when the first missing one has a default, else the read fails). Integers are
// exact signed 64-bit JSON integers, no field accepts null, and only white
// space may surround the value.

// The answer to registration and sign-in. Every key is required.
struct AuthResponse {
    std::string token;
    std::int64_t account_id = 0;
    std::int64_t device_id = 0;
    std::int64_t key_version = 0;
    std::string wrap_salt;
    std::string key_commit;
    std::string commit_tag;

    static json::Result<AuthResponse> read(json::Reader& r);
    static json::Result<AuthResponse> deserialize(std::string_view body);
    bool operator==(const AuthResponse&) const = default;
};

// One device of the account. Every key is required.
struct DeviceView {
    std::int64_t device_id = 0;
    std::string device_name;
    std::string platform;
    std::int64_t last_seen_at = 0;
    bool revoked = false;
    bool current = false;

    static json::Result<DeviceView> read(json::Reader& r);
    static json::Result<DeviceView> deserialize(std::string_view body);
    // The answer to the device list: a bare JSON array of devices.
    static json::Result<std::vector<DeviceView>> deserialize_list(std::string_view body);
    bool operator==(const DeviceView&) const = default;
};

// The error document of a refused call. Both keys default to empty texts.
struct ErrorBody {
    std::string error;
    std::string message;

    static json::Result<ErrorBody> read(json::Reader& r);
    static json::Result<ErrorBody> deserialize(std::string_view body);
    bool operator==(const ErrorBody&) const = default;
};

// The conflict document of a refused push. Defaults: no conflicts, 0.
struct ConflictBody {
    std::vector<store::sync::dto::Conflict> conflicts;
    std::int64_t server_seq = 0;

    static json::Result<ConflictBody> read(json::Reader& r);
    static json::Result<ConflictBody> deserialize(std::string_view body);
    bool operator==(const ConflictBody&) const = default;
};

namespace put_recovery {
// The answer to a recovery upload.
struct Response {
    std::int64_t key_version = 0;

    static json::Result<Response> read(json::Reader& r);
    static json::Result<Response> deserialize(std::string_view body);
    bool operator==(const Response&) const = default;
};
}  // namespace put_recovery

namespace recovery_salt {
// The answer to a recovery-salt request.
struct Salt {
    std::string rec_salt;

    static json::Result<Salt> read(json::Reader& r);
    static json::Result<Salt> deserialize(std::string_view body);
    bool operator==(const Salt&) const = default;
};
}  // namespace recovery_salt

namespace redeem_recovery {
// The answer to a redemption. Every key is required.
struct Response {
    std::string rec_salt;
    std::string rec_commit;
    std::int64_t key_version = 0;
    std::string token;

    static json::Result<Response> read(json::Reader& r);
    static json::Result<Response> deserialize(std::string_view body);
    bool operator==(const Response&) const = default;
};
}  // namespace redeem_recovery

// This computer, as registration, sign-in and redemption describe it.
struct DeviceInfo {
    std::string device_uuid;
    std::string device_name;
    std::string platform;
    std::string app_version;

    // The given device identifier, `hostname_or_unknown()`, "windows", "0.1.0".
    static DeviceInfo local(std::string device_uuid);

    // An object value; written, its keys read appVersion, deviceName,
    // deviceUuid, platform.
    json::Value to_json() const;
    bool operator==(const DeviceInfo&) const = default;
};

// The value of COMPUTERNAME when it is set and valid UTF-8 (even when empty),
// else that of HOSTNAME under the same condition, else the machine's host
// name when it has a non-empty one in UTF-8 (a Linux session seldom exports
// either variable: without it every device of the account would read the
// same), else "未知设备". Not trimmed.
std::string hostname_or_unknown();

namespace detail {
// The same, with the machine's host name given (none: it has none).
std::string hostname_or_unknown(std::optional<std::string_view> system_name);
}  // namespace detail

// ---------------------------------------------------------------------------
// Request inputs, filled by the account flows. Each field is named after the
// JSON key it fills; the texts are borrowed and sent as they are.

struct RegisterFields {
    std::string_view login_name;
    std::string_view kdf_salt;
    std::string_view auth_hash;
    std::string_view wrap_salt;
    std::string_view key_commit;
    std::string_view commit_tag;
    std::string_view platform;
};

struct ChangeAuthFields {
    std::string_view login_name;  // the credentials in force
    std::string_view auth_hash;
    std::string_view new_auth_hash;
    std::string_view new_kdf_salt;
    std::string_view new_wrap_salt;
    std::string_view new_key_commit;
    std::string_view new_commit_tag;
};

struct CompleteRecoveryFields {
    std::string_view new_auth_hash;
    std::string_view new_kdf_salt;
    std::string_view new_wrap_salt;
    std::string_view new_key_commit;
    std::string_view new_commit_tag;
};

// What a redemption gives back: the answer's four values and the proof sent.
struct RedeemedRecovery {
    std::string rec_salt;
    std::string rec_commit;
    std::int64_t key_version = 0;
    std::string token;
    std::string proof;

    bool operator==(const RedeemedRecovery&) const = default;
};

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

    struct Transport;

private:
    BackendClient(std::string base_url, std::unique_ptr<Transport> transport);

    std::string base_url_;
    std::optional<crypto::Secret> token_;
    std::unique_ptr<Transport> transport_;
};

static_assert(store::sync::SyncApi<BackendClient>);

}  // namespace zuv::client
