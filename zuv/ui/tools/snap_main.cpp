// zuv-ui-snap WINDOW_ID OUT.png
// zuv-ui-snap --pixels IN.png X Y [X Y...]
//
// Saves what one window of the X display shows as a PNG (with its alpha, so
// a transparent margin stays transparent). WINDOW_ID as xdotool prints it.
// With --pixels, prints the colour of each given point of a saved PNG as
// rrggbb, one line each (a point outside the picture prints "none"). Used
// by scripts/screenshots.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

int print_pixels(int argc, char** argv) {
    GError* error = nullptr;
    GdkPixbuf* picture = gdk_pixbuf_new_from_file(argv[2], &error);
    if (!picture) {
        std::fprintf(stderr, "zuv-ui-snap: %s\n", error ? error->message : "cannot read the picture");
        if (error) g_error_free(error);
        return 1;
    }
    const int width = gdk_pixbuf_get_width(picture), height = gdk_pixbuf_get_height(picture);
    const int stride = gdk_pixbuf_get_rowstride(picture), channels = gdk_pixbuf_get_n_channels(picture);
    const guchar* data = gdk_pixbuf_read_pixels(picture);
    for (int i = 3; i + 1 < argc; i += 2) {
        const int x = std::atoi(argv[i]), y = std::atoi(argv[i + 1]);
        if (x < 0 || y < 0 || x >= width || y >= height) {
            std::printf("none\n");
            continue;
        }
        const guchar* p = data + y * stride + x * channels;
        std::printf("%02x%02x%02x\n", p[0], p[1], p[2]);
    }
    g_object_unref(picture);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && argc % 2 == 1 && std::string_view(argv[1]) == "--pixels")
        return print_pixels(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr,
                     "usage: zuv-ui-snap WINDOW_ID OUT.png | zuv-ui-snap --pixels IN.png X Y [X Y...]\n");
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
