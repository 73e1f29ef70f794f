/* Built into the shell and into the web process's module (engine_heap.h). */
#define _GNU_SOURCE
#include "zuv/shell/engine_heap.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

bool zuv_engine_paints_on_processor(void) {
    const char* cpu = getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
    return cpu && *cpu && strcmp(cpu, "0") != 0;
}

bool zuv_engine_heap_keep_at(uint64_t* keep) {
    if (!keep) return false;
    if (*keep == ZUV_ENGINE_HEAP_DEFAULT_KEEP_NS) *keep = ZUV_ENGINE_HEAP_KEEP_NS;
    return *keep == ZUV_ENGINE_HEAP_KEEP_NS;
}

bool zuv_engine_heap_keep_freed_pages(void) {
    if (!zuv_engine_paints_on_processor()) return false;
    /* The engine's allocator, loaded with the engine's script library. Its
     * scavenger thread may read the setting meanwhile: an aligned 64-bit
     * word, which it reads whole, the old value or the new. */
    return zuv_engine_heap_keep_at((uint64_t*)dlsym(RTLD_DEFAULT, "pas_scavenger_max_epoch_delta"));
}
