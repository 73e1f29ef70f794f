/*
 * Translates between window permissions and the names a page sends, with both directions searching
 * one table, so a new permission needs a row there.
 */
#include "zuv/shell/context.hpp"

#include <array>
#include <utility>

namespace zuv::shell {

namespace {

constexpr std::array<std::pair<Permission, std::string_view>, 6> kNames{{
    {Permission::Minimize, "minimize"},
    {Permission::ToggleMaximize, "toggle_maximize"},
    {Permission::Close, "close"},
    {Permission::StartDragging, "start_dragging"},
    {Permission::IsMaximized, "is_maximized"},
    {Permission::Listen, "listen"},
}};

}  // namespace

std::string_view permission_name(Permission p) {
    for (const auto& [perm, name] : kNames)
        if (perm == p) return name;
    return "";
}

// "listen" yields nullopt, just as an unknown name does: it has a name but is no operation on the
// window.
std::optional<Permission> window_operation(std::string_view name) {
    for (const auto& [perm, n] : kNames)
        if (n == name && perm != Permission::Listen) return perm;
    return std::nullopt;
}

}  // namespace zuv::shell
