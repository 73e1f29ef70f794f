#pragma once

// Test helper (header only, used by this folder's tests): a small JSON
// client for a server on 127.0.0.1, over cpp-httplib.

#include <httplib.h>
#include <stdlib.h>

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
