// zuv-shell-startup: starts the shell hidden with a one-script page, prints
// "reached" on standard output as soon as the page has the reply to its
// first command, and ends. zuv-bench times it from process start.
#include <cstdio>

#include "zuv/shell/application.hpp"
#include "zuv_shell_probe_page.hpp"

int main() {
    zuv::shell::AppContext context;
    context.identity = {"ZUV密库", "0.1.14", "zuv.shell.startup.desktop"};
    context.window.title = "ZUV 密库";
    context.window.width = 1080;
    context.window.height = 720;
    context.window.min_width = 860;
    context.window.min_height = 560;
    context.window.decorations = false;
    context.window.transparent = true;
    context.content_security_policy = "default-src 'self'; script-src 'self'";
    context.pages = &zuv::shell::probe::probe_pages();

    zuv::shell::Builder builder;
    builder.on_command([](zuv::shell::Call& call) {
        if (call.command() == "ping") {
            call.resolve("null");
            return true;
        }
        if (call.command() == "reached") {
            std::puts("reached");
            std::fflush(stdout);
            call.resolve("null");
            call.handle().exit(0);
            return true;
        }
        return false;
    });
    auto app = builder.build(std::move(context));
    if (!app) {
        std::fprintf(stderr, "zuv-shell-startup: %s\n", app.error().message().c_str());
        return 101;
    }
    return app->run([](zuv::shell::Application& a, zuv::shell::RunEvent event) {
        if (event != zuv::shell::RunEvent::Ready) return;
        for (const auto& w : a.windows()) (void)w.hide();
    });
}
