/*
 * Reads the account API's answers from JSON text and builds the device description that goes out
 * with requests. Each record's `read` takes one value from a `Reader` by pairing a static table of
 * keys with the members to fill; `deserialize` applies that same `read` to a whole body through
 * `read_whole`. The device list goes through `DeviceView::read` for its elements too, so a device
 * parses alike alone or in a list. In the other direction, `DeviceInfo::local` gathers the
 * description and `to_json` turns it into an object. No state is shared between calls beyond
 * constants; only the host name lookup consults the environment and the system.
 */
#include "zuv/client/api_records.hpp"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <utility>

#include "zuv/json/fields.hpp"
#include "zuv/json/try.hpp"
#include "zuv/json/utf8.hpp"

namespace zuv::client {

namespace {

using json::Field;
using json::is_valid_utf8;
using json::read_whole;
using json::Reader;
using json::Result;

constexpr std::string_view kAppVersion = "0.1.0";
constexpr std::string_view kPlatform = "windows";

// The account records may stop early in their array form: the fields from
// the first optional one on keep their defaults.
template <std::size_t N, class... Slots>
Result<void> read_account_fields(Reader& r, std::string_view name, const std::array<Field, N>& fields,
                                 Slots&... slots) {
    return json::read_fields<json::ArrayForm::UpToOptional>(r, name, fields, slots...);
}

}  // namespace

Result<AuthResponse> AuthResponse::read(Reader& r) {
    static constexpr std::array<Field, 7> fields{
        {{"token"}, {"accountId"}, {"deviceId"}, {"keyVersion"}, {"wrapSalt"}, {"keyCommit"}, {"commitTag"}}};
    AuthResponse v;
    // Keys and members are matched by position, so both lists must keep one order. Swapping
    // `v.account_id` and `v.device_id` would still compile, as both are 64-bit integers, and would
    // silently exchange the two ids.
    ZUV_TRY(read_account_fields(r, "struct AuthResponse", fields, v.token, v.account_id, v.device_id,
                                v.key_version, v.wrap_salt, v.key_commit, v.commit_tag));
    return v;
}

Result<DeviceView> DeviceView::read(Reader& r) {
    static constexpr std::array<Field, 6> fields{
        {{"deviceId"}, {"deviceName"}, {"platform"}, {"lastSeenAt"}, {"revoked"}, {"current"}}};
    DeviceView v;
    ZUV_TRY(read_account_fields(r, "struct DeviceView", fields, v.device_id, v.device_name, v.platform,
                                v.last_seen_at, v.revoked, v.current));
    return v;
}

Result<ErrorBody> ErrorBody::read(Reader& r) {
    // `false` marks a key as optional. `{}` therefore yields two empty texts, and the array form
    // `["x"]` sets `error` to "x" and leaves `message` empty.
    static constexpr std::array<Field, 2> fields{{{"error", false}, {"message", false}}};
    ErrorBody v;
    ZUV_TRY(read_account_fields(r, "struct ErrorBody", fields, v.error, v.message));
    return v;
}

Result<ConflictBody> ConflictBody::read(Reader& r) {
    // Table order is also array order: `[[]]` gives no conflicts and leaves `server_seq` at 0.
    static constexpr std::array<Field, 2> fields{{{"conflicts", false}, {"serverSeq", false}}};
    ConflictBody v;
    ZUV_TRY(read_account_fields(r, "struct ConflictBody", fields, v.conflicts, v.server_seq));
    return v;
}

namespace put_recovery {
Result<Response> Response::read(Reader& r) {
    static constexpr std::array<Field, 1> fields{{{"keyVersion"}}};
    Response v;
    ZUV_TRY(read_account_fields(r, "struct Response", fields, v.key_version));
    return v;
}
Result<Response> Response::deserialize(std::string_view body) { return read_whole<Response>(body); }
}  // namespace put_recovery

namespace recovery_salt {
Result<Salt> Salt::read(Reader& r) {
    static constexpr std::array<Field, 1> fields{{{"recSalt"}}};
    Salt v;
    ZUV_TRY(read_account_fields(r, "struct Salt", fields, v.rec_salt));
    return v;
}
Result<Salt> Salt::deserialize(std::string_view body) { return read_whole<Salt>(body); }
}  // namespace recovery_salt

namespace redeem_recovery {
Result<Response> Response::read(Reader& r) {
    static constexpr std::array<Field, 4> fields{{{"recSalt"}, {"recCommit"}, {"keyVersion"}, {"token"}}};
    Response v;
    ZUV_TRY(
        read_account_fields(r, "struct Response", fields, v.rec_salt, v.rec_commit, v.key_version, v.token));
    return v;
}
Result<Response> Response::deserialize(std::string_view body) { return read_whole<Response>(body); }
}  // namespace redeem_recovery

Result<AuthResponse> AuthResponse::deserialize(std::string_view body) {
    return read_whole<AuthResponse>(body);
}
Result<DeviceView> DeviceView::deserialize(std::string_view body) { return read_whole<DeviceView>(body); }
Result<ErrorBody> ErrorBody::deserialize(std::string_view body) { return read_whole<ErrorBody>(body); }
Result<ConflictBody> ConflictBody::deserialize(std::string_view body) {
    return read_whole<ConflictBody>(body);
}

Result<std::vector<DeviceView>> DeviceView::deserialize_list(std::string_view body) {
    // The outer lambda reads the body's single top-level value as a list, and the inner one reads
    // one element of it.
    return json::read_document<std::vector<DeviceView>>(body, [](Reader& r) {
        return json::read_list<DeviceView>(r, [](Reader& rr) { return DeviceView::read(rr); });
    });
}

DeviceInfo DeviceInfo::local(std::string device_uuid) {
    // Members are initialised by position and all four are strings, so reordering them in
    // `DeviceInfo` would mix up the values without a compile error.
    return DeviceInfo{std::move(device_uuid), hostname_or_unknown(), std::string(kPlatform),
                      std::string(kAppVersion)};
}

json::Value DeviceInfo::to_json() const {
    json::Value v = json::Value::object();
    v["deviceUuid"] = device_uuid;
    v["deviceName"] = device_name;
    v["platform"] = platform;
    v["appVersion"] = app_version;
    return v;
}

std::string detail::hostname_or_unknown(std::optional<std::string_view> system_name) {
    for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
        // A value that is not UTF-8 is passed over and the next variable tried, while an empty one
        // ends the search. Returning copies the text, so the result does not depend on the
        // environment's storage.
        if (const char* value = std::getenv(name); value != nullptr && is_valid_utf8(value)) return value;
    }
    // Unlike the variables above, an empty name here counts as none and falls through to the fixed
    // text.
    if (system_name && !system_name->empty() && is_valid_utf8(*system_name)) return std::string(*system_name);
    return "未知设备";
}

std::string hostname_or_unknown() {
    std::array<char, 256> name{};
    std::optional<std::string_view> system_name;
    // `gethostname` need not terminate a name it cuts short. Offering it 255 of the 256 zeroed
    // bytes keeps the last one zero, so the view always finds an end. On failure `system_name`
    // stays unset.
    if (::gethostname(name.data(), name.size() - 1) == 0) system_name = std::string_view(name.data());
    return detail::hostname_or_unknown(system_name);
}

}  // namespace zuv::client
