// A watch over the heap blocks a test thread gives back, for test programs
// that prove a secret does not outlive its use in memory returned unwiped (a
// buffer left behind when a string or vector grows, a working copy freed
// without sodium_memzero).
//
// Including this header replaces the program's allocation functions: malloc,
// calloc, realloc, reallocarray, free, posix_memalign, aligned_alloc,
// memalign, valloc, pvalloc, malloc_usable_size and every operator new and
// delete (the C libraries' buffers, libcurl's among them, go through them).
// Include it in exactly one source file of a test program. Each replacement
// hands the work on to the allocator that comes next (the sanitizer runtime's
// where one is loaded, else the C and C++ libraries'), and notes the size
// each block was asked for in a table of its own.
//
// While a watch is active, every block the watching thread gives back is
// searched for the watch's needles before it goes on to the allocator, over
// the bytes it was asked for; and every new block is filled with one byte
// before the program gets it. So what is searched is what the program wrote
// there and left, the same under every allocator (one may hand out more than
// was asked for, and a block handed out again may still hold an earlier
// block's bytes: they are not the program's). A realloc gives back its old
// block whole, as the allocator may move it. Blocks given back by other
// threads (a loopback server's, say) are not looked at.
#pragma once

#include <dlfcn.h>
#include <link.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string_view>

// The allocator's own entry points: the sanitizer runtime's where one is
// loaded (weak, so null without it), else the C library's.
extern "C" {
void* __interceptor_malloc(std::size_t) __attribute__((weak));
void* __interceptor_calloc(std::size_t, std::size_t) __attribute__((weak));
void* __interceptor_realloc(void*, std::size_t) __attribute__((weak));
void __interceptor_free(void*) __attribute__((weak));
int __interceptor_posix_memalign(void**, std::size_t, std::size_t) __attribute__((weak));
void* __interceptor_aligned_alloc(std::size_t, std::size_t) __attribute__((weak));
void* __interceptor_memalign(std::size_t, std::size_t) __attribute__((weak));
void* __interceptor_valloc(std::size_t) __attribute__((weak));
void* __interceptor_pvalloc(std::size_t) __attribute__((weak));
std::size_t __interceptor_malloc_usable_size(void*) __attribute__((weak));
// What the sanitizer's allocator knows of a block it made itself, without
// passing through here (its strdup, say).
int __sanitizer_get_ownership(const volatile void*) __attribute__((weak));
std::size_t __sanitizer_get_allocated_size(const volatile void*) __attribute__((weak));
void __lsan_ignore_object(const void*) __attribute__((weak));

void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
void* __libc_memalign(std::size_t, std::size_t);
void* __libc_valloc(std::size_t);
void* __libc_pvalloc(std::size_t);
}

// The allocation path runs before the sanitizer runtime has started, and
// inside it: nothing on it is instrumented.
#define ZUV_FREED_WATCH_PLAIN __attribute__((no_sanitize("address", "thread", "undefined")))

namespace zuv::crypto::testing {
namespace detail {

// ---- the sizes blocks were asked for ----------------------------------------
//
// A hash table from a block's address to its asked-for size, in shards that
// each have a lock and grow on their own. Its memory is mapped directly, not
// taken from the allocator it serves.

struct SizeSlot {
    std::uintptr_t block;  // 0: free
    std::size_t size;
};

struct SizeShard {
    int lock;
    SizeSlot* slots;
    std::size_t mask;  // slot count - 1
    std::size_t used;
};

inline constexpr std::size_t kShards = 64;
inline constexpr std::size_t kFirstSlots = 1024;
inline std::array<SizeShard, kShards> shards{};

ZUV_FREED_WATCH_PLAIN inline void* map_pages(std::size_t bytes) {
    const long got = ::syscall(SYS_mmap, nullptr, bytes, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return got < 0 && got > -4096 ? nullptr : reinterpret_cast<void*>(got);
}

ZUV_FREED_WATCH_PLAIN inline void unmap_pages(void* at, std::size_t bytes) {
    ::syscall(SYS_munmap, at, bytes);
}

ZUV_FREED_WATCH_PLAIN inline void lock(SizeShard& s) {
    while (__atomic_exchange_n(&s.lock, 1, __ATOMIC_ACQUIRE) != 0) {
        while (__atomic_load_n(&s.lock, __ATOMIC_RELAXED) != 0) ::sched_yield();
    }
}

ZUV_FREED_WATCH_PLAIN inline void unlock(SizeShard& s) { __atomic_store_n(&s.lock, 0, __ATOMIC_RELEASE); }

ZUV_FREED_WATCH_PLAIN inline std::uint64_t hash(std::uintptr_t block) {
    std::uint64_t h = static_cast<std::uint64_t>(block) * 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 29);
}

ZUV_FREED_WATCH_PLAIN inline SizeShard& shard_of(std::uint64_t h) { return shards[h % kShards]; }

ZUV_FREED_WATCH_PLAIN inline std::size_t home(const SizeShard& s, std::uint64_t h) {
    return static_cast<std::size_t>(h / kShards) & s.mask;
}

// Inserts into a shard that has room; the shard is locked.
ZUV_FREED_WATCH_PLAIN inline void place(SizeShard& s, std::uintptr_t block, std::size_t size) {
    for (std::size_t i = home(s, hash(block));; i = (i + 1) & s.mask) {
        SizeSlot& slot = s.slots[i];
        if (slot.block == block) {
            slot.size = size;
            return;
        }
        if (slot.block == 0) {
            slot = {block, size};
            ++s.used;
            return;
        }
    }
}

// Doubles a shard at half full; false when no memory could be mapped.
ZUV_FREED_WATCH_PLAIN inline bool make_room(SizeShard& s) {
    const std::size_t count = s.slots == nullptr ? 0 : s.mask + 1;
    if (count != 0 && 2 * (s.used + 1) <= count) return true;
    const std::size_t grown = count == 0 ? kFirstSlots : 2 * count;
    auto* slots = static_cast<SizeSlot*>(map_pages(grown * sizeof(SizeSlot)));
    if (slots == nullptr) return false;
    SizeSlot* old = s.slots;
    s.slots = slots;
    s.mask = grown - 1;
    s.used = 0;
    for (std::size_t i = 0; i < count; ++i)
        if (old[i].block != 0) place(s, old[i].block, old[i].size);
    if (old != nullptr) unmap_pages(old, count * sizeof(SizeSlot));
    return true;
}

ZUV_FREED_WATCH_PLAIN inline void note_size(const void* block, std::size_t size) {
    if (block == nullptr) return;
    const auto key = reinterpret_cast<std::uintptr_t>(block);
    SizeShard& s = shard_of(hash(key));
    lock(s);
    if (make_room(s)) place(s, key, size);
    unlock(s);
}

// A block the allocator hands out may still hold an earlier block's bytes
// (the C library's does not clear it): each is filled with one byte first,
// so that what a block holds when it is given back is what the program
// wrote there. (The sanitizer's allocator does the same for its first 4 KiB.)
inline constexpr unsigned char kFreshByte = 0xbe;

ZUV_FREED_WATCH_PLAIN inline void* made(void* block, std::size_t size) {
    if (block == nullptr) return block;
    __builtin_memset(block, kFreshByte, size);
    note_size(block, size);
    return block;
}

// Takes a block out of the table: its asked-for size, or false for a block
// the table does not hold.
ZUV_FREED_WATCH_PLAIN inline bool take_size(const void* block, std::size_t& size) {
    const auto key = reinterpret_cast<std::uintptr_t>(block);
    const std::uint64_t h = hash(key);
    SizeShard& s = shard_of(h);
    lock(s);
    bool held = false;
    if (s.slots != nullptr) {
        std::size_t i = home(s, h);
        for (; s.slots[i].block != 0; i = (i + 1) & s.mask) {
            if (s.slots[i].block == key) {
                held = true;
                break;
            }
        }
        if (held) {
            size = s.slots[i].size;
            --s.used;
            // Linear probing: the slots after the hole that would no longer
            // be reached from their home move into it.
            for (std::size_t j = (i + 1) & s.mask;; j = (j + 1) & s.mask) {
                s.slots[i].block = 0;
                if (s.slots[j].block == 0) break;
                const std::size_t want = home(s, hash(s.slots[j].block));
                const bool reached = i <= j ? (i < want && want <= j) : (i < want || want <= j);
                if (reached) continue;
                s.slots[i] = s.slots[j];
                i = j;
            }
        }
    }
    unlock(s);
    return held;
}

// A child of fork() starts with one thread: no lock may be held then.
ZUV_FREED_WATCH_PLAIN inline void lock_all() {
    for (SizeShard& s : shards) lock(s);
}
ZUV_FREED_WATCH_PLAIN inline void unlock_all() {
    for (SizeShard& s : shards) unlock(s);
}

// The C library's own malloc_usable_size (or the sanitizer runtime's), for
// blocks the table does not hold.
inline std::size_t (*next_usable_size)(void*) = nullptr;

// Where the dynamic linker lies. The leak checker takes what the linker
// allocates for its own (it keeps pointers to it where the checker does not
// look) as no leak, telling it by the code that called malloc: here, that is
// the replacement, which says so for it instead.
inline std::uintptr_t linker_begin = 0;
inline std::uintptr_t linker_end = 0;

ZUV_FREED_WATCH_PLAIN inline void made_for(const void* block, const void* caller) {
    const auto at = reinterpret_cast<std::uintptr_t>(caller);
    if (block != nullptr && __lsan_ignore_object != nullptr && linker_begin <= at && at < linker_end)
        __lsan_ignore_object(block);
}

inline int find_linker(dl_phdr_info* module, std::size_t, void* base) {
    if (module->dlpi_addr != *static_cast<std::uintptr_t*>(base)) return 0;
    for (int i = 0; i < module->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = module->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD) continue;
        const std::uintptr_t begin = module->dlpi_addr + segment.p_vaddr;
        if (linker_begin == 0 || begin < linker_begin) linker_begin = begin;
        if (begin + segment.p_memsz > linker_end) linker_end = begin + segment.p_memsz;
    }
    return 1;
}

__attribute__((constructor)) inline void start_size_table() {
    std::uintptr_t linker = ::getauxval(AT_BASE);
    if (linker != 0) ::dl_iterate_phdr(find_linker, &linker);
    next_usable_size =
        __interceptor_malloc_usable_size != nullptr
            ? __interceptor_malloc_usable_size
            : reinterpret_cast<std::size_t (*)(void*)>(::dlsym(RTLD_NEXT, "malloc_usable_size"));
    ::pthread_atfork(lock_all, unlock_all, unlock_all);
}

// The size a block was asked for, for one that is not in the table: one the
// sanitizer's allocator made without passing through here, else (never seen
// so far) all the allocator gave, to miss nothing.
ZUV_FREED_WATCH_PLAIN inline std::size_t size_of_unknown(void* block) {
    if (__sanitizer_get_ownership != nullptr && __sanitizer_get_ownership(block) != 0)
        return __sanitizer_get_allocated_size(block);
    return next_usable_size != nullptr ? next_usable_size(block) : 0;
}

// Set while a replaced operator new or delete runs: the C++ library's one
// it hands on to allocates and frees through malloc and free, which then
// leave the block to it.
inline thread_local bool in_operator = false;

// (The C++ library's operators also call each other: new[] calls new.)
struct InOperator {
    bool was = in_operator;
    ZUV_FREED_WATCH_PLAIN InOperator() { in_operator = true; }
    ZUV_FREED_WATCH_PLAIN ~InOperator() { in_operator = was; }
};

// ---- the watch -----------------------------------------------------------------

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

// A block on its way back to the allocator: out of the table, and looked at
// while this thread watches. `given` is the size a sized delete names.
ZUV_FREED_WATCH_PLAIN inline void giving_back(void* block, std::size_t given = 0) {
    if (block == nullptr) return;
    std::size_t size = 0;
    if (!take_size(block, size)) size = given != 0 ? given : size_of_unknown(block);
    if (watching) inspect(block, size);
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

// ---- the C allocation functions ---------------------------------------------------

extern "C" {

ZUV_FREED_WATCH_PLAIN void* malloc(std::size_t size) noexcept {
    void* block = __interceptor_malloc != nullptr ? __interceptor_malloc(size) : __libc_malloc(size);
    if (!zuv::crypto::testing::detail::in_operator) zuv::crypto::testing::detail::made(block, size);
    zuv::crypto::testing::detail::made_for(block, __builtin_return_address(0));
    return block;
}

ZUV_FREED_WATCH_PLAIN void* calloc(std::size_t count, std::size_t size) noexcept {
    void* block =
        __interceptor_calloc != nullptr ? __interceptor_calloc(count, size) : __libc_calloc(count, size);
    zuv::crypto::testing::detail::note_size(block, count * size);  // no overflow when there is a block
    zuv::crypto::testing::detail::made_for(block, __builtin_return_address(0));
    return block;
}

ZUV_FREED_WATCH_PLAIN void free(void* block) noexcept {
    if (!zuv::crypto::testing::detail::in_operator) zuv::crypto::testing::detail::giving_back(block);
    if (__interceptor_free != nullptr)
        __interceptor_free(block);
    else
        __libc_free(block);
}

ZUV_FREED_WATCH_PLAIN void* realloc(void* block, std::size_t size) noexcept {
    using namespace zuv::crypto::testing::detail;
    std::size_t old_size = 0;
    const bool held = block != nullptr && take_size(block, old_size);
    if (block != nullptr && !held) old_size = size_of_unknown(block);
    if (watching) inspect(block, old_size);
    void* moved =
        __interceptor_realloc != nullptr ? __interceptor_realloc(block, size) : __libc_realloc(block, size);
    if (moved != nullptr) {
        if (size > old_size)
            __builtin_memset(static_cast<unsigned char*>(moved) + old_size, kFreshByte, size - old_size);
        note_size(moved, size);
        made_for(moved, __builtin_return_address(0));
    } else if (block != nullptr && size != 0)
        note_size(block, old_size);  // refused: the old block stays
    return moved;
}

ZUV_FREED_WATCH_PLAIN void* reallocarray(void* block, std::size_t count, std::size_t size) noexcept {
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(block, bytes);
}

ZUV_FREED_WATCH_PLAIN int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
    int failed = 0;
    if (__interceptor_posix_memalign != nullptr) {
        failed = __interceptor_posix_memalign(out, alignment, size);
    } else if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0 || alignment == 0) {
        failed = EINVAL;
    } else {
        void* block = __libc_memalign(alignment, size);
        if (block == nullptr)
            failed = ENOMEM;
        else
            *out = block;
    }
    if (failed == 0) zuv::crypto::testing::detail::made(*out, size);
    return failed;
}

ZUV_FREED_WATCH_PLAIN void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    void* block = __interceptor_aligned_alloc != nullptr ? __interceptor_aligned_alloc(alignment, size)
                                                         : __libc_memalign(alignment, size);
    return zuv::crypto::testing::detail::made(block, size);
}

ZUV_FREED_WATCH_PLAIN void* memalign(std::size_t alignment, std::size_t size) noexcept {
    void* block = __interceptor_memalign != nullptr ? __interceptor_memalign(alignment, size)
                                                    : __libc_memalign(alignment, size);
    return zuv::crypto::testing::detail::made(block, size);
}

ZUV_FREED_WATCH_PLAIN void* valloc(std::size_t size) noexcept {
    void* block = __interceptor_valloc != nullptr ? __interceptor_valloc(size) : __libc_valloc(size);
    return zuv::crypto::testing::detail::made(block, size);
}

ZUV_FREED_WATCH_PLAIN void* pvalloc(std::size_t size) noexcept {
    void* block = __interceptor_pvalloc != nullptr ? __interceptor_pvalloc(size) : __libc_pvalloc(size);
    return zuv::crypto::testing::detail::made(block, size);
}

// What a block may hold is what it was asked for, as under the sanitizer: no
// library writes (and leaves) bytes past it.
ZUV_FREED_WATCH_PLAIN std::size_t malloc_usable_size(void* block) noexcept {
    using namespace zuv::crypto::testing::detail;
    if (block == nullptr) return 0;
    const auto key = reinterpret_cast<std::uintptr_t>(block);
    const std::uint64_t h = hash(key);
    SizeShard& s = shard_of(h);
    lock(s);
    std::size_t size = 0;
    bool held = false;
    if (s.slots != nullptr) {
        for (std::size_t i = home(s, h); s.slots[i].block != 0; i = (i + 1) & s.mask) {
            if (s.slots[i].block == key) {
                size = s.slots[i].size;
                held = true;
                break;
            }
        }
    }
    unlock(s);
    return held ? size : size_of_unknown(block);
}

}  // extern "C"

// ---- operator new and delete --------------------------------------------------------
//
// Each hands on to the definition that comes after this program's (the
// sanitizer runtime's or the C++ library's), found by its mangled name.

namespace zuv::crypto::testing::detail {

template <const char* Name, class... Rest>
void* allocate(std::size_t size, Rest... rest) {
    static const auto next = reinterpret_cast<void* (*)(std::size_t, Rest...)>(::dlsym(RTLD_NEXT, Name));
    void* block;
    {
        InOperator in;
        block = next(size, rest...);
    }
    return made(block, size);
}

// `given` is the size a sized delete names, for a block the table does not
// hold.
template <const char* Name, class... Rest>
void give_back(void* block, std::size_t given, Rest... rest) {
    static const auto next = reinterpret_cast<void (*)(void*, Rest...)>(::dlsym(RTLD_NEXT, Name));
    if (!in_operator) giving_back(block, given);
    InOperator in;
    next(block, rest...);
}

inline constexpr char kNew[] = "_Znwm";
inline constexpr char kNewArray[] = "_Znam";
inline constexpr char kNewNothrow[] = "_ZnwmRKSt9nothrow_t";
inline constexpr char kNewArrayNothrow[] = "_ZnamRKSt9nothrow_t";
inline constexpr char kNewAligned[] = "_ZnwmSt11align_val_t";
inline constexpr char kNewArrayAligned[] = "_ZnamSt11align_val_t";
inline constexpr char kNewAlignedNothrow[] = "_ZnwmSt11align_val_tRKSt9nothrow_t";
inline constexpr char kNewArrayAlignedNothrow[] = "_ZnamSt11align_val_tRKSt9nothrow_t";
inline constexpr char kDelete[] = "_ZdlPv";
inline constexpr char kDeleteArray[] = "_ZdaPv";
inline constexpr char kDeleteSized[] = "_ZdlPvm";
inline constexpr char kDeleteArraySized[] = "_ZdaPvm";
inline constexpr char kDeleteNothrow[] = "_ZdlPvRKSt9nothrow_t";
inline constexpr char kDeleteArrayNothrow[] = "_ZdaPvRKSt9nothrow_t";
inline constexpr char kDeleteAligned[] = "_ZdlPvSt11align_val_t";
inline constexpr char kDeleteArrayAligned[] = "_ZdaPvSt11align_val_t";
inline constexpr char kDeleteSizedAligned[] = "_ZdlPvmSt11align_val_t";
inline constexpr char kDeleteArraySizedAligned[] = "_ZdaPvmSt11align_val_t";
inline constexpr char kDeleteAlignedNothrow[] = "_ZdlPvSt11align_val_tRKSt9nothrow_t";
inline constexpr char kDeleteArrayAlignedNothrow[] = "_ZdaPvSt11align_val_tRKSt9nothrow_t";

}  // namespace zuv::crypto::testing::detail

namespace zuv_freed_watch = zuv::crypto::testing::detail;

void* operator new(std::size_t size) { return zuv_freed_watch::allocate<zuv_freed_watch::kNew>(size); }
void* operator new[](std::size_t size) { return zuv_freed_watch::allocate<zuv_freed_watch::kNewArray>(size); }
void* operator new(std::size_t size, const std::nothrow_t& tag) noexcept {
    return zuv_freed_watch::allocate<zuv_freed_watch::kNewNothrow, const std::nothrow_t&>(size, tag);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return zuv_freed_watch::allocate<zuv_freed_watch::kNewArrayNothrow, const std::nothrow_t&>(size, tag);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return zuv_freed_watch::allocate<zuv_freed_watch::kNewAligned>(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return zuv_freed_watch::allocate<zuv_freed_watch::kNewArrayAligned>(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t& tag) noexcept {
    return zuv_freed_watch::allocate<zuv_freed_watch::kNewAlignedNothrow, std::align_val_t,
                                     const std::nothrow_t&>(size, alignment, tag);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t& tag) noexcept {
    return zuv_freed_watch::allocate<zuv_freed_watch::kNewArrayAlignedNothrow, std::align_val_t,
                                     const std::nothrow_t&>(size, alignment, tag);
}

void operator delete(void* block) noexcept { zuv_freed_watch::give_back<zuv_freed_watch::kDelete>(block, 0); }
void operator delete[](void* block) noexcept {
    zuv_freed_watch::give_back<zuv_freed_watch::kDeleteArray>(block, 0);
}
void operator delete(void* block, std::size_t size) noexcept {
    zuv_freed_watch::give_back<zuv_freed_watch::kDeleteSized>(block, size, size);
}
void operator delete[](void* block, std::size_t size) noexcept {
    zuv_freed_watch::give_back<zuv_freed_watch::kDeleteArraySized>(block, size, size);
}
void operator delete(void* block, const std::nothrow_t& tag) noexcept {
    zuv_freed_watch::give_back<zuv_freed_watch::kDeleteNothrow, const std::nothrow_t&>(block, 0, tag);
}
void operator delete[](void* block, const std::nothrow_t& tag) noexcept {
    zuv_freed_watch::give_back<zuv_freed_watch::kDeleteArrayNothrow, const std::nothrow_t&>(block, 0, tag);
}
void operator delete(void* block, std::align_val_t alignment) noexcept {
    zuv_freed_watch::give_back<zuv_freed_watch::kDeleteAligned>(block, 0, alignment);
}
void operator delete[](void* block, std::align_val_t alignment) noexcept {
    zuv_freed_watch::give_back<zuv_freed_watch::kDeleteArrayAligned>(block, 0, alignment);
}
void operator delete(void* block, std::size_t size, std::align_val_t alignment) noexcept {
    zuv_freed_watch::give_back<zuv_freed_watch::kDeleteSizedAligned>(block, size, size, alignment);
}
void operator delete[](void* block, std::size_t size, std::align_val_t alignment) noexcept {
    zuv_freed_watch::give_back<zuv_freed_watch::kDeleteArraySizedAligned>(block, size, size, alignment);
}
void operator delete(void* block, std::align_val_t alignment, const std::nothrow_t& tag) noexcept {
    zuv_freed_watch::give_back<zuv_freed_watch::kDeleteAlignedNothrow, std::align_val_t,
                               const std::nothrow_t&>(block, 0, alignment, tag);
}
void operator delete[](void* block, std::align_val_t alignment, const std::nothrow_t& tag) noexcept {
    zuv_freed_watch::give_back<zuv_freed_watch::kDeleteArrayAlignedNothrow, std::align_val_t,
                               const std::nothrow_t&>(block, 0, alignment, tag);
}
