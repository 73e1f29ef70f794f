#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "zuv/server/error.hpp"

namespace zuv::server {

struct TestServerOptions {
    // The program to start. Empty: the environment variable ZUV_SERVER_PROGRAM
    // when set, else the zuv-server built beside this library (a test target
    // using it must depend on zuv-server so that it is built first).
    std::filesystem::path program;
    // As --data: a directory, or ":memory:".
    std::string data = ":memory:";
    // As --tls-cert and --tls-key.
    std::optional<std::filesystem::path> tls_cert;
    std::optional<std::filesystem::path> tls_key;
    // As --updates.
    std::optional<std::filesystem::path> updates;
    // Set: the program's standard error (one line per request) goes to this
    // file instead of the test's.
    std::optional<std::filesystem::path> log_file;
};

// A zuv-server program started for a test: on a free port of 127.0.0.1,
// ended when the value is dropped. Its standard error is the test's.
class TestServer {
public:
    // Starts the program with --port 0 and waits (at most 30 s) for the port
    // on the first line of its standard output.
    static std::expected<TestServer, ServerError> start(const TestServerOptions& options = {});

    TestServer(TestServer&& other) noexcept;
    TestServer& operator=(TestServer&& other) noexcept;
    ~TestServer();

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT", or https with TLS.
    std::string base_url() const;
    pid_t pid() const { return pid_; }

    // Ends the program: SIGTERM, SIGKILL when it is still there after 10 s.
    // Answers its exit code, 128 plus the signal number when a signal ended
    // it, or -1 when it was already stopped.
    int stop();

private:
    TestServer(pid_t pid, int output, std::uint16_t port, bool tls)
        : pid_(pid), output_(output), port_(port), tls_(tls) {}

    pid_t pid_ = -1;
    int output_ = -1;
    std::uint16_t port_ = 0;
    bool tls_ = false;
};

}  // namespace zuv::server
