#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "zuv/server/database.hpp"

// The vault server's HTTP API, independent of the HTTP library: one request
// in, one answer out. Every answer body is JSON; every refusal is an error
// document {"error": code, "message": sentence}.
namespace zuv::server {

struct Request {
    std::string_view method;
    // The path without its query.
    std::string_view path;
    // The query parameter login_name, when the request carries it (even empty).
    std::optional<std::string> login_name;
    // The Authorization header, empty when absent.
    std::string_view authorization;
    std::string_view body;
};

struct Answer {
    int status = 200;
    std::string body;  // compact JSON
};

// The error document for a status, a short code and a sentence for people.
std::string error_document(std::string_view code, std::string_view message);

class Api {
public:
    explicit Api(Database db);

    // Handles one request; safe to call from several threads (requests are
    // served one at a time, each inside one database transaction that is
    // committed only when the request succeeds; a body is parsed before the
    // request waits for its turn). Never throws.
    Answer handle(const Request& request);

    // The most records one pull answers, whatever limit it asks for.
    static constexpr std::int64_t kMaxPage = 1000;

private:
    friend struct ApiTestAccess;  // holds the lock in a test

    std::mutex mutex_;
    Database db_;
};

}  // namespace zuv::server
