/*
 * Supplies the fixed values the desktop program starts with: the server address and update key
 * from the build, an icon drawn at compile time, and the settings of the window and the updater.
 * build_context puts them together, taking the icon from window_icon and the update endpoint from
 * the origin of the built-in server. The context refers to the page set by address, so the pages
 * must outlive it.
 */
#include "zuv/desktop/context.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>

#ifndef ZUV_DEFAULT_SERVER
#error "ZUV_DEFAULT_SERVER must be defined by the build"
#endif
#ifndef ZUV_UPDATE_PUBKEY
#error "ZUV_UPDATE_PUBKEY must be defined by the build"
#endif

namespace zuv::desktop {

namespace {

constexpr int kIconSize = 16;
using IconPixels = std::array<std::uint8_t, kIconSize * kIconSize * 4>;

// Half-width of the shield on each row, centred between columns 7 and 8:
// straight sides, then a point at the bottom.
constexpr std::array<int, kIconSize> kShieldHalfWidth = {0, 6, 7, 7, 7, 7, 7, 7, 7, 6, 6, 5, 4, 3, 2, 1};

// A tick across the shield.
constexpr bool is_mark(int x, int y) {
    // The tick runs from (4,9) down to its corner at (7,11) and (8,11), then up to (12,7), two
    // pixels wide on most rows.
    return (y == 9 && (x == 4 || x == 5)) || (y == 10 && (x == 5 || x == 6)) ||
           (y == 11 && (x == 6 || x == 7)) || (y == 10 && (x == 8 || x == 9)) ||
           (y == 9 && (x == 9 || x == 10)) || (y == 8 && (x == 10 || x == 11)) ||
           (y == 7 && (x == 11 || x == 12)) || (y == 11 && x == 8);
}

constexpr IconPixels make_icon() {
    // Zeroed first, so the pixels that the loop skips keep alpha 0.
    IconPixels px{};
    for (int y = 0; y < kIconSize; ++y) {
        for (int x = 0; x < kIconSize; ++x) {
            const int half = kShieldHalfWidth[static_cast<std::size_t>(y)];
            // Distance from the middle pair, 0 for columns 7 and 8. A half-width of 6 on row 1
            // therefore fills columns 2 to 13, and 1 on the last row fills just 7 and 8.
            const int from_centre = x < 8 ? 7 - x : x - 8;
            if (half == 0 || from_centre >= half) continue;  // transparent ground
            auto* p = &px[static_cast<std::size_t>((y * kIconSize + x) * 4)];
            if (is_mark(x, y)) {
                p[0] = 255, p[1] = 255, p[2] = 255;
            } else {
                p[0] = 22, p[1] = 125, p[2] = 103;
            }
            p[3] = 255;
        }
    }
    return px;
}

// Has static storage, so the span that window_icon hands out stays valid for the whole run.
constexpr IconPixels kIcon = make_icon();

}  // namespace

std::string_view default_server() { return ZUV_DEFAULT_SERVER; }
std::string_view update_public_key() { return ZUV_UPDATE_PUBKEY; }

std::string_view origin_of(std::string_view address) {
    auto scheme = address.find("://");
    if (scheme == std::string_view::npos) return address;
    auto path = address.find('/', scheme + 3);
    return path == std::string_view::npos ? address : address.substr(0, path);
}

shell::WindowIcon window_icon() { return {kIconSize, kIconSize, std::span<const std::uint8_t>(kIcon)}; }

DesktopContext build_context(const shell::PageSet& pages) {
    DesktopContext c;
    c.shell.identity = {std::string(kProductName), std::string(kVersion), std::string(kIdentifier)};

    shell::WindowConfig& w = c.shell.window;
    w.label = "main";
    w.page = "/index.html";
    w.title = std::string(kWindowTitle);
    w.width = 1080;
    w.height = 720;
    w.min_width = 860;
    w.min_height = 560;
    w.resizable = true;
    // Without system decorations the page draws its own title bar, which is why the grants below
    // include moving and closing the window.
    w.decorations = false;
    w.transparent = true;
    w.visible = true;
    w.focused = true;
    w.icon = window_icon();
    // The shell's defaults the page relies on (events, the maximised query)
    // and the four window operations of its own title bar; nothing else.
    w.grant = {shell::Permission::Listen,   shell::Permission::IsMaximized,
               shell::Permission::Minimize, shell::Permission::ToggleMaximize,
               shell::Permission::Close,    shell::Permission::StartDragging};

    c.shell.content_security_policy = std::string(kContentSecurityPolicy);
    c.shell.pages = &pages;

    // Built from the compiled-in server, so changing the server address in the settings does not
    // redirect updates.
    c.updater.endpoint = std::string(origin_of(default_server())) + std::string(kUpdatePath);
    c.updater.public_key = std::string(update_public_key());
    c.updater.current_version = std::string(kVersion);
    return c;
}

}  // namespace zuv::desktop
