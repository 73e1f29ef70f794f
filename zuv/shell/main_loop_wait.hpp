// Waiting on the GLib main loop, for the tests and benchmarks that drive a
// window: they block the loop's own thread, so they turn it themselves.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>

namespace zuv::shell::testing {

// Spins the main loop until `done` or `limit`; true when done.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    GSource* tick = g_timeout_source_new(10);
    g_source_set_callback(
        tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(tick, nullptr);
    bool ok = done();
    while (!ok && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, TRUE);
        ok = done();
    }
    g_source_destroy(tick);
    g_source_unref(tick);
    return ok;
}

}  // namespace zuv::shell::testing
