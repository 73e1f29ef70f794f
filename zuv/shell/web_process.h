/* What the web process's module (web_process_module.c) and the shell
 * (web_view.cpp) agree on: the name of the message the module sends to the
 * web view of each page made in its process, once the process is not
 * dumpable, leaves no core file and has no tracer. It is sent from the
 * process's own code, before the page is loaded; a page's script cannot send
 * it. */
#ifndef ZUV_SHELL_WEB_PROCESS_H
#define ZUV_SHELL_WEB_PROCESS_H

#define ZUV_WEB_PROCESS_SEALED "zuv-web-process-sealed"

#endif
