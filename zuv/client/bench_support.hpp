#pragma once

// What the client benchmarks share: zuv-server on 127.0.0.1, a new account
// on it, a fixed key, a typical login entry and a folder for a file database.
#include <stdlib.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "zuv/client/http.hpp"
#include "zuv/crypto/record.hpp"
#include "zuv/server/test_server.hpp"

namespace zuv::client::bench {

// Starts zuv-server, or ends the benchmark program saying why it did not start.
inline std::unique_ptr<server::TestServer> start_server() {
    auto started = server::TestServer::start();
    if (!started) {
        std::fprintf(stderr, "zuv-server did not start: %s\n", started.error().message().c_str());
        std::abort();
    }
    return std::make_unique<server::TestServer>(std::move(*started));
}

// Registers the account `<prefix>-<n>@example.com` from the device
// `<prefix>-device-<n>` through `backend`.
inline HttpResult<AuthResponse> register_account(BackendClient& backend, std::string_view prefix, int n) {
    const std::string number = std::to_string(n);
    const std::string name = std::string(prefix) + "-" + number + "@example.com";
    return backend.register_({name, "a2Rm", "YXV0aA==", "d3JhcA==", "Y29tbWl0", "dGFn", "windows"},
                             {std::string(prefix) + "-device-" + number, "bench", "windows", "0.1.0"});
}

// A vault key whose 32 bytes are all `fill`.
inline crypto::VaultKey key_filled_with(std::uint8_t fill) {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(fill);
    return crypto::VaultKey::from_bytes(bytes);
}

// A typical login entry, the `i`-th of its kind.
inline crypto::EntryPayload typical_login(int i) {
    crypto::EntryPayload payload;
    payload.uuid = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
    payload.kind = crypto::EntryKind::Login;
    payload.title = "Account " + std::to_string(i);
    payload.notes = "Recovery questions kept in the notes of entry " + std::to_string(i);
    payload.tags = {"work", "mail"};
    payload.set_field("username", "user" + std::to_string(i) + "@example.com");
    payload.set_field("password", "correct horse battery staple " + std::to_string(i));
    payload.set_field("url", "https://site" + std::to_string(i) + ".example/login");
    return payload;
}

// A new empty folder under the temporary directory; an empty path when it
// could not be made.
inline std::filesystem::path make_temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zuv-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
}

}  // namespace zuv::client::bench
