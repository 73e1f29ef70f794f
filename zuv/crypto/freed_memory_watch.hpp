// A watch over the heap blocks a test thread gives back, for test programs
// that prove a secret does not outlive its use in memory returned unwiped (a
// buffer left behind when a string or vector grows, a working copy freed
// without sodium_memzero).
//
// Including this header replaces the program's operator delete and free (the
// C libraries' buffers, libcurl's among them, go back through free): include
// it in exactly one source file of a test program. While a watch is active,
// every block the watching thread frees is searched for the watch's needles
// before it goes on to the allocator; blocks freed by other threads (a
// loopback server's, say) are not looked at.
#pragma once

#include <dlfcn.h>
#include <malloc.h>
#include <sys/mman.h>

#include <array>
#include <atomic>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string_view>

namespace zuv::crypto::testing {
namespace detail {

inline constexpr std::size_t kMaxNeedles = 4;
inline thread_local bool watching = false;
inline std::array<std::string_view, kMaxNeedles> needles{};
inline std::atomic<int> found{0};

// What the freed blocks held, for a watch whose needles are known only at
// its end: each block as its size and its bytes, in a mapping of its own.
inline constexpr std::size_t kKeptBytes = std::size_t{256} << 20;
inline bool keeping = false;
inline unsigned char* kept = nullptr;
inline std::size_t kept_used = 0;
inline bool kept_overflow = false;

inline void keep(const void* block, std::size_t size) {
    if (kKeptBytes - kept_used < sizeof size + size) {
        kept_overflow = true;
        return;
    }
    std::memcpy(kept + kept_used, &size, sizeof size);
    std::memcpy(kept + kept_used + sizeof size, block, size);
    kept_used += sizeof size + size;
}

inline void inspect(const void* block, std::size_t size) {
    if (!watching || block == nullptr) return;
    if (keeping) {
        keep(block, size);
        return;
    }
    for (std::string_view needle : needles) {
        if (!needle.empty() && size >= needle.size() &&
            ::memmem(block, size, needle.data(), needle.size()) != nullptr) {
            found.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

}  // namespace detail

// Counts the blocks this thread frees, while it lives, that still hold one
// of the needles. The needles must outlive the watch and must not be freed
// during it.
class FreedMemoryWatch {
public:
    explicit FreedMemoryWatch(std::initializer_list<std::string_view> needles) {
        std::size_t i = 0;
        for (std::string_view n : needles) detail::needles.at(i++) = n;
        detail::found = 0;
        detail::watching = true;
    }
    // Keeps what every block this thread frees held, for needles known only
    // once the watched work is done (a code or password it makes up); see
    // stop(needles).
    struct Keep {};
    explicit FreedMemoryWatch(Keep) {
        void* map = ::mmap(nullptr, detail::kKeptBytes, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        detail::kept = map == MAP_FAILED ? nullptr : static_cast<unsigned char*>(map);
        detail::kept_used = 0;
        detail::kept_overflow = detail::kept == nullptr;
        detail::found = 0;
        detail::keeping = detail::kept != nullptr;
        detail::watching = detail::keeping;
    }
    ~FreedMemoryWatch() {
        stop();
        release();
    }
    FreedMemoryWatch(const FreedMemoryWatch&) = delete;
    FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;

    // Ends the watch; the number of blocks found.
    int stop() {
        detail::watching = false;
        detail::keeping = false;
        detail::needles = {};
        return detail::found.load();
    }

    // Ends a keeping watch: the number of kept blocks that hold one of the
    // needles (each block once per needle), or -1 when not every block could
    // be kept.
    int stop(std::initializer_list<std::string_view> needles) {
        stop();
        if (detail::kept_overflow) return -1;
        int found = 0;
        for (std::size_t at = 0; at < detail::kept_used;) {
            std::size_t size = 0;
            std::memcpy(&size, detail::kept + at, sizeof size);
            const unsigned char* block = detail::kept + at + sizeof size;
            for (std::string_view n : needles)
                if (!n.empty() && size >= n.size() && ::memmem(block, size, n.data(), n.size()) != nullptr)
                    ++found;
            at += sizeof size + size;
        }
        detail::kept_used = 0;
        return found;
    }

private:
    void release() {
        if (detail::kept != nullptr) ::munmap(detail::kept, detail::kKeptBytes);
        detail::kept = nullptr;
    }
};

}  // namespace zuv::crypto::testing

// The allocator's own operator delete is the next definition after this
// program's (the sanitizer runtime's or the C++ library's).
void operator delete(void* block) noexcept {
    static const auto next = reinterpret_cast<void (*)(void*)>(::dlsym(RTLD_NEXT, "_ZdlPv"));
    if (block != nullptr) zuv::crypto::testing::detail::inspect(block, ::malloc_usable_size(block));
    next(block);
}

// The allocator's free likewise: the sanitizer runtime's where one is loaded,
// else the C library's. The sanitizer runtime frees through here while it is
// still starting, before its own checks can run, so this one goes unchecked
// and looks only while a watch is active.
extern "C" void __interceptor_free(void*) __attribute__((weak));
extern "C" void __libc_free(void*);

extern "C" __attribute__((no_sanitize("address", "thread", "undefined"))) void free(void* block) noexcept {
    if (block != nullptr && zuv::crypto::testing::detail::watching)
        zuv::crypto::testing::detail::inspect(block, ::malloc_usable_size(block));
    if (__interceptor_free != nullptr)
        __interceptor_free(block);
    else
        __libc_free(block);
}

void operator delete(void* block, std::size_t size) noexcept {
    static const auto next = reinterpret_cast<void (*)(void*, std::size_t)>(::dlsym(RTLD_NEXT, "_ZdlPvm"));
    zuv::crypto::testing::detail::inspect(block, size);
    next(block, size);
}
