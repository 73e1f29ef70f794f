#pragma once

// What the client benchmarks share: zuv-server on 127.0.0.1, a new account
// on it, a fixed key, a typical login entry, a folder for a file database and
// an application signed in on it, timed over passes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zuv/client/app.hpp"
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

// Saves `binding` as the account of the application's store and installs a
// session of it under `key` that carries `token`; false when either fails.
template <typename App>
bool sign_in_app(App& app, const store::AccountBinding& binding, const crypto::VaultKey& key,
                 std::string token) {
    auto bound = (*app.store())->save_account(binding);
    auto session =
        Session::with_key_version(binding.login_name, binding.server_url, key.clone(), binding.key_version);
    session.set_token(std::move(token));
    return bound && app.set_session(std::move(session));
}

// A new empty folder under the temporary directory; an empty path when it
// could not be made.
inline std::filesystem::path make_temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zuv-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
}

// On each iteration: a file database in a new folder, an application over it
// set up by `prepare(dir, app)`, one timed pass, and the pass judged by
// `check(report, app)`. Only the pass is timed. `prepare` and `check` return
// why the benchmark cannot go on, or nullptr when all is well.
template <typename App, typename Prepare, typename Check>
void time_passes(benchmark::State& state, Prepare prepare, Check check) {
    for (auto _ : state) {
        state.PauseTiming();
        const std::filesystem::path dir = make_temp_dir();
        if (dir.empty()) {
            state.SkipWithError("mkdtemp failed");
            return;
        }
        std::optional<App> app;
        if (const char* error = prepare(dir, app)) {
            state.SkipWithError(error);
            return;
        }
        state.ResumeTiming();

        auto report = app->sync_once();

        state.PauseTiming();
        if (const char* error = check(report, *app)) {
            state.SkipWithError(error);
            return;
        }
        app.reset();
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
    }
}

}  // namespace zuv::client::bench
