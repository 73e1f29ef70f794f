#include "zuv/curl/init.hpp"

#include <curl/curl.h>
#include <malloc.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace zuv::curl {

namespace {

// libcurl's allocator: the C library's, but a block is wiped before it is
// given back (its whole usable size), and a block that must grow moves to a
// new one so that the old one can be wiped.
void wiping_free(void* block) {
    if (block == nullptr) return;
    sodium_memzero(block, ::malloc_usable_size(block));
    std::free(block);
}

void* wiping_realloc(void* block, std::size_t size) {
    if (block == nullptr) return std::malloc(size);
    const std::size_t held = ::malloc_usable_size(block);
    if (size <= held && size != 0) return block;
    void* moved = std::malloc(size == 0 ? 1 : size);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, block, std::min(held, size));
    wiping_free(block);
    return moved;
}

char* wiping_strdup(const char* text) {
    const std::size_t size = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(std::malloc(size));
    if (copy != nullptr) std::memcpy(copy, text, size);
    return copy;
}

void* plain_malloc(std::size_t size) { return std::malloc(size); }
void* plain_calloc(std::size_t count, std::size_t size) { return std::calloc(count, size); }

}  // namespace

bool init() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        ok = curl_global_init_mem(CURL_GLOBAL_DEFAULT, plain_malloc, wiping_free, wiping_realloc,
                                  wiping_strdup, plain_calloc) == CURLE_OK;
    });
    return ok;
}

}  // namespace zuv::curl
