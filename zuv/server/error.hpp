#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace zuv::server {

// Failure of the server itself: opening its database, reading its TLS files,
// binding its port, reading its command line, or (for TestServer) starting
// the program. message() is the sentence printed for the operator.
class ServerError {
public:
    enum class Kind : std::uint8_t {
        Database,  // the database engine failed
        DataDir,   // the data directory could not be created
        Tls,       // the certificate or private key could not be loaded
        Bind,      // the port could not be bound on 127.0.0.1
        Usage,     // the command line is wrong
        Program,   // the zuv-server program could not be started or misbehaved
    };

    static ServerError database(std::string engine_message);
    static ServerError data_dir(std::string reason);
    static ServerError tls(std::string reason);
    static ServerError bind(int port, std::string reason);
    static ServerError usage(std::string reason);
    static ServerError program(std::string reason);

    Kind kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }
    std::string message() const;

    friend bool operator==(const ServerError&, const ServerError&) = default;

private:
    ServerError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    std::string detail_;
    int port_ = 0;
};

std::ostream& operator<<(std::ostream& out, const ServerError& error);

}  // namespace zuv::server
