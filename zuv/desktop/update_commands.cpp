#include "zuv/desktop/update_commands.hpp"

#include "zuv/desktop/replies.hpp"
#include "zuv/desktop/startup.hpp"
#include "zuv/shell/updater.hpp"

namespace zuv::desktop::commands {

namespace {

using client::CommandError;

// A fresh updater from the context's settings, for one command; its
// transfers are given up once the application ends, so that the worker
// pool, which the ending application waits for, is done at once.
std::expected<shell::Updater, CommandError> make_updater(const UpdaterSettings& settings,
                                                         const shell::Handle& handle) {
    shell::UpdaterConfig config;
    config.endpoint = settings.endpoint;
    config.public_key = settings.public_key;
    config.current_version = settings.current_version;
    config.stop = [handle] { return handle.ended(); };
    auto updater = shell::Updater::make(config);
    if (!updater) return std::unexpected(CommandError("更新功能没配好：" + updater.error().message()));
    return std::move(*updater);
}

CommandError install_failed(const shell::UpdateError& error) {
    return CommandError("安装更新失败：" + error.message());
}

}  // namespace

std::expected<std::string, CommandError> check_update(const UpdaterSettings& settings,
                                                      const shell::Handle& handle) {
    auto updater = make_updater(settings, handle);
    if (!updater) return std::unexpected(updater.error());
    auto offered = updater->check();
    if (!offered)
        return std::unexpected(
            CommandError("检查更新失败：" + offered.error().message() + "（更新服务器连不上？）"));
    if (!*offered) return UpdateDto{false, "", updater->current_version(), ""}.serialize();
    const shell::Release& release = **offered;
    return UpdateDto{true, release.version, release.current_version, release.notes}.serialize();
}

std::expected<std::string, CommandError> install_update(const UpdaterSettings& settings,
                                                        const shell::Handle& handle) {
    // Before anything else: no updater, no network.
    if (switch_on(kSelfTestSwitch)) return std::unexpected(CommandError(std::string(kNoInstallInSelfTest)));
    auto updater = make_updater(settings, handle);
    if (!updater) return std::unexpected(updater.error());
    auto offered = updater->check();
    if (!offered) return std::unexpected(CommandError("检查更新失败：" + offered.error().message()));
    if (!*offered) return std::unexpected(CommandError("已经是最新版本了"));

    // No progress reaches the page.
    auto package = updater->download(
        **offered, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
    if (!package) return std::unexpected(install_failed(package.error()));
    auto verified = updater->verify(std::move(*package));
    if (!verified) return std::unexpected(install_failed(verified.error()));
    // Starts the installer and ends the application.
    if (auto installed = updater->install(*verified, handle); !installed)
        return std::unexpected(install_failed(installed.error()));
    return std::string("null");
}

}  // namespace zuv::desktop::commands
