// The script interface the shell places on its own pages.
//
// Injected at document start into the top frame of pages of the shell's
// origin only, it defines one frozen, non-writable global:
//
//   __zuvShell.invoke(command, args)         -> Promise of the reply value;
//                                               rejects with the command's
//                                               error value or the shell's
//                                               refusal text, unchanged
//   __zuvShell.event.listen(event, handler)  -> Promise of an unlisten function;
//                                               handler({event, id, payload})
//   __zuvShell.event.unlisten(event, id)     -> Promise
//   __zuvShell.window.current()              -> {label, minimize(), toggleMaximize(),
//                                               close(), isMaximized(), startDragging()}
//
// and the drag regions: a primary-button press whose target itself carries
// the attribute `data-zuv-drag-region` starts moving the window, the second
// press of a double click toggles maximise.
#pragma once

#include <string>
#include <string_view>

namespace zuv::shell {

inline constexpr std::string_view kGlobalName = "__zuvShell";
inline constexpr std::string_view kMessageHandler = "zuv";
inline constexpr std::string_view kDragAttribute = "data-zuv-drag-region";

// The script for one window; `token` is the window's secret message token.
std::string interface_script(std::string_view token, std::string_view label);

}  // namespace zuv::shell
