/* How long the web engine's allocator keeps freed memory before it gives the
 * pages back to the system, in the shell's process (web_view.cpp) and in
 * each web process (web_process_module.c).
 *
 * The allocator gives a page back once it has stayed free for 300 ms. Where
 * the engine paints on the processor, each frame paints into buffers that
 * come from that allocator and go back to it after the frame, and a list
 * handed to the page (1.7 MB at 10,000 entries) is copied several times on
 * its way there, in both processes. A person's actions come further apart
 * than 300 ms, so each action touched all those pages anew, and on a virtual
 * machine a page's first touch is costly: at 10,000 entries a search
 * keystroke and clearing the search took 30-50 ms longer to settle on the
 * screen. Kept for five seconds, the pages of one action serve the
 * next, and a window left alone gives them back as before.
 *
 * The allocator exports this setting as a variable, not as a function of the
 * engine's interface; it is changed only while it holds the allocator's own
 * default, so that an engine without it, or one whose setting means
 * something else, is left as it is. */
#ifndef ZUV_SHELL_ENGINE_HEAP_H
#define ZUV_SHELL_ENGINE_HEAP_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* How long a freed page stays, in the allocator's unit (nanoseconds): its
 * default, and what it is set to here. */
#define ZUV_ENGINE_HEAP_DEFAULT_KEEP_NS UINT64_C(300000000)
#define ZUV_ENGINE_HEAP_KEEP_NS UINT64_C(5000000000)

/* Whether the engine paints pages on the processor in this process: its
 * variable WEBKIT_SKIA_ENABLE_CPU_RENDERING set and not "0" (the shell sets
 * it where GL renders in software, and the web processes inherit it). */
bool zuv_engine_paints_on_processor(void);

/* Sets the setting at `keep` to ZUV_ENGINE_HEAP_KEEP_NS if it holds the
 * allocator's default; gives whether it holds that value now. */
bool zuv_engine_heap_keep_at(uint64_t* keep);

/* In a process that holds the engine, and only where it paints on the
 * processor: keeps freed pages of the engine's allocator for five seconds.
 * Gives whether they are kept so. */
bool zuv_engine_heap_keep_freed_pages(void);

#ifdef __cplusplus
}
#endif

#endif
