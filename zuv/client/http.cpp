#include "zuv/client/http.hpp"

#include "zuv/crypto/secret.hpp"
#include "zuv/curl/init.hpp"
#include "zuv/json/fields.hpp"
#include "zuv/json/utf8.hpp"

#include <curl/curl.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <ostream>
#include <utility>

namespace zuv::client {

namespace {

using json::Field;
using json::Reader;
using json::Result;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kUserAgent = "zuv-desktop/0.1.0";
constexpr std::string_view kAppVersion = "0.1.0";
constexpr std::string_view kPlatform = "windows";

constexpr std::string_view kBuilderError = "builder error";
constexpr std::string_view kSendError = "error sending request";
constexpr std::string_view kDecodeError = "error decoding response body";
constexpr std::string_view kBodyError = "error reading response body";
constexpr std::string_view kTooLarge = "回答超过 64 MiB，没有收下";
constexpr std::string_view kNoToken = "还没有登录";
constexpr std::string_view kBadToken = "令牌里有不合法的字符";

std::string for_url(std::string_view description, std::string_view url) {
    std::string out(description);
    out += " for url (";
    out += url;
    out += ")";
    return out;
}

// ---------------------------------------------------------------------------
// The lossy reading of answer bodies through ICU: each ill-formed sequence
// becomes U+FFFD. Validity is the shared UTF-8 test.

using json::is_valid_utf8;

std::string lossy_utf8(std::string bytes) {
    if (is_valid_utf8(bytes) || bytes.size() > static_cast<std::size_t>(INT32_MAX / 2)) return bytes;
    const auto n = static_cast<int32_t>(bytes.size());
    // Every input byte gives at most one UTF-16 unit.
    std::u16string wide(static_cast<std::size_t>(n), u'\0');
    int32_t wide_length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(wide.data(), n, &wide_length, bytes.data(), n, 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return {};
    // Every UTF-16 unit gives at most three UTF-8 bytes.
    std::string out(static_cast<std::size_t>(wide_length) * 3, '\0');
    int32_t out_length = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, wide.data(), wide_length, &status);
    if (U_FAILURE(status)) return {};
    out.resize(static_cast<std::size_t>(out_length));
    return out;
}

// ---------------------------------------------------------------------------
// Record reading.

// The account records may stop early in their array form: the fields from
// the first optional one on keep their defaults.
template <std::size_t N, class... Slots>
Result<void> read_account_fields(Reader& r, std::string_view name, const std::array<Field, N>& fields,
                                 Slots&... slots) {
    return json::read_fields<json::ArrayForm::UpToOptional>(r, name, fields, slots...);
}

using json::read_whole;

// Any one well-formed JSON value and nothing but white space around it. JSON
// text is UTF-8; outside strings it is ASCII anyway, so the whole body must be.
bool is_json(std::string_view body) {
    if (!is_valid_utf8(body)) return false;
    auto v = json::read_document<bool>(body, [](Reader& r) -> Result<bool> {
        if (auto s = r.skip_value(); !s) return std::unexpected(std::move(s.error()));
        return true;
    });
    return v.has_value();
}

}  // namespace

// ---------------------------------------------------------------------------
// HttpError

HttpError HttpError::unreachable(std::string text) {
    HttpError e(Kind::Unreachable);
    e.text_ = std::move(text);
    return e;
}

HttpError HttpError::refused(std::uint16_t status, std::string error, std::string message) {
    HttpError e(Kind::Refused);
    e.status_ = status;
    e.error_ = std::move(error);
    e.message_ = std::move(message);
    return e;
}

HttpError HttpError::unreadable(std::string text) {
    HttpError e(Kind::Unreadable);
    e.text_ = std::move(text);
    return e;
}

std::string HttpError::message() const {
    switch (kind_) {
        case Kind::Unreachable:
            return "连不上服务器：" + text_;
        case Kind::Refused:
            return "服务器返回 " + std::to_string(status_) + "（" + error_ + "）：" + message_;
        case Kind::Unreadable:
            return "服务器的回答看不懂：" + text_;
    }
    return {};
}

std::ostream& operator<<(std::ostream& out, const HttpError& error) { return out << error.message(); }

store::sync::SyncError sync_error_from(const HttpError& error) {
    using store::sync::SyncError;
    switch (error.kind()) {
        case HttpError::Kind::Unreachable:
            return SyncError::network(error.text());
        case HttpError::Kind::Unreadable:
            return SyncError::failed(error.text());
        case HttpError::Kind::Refused:
            break;
    }
    const std::uint16_t status = error.status();
    const std::string& code = error.error_code();
    const std::string& message = error.server_message();
    switch (status) {
        case 400:
        case 404:
        case 422:
            return SyncError::failed(code + "：" + message);
        case 413:
            return SyncError::too_large(code + "：" + message);
        case 401:
        case 403:
            return SyncError::unauthorized();
        case 409:
            if (code == "conflict") return SyncError::conflicts({});
            return SyncError::failed("库身份对不上（" + code + "）：" + message);
        case 429:
            return SyncError::network("请求太频繁：" + message);
        default:
            break;
    }
    if (status >= 500) return SyncError::network("服务端错误 " + std::to_string(status) + "：" + message);
    return SyncError::failed("未预期的状态码 " + std::to_string(status) + "（" + code + "）：" + message);
}

// ---------------------------------------------------------------------------
// Records

Result<AuthResponse> AuthResponse::read(Reader& r) {
    static constexpr std::array<Field, 7> fields{
        {{"token"}, {"accountId"}, {"deviceId"}, {"keyVersion"}, {"wrapSalt"}, {"keyCommit"}, {"commitTag"}}};
    AuthResponse v;
    if (auto ok = read_account_fields(r, "struct AuthResponse", fields, v.token, v.account_id, v.device_id,
                                      v.key_version, v.wrap_salt, v.key_commit, v.commit_tag);
        !ok)
        return std::unexpected(std::move(ok.error()));
    return v;
}

Result<DeviceView> DeviceView::read(Reader& r) {
    static constexpr std::array<Field, 6> fields{
        {{"deviceId"}, {"deviceName"}, {"platform"}, {"lastSeenAt"}, {"revoked"}, {"current"}}};
    DeviceView v;
    if (auto ok = read_account_fields(r, "struct DeviceView", fields, v.device_id, v.device_name, v.platform,
                                      v.last_seen_at, v.revoked, v.current);
        !ok)
        return std::unexpected(std::move(ok.error()));
    return v;
}

Result<ErrorBody> ErrorBody::read(Reader& r) {
    static constexpr std::array<Field, 2> fields{{{"error", false}, {"message", false}}};
    ErrorBody v;
    if (auto ok = read_account_fields(r, "struct ErrorBody", fields, v.error, v.message); !ok)
        return std::unexpected(std::move(ok.error()));
    return v;
}

Result<ConflictBody> ConflictBody::read(Reader& r) {
    static constexpr std::array<Field, 2> fields{{{"conflicts", false}, {"serverSeq", false}}};
    ConflictBody v;
    if (auto ok = read_account_fields(r, "struct ConflictBody", fields, v.conflicts, v.server_seq); !ok)
        return std::unexpected(std::move(ok.error()));
    return v;
}

namespace put_recovery {
Result<Response> Response::read(Reader& r) {
    static constexpr std::array<Field, 1> fields{{{"keyVersion"}}};
    Response v;
    if (auto ok = read_account_fields(r, "struct Response", fields, v.key_version); !ok)
        return std::unexpected(std::move(ok.error()));
    return v;
}
Result<Response> Response::deserialize(std::string_view body) { return read_whole<Response>(body); }
}  // namespace put_recovery

namespace recovery_salt {
Result<Salt> Salt::read(Reader& r) {
    static constexpr std::array<Field, 1> fields{{{"recSalt"}}};
    Salt v;
    if (auto ok = read_account_fields(r, "struct Salt", fields, v.rec_salt); !ok)
        return std::unexpected(std::move(ok.error()));
    return v;
}
Result<Salt> Salt::deserialize(std::string_view body) { return read_whole<Salt>(body); }
}  // namespace recovery_salt

namespace redeem_recovery {
Result<Response> Response::read(Reader& r) {
    static constexpr std::array<Field, 4> fields{{{"recSalt"}, {"recCommit"}, {"keyVersion"}, {"token"}}};
    Response v;
    if (auto ok = read_account_fields(r, "struct Response", fields, v.rec_salt, v.rec_commit, v.key_version,
                                      v.token);
        !ok)
        return std::unexpected(std::move(ok.error()));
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
    return json::read_document<std::vector<DeviceView>>(body, [](Reader& r) {
        return json::read_list<DeviceView>(r, [](Reader& rr) { return DeviceView::read(rr); });
    });
}

DeviceInfo DeviceInfo::local(std::string device_uuid) {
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
        if (const char* value = std::getenv(name); value != nullptr && is_valid_utf8(value)) return value;
    }
    if (system_name && !system_name->empty() && is_valid_utf8(*system_name)) return std::string(*system_name);
    return "未知设备";
}

std::string hostname_or_unknown() {
    std::array<char, 256> name{};
    std::optional<std::string_view> system_name;
    if (::gethostname(name.data(), name.size() - 1) == 0) system_name = std::string_view(name.data());
    return detail::hostname_or_unknown(system_name);
}

// ---------------------------------------------------------------------------
// Transport: one libcurl easy handle, driven through a multi handle of its own
// so that the two time limits can be kept separately: the first from the start
// of the call to the end of the answer's head, the second from there to the
// end of the body.

namespace {

enum class Method { Get, Post, Delete };

enum class BodyFault {
    None,
    TimedOut,  // the body did not arrive within its time limit
    Broken,    // the transfer failed while the body arrived
    TooLarge,  // the body was, or was announced as, longer than kMaxAnswerBody
};

struct Answer {
    std::uint16_t status = 0;
    // Bytes as received. An answer may carry a token: the buffer wipes every
    // copy it leaves behind when it grows.
    crypto::SecretBytes body;
    BodyFault fault = BodyFault::None;
};

// A request. The body and the header value may hold a secret (an auth hash,
// a token); both are wiped once the request has been sent.
struct Request {
    Method method = Method::Get;
    std::string url;
    std::optional<std::string> body;           // sent as application/json
    std::optional<std::string> authorization;  // the header's value
    bool skip_success_body = false;            // a 2xx answer ends with its head

    Request(Method method, std::string url, std::optional<std::string> body,
            std::optional<std::string> authorization, bool skip_success_body = false)
        : method(method),
          url(std::move(url)),
          body(std::move(body)),
          authorization(std::move(authorization)),
          skip_success_body(skip_success_body) {}
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    ~Request() {
        if (body) crypto::wipe(*body);
        if (authorization) crypto::wipe(*authorization);
    }
};

// What the callbacks see of one transfer.
struct Exchange {
    std::chrono::milliseconds body_limit{};
    bool skip_success_body = false;
    long pending_status = 0;
    bool head_done = false;
    bool too_large = false;
    std::uint16_t status = 0;
    Clock::time_point body_deadline{};
    crypto::SecretBytes body;
};

// The value of a "Content-Length:" header line, if the line is one and its
// value is a plain decimal number; nothing else is looked at.
std::optional<std::uint64_t> content_length_of(std::string_view line) {
    constexpr std::string_view name = "content-length:";
    if (line.size() < name.size()) return std::nullopt;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = line[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != name[i]) return std::nullopt;
    }
    std::string_view value = line.substr(name.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() &&
           (value.back() == '\n' || value.back() == '\r' || value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, c - '0', &n))
            return std::numeric_limits<std::uint64_t>::max();
    }
    return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    if (x->head_done) return n;  // trailers
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // "HTTP/1.1 200 OK": the three digits after the first blank.
        const auto blank = line.find(' ');
        long code = 0;
        if (blank != std::string_view::npos) {
            for (std::size_t i = blank + 1; i < line.size() && i < blank + 4; ++i) {
                const char c = line[i];
                if (c < '0' || c > '9') break;
                code = code * 10 + (c - '0');
            }
        }
        x->pending_status = code;
    } else if (auto length = content_length_of(line); length && x->pending_status >= 200) {
        // Refused as soon as it is announced: nothing of it is read.
        if (*length > kMaxAnswerBody) {
            x->too_large = true;
            return 0;
        }
    } else if (line == "\r\n" || line == "\n") {
        // The end of a head; an informational (1xx) head is followed by another.
        if (x->pending_status >= 200) {
            x->head_done = true;
            x->status = static_cast<std::uint16_t>(std::min<long>(x->pending_status, 65535));
            x->body_deadline = Clock::now() + x->body_limit;
        }
    }
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    if (n > kMaxAnswerBody - x->body.size()) {
        x->too_large = true;
        return 0;  // ends the transfer
    }
    x->body.append(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(data), n));
    return n;
}

// Header lines handed to the HTTP layer, which copies them; the copies are
// wiped before they are given back (one of them may carry the token).
struct CurlList {
    curl_slist* list = nullptr;
    ~CurlList() {
        for (curl_slist* node = list; node != nullptr; node = node->next)
            if (node->data != nullptr) crypto::wipe(node->data, std::strlen(node->data));
        curl_slist_free_all(list);
    }
    bool add(const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (next == nullptr) return false;
        list = next;
        return true;
    }
};

struct CurlUrl {
    CURLU* url = curl_url();
    ~CurlUrl() { curl_url_cleanup(url); }
};

struct CurlText {
    char* text = nullptr;
    ~CurlText() { curl_free(text); }
};

bool is_http_scheme(std::string_view scheme) {
    auto lower = [](std::string_view s) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    };
    const std::string s = lower(scheme);
    return s == "http" || s == "https";
}

}  // namespace

struct BackendClient::Transport {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    Limits limits;

    ~Transport() {
        if (multi != nullptr) curl_multi_cleanup(multi);
        if (easy != nullptr) curl_easy_cleanup(easy);
    }

    std::string escape(std::string_view text) const {
        if (text.empty()) return {};
        char* escaped = curl_easy_escape(easy, text.data(), static_cast<int>(text.size()));
        if (escaped == nullptr) return {};
        std::string out(escaped);
        curl_free(escaped);
        return out;
    }

    HttpResult<Answer> exchange(Request&& req);
};

HttpResult<Answer> BackendClient::Transport::exchange(Request&& req) {
    // The address: parsed first, so that one that cannot be used for a request
    // never reaches the connection.
    if (req.url.find('\0') != std::string::npos)
        return std::unexpected(HttpError::unreachable(std::string(kBuilderError)));
    CurlUrl url;
    if (url.url == nullptr) return std::unexpected(HttpError::unreachable(std::string(kBuilderError)));
    if (curl_url_set(url.url, CURLUPART_URL, req.url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::unexpected(HttpError::unreachable(std::string(kBuilderError)));
    std::string shown = req.url;
    {
        CurlText full;
        if (curl_url_get(url.url, CURLUPART_URL, &full.text, 0) == CURLUE_OK && full.text != nullptr)
            shown = full.text;
    }
    {
        CurlText scheme;
        CurlText host;
        const bool scheme_ok = curl_url_get(url.url, CURLUPART_SCHEME, &scheme.text, 0) == CURLUE_OK &&
                               scheme.text != nullptr && is_http_scheme(scheme.text);
        const bool host_ok = curl_url_get(url.url, CURLUPART_HOST, &host.text, 0) == CURLUE_OK &&
                             host.text != nullptr && host.text[0] != '\0';
        if (!scheme_ok || !host_ok)
            return std::unexpected(HttpError::unreachable(for_url(kBuilderError, shown)));
    }

    CurlList headers;
    bool headers_ok = true;
    if (req.authorization) {
        std::string line;
        line.reserve(16 + req.authorization->size());  // built in place, never moved
        line += "Authorization: ";
        line += *req.authorization;
        headers_ok = headers.add(line);
        crypto::wipe(line);
    }
    if (req.method == Method::Post) {
        headers_ok = headers_ok && headers.add(req.body ? "Content-Type: application/json" : "Content-Type:");
        headers_ok = headers_ok && headers.add("Expect:");
    }
    if (!headers_ok) return std::unexpected(HttpError::unreachable(std::string(kBuilderError)));

    Exchange x;
    x.body_limit = limits.body;
    x.skip_success_body = req.skip_success_body;

    curl_easy_reset(easy);
    const std::string agent(kUserAgent);
    bool set_ok = curl_easy_setopt(easy, CURLOPT_CURLU, url.url) == CURLE_OK &&
                  curl_easy_setopt(easy, CURLOPT_USERAGENT, agent.c_str()) == CURLE_OK &&
                  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
                  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
                  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
                  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
                  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
                  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
                  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
                  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &x) == CURLE_OK &&
                  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
                  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &x) == CURLE_OK &&
                  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list) == CURLE_OK;
    switch (req.method) {
        case Method::Get:
            set_ok = set_ok && curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L) == CURLE_OK;
            break;
        case Method::Post: {
            const auto size = static_cast<curl_off_t>(req.body ? req.body->size() : 0);
            set_ok = set_ok && curl_easy_setopt(easy, CURLOPT_POST, 1L) == CURLE_OK &&
                     curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, size) == CURLE_OK &&
                     curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body ? req.body->data() : "") == CURLE_OK;
            break;
        }
        case Method::Delete:
            set_ok = set_ok && curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
                     curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE") == CURLE_OK;
            break;
    }
    if (!set_ok) return std::unexpected(HttpError::unreachable(std::string(kBuilderError)));

    if (curl_multi_add_handle(multi, easy) != CURLM_OK)
        return std::unexpected(HttpError::unreachable(for_url(kSendError, shown)));

    enum class End { Done, HeadOnly, SendTimeout, BodyTimeout, Failed };
    End end = End::Failed;
    CURLcode result = CURLE_OK;
    const Clock::time_point send_deadline = Clock::now() + limits.send;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            end = End::Failed;
            result = CURLE_FAILED_INIT;
            break;
        }
        bool finished = false;
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
                finished = true;
                result = msg->data.result;
            }
        }
        if (finished) {
            end = result == CURLE_OK ? End::Done : End::Failed;
            break;
        }
        if (x.head_done && x.skip_success_body && x.status >= 200 && x.status <= 299) {
            end = End::HeadOnly;
            break;
        }
        const auto now = Clock::now();
        const auto deadline = x.head_done ? x.body_deadline : send_deadline;
        if (now >= deadline) {
            end = x.head_done ? End::BodyTimeout : End::SendTimeout;
            break;
        }
        // Sleep until something arrives or the deadline passes (rounded up to
        // whole milliseconds so that the loop never spins).
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        const int wait_ms = static_cast<int>(std::clamp<long long>(left.count(), 1, 1000));
        if (curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr) != CURLM_OK) {
            end = End::Failed;
            result = CURLE_FAILED_INIT;
            break;
        }
    }
    curl_multi_remove_handle(multi, easy);

    if (x.too_large) {
        Answer answer;
        answer.status = static_cast<std::uint16_t>(std::clamp<long>(x.pending_status, 0, 65535));
        answer.fault = BodyFault::TooLarge;
        return answer;
    }
    if (!x.head_done) {
        // The scheme was checked above, so an unsupported protocol here is the
        // server's answer (no HTTP head), not the address.
        if (end == End::Failed && result == CURLE_URL_MALFORMAT)
            return std::unexpected(HttpError::unreachable(for_url(kBuilderError, shown)));
        return std::unexpected(HttpError::unreachable(for_url(kSendError, shown)));
    }
    Answer answer;
    answer.status = x.status;
    answer.body = std::move(x.body);
    if (end == End::BodyTimeout) answer.fault = BodyFault::TimedOut;
    if (end == End::Failed) answer.fault = BodyFault::Broken;
    return answer;
}

// ---------------------------------------------------------------------------
// BackendClient

namespace {

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// The body of an answer as text; a body that did not fully arrive reads as
// the empty text.
std::string body_text(const Answer& answer) {
    if (answer.fault != BodyFault::None) return {};
    return lossy_utf8(std::string(answer.body.view()));
}

// An answer over the size limit is refused whatever its status.
HttpError too_large() { return HttpError::unreadable(std::string(kTooLarge)); }

HttpError error_from_parts(std::uint16_t status, std::string_view text) {
    ErrorBody body = ErrorBody::deserialize(text).value_or(ErrorBody{});
    if (body.error.empty()) body.error = "unknown";
    return HttpError::refused(status, std::move(body.error), std::move(body.message));
}

HttpError body_failure(BodyFault fault) {
    if (fault == BodyFault::TooLarge) return too_large();
    return HttpError::unreadable(std::string(fault == BodyFault::Broken ? kBodyError : kDecodeError));
}

// The refusal of an answer that is not a complete 2xx answer, if it is not.
std::optional<HttpError> not_success(const Answer& answer) {
    if (answer.fault == BodyFault::TooLarge) return too_large();
    if (!is_success(answer.status)) return error_from_parts(answer.status, body_text(answer));
    if (answer.fault != BodyFault::None) return body_failure(answer.fault);
    return std::nullopt;
}

// The record of a 2xx answer, or the refusal of any other.
template <class T>
HttpResult<T> decode(const Answer& answer) {
    if (auto refused = not_success(answer)) return std::unexpected(std::move(*refused));
    auto record = T::deserialize(answer.body.view());
    if (!record) return std::unexpected(HttpError::unreadable(std::string(kDecodeError)));
    return std::move(*record);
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
        std::string marker = "\x01zuv secret " + std::to_string(i++);
        body[key] = marker;
        std::string shown;
        json::write_string(shown, marker);
        markers.push_back(std::move(shown));
        std::string text;
        text.reserve(6 * secret.size() + 2);  // the longest escape is six bytes
        json::write_string(text, secret);
        written.push_back(std::move(text));
    }
    const std::string skeleton = body.dump();
    std::size_t size = skeleton.size();
    for (std::size_t k = 0; k < markers.size(); ++k) size += written[k].size() - markers[k].size();
    std::string out;
    out.reserve(size);
    std::size_t from = 0;
    for (;;) {
        std::size_t at = std::string::npos;
        std::size_t which = 0;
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
        from = at + markers[which].size();
    }
    out.append(skeleton, from);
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
BackendClient::~BackendClient() = default;

HttpResult<BackendClient> BackendClient::create(std::string_view server_address, Limits limits) {
    if (!init_http()) return std::unexpected(HttpError::unreachable(std::string(kBuilderError)));

    auto transport = std::make_unique<Transport>();
    transport->limits = limits;
    transport->easy = curl_easy_init();
    transport->multi = curl_multi_init();
    if (transport->easy == nullptr || transport->multi == nullptr)
        return std::unexpected(HttpError::unreachable(std::string(kBuilderError)));

    std::string_view base = server_address;
    while (base.ends_with('/')) base.remove_suffix(1);
    return BackendClient(std::string(base), std::move(transport));
}

std::optional<std::string_view> BackendClient::token() const {
    if (!token_) return std::nullopt;
    return token_->expose();
}

void BackendClient::set_token(std::optional<std::string> token) {
    if (!token) {
        token_.reset();
        return;
    }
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
    for (unsigned char c : text) {
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            return std::unexpected(HttpError::unreachable(std::string(kBadToken)));
    }
    std::string value;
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
    auto answer = transport_->exchange({Method::Post, base_url_ + "/v1/register",
                                        body_with_secrets(std::move(body), {{"authHash", fields.auth_hash}}),
                                        std::nullopt});
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto auth = decode<AuthResponse>(*answer);
    if (auth) token_ = crypto::Secret::from(auth->token);
    return auth;
}

HttpResult<AuthResponse> BackendClient::login(std::string_view login_name, std::string_view auth_hash,
                                              const DeviceInfo& device) {
    json::Value body = json::Value::object();
    body["loginName"] = login_name;
    body["device"] = device.to_json();
    auto answer =
        transport_->exchange({Method::Post, base_url_ + "/v1/login",
                              body_with_secrets(std::move(body), {{"authHash", auth_hash}}), std::nullopt});
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto auth = decode<AuthResponse>(*answer);
    if (auth) token_ = crypto::Secret::from(auth->token);
    return auth;
}

HttpResult<std::string> BackendClient::recovery_salt(std::optional<std::string_view> login_name) {
    std::string path = "/v1/recovery/code";
    if (login_name) path += "?login_name=" + transport_->escape(*login_name);
    auto answer = transport_->exchange({Method::Get, base_url_ + path, std::nullopt, std::nullopt});
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto salt = decode<recovery_salt::Salt>(*answer);
    if (!salt) return std::unexpected(std::move(salt.error()));
    return std::move(salt->rec_salt);
}

HttpResult<std::int64_t> BackendClient::put_recovery(std::string_view proof, std::string_view rec_salt,
                                                     std::string_view rec_commit) {
    json::Value body = json::Value::object();
    body["recSalt"] = rec_salt;
    body["recCommit"] = rec_commit;
    auto auth = authorization_for(token_);
    if (!auth) return std::unexpected(std::move(auth.error()));
    auto answer =
        transport_->exchange({Method::Post, base_url_ + "/v1/recovery",
                              body_with_secrets(std::move(body), {{"proof", proof}}), std::move(*auth)});
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto response = decode<put_recovery::Response>(*answer);
    if (!response) return std::unexpected(std::move(response.error()));
    return response->key_version;
}

HttpResult<RedeemedRecovery> BackendClient::redeem_recovery(std::string_view login_name,
                                                            std::string_view proof,
                                                            const DeviceInfo& device) {
    json::Value body = json::Value::object();
    body["loginName"] = login_name;
    body["device"] = device.to_json();
    auto answer =
        transport_->exchange({Method::Post, base_url_ + "/v1/recovery/redeem",
                              body_with_secrets(std::move(body), {{"proof", proof}}), std::nullopt});
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto response = decode<redeem_recovery::Response>(*answer);
    if (!response) return std::unexpected(std::move(response.error()));
    return RedeemedRecovery{std::move(response->rec_salt), std::move(response->rec_commit),
                            response->key_version, std::move(response->token), std::string(proof)};
}

HttpResult<void> BackendClient::change_auth(const ChangeAuthFields& fields) {
    json::Value body = json::Value::object();
    body["loginName"] = fields.login_name;
    body["newKdfSalt"] = fields.new_kdf_salt;
    body["newWrapSalt"] = fields.new_wrap_salt;
    body["newKeyCommit"] = fields.new_key_commit;
    body["newCommitTag"] = fields.new_commit_tag;
    auto answer =
        transport_->exchange({Method::Post, base_url_ + "/v1/change-auth",
                              body_with_secrets(std::move(body), {{"authHash", fields.auth_hash},
                                                                  {"newAuthHash", fields.new_auth_hash}}),
                              std::nullopt});
    if (!answer) return std::unexpected(std::move(answer.error()));
    return expect_success(*answer);
}

HttpResult<void> BackendClient::complete_recovery(const CompleteRecoveryFields& fields) {
    json::Value body = json::Value::object();
    body["newKdfSalt"] = fields.new_kdf_salt;
    body["newWrapSalt"] = fields.new_wrap_salt;
    body["newKeyCommit"] = fields.new_key_commit;
    body["newCommitTag"] = fields.new_commit_tag;
    auto auth = authorization_for(token_);
    if (!auth) return std::unexpected(std::move(auth.error()));
    auto answer = transport_->exchange(
        {Method::Post, base_url_ + "/v1/complete-recovery",
         body_with_secrets(std::move(body), {{"newAuthHash", fields.new_auth_hash}}), std::move(*auth)});
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto ok = expect_success(*answer);
    if (ok) token_.reset();
    return ok;
}

HttpResult<std::vector<DeviceView>> BackendClient::devices() {
    auto auth = authorization_for(token_);
    if (!auth) return std::unexpected(std::move(auth.error()));
    auto answer =
        transport_->exchange({Method::Get, base_url_ + "/v1/devices", std::nullopt, std::move(*auth)});
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (auto refused = not_success(*answer)) return std::unexpected(std::move(*refused));
    auto list = DeviceView::deserialize_list(answer->body.view());
    if (!list) return std::unexpected(HttpError::unreadable(std::string(kDecodeError)));
    return std::move(*list);
}

HttpResult<void> BackendClient::revoke_device(std::int64_t device_id) {
    auto auth = authorization_for(token_);
    if (!auth) return std::unexpected(std::move(auth.error()));
    auto answer =
        transport_->exchange({Method::Delete, base_url_ + "/v1/devices/" + std::to_string(device_id),
                              std::nullopt, std::move(*auth)});
    if (!answer) return std::unexpected(std::move(answer.error()));
    return expect_success(*answer);
}

namespace {

template <class T>
store::sync::SyncResult<T> sync_decode(HttpResult<Answer> answer) {
    if (!answer) return std::unexpected(sync_error_from(answer.error()));
    auto record = decode<T>(*answer);
    if (!record) return std::unexpected(sync_error_from(record.error()));
    return std::move(*record);
}

}  // namespace

store::sync::SyncResult<store::sync::dto::PullResponse> BackendClient::pull(std::int64_t since,
                                                                            std::uint32_t limit) {
    json::Value body = json::Value::object();
    body["since"] = since;
    body["limit"] = static_cast<std::int64_t>(limit);
    auto auth = authorization_for(token_);
    if (!auth) return std::unexpected(sync_error_from(auth.error()));
    return sync_decode<store::sync::dto::PullResponse>(transport_->exchange(
        {Method::Post, base_url_ + "/v1/records/pull", compact(body), std::move(*auth)}));
}

store::sync::SyncResult<store::sync::dto::StateResponse> BackendClient::state() {
    auto auth = authorization_for(token_);
    if (!auth) return std::unexpected(sync_error_from(auth.error()));
    return sync_decode<store::sync::dto::StateResponse>(
        transport_->exchange({Method::Get, base_url_ + "/v1/state", std::nullopt, std::move(*auth)}));
}

store::sync::SyncResult<store::sync::dto::PushResponse> BackendClient::push(
    const std::vector<store::RecordChange>& changes) {
    using store::sync::SyncError;
    json::Value body = json::Value::object();
    body["changes"] = store::RecordChange::serialize_list(changes);
    auto auth = authorization_for(token_);
    if (!auth) return std::unexpected(sync_error_from(auth.error()));
    auto answer =
        transport_->exchange({Method::Post, base_url_ + "/v1/records/push", compact(body), std::move(*auth)});
    if (!answer) return std::unexpected(sync_error_from(answer.error()));

    if (answer->fault == BodyFault::TooLarge) return std::unexpected(sync_error_from(too_large()));
    // The body as text first, whatever the status.
    const std::string text = body_text(*answer);
    if (answer->status == 409) {
        if (auto conflict = ConflictBody::deserialize(text)) {
            return std::unexpected(SyncError::conflicts(
                store::sync::ConflictError{std::move(conflict->conflicts), conflict->server_seq}));
        }
    }
    if (!is_success(answer->status))
        return std::unexpected(sync_error_from(error_from_parts(answer->status, text)));
    auto response = store::sync::dto::PushResponse::deserialize(text);
    if (!response)
        return std::unexpected(SyncError::failed("推送的响应看不懂：" + response.error().to_string()));
    return std::move(*response);
}

HttpResult<void> BackendClient::logout() {
    auto auth = authorization_for(token_);
    if (!auth) return std::unexpected(std::move(auth.error()));
    auto answer = transport_->exchange(
        {Method::Post, base_url_ + "/v1/logout", std::nullopt, std::move(*auth), /*skip_success_body=*/true});
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (answer->fault == BodyFault::TooLarge) return std::unexpected(too_large());
    if (!is_success(answer->status))
        return std::unexpected(error_from_parts(answer->status, body_text(*answer)));
    token_.reset();
    return {};
}

}  // namespace zuv::client
