// Test support for the tests of the window of the context under a window
// manager (window_test.cpp, resize_borders_test.cpp, web_view_test.cpp): the
// window's state, the presses its page has seen, and the tests' fixture.
#pragma once

#include "zuv/shell/test_harness.hpp"

namespace zuv::shell::testing {

inline GdkWindowState state() {
    GtkWindow* w = find_window();
    GdkWindow* g = w ? gtk_widget_get_window(GTK_WIDGET(w)) : nullptr;
    return g ? gdk_window_get_state(g) : GdkWindowState{};
}

inline bool iconified() { return state() & GDK_WINDOW_STATE_ICONIFIED; }
inline bool maximized() { return state() & GDK_WINDOW_STATE_MAXIMIZED; }

// How many presses the tests' page has seen.
inline int presses() {
    Outcome o = eval("return window.presses;");
    return o.ok() ? o.value->get<int>() : -1;
}

// The fixture of the tests of the window under the window manager.
class Window : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(PrivateDisplay::start_window_manager()) << "openbox did not start"; }
};

}  // namespace zuv::shell::testing
