// The two update commands. Both run on the shell's worker pool, receive the
// updater's settings of the application context and the application handle,
// touch no state of the program, and answer the reply's JSON text or a
// command error. Their transfers are given up once the application ends.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "zuv/client/command_error.hpp"
#include "zuv/desktop/context.hpp"
#include "zuv/shell/application.hpp"

namespace zuv::desktop::commands {

inline constexpr std::string_view kNoInstallInSelfTest =
    "自检模式下不安装更新（那会改这台机器上的安装，而且应用会中途退出）";

// UpdateDto's JSON text.
std::expected<std::string, client::CommandError> check_update(const UpdaterSettings& settings,
                                                              const shell::Handle& handle);
// "null" once installed.
std::expected<std::string, client::CommandError> install_update(const UpdaterSettings& settings,
                                                                const shell::Handle& handle);

}  // namespace zuv::desktop::commands
