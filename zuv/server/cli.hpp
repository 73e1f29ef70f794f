#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "zuv/server/error.hpp"
#include "zuv/server/server.hpp"

// The command line of zuv-server.
namespace zuv::server::cli {

struct Command {
    Options options;
    bool help = false;
};

// "--data DIR" (or ":memory:") is required; "--port N" (0 to 65535, default
// 8787), "--tls-cert FILE" with "--tls-key FILE", "--updates DIR", "--help". Each option may
// also be written "--name=value". The arguments exclude the program name.
std::expected<Command, ServerError> parse(std::span<const std::string_view> args);

// The usage text, ending in a line feed.
std::string usage();

}  // namespace zuv::server::cli
