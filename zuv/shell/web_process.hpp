// The module that the web engine loads into each of its web processes
// (web_process_module.c), which makes the process not dumpable: where the
// program finds it, and whether that place can be trusted.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace zuv::shell {

// The module's file name in its directory.
inline constexpr const char* kWebProcessModule = "zuv-web-process.so";

// `dir` with its links resolved, when the web engine may load modules from
// it; otherwise why not. The engine loads every module in the directory, so
// it must hold the module and nothing else, and the directory, its module
// and each directory above it must belong to this user or to root and be
// writable by no one else: by this user's own group only where no other user
// belongs to it (a user-private group, as under umask 002). A directory above
// that others may write to must be sticky (like /tmp), so that they cannot
// move or replace what is in it. The path given back is the one checked.
std::expected<std::filesystem::path, std::string> trusted_module_dir(const std::filesystem::path& dir);

// Where `cmake --install` puts the module for the installed program
// `program`: lib/zuv/web-process beside its bin/.
std::filesystem::path installed_module_dir(const std::filesystem::path& program);

// The trusted module directory for this program (trusted_module_dir): the
// build's for a program of the build tree, otherwise installed_module_dir.
std::expected<std::filesystem::path, std::string> web_process_module_dir();

}  // namespace zuv::shell
