// The account API's records: the answers the program reads (`AuthResponse`,
// `DeviceView`, `ErrorBody`, `ConflictBody` and the three recovery answers),
// `DeviceInfo`, which describes this computer in sign-in requests, and the
// inputs of the account requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zuv/json/reader.hpp"
#include "zuv/json/writer.hpp"
#include "zuv/store/sync_dto.hpp"

namespace zuv::client {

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

}  // namespace zuv::client
