/*
 * Gives a window resize borders by looking at pointer events before its page does. An event passes
 * through edge_at, which rules out foreign windows and inactive borders, and resize_edge, which
 * turns the position into an edge; a true result from press, release or motion means the border
 * took the event. While edge is set, the view's window shows a border cursor and page_cursor holds
 * a reference to the one the page wants, which on_cursor_set keeps up to date until motion hands
 * it back.
 */
#include "zuv/shell/resize_borders.hpp"

#include <utility>

#include "zuv/shell/context.hpp"

namespace zuv::shell::detail {

namespace {

GdkCursorType resize_cursor(GdkWindowEdge edge) {
    switch (edge) {
        case GDK_WINDOW_EDGE_NORTH_WEST:
            return GDK_TOP_LEFT_CORNER;
        case GDK_WINDOW_EDGE_NORTH:
            return GDK_TOP_SIDE;
        case GDK_WINDOW_EDGE_NORTH_EAST:
            return GDK_TOP_RIGHT_CORNER;
        case GDK_WINDOW_EDGE_WEST:
            return GDK_LEFT_SIDE;
        case GDK_WINDOW_EDGE_EAST:
            return GDK_RIGHT_SIDE;
        case GDK_WINDOW_EDGE_SOUTH_WEST:
            return GDK_BOTTOM_LEFT_CORNER;
        case GDK_WINDOW_EDGE_SOUTH:
            return GDK_BOTTOM_SIDE;
        case GDK_WINDOW_EDGE_SOUTH_EAST:
            return GDK_BOTTOM_RIGHT_CORNER;
    }
    // Reached only for a value outside the eight edges.
    return GDK_ARROW;
}

}  // namespace

std::optional<GdkWindowEdge> resize_edge(double x, double y, int width, int height) {
    // The far sides are exclusive: in a width of 1080, x = 1079.5 is inside and x = 1080 is not.
    if (x < 0 || y < 0 || x >= width || y >= height) return std::nullopt;
    const bool left = x < kResizeBorder, right = x >= width - kResizeBorder;
    const bool top = y < kResizeBorder, bottom = y >= height - kResizeBorder;
    if (!left && !right && !top && !bottom) return std::nullopt;
    const bool near_left = x < kResizeCorner, near_right = x >= width - kResizeCorner;
    const bool near_top = y < kResizeCorner, near_bottom = y >= height - kResizeCorner;
    // Corners go before sides, or the sides would swallow them. A corner is an L along the border,
    // not a square: were the border 5 and the corner 16 wide, (10, 2) would be north-west, while
    // (10, 10) was turned away above.
    if ((top && near_left) || (left && near_top)) return GDK_WINDOW_EDGE_NORTH_WEST;
    if ((top && near_right) || (right && near_top)) return GDK_WINDOW_EDGE_NORTH_EAST;
    if ((bottom && near_left) || (left && near_bottom)) return GDK_WINDOW_EDGE_SOUTH_WEST;
    if ((bottom && near_right) || (right && near_bottom)) return GDK_WINDOW_EDGE_SOUTH_EAST;
    if (top) return GDK_WINDOW_EDGE_NORTH;
    if (bottom) return GDK_WINDOW_EDGE_SOUTH;
    // Neither top nor bottom holds here, so left or right must.
    return left ? GDK_WINDOW_EDGE_WEST : GDK_WINDOW_EDGE_EAST;
}

ResizeBorders::~ResizeBorders() {
    // The weak pointer turns cursor_window null when the window is destroyed, so a non-null value
    // is still alive. Both ties must be cut, as they hold addresses inside this object.
    if (cursor_window) {
        g_signal_handlers_disconnect_by_data(cursor_window, this);
        g_object_remove_weak_pointer(G_OBJECT(cursor_window), reinterpret_cast<gpointer*>(&cursor_window));
    }
    if (page_cursor) g_object_unref(page_cursor);
    for (GdkCursor* c : cursors)
        if (c) g_object_unref(c);
}

bool ResizeBorders::active() const {
    if (!enabled || !window) return false;
    // Null until the widget is realized.
    GdkWindow* g = gtk_widget_get_window(window);
    return g && !(gdk_window_get_state(g) & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN));
}

GdkCursor* ResizeBorders::cursor_for(GdkWindowEdge e) {
    // A reference to the slot, so that the assignment below fills the cache. The cache owns the
    // cursor, and callers only borrow it.
    GdkCursor*& cursor = cursors[static_cast<std::size_t>(e)];
    if (!cursor) cursor = gdk_cursor_new_for_display(gtk_widget_get_display(window), resize_cursor(e));
    return cursor;
}

// The resize border under a pointer event on the view at (x, y), if any.
std::optional<GdkWindowEdge> ResizeBorders::edge_at(GtkWidget* view, GdkWindow* event_window, double x,
                                                    double y) const {
    // Event coordinates are relative to the event's own window, so those of a child window would
    // be measured from the wrong origin.
    if (event_window != gtk_widget_get_window(view) || !active()) return std::nullopt;
    return resize_edge(x, y, gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view));
}

// A press in a resize border starts the window manager's resize and goes
// no further.
bool ResizeBorders::press(GtkWidget* view, const GdkEventButton& event) {
    if (std::optional<GdkWindowEdge> e = edge_at(view, event.window, event.x, event.y)) {
        // Other buttons and the extra events of a double click start no resize, but are still kept
        // from the page.
        if (event.type == GDK_BUTTON_PRESS && event.button == GDK_BUTTON_PRIMARY)
            gtk_window_begin_resize_drag(GTK_WINDOW(window), *e, static_cast<gint>(event.button),
                                         static_cast<gint>(event.x_root), static_cast<gint>(event.y_root),
                                         event.time);
        pressed = true;
        return true;
    }
    // Clears what a border press left behind if its release never arrived, so that the release of
    // this press reaches the page.
    pressed = false;
    return false;
}

bool ResizeBorders::release() { return std::exchange(pressed, false); }

void ResizeBorders::keep_page_cursor(GdkCursor* cursor) {
    // The new reference is taken before the old one is dropped, since both may be the same cursor.
    if (cursor) g_object_ref(cursor);
    if (page_cursor) g_object_unref(page_cursor);
    page_cursor = cursor;
}

// The page sets its cursor on the view's window whenever it sees fit, also
// after the pointer has gone into a border (late, for an earlier move): the
// border keeps its cursor, and the page's is kept for when the pointer
// leaves.
void ResizeBorders::on_cursor_set(GdkWindow* window, GParamSpec*, gpointer data) {
    auto* b = static_cast<ResizeBorders*>(data);
    if (!b->edge) return;
    GdkCursor* border = b->cursor_for(*b->edge);
    GdkCursor* shown = gdk_window_get_cursor(window);
    // Setting the cursor below notifies this handler again; this return ends the loop.
    if (shown == border) return;
    b->keep_page_cursor(shown);
    gdk_window_set_cursor(window, border);
}

// Over a resize border (no button held) the pointer shows the border's
// cursor and the page does not see it move; leaving the border gives the
// page its cursor back.
bool ResizeBorders::motion(GtkWidget* view, const GdkEventMotion& event) {
    constexpr auto held =
        GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK | GDK_BUTTON4_MASK | GDK_BUTTON5_MASK;
    GdkWindow* view_window = gtk_widget_get_window(view);
    std::optional<GdkWindowEdge> e;
    // With a button held, a drag begun in the page goes on undisturbed across the border.
    if (!(event.state & held)) e = edge_at(view, event.window, event.x, event.y);
    if (e) {
        if (cursor_window != view_window) {
            if (cursor_window) {
                g_signal_handlers_disconnect_by_data(cursor_window, this);
                g_object_remove_weak_pointer(G_OBJECT(cursor_window),
                                             reinterpret_cast<gpointer*>(&cursor_window));
            }
            cursor_window = view_window;
            g_object_add_weak_pointer(G_OBJECT(view_window), reinterpret_cast<gpointer*>(&cursor_window));
            g_signal_connect(view_window, "notify::cursor", G_CALLBACK(on_cursor_set), this);
        }
        // Only on entry: between two borders the window shows a border cursor, which must not be
        // saved as the page's.
        if (!edge) keep_page_cursor(gdk_window_get_cursor(view_window));
        // Set before the cursor changes, because on_cursor_set compares against this edge and
        // would otherwise put the old border's cursor back.
        edge = e;
        GdkCursor* cursor = cursor_for(*e);
        if (gdk_window_get_cursor(view_window) != cursor) gdk_window_set_cursor(view_window, cursor);
        return true;
    }
    if (edge) {
        // Cleared first, or on_cursor_set would undo the next line. A null page_cursor makes the
        // window use its parent's cursor.
        edge.reset();
        if (view_window) gdk_window_set_cursor(view_window, page_cursor);
        keep_page_cursor(nullptr);
    }
    return false;
}

}  // namespace zuv::shell::detail
