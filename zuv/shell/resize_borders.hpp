// The resize borders of an undecorated, resizable window: the band of
// kResizeBorder pixels along the edges of its web view (context.hpp) where a
// press starts the window manager's resize and the pointer shows the edge's
// cursor instead of the page's. Not while the window is maximised or full
// screen. Private to the application shell (application_internal.hpp).
#pragma once

#include <gtk/gtk.h>

#include <array>
#include <optional>

namespace zuv::shell::detail {

// The edge of a `width` x `height` window whose resize border holds (x, y),
// if any.
std::optional<GdkWindowEdge> resize_edge(double x, double y, int width, int height);

// The borders of one window, fed the pointer events of its view (main
// thread only).
struct ResizeBorders {
    bool enabled = false;
    GtkWidget* window = nullptr;  // the window they resize

    ResizeBorders() = default;
    ResizeBorders(const ResizeBorders&) = delete;
    ResizeBorders& operator=(const ResizeBorders&) = delete;
    ~ResizeBorders();

    // A press on `view`: true when a border takes it (a primary press then
    // starts the resize), and its release is then taken too.
    bool press(GtkWidget* view, const GdkEventButton& event);
    // The release of a press: true when a border took the press.
    bool release();
    // A move over `view`: true when the pointer is over a border (and no
    // button held), which then shows its cursor.
    bool motion(GtkWidget* view, const GdkEventMotion& event);

private:
    bool active() const;
    std::optional<GdkWindowEdge> edge_at(GtkWidget* view, GdkWindow* event_window, double x, double y) const;
    GdkCursor* cursor_for(GdkWindowEdge edge);
    void keep_page_cursor(GdkCursor* cursor);
    static void on_cursor_set(GdkWindow* window, GParamSpec*, gpointer data);

    // A press taken by a border, the border whose cursor shows, the page's
    // cursor meanwhile, the view's window whose cursor is watched, and the
    // border cursors, made on first use.
    bool pressed = false;
    std::optional<GdkWindowEdge> edge;
    GdkCursor* page_cursor = nullptr;
    GdkWindow* cursor_window = nullptr;
    std::array<GdkCursor*, 8> cursors{};
};

}  // namespace zuv::shell::detail
