// The one window of the application and its web view: what the view may
// load (the shell's own origin, and in the main frame only the window's
// page), what its page may ask of the window, and the web context the view
// runs in. Private to the application shell (application_internal.hpp).
#pragma once

#include <webkit2/webkit2.h>

namespace zuv::shell::detail {

struct Impl;

// Whether `uri` lies under the shell's own origin.
bool is_own_uri(const char* uri);

// The web context of `impl`'s view: it keeps nothing on disk, makes its web
// processes load the module that makes them not dumpable, and serves the
// shell's origin from the application's pages. The caller owns it.
WebKitWebContext* new_web_context(Impl& impl);

// Chooses how the engine draws on this machine; called once, after GTK is
// open and before any web process starts.
void draw_for_this_machine();

}  // namespace zuv::shell::detail
