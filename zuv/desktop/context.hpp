// The application context of the program: its identity, the one window
// with its grant, the content security policy, the embedded page files and
// the updater's settings. Data only, built once at start-up.
#pragma once

#include <string>
#include <string_view>

#include "zuv/shell/context.hpp"
#include "zuv/shell/pages.hpp"

namespace zuv::desktop {

inline constexpr std::string_view kProductName = "ZUV密库";
inline constexpr std::string_view kVersion = "0.1.14";
inline constexpr std::string_view kIdentifier = "com.zuv.desktop";
inline constexpr std::string_view kPackageName = "zuv-desktop";
inline constexpr std::string_view kPackageDescription =
    "ZUV密库的桌面程序：本机加密保管、端到端加密同步的密码库";
inline constexpr std::string_view kWindowTitle = "ZUV 密库";
inline constexpr std::string_view kUpdatePath = "/updates/{{target}}/{{arch}}/latest.json";
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; script-src 'self'; "
    "connect-src 'self' ipc:";

// Build-time settings (CMake cache: ZUV_DEFAULT_SERVER, ZUV_UPDATE_PUBKEY).
std::string_view default_server();
std::string_view update_public_key();

// Scheme, host and port of an address: everything before the first "/"
// after "://" (the whole text when it has no "://").
std::string_view origin_of(std::string_view address);

// What the updater is configured with.
struct UpdaterSettings {
    std::string endpoint;         // keeps "{{target}}" and "{{arch}}" for the updater
    std::string public_key;       // Base64 of a minisign public-key file
    std::string current_version;  // what each offered release is compared with
};

struct DesktopContext {
    shell::AppContext shell;
    UpdaterSettings updater;
};

// The context over the given page files (static storage).
DesktopContext build_context(const shell::PageSet& pages);

// The window icon: 16 x 16 RGBA, a green shield with a white mark.
shell::WindowIcon window_icon();

}  // namespace zuv::desktop
