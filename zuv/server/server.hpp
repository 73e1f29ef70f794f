#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "zuv/server/error.hpp"

namespace zuv::server {

struct Options {
    // 0 picks a free port.
    std::uint16_t port = 8787;
    // The data directory (created when missing; the database is
    // "zuv-server.db" in it), or ":memory:" to keep nothing.
    std::string data = ":memory:";
    // Both set: serve HTTPS with this certificate chain and private key (PEM).
    std::optional<std::filesystem::path> tls_cert;
    std::optional<std::filesystem::path> tls_key;
    // Set: the files of this directory are served read-only under
    // "/updates/" (see updates.hpp).
    std::optional<std::filesystem::path> updates;
    // Larger request bodies are refused with 413: the bytes actually read,
    // after any content encoding is undone, whatever the head announced.
    std::size_t max_body = 8 * 1024 * 1024;
    // Reading one request, head and body, from its first byte; a client that
    // takes longer is cut off (plain HTTP).
    std::chrono::milliseconds request_read_limit{15000};
    // One line per request on standard error: method, path, status. Never a
    // header, a query or a body.
    bool log_requests = false;
};

// The stand-in vault server, listening on 127.0.0.1 only.
class Server {
public:
    // Opens the database and binds the port; serving starts with run() or start().
    static std::expected<std::unique_ptr<Server>, ServerError> open(const Options& options);

    ~Server();  // stops and waits for the serving thread
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:PORT", or https with TLS.
    std::string base_url() const;

    // Serves on the calling thread until stop().
    void run();
    // Serves on a thread of its own until stop() or destruction.
    void start();
    // Ends serving; callable from any thread, any number of times, also
    // before run() has begun.
    void stop();

private:
    struct Impl;
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zuv::server
