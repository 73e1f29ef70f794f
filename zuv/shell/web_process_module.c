/* The module that the web engine's web process loads at its start (from the
 * directory that web_process.hpp finds): the page, and every secret it
 * shows, lives in that process, which the engine starts with execve, and
 * execve makes a process dumpable again. The module makes it not dumpable
 * (no other process of the user can attach to it or read its memory) and
 * leaves it no core file, before any page is loaded. Then, and only when the
 * process is found so and no tracer attached before, it tells the web view of
 * each page made in the process (web_process.h); the shell shows no page and
 * answers no command of a page whose process has not told it so. Where the
 * engine paints on the processor it also keeps the freed pages of the
 * engine's allocator for a while (engine_heap.h). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <webkit2/webkit-web-extension.h>

#include "zuv/shell/engine_heap.h"
#include "zuv/shell/web_process.h"

/* Whether a process attached to this one (TracerPid in its status): one that
 * attached before the process was made undumpable stays attached. Unknown
 * counts as attached. */
static gboolean traced(void) {
    gchar* status = NULL;
    if (!g_file_get_contents("/proc/self/status", &status, NULL, NULL)) return TRUE;
    const char* line = strstr(status, "\nTracerPid:");
    const gboolean attached = !line || strtol(line + strlen("\nTracerPid:"), NULL, 10) != 0;
    g_free(status);
    return attached;
}

static gboolean sealed(void) {
    const struct rlimit none = {0, 0};
    if (setrlimit(RLIMIT_CORE, &none) != 0) fputs("[shell] 网页进程关不掉核心转储\n", stderr);
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) fputs("[shell] 网页进程设不成不可转储\n", stderr);
    struct rlimit core;
    if (getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_cur != 0 || core.rlim_max != 0) return FALSE;
    if (prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) return FALSE;
    if (traced()) {
        fputs("[shell] 网页进程已被别的进程附加\n", stderr);
        return FALSE;
    }
    return TRUE;
}

static void on_page_created(WebKitWebExtension* extension, WebKitWebPage* page, gpointer data) {
    (void)extension;
    (void)data;
    webkit_web_page_send_message_to_view(page, webkit_user_message_new(ZUV_WEB_PROCESS_SEALED, NULL), NULL,
                                         NULL, NULL);
}

G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    zuv_engine_heap_keep_freed_pages();
    if (sealed()) g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), NULL);
}
