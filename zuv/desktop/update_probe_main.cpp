// zuv-update-probe: the program's command dispatcher behind a page that
// checks for an update and installs it at once, reporting through
// report_self_test. The updater's endpoint and public key come from
// ZUV_PROBE_UPDATE_ENDPOINT and ZUV_PROBE_UPDATE_PUBKEY, so that a test can
// point it at its own server and key (the program has both built in). For
// the update tests.
#include <cstdio>
#include <cstdlib>

#include "zuv/desktop/context.hpp"
#include "zuv/desktop/dispatch.hpp"
#include "zuv/desktop/startup.hpp"
#include "zuv_desktop_update_probe_page.hpp"

int main() {
    zuv::desktop::DesktopContext context =
        zuv::desktop::build_context(zuv::desktop::update_probe::update_probe_pages());
    const char* endpoint = std::getenv("ZUV_PROBE_UPDATE_ENDPOINT");
    const char* key = std::getenv("ZUV_PROBE_UPDATE_PUBKEY");
    context.updater.endpoint = endpoint ? endpoint : "";
    context.updater.public_key = key ? key : "";

    zuv::shell::Builder builder;
    builder.on_command([updater = context.updater](zuv::shell::Call& call) {
        return zuv::desktop::dispatch_command(call, updater);
    });
    auto app = builder.build(std::move(context.shell));
    if (!app) {
        zuv::desktop::print_line("[zuv] 应用外壳启动失败：" + app.error().message());
        std::_Exit(zuv::desktop::kExitStartFailed);
    }
    int code = app->run(zuv::desktop::RunEventHook(true));
    std::fflush(nullptr);
    std::_Exit(code);
}
