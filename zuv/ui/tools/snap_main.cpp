// zuv-ui-snap WINDOW_ID OUT.png
//
// Saves what one window of the X display shows as a PNG (with its alpha, so
// a transparent margin stays transparent). WINDOW_ID as xdotool prints it.
// Used by scripts/screenshots.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: zuv-ui-snap WINDOW_ID OUT.png\n");
        return 2;
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "zuv-ui-snap: no display\n");
        return 1;
    }
    Window xid = std::strtoul(argv[1], nullptr, 0);
    GdkWindow* window = gdk_x11_window_foreign_new_for_display(gdk_display_get_default(), xid);
    if (!window) {
        std::fprintf(stderr, "zuv-ui-snap: no window %s\n", argv[1]);
        return 1;
    }
    GdkPixbuf* pixels =
        gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window), gdk_window_get_height(window));
    GError* error = nullptr;
    bool saved = pixels && gdk_pixbuf_save(pixels, argv[2], "png", &error, nullptr);
    if (!saved) std::fprintf(stderr, "zuv-ui-snap: %s\n", error ? error->message : "nothing captured");
    if (error) g_error_free(error);
    if (pixels) g_object_unref(pixels);
    g_object_unref(window);
    return saved ? 0 : 1;
}
