#pragma once

// Test helper (header only, used by this folder's tests): a small JSON
// client for a server on 127.0.0.1, over cpp-httplib.

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace zuv::server::test_http {

using Json = nlohmann::json;

struct Reply {
    int status = 0;  // 0: no answer at all
    std::string text;
    Json body;  // discarded when the text is no JSON

    bool is_error_document(std::string_view code) const {
        return body.is_object() && body.value("error", "") == code && body.contains("message") &&
               body["message"].is_string() && !body["message"].get<std::string>().empty();
    }
};

class Client {
public:
    explicit Client(std::uint16_t port) : http_("127.0.0.1", port) {
        http_.set_connection_timeout(10);
        http_.set_read_timeout(30);
    }

    Reply get(const std::string& path, const std::string& token = {}) {
        return reply(http_.Get(path, headers(token)));
    }
    Reply post(const std::string& path, const Json& body, const std::string& token = {}) {
        return post_raw(path, body.dump(), token);
    }
    Reply post_raw(const std::string& path, const std::string& body, const std::string& token = {}) {
        return reply(http_.Post(path, headers(token), body, "application/json"));
    }
    Reply del(const std::string& path, const std::string& token = {}) {
        return reply(http_.Delete(path, headers(token)));
    }
    // Any method, any Authorization header value (or none when empty).
    Reply send(const std::string& method, const std::string& path, const std::string& authorization,
               const std::string& body = {}) {
        httplib::Request req;
        req.method = method;
        req.path = path;
        if (!authorization.empty()) req.set_header("Authorization", authorization);
        if (!body.empty()) {
            req.body = body;
            req.set_header("Content-Type", "application/json");
        }
        return reply(http_.send(req));
    }

private:
    static httplib::Headers headers(const std::string& token) {
        if (token.empty()) return {};
        return {{"Authorization", "Bearer " + token}};
    }
    static Reply reply(const httplib::Result& result) {
        Reply r;
        if (!result) return r;
        r.status = result->status;
        r.text = result->body;
        r.body = Json::parse(r.text, nullptr, false);
        return r;
    }

    httplib::Client http_;
};

// A bare TCP connection to the server, for requests the HTTP client would
// never send: bodies in pieces, slowly, or never finished.
class RawConnection {
public:
    explicit RawConnection(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return connected_; }

    // False once the server no longer takes what is sent.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Everything the server sends until it closes the connection or
    // `limit` passes; `closed` tells which.
    std::string read_until_closed(std::chrono::milliseconds limit, bool* closed = nullptr) {
        std::string out;
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[16384];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                if (closed) *closed = true;
                return out;
            }
            out.append(buffer, static_cast<std::size_t>(n));
        }
        if (closed) *closed = false;
        return out;
    }

    // The status of the first answer read within `limit`, 0 without one.
    int status_within(std::chrono::milliseconds limit) {
        std::string got;
        const auto until = std::chrono::steady_clock::now() + limit;
        while (got.find("\r\n") == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return 0;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return 0;
            char buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return 0;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        if (!got.starts_with("HTTP/1.1 ") || got.size() < 12) return 0;
        return std::stoi(got.substr(9, 3));
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// The device object of a request body.
inline Json device(const std::string& uuid, const std::string& name = "测试机") {
    return Json{{"deviceUuid", uuid}, {"deviceName", name}, {"platform", "linux"}, {"appVersion", "0.1.0"}};
}

// A fresh directory under the system's temporary directory, removed with
// everything in it when dropped.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zuv-server-test.XXXXXX").string();
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace zuv::server::test_http
