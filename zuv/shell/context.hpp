// The application context: the fixed description from which the shell builds
// the running application (identity, the one window and its web view, the
// content security policy, the page files and the window's grant). It is
// data only; the program fills it once at start-up and hands it to the
// shell, which never changes it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zuv/shell/pages.hpp"

namespace zuv::shell {

// The operations of the shell that a page may be granted. A call from the
// page outside its window's grant is refused.
enum class Permission {
    Minimize,        // minimise the window
    ToggleMaximize,  // maximise or restore it (also by a double click on a drag region)
    Close,           // close it
    StartDragging,   // move it from a drag region
    IsMaximized,     // ask whether it is maximised
    Listen,          // listen to events and stop listening
};

// The name of an operation as the page's script interface sends it
// ("minimize", "toggle_maximize", "close", "start_dragging", "is_maximized",
// "listen").
std::string_view permission_name(Permission p);
std::optional<Permission> window_operation(std::string_view name);

struct Identity {
    std::string product_name;  // the application's name towards the system
    std::string version;
    std::string identifier;  // reverse-domain name; the program's class towards the window system
};

struct WindowIcon {
    int width = 0;
    int height = 0;
    std::span<const std::uint8_t> rgba;  // width * height * 4 bytes, not premultiplied
};

// A resizable window without system decorations has resize borders of its
// own: a press within kResizeBorder logical pixels of an edge starts the
// window manager's resize of that edge (within kResizeCorner of a corner,
// along either edge, of both), and the pointer shows the matching cursor
// there. Neither the press nor the pointer's moves in the border reach the
// page, which keeps its margin at least this wide. A maximised or full-screen
// window has no borders.
inline constexpr int kResizeBorder = 6;
inline constexpr int kResizeCorner = 16;

struct WindowConfig {
    std::string label = "main";
    std::string page = "/index.html";  // key of the embedded file the window loads
    std::string title;
    int width = 800;  // inner size at creation, logical pixels
    int height = 600;
    int min_width = 0;  // 0: no minimum
    int min_height = 0;
    bool resizable = true;
    bool decorations = true;   // system title bar and frame
    bool transparent = false;  // window and web view paint no background of their own
    bool visible = true;
    bool focused = true;
    std::optional<WindowIcon> icon;
    std::vector<Permission> grant;  // what the page in this window may call
};

struct AppContext {
    Identity identity;
    WindowConfig window;
    std::string content_security_policy;  // the script digests are added when served
    const PageSet* pages = nullptr;       // the embedded page files (static storage)
};

}  // namespace zuv::shell
