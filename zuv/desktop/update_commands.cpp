#include "zuv/desktop/update_commands.hpp"

#include "zuv/desktop/startup.hpp"

namespace zuv::desktop::commands {

namespace {

// The shell has no updater yet: every use of it fails as a missing one.
client::CommandError not_configured() {
    return client::CommandError("更新功能没配好：这个版本的程序里还没有更新器");
}

}  // namespace

std::expected<std::string, client::CommandError> check_update(const UpdaterSettings&, const shell::Handle&) {
    return std::unexpected(not_configured());
}

std::expected<std::string, client::CommandError> install_update(const UpdaterSettings&,
                                                                const shell::Handle&) {
    if (switch_on(kSelfTestSwitch))
        return std::unexpected(client::CommandError(std::string(kNoInstallInSelfTest)));
    return std::unexpected(not_configured());
}

}  // namespace zuv::desktop::commands
