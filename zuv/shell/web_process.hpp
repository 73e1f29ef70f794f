// The module that the web engine loads into each of its web processes
// (web_process_module.c), which makes the process not dumpable: where the
// program finds it, and whether that place can be trusted.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace zuv::shell {

// The module's file name in its directory.
inline constexpr const char* kWebProcessModule = "zuv-web-process.so";

// Why the web engine may not load modules from `dir`, or nothing when it
// may: the engine loads every module in the directory, so the directory, its
// module and each directory above it (after links are resolved) must belong
// to this user or to root and be writable by no one else; a directory above
// it that others may write to must be sticky (like /tmp), so that they cannot
// move or replace what is in it.
std::optional<std::string> untrusted_module_dir(const std::filesystem::path& dir);

// The module's directory for this program: beside the build's module for a
// program of the build tree, otherwise where `cmake --install` puts it
// relative to the installed program (lib/zuv/web-process beside bin/). The
// error says why there is none that can be trusted.
std::expected<std::filesystem::path, std::string> web_process_module_dir();

}  // namespace zuv::shell
