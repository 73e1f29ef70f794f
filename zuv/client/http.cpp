/*
 * Turns each server call into one HTTP exchange and the answer into a typed record or an error. A
 * call builds its JSON members, has body_with_secrets splice in the secret ones, takes a header
 * value from authorization_for when the route needs the token, and hands it all to
 * transport_->exchange. Answers then pass through not_success before their bodies are parsed,
 * except that push and logout make those checks themselves. The shared state is token_:
 * registration and login fill it, a completed recovery and a logout clear it, and set_token does
 * either.
 */
#include "zuv/client/http.hpp"

#include <unicode/ustring.h>

#include <cstdint>
#include <utility>

#include "zuv/client/transport.hpp"
#include "zuv/crypto/secret.hpp"
#include "zuv/curl/init.hpp"
#include "zuv/json/reader.hpp"
#include "zuv/json/try.hpp"
#include "zuv/json/utf8.hpp"

namespace zuv::client {

namespace {

using json::is_valid_utf8;
using json::Reader;
using json::Result;
using transport::Answer;
using transport::BodyFault;
using transport::kBodyError;
using transport::kBuilderError;
using transport::kDecodeError;
using transport::Method;

// The size named in this text repeats kMaxAnswerBody in http.hpp, so the two have to change
// together.
constexpr std::string_view kTooLarge = "回答超过 64 MiB，没有收下";
constexpr std::string_view kNoToken = "还没有登录";
constexpr std::string_view kBadToken = "令牌里有不合法的字符";

// ---------------------------------------------------------------------------
// The lossy reading of answer bodies through ICU: each ill-formed sequence
// becomes U+FFFD. Validity is the shared UTF-8 test.

using json::is_valid_utf8;

std::string lossy_utf8(std::string bytes) {
    // Valid text comes back untouched, without the two conversions. ICU counts lengths in int32_t,
    // so text of more than INT32_MAX / 2 bytes is also returned as it came, before the narrowing
    // cast below.
    if (is_valid_utf8(bytes) || bytes.size() > static_cast<std::size_t>(INT32_MAX / 2)) return bytes;
    const auto n = static_cast<int32_t>(bytes.size());
    // Every input byte gives at most one UTF-16 unit.
    std::u16string wide(static_cast<std::size_t>(n), u'\0');
    int32_t wide_length = 0;
    UErrorCode status = U_ZERO_ERROR;
    // The bytes 61 FF 62 become the units 0061 FFFD 0062, so wide_length is 3. Here the result
    // fills `wide` to its last unit, and ICU reports the missing terminator as a warning, which
    // U_FAILURE does not count as a failure.
    u_strFromUTF8WithSub(wide.data(), n, &wide_length, bytes.data(), n, 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return {};
    // Every UTF-16 unit gives at most three UTF-8 bytes.
    std::string out(static_cast<std::size_t>(wide_length) * 3, '\0');
    int32_t out_length = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, wide.data(), wide_length, &status);
    if (U_FAILURE(status)) return {};
    // Cuts the worst-case buffer down to what was written: for 61 FF 62 that is 5 of 9 bytes,
    // because U+FFFD takes three and each letter one.
    out.resize(static_cast<std::size_t>(out_length));
    return out;
}

// Any one well-formed JSON value and nothing but white space around it. JSON
// text is UTF-8; outside strings it is ASCII anyway, so the whole body must be.
bool is_json(std::string_view body) {
    if (!is_valid_utf8(body)) return false;
    // The callback walks over the value without building anything, so objects, arrays and bare
    // literals all pass. An empty body holds no value and fails.
    auto v = json::read_document<bool>(body, [](Reader& r) -> Result<bool> {
        ZUV_TRY(r.skip_value());
        return true;
    });
    return v.has_value();
}

// A 2xx answer whose body does not read as the record it should be.
HttpError undecodable(const json::Error&) { return HttpError::unreadable(std::string(kDecodeError)); }

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// The body of an answer as text; a body that did not fully arrive reads as
// the empty text.
std::string body_text(const Answer& answer) {
    // Dropping a partial text makes error_from_parts fall back to its defaults rather than report
    // half an error document.
    if (answer.fault != BodyFault::None) return {};
    return lossy_utf8(std::string(answer.body.view()));
}

// An answer over the size limit is refused whatever its status.
HttpError too_large() { return HttpError::unreadable(std::string(kTooLarge)); }

HttpError error_from_parts(std::uint16_t status, std::string_view text) {
    // A refusal keeps its status even when its body is no error document: a 502 carrying an HTML
    // page becomes a refusal with status 502 and the error code "unknown".
    ErrorBody body = ErrorBody::deserialize(text).value_or(ErrorBody{});
    if (body.error.empty()) body.error = "unknown";
    return HttpError::refused(status, std::move(body.error), std::move(body.message));
}

// Called once a fault is known. Only TooLarge and Broken have texts of their own; whatever else
// arrives here reads as a decoding failure.
HttpError body_failure(BodyFault fault) {
    if (fault == BodyFault::TooLarge) return too_large();
    return HttpError::unreadable(std::string(fault == BodyFault::Broken ? kBodyError : kDecodeError));
}

// The refusal of an answer that is not a complete 2xx answer, if it is not.
std::optional<HttpError> not_success(const Answer& answer) {
    // The order decides what the caller learns. Size outranks status, and a bad status outranks a
    // damaged body, so a 401 whose body broke off is still reported as a 401. Only a 2xx answer
    // gets as far as the third check.
    if (answer.fault == BodyFault::TooLarge) return too_large();
    if (!is_success(answer.status)) return error_from_parts(answer.status, body_text(answer));
    if (answer.fault != BodyFault::None) return body_failure(answer.fault);
    return std::nullopt;
}

// The record of a 2xx answer, or the refusal of any other.
template <class T>
HttpResult<T> decode(const Answer& answer) {
    if (auto refused = not_success(answer)) return std::unexpected(std::move(*refused));
    // The body is parsed as received, without the U+FFFD replacement that error texts get. The
    // parser's own message is dropped in favour of the fixed decoding text.
    ZUV_TRY_ASSIGN(T record, T::deserialize(answer.body.view()), undecodable);
    return record;
}

// A 2xx answer whose body must be JSON of any shape, discarded.
HttpResult<void> expect_success(const Answer& answer) {
    if (auto refused = not_success(answer)) return std::unexpected(std::move(*refused));
    if (!is_json(answer.body.view()))
        return std::unexpected(HttpError::unreadable(std::string(kDecodeError)));
    return {};
}

// The body text of a request whose members named in `secrets` carry a
// secret: `body` holds the other members; the secrets are written straight
// into the final text, which is built in one piece of the right size, so no
// buffer that held one is given back unwiped. The object's keys stay in
// ascending order.
std::string body_with_secrets(json::Value body,
                              std::initializer_list<std::pair<std::string_view, std::string_view>> secrets) {
    // Each secret member first holds a marker that no text of ours contains.
    std::vector<std::string> markers;
    std::vector<std::string> written;
    markers.reserve(secrets.size());
    written.reserve(secrets.size());
    std::size_t i = 0;
    for (const auto& [key, secret] : secrets) {
        // The index keeps the markers apart. What is searched for later is the escaped form with
        // its closing quote, because that is how dump() writes it, and the quote stops marker 1
        // from matching inside marker 10.
        std::string marker = "\x01zuv secret " + std::to_string(i++);
        body[key] = marker;
        std::string shown;
        json::write_string(shown, marker);
        markers.push_back(std::move(shown));
        std::string text;
        // Reserving the worst case up front, 62 bytes for a 10-byte secret, keeps the string from
        // growing, since growing would free a buffer that still held part of the secret.
        text.reserve(6 * secret.size() + 2);  // the longest escape is six bytes
        json::write_string(text, secret);
        written.push_back(std::move(text));
    }
    const std::string skeleton = body.dump();
    std::size_t size = skeleton.size();
    // The difference may wrap below zero, but unsigned arithmetic brings the sum out right. With
    // authHash as the sole member and the secret "ab", the skeleton has 33 bytes, the marker 20
    // and the written secret 4, which gives 17, the length of {"authHash":"ab"}.
    for (std::size_t k = 0; k < markers.size(); ++k) size += written[k].size() - markers[k].size();
    std::string out;
    out.reserve(size);
    std::size_t from = 0;
    for (;;) {
        std::size_t at = std::string::npos;
        std::size_t which = 0;
        // Finds the leftmost marker still ahead. The secrets may be listed in another order than
        // the sorted keys of the skeleton, so list order cannot be relied on. npos is the largest
        // size_t, so the first hit always beats it.
        for (std::size_t k = 0; k < markers.size(); ++k) {
            const std::size_t found = skeleton.find(markers[k], from);
            if (found < at) {
                at = found;
                which = k;
            }
        }
        if (at == std::string::npos) break;
        out.append(skeleton, from, at - from);
        out += written[which];
        // The search moves on through the skeleton alone. Secrets go only into `out`, so one that
        // happened to contain a marker's text would not be replaced again.
        from = at + markers[which].size();
    }
    out.append(skeleton, from);
    // These copies are done with once they are spliced in; `out` still carries the secrets and
    // passes to the request.
    for (auto& text : written) crypto::wipe(text);
    return out;
}

std::string compact(const json::Value& v) { return v.dump(); }
}  // namespace

bool init_http() { return curl::init(); }

BackendClient::BackendClient(std::string base_url, std::unique_ptr<Transport> transport)
    : base_url_(std::move(base_url)), transport_(std::move(transport)) {}

BackendClient::BackendClient(BackendClient&&) noexcept = default;
BackendClient& BackendClient::operator=(BackendClient&&) noexcept = default;
// Defaulted here and not in the header, where Transport is only declared: destroying or moving the
// unique_ptr needs the complete type. A moved-from client has no transport, so no call may be made
// on it.
BackendClient::~BackendClient() = default;

HttpResult<BackendClient> BackendClient::create(std::string_view server_address, Limits limits) {
    // libcurl has to be initialised before Transport::open builds a handle on it. Both failures
    // give the same error.
    if (!init_http()) return std::unexpected(HttpError::unreachable(std::string(kBuilderError)));

    auto transport = Transport::open(limits);
    if (transport == nullptr) return std::unexpected(HttpError::unreachable(std::string(kBuilderError)));

    // Each path begins with "/", so "host//" is cut to "host" and joins as "host/v1/login" without
    // a doubled slash.
    std::string_view base = server_address;
    while (base.ends_with('/')) base.remove_suffix(1);
    return BackendClient(std::string(base), std::move(transport));
}

std::optional<std::string_view> BackendClient::token() const {
    if (!token_) return std::nullopt;
    // The view owns nothing, so it must not be kept across a call that replaces or clears token_.
    return token_->expose();
}

void BackendClient::set_token(std::optional<std::string> token) {
    if (!token) {
        token_.reset();
        return;
    }
    // The copy comes first, because wiping destroys the text it is made from.
    token_ = crypto::Secret::from(*token);
    crypto::wipe(*token);
}

namespace {

// The Authorization header's value for the token, refused before anything is
// sent when there is no token or when a byte of it could break the header
// (a control character other than the tab, or DEL).
HttpResult<std::string> authorization_for(const std::optional<crypto::Secret>& token) {
    if (!token) return std::unexpected(HttpError::unreachable(std::string(kNoToken)));
    const std::string_view text = token->expose();
    // The unsigned type matters: as a signed char, a byte such as 0xE4 would be negative, fall
    // below 0x20 and be refused. Carriage return and line feed, which would end the header line,
    // are caught by the range test.
    for (unsigned char c : text) {
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            return std::unexpected(HttpError::unreachable(std::string(kBadToken)));
    }
    std::string value;
    // "Bearer " is 7 bytes, so neither append has to reallocate and leave a copy of the token in a
    // freed buffer.
    value.reserve(7 + text.size());  // built in place; the request wipes it
    value += "Bearer ";
    value += text;
    return value;
}

}  // namespace

HttpResult<AuthResponse> BackendClient::register_(const RegisterFields& fields, const DeviceInfo& device) {
    json::Value body = json::Value::object();
    body["loginName"] = fields.login_name;
    body["kdfSalt"] = fields.kdf_salt;
    body["wrapSalt"] = fields.wrap_salt;
    body["keyCommit"] = fields.key_commit;
    body["commitTag"] = fields.commit_tag;
    body["platform"] = fields.platform;
    body["device"] = device.to_json();
    ZUV_TRY_ASSIGN(const Answer answer,
                   transport_->exchange({Method::Post, base_url_ + "/v1/register",
                                         body_with_secrets(std::move(body), {{"authHash", fields.auth_hash}}),
                                         std::nullopt}));
    auto auth = decode<AuthResponse>(answer);
    // Only a fully decoded answer replaces the token; after any failure the earlier one stays in
    // place. The returned record holds its own copy of the text.
    if (auth) token_ = crypto::Secret::from(auth->token);
    return auth;
}

HttpResult<AuthResponse> BackendClient::login(std::string_view login_name, std::string_view auth_hash,
                                              const DeviceInfo& device) {
    json::Value body = json::Value::object();
    body["loginName"] = login_name;
    body["device"] = device.to_json();
    ZUV_TRY_ASSIGN(
        const Answer answer,
        transport_->exchange({Method::Post, base_url_ + "/v1/login",
                              body_with_secrets(std::move(body), {{"authHash", auth_hash}}), std::nullopt}));
    auto auth = decode<AuthResponse>(answer);
    // As with registration, a refused login leaves an existing token as it was.
    if (auth) token_ = crypto::Secret::from(auth->token);
    return auth;
}

HttpResult<std::string> BackendClient::recovery_salt(std::optional<std::string_view> login_name) {
    std::string path = "/v1/recovery/code";
    // Without escaping, a "&" or "#" in the name would end the query value early.
    if (login_name) path += "?login_name=" + transport_->escape(*login_name);
    ZUV_TRY_ASSIGN(const Answer answer,
                   transport_->exchange({Method::Get, base_url_ + path, std::nullopt, std::nullopt}));
    ZUV_TRY_ASSIGN(auto salt, decode<recovery_salt::Salt>(answer));
    // A member of a local is not moved implicitly on return, so the move is spelled out to avoid a
    // copy.
    return std::move(salt.rec_salt);
}

HttpResult<std::int64_t> BackendClient::put_recovery(std::string_view proof, std::string_view rec_salt,
                                                     std::string_view rec_commit) {
    json::Value body = json::Value::object();
    body["recSalt"] = rec_salt;
    body["recCommit"] = rec_commit;
    // Done before the exchange, so a client without a usable token fails without sending anything.
    ZUV_TRY_ASSIGN(std::string auth, authorization_for(token_));
    ZUV_TRY_ASSIGN(
        const Answer answer,
        transport_->exchange({Method::Post, base_url_ + "/v1/recovery",
                              body_with_secrets(std::move(body), {{"proof", proof}}), std::move(auth)}));
    ZUV_TRY_ASSIGN(const auto response, decode<put_recovery::Response>(answer));
    return response.key_version;
}

HttpResult<RedeemedRecovery> BackendClient::redeem_recovery(std::string_view login_name,
                                                            std::string_view proof,
                                                            const DeviceInfo& device) {
    json::Value body = json::Value::object();
    body["loginName"] = login_name;
    body["device"] = device.to_json();
    ZUV_TRY_ASSIGN(
        const Answer answer,
        transport_->exchange({Method::Post, base_url_ + "/v1/recovery/redeem",
                              body_with_secrets(std::move(body), {{"proof", proof}}), std::nullopt}));
    ZUV_TRY_ASSIGN(auto response, decode<redeem_recovery::Response>(answer));
    // The proof is the caller's own argument handed back, not something the server sent. To finish
    // the recovery, the caller passes the token in this result to set_token and then calls
    // complete_recovery.
    return RedeemedRecovery{std::move(response.rec_salt), std::move(response.rec_commit),
                            response.key_version, std::move(response.token), std::string(proof)};
}

HttpResult<void> BackendClient::change_auth(const ChangeAuthFields& fields) {
    json::Value body = json::Value::object();
    body["loginName"] = fields.login_name;
    body["newKdfSalt"] = fields.new_kdf_salt;
    body["newWrapSalt"] = fields.new_wrap_salt;
    body["newKeyCommit"] = fields.new_key_commit;
    body["newCommitTag"] = fields.new_commit_tag;
    // No Authorization value is passed: the current hash in the body stands in for it. Both hashes
    // are spliced in as secrets, and token_ is neither read nor changed.
    ZUV_TRY_ASSIGN(
        const Answer answer,
        transport_->exchange({Method::Post, base_url_ + "/v1/change-auth",
                              body_with_secrets(std::move(body), {{"authHash", fields.auth_hash},
                                                                  {"newAuthHash", fields.new_auth_hash}}),
                              std::nullopt}));
    // The content is discarded but still has to be JSON, so a 2xx answer with an empty body counts
    // as a failure.
    return expect_success(answer);
}

HttpResult<void> BackendClient::complete_recovery(const CompleteRecoveryFields& fields) {
    json::Value body = json::Value::object();
    body["newKdfSalt"] = fields.new_kdf_salt;
    body["newWrapSalt"] = fields.new_wrap_salt;
    body["newKeyCommit"] = fields.new_key_commit;
    body["newCommitTag"] = fields.new_commit_tag;
    ZUV_TRY_ASSIGN(std::string auth, authorization_for(token_));
    ZUV_TRY_ASSIGN(
        const Answer answer,
        transport_->exchange({Method::Post, base_url_ + "/v1/complete-recovery",
                              body_with_secrets(std::move(body), {{"newAuthHash", fields.new_auth_hash}}),
                              std::move(auth)}));
    auto ok = expect_success(answer);
    // On failure the token stays, so the same client can try again.
    if (ok) token_.reset();
    return ok;
}

HttpResult<std::vector<DeviceView>> BackendClient::devices() {
    ZUV_TRY_ASSIGN(std::string auth, authorization_for(token_));
    ZUV_TRY_ASSIGN(const Answer answer, transport_->exchange({Method::Get, base_url_ + "/v1/devices",
                                                              std::nullopt, std::move(auth)}));
    if (auto refused = not_success(answer)) return std::unexpected(std::move(*refused));
    // The body is a list, read by deserialize_list, so decode<T> does not fit and its two steps
    // are repeated here.
    ZUV_TRY_ASSIGN(auto list, DeviceView::deserialize_list(answer.body.view()), undecodable);
    return list;
}

HttpResult<void> BackendClient::revoke_device(std::int64_t device_id) {
    ZUV_TRY_ASSIGN(std::string auth, authorization_for(token_));
    ZUV_TRY_ASSIGN(
        const Answer answer,
        transport_->exchange({Method::Delete, base_url_ + "/v1/devices/" + std::to_string(device_id),
                              std::nullopt, std::move(auth)}));
    return expect_success(answer);
}

namespace {

// The record of a 2xx answer as the sync engine takes it.
template <class T>
store::sync::SyncResult<T> sync_decode(const Answer& answer) {
    ZUV_TRY_ASSIGN(T record, decode<T>(answer), sync_error_from);
    return record;
}

}  // namespace

store::sync::SyncResult<store::sync::dto::PullResponse> BackendClient::pull(std::int64_t since,
                                                                            std::uint32_t limit) {
    json::Value body = json::Value::object();
    body["since"] = since;
    // Every uint32_t value fits in int64_t, so the widening loses nothing.
    body["limit"] = static_cast<std::int64_t>(limit);
    // The third argument converts the HttpError, so a missing token reaches the sync engine as one
    // of its own errors.
    ZUV_TRY_ASSIGN(std::string auth, authorization_for(token_), sync_error_from);
    ZUV_TRY_ASSIGN(
        const Answer answer,
        transport_->exchange({Method::Post, base_url_ + "/v1/records/pull", compact(body), std::move(auth)}),
        sync_error_from);
    return sync_decode<store::sync::dto::PullResponse>(answer);
}

store::sync::SyncResult<store::sync::dto::StateResponse> BackendClient::state() {
    ZUV_TRY_ASSIGN(std::string auth, authorization_for(token_), sync_error_from);
    ZUV_TRY_ASSIGN(
        const Answer answer,
        transport_->exchange({Method::Get, base_url_ + "/v1/state", std::nullopt, std::move(auth)}),
        sync_error_from);
    return sync_decode<store::sync::dto::StateResponse>(answer);
}

store::sync::SyncResult<store::sync::dto::PushResponse> BackendClient::push(
    const std::vector<store::RecordChange>& changes) {
    using store::sync::SyncError;
    json::Value body = json::Value::object();
    body["changes"] = store::RecordChange::serialize_list(changes);
    ZUV_TRY_ASSIGN(std::string auth, authorization_for(token_), sync_error_from);
    ZUV_TRY_ASSIGN(
        const Answer answer,
        transport_->exchange({Method::Post, base_url_ + "/v1/records/push", compact(body), std::move(auth)}),
        sync_error_from);

    // push cannot use decode, because a 409 carries a conflict document that must be read before
    // the general refusal. The size check still comes first.
    if (answer.fault == BodyFault::TooLarge) return std::unexpected(sync_error_from(too_large()));
    // The body as text first, whatever the status.
    const std::string text = body_text(answer);
    // A 409 whose body is no conflict document falls through and is reported as an ordinary
    // refusal with status 409.
    if (answer.status == 409) {
        if (auto conflict = ConflictBody::deserialize(text)) {
            return std::unexpected(SyncError::conflicts(
                store::sync::ConflictError{std::move(conflict->conflicts), conflict->server_seq}));
        }
    }
    if (!is_success(answer.status))
        return std::unexpected(sync_error_from(error_from_parts(answer.status, text)));
    // There is no separate check for a body that broke off: body_text has made it empty, so it
    // fails here as unparsable.
    auto response = store::sync::dto::PushResponse::deserialize(text);
    if (!response)
        return std::unexpected(SyncError::failed("推送的响应看不懂：" + response.error().to_string()));
    return std::move(*response);
}

HttpResult<void> BackendClient::logout() {
    ZUV_TRY_ASSIGN(std::string auth, authorization_for(token_));
    // The flag tells the transport not to read a 2xx body, so expect_success, which demands JSON,
    // would not do here.
    ZUV_TRY_ASSIGN(const Answer answer,
                   transport_->exchange({Method::Post, base_url_ + "/v1/logout", std::nullopt,
                                         std::move(auth), /*skip_success_body=*/true}));
    if (answer.fault == BodyFault::TooLarge) return std::unexpected(too_large());
    if (!is_success(answer.status))
        return std::unexpected(error_from_parts(answer.status, body_text(answer)));
    // Reached only after a 2xx status. A refused or failed logout keeps the token, and the call
    // can be repeated.
    token_.reset();
    return {};
}

}  // namespace zuv::client
