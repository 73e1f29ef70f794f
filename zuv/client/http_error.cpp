/*
 * Builds the failures of a server call, words them for display, and translates them into the sync
 * engine's `SyncError`. Each factory fills just the fields its kind uses, and `message` and
 * `sync_error_from` branch on the kind first, so the fields left empty are not shown. Refusals go
 * on to a second choice by status.
 */
#include "zuv/client/http_error.hpp"

#include <ostream>
#include <utility>

namespace zuv::client {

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
    // Reached when `kind_` holds no enumerator; the switch returns for the three that exist.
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
            // Exact, case-sensitive match: "Conflict" takes the next line. The list is empty
            // because an `HttpError` carries no conflict records.
            if (code == "conflict") return SyncError::conflicts({});
            return SyncError::failed("库身份对不上（" + code + "）：" + message);
        case 429:
            return SyncError::network("请求太频繁：" + message);
        default:
            break;
    }
    // Takes 500 and anything above it, so 502 counts as network trouble, while 418 or an
    // unfollowed 307 drops to the last line.
    if (status >= 500) return SyncError::network("服务端错误 " + std::to_string(status) + "：" + message);
    return SyncError::failed("未预期的状态码 " + std::to_string(status) + "（" + code + "）：" + message);
}

}  // namespace zuv::client
