/* The module that the web engine's web process loads at its start (from the
 * directory that web_process.hpp finds): the page, and every secret it
 * shows, lives in that process, which the engine starts with execve, and
 * execve makes a process dumpable again. The module makes it not dumpable
 * (no other process of the user can attach to it or read its memory) and
 * leaves it no core file, before any page is loaded. */
#include <sys/prctl.h>
#include <sys/resource.h>
#include <webkit2/webkit-web-extension.h>

G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    (void)extension;
    const struct rlimit none = {0, 0};
    if (setrlimit(RLIMIT_CORE, &none) != 0) g_printerr("[shell] 网页进程关不掉核心转储\n");
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) g_printerr("[shell] 网页进程设不成不可转储\n");
}
