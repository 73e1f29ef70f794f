// Secrets must not outlive the operations that handle them in heap memory
// given back unwiped: the recovery code's texts, key texts and payload JSON.

#include <gtest/gtest.h>

#include <malloc.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <thread>

#include "zuv/crypto/freed_memory_watch.hpp"
#include "zuv/crypto/record.hpp"
#include "zuv/crypto/recovery.hpp"

namespace zuv::crypto {
namespace {

using testing::FreedMemoryWatch;

RecoveryCode sample_code() {
    std::array<std::uint8_t, 20> bytes;
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 53 + 7);
    return RecoveryCode::from_bytes(bytes);
}

// Keeps the optimiser from leaving out a block that is written and given
// back unread, as it may in a Release build.
void escape(void* block) { asm volatile("" : : "g"(block) : "memory"); }

char* with_needle(void* block, std::string_view needle) {
    std::memcpy(block, needle.data(), needle.size());
    escape(block);
    return static_cast<char*>(block);
}

TEST(FreedMemory, TheWatchSeesAGrowingString) {
    const std::string needle = "a secret of some length";
    FreedMemoryWatch watch({needle});
    {
        std::string grown = "x";
        for (int i = 0; i < 8; ++i) grown += needle;
        wipe(grown);
    }
    EXPECT_GT(watch.stop(), 0);
}

// A copy left in a block is found however the block was made and given back,
// once for each block.
TEST(FreedMemory, TheWatchSeesACopyLeftInABlockOfEachAllocationFunction) {
    const std::string needle = "a copy left behind on purpose, 5e1c";
    const std::size_t n = needle.size() + 9;
    constexpr auto aligned = std::align_val_t{64};
    struct Case {
        const char* what;
        std::function<void()> leave;
    };
    const Case cases[] = {
        {"new, sized delete", [&] { ::operator delete(with_needle(::operator new(n), needle), n); }},
        {"new, delete", [&] { ::operator delete(with_needle(::operator new(n), needle)); }},
        {"new[], delete[]", [&] { delete[] with_needle(new char[n], needle); }},
        {"new[], sized delete[]", [&] { ::operator delete[](with_needle(::operator new[](n), needle), n); }},
        {"nothrow new, delete",
         [&] { ::operator delete(with_needle(::operator new(n, std::nothrow), needle), std::nothrow); }},
        {"nothrow new[], delete[]",
         [&] { ::operator delete[](with_needle(::operator new[](n, std::nothrow), needle), std::nothrow); }},
        {"aligned new, delete",
         [&] { ::operator delete(with_needle(::operator new(n, aligned), needle), aligned); }},
        {"aligned new, sized delete",
         [&] { ::operator delete(with_needle(::operator new(n, aligned), needle), n, aligned); }},
        {"aligned new[], delete[]",
         [&] { ::operator delete[](with_needle(::operator new[](n, aligned), needle), aligned); }},
        {"aligned new[], sized delete[]",
         [&] { ::operator delete[](with_needle(::operator new[](n, aligned), needle), n, aligned); }},
        {"aligned nothrow new, delete",
         [&] {
             ::operator delete(with_needle(::operator new(n, aligned, std::nothrow), needle), aligned,
                               std::nothrow);
         }},
        {"aligned nothrow new[], delete[]",
         [&] {
             ::operator delete[](with_needle(::operator new[](n, aligned, std::nothrow), needle), aligned,
                                 std::nothrow);
         }},
        {"malloc", [&] { std::free(with_needle(std::malloc(n), needle)); }},
        {"calloc", [&] { std::free(with_needle(std::calloc(n, 1), needle)); }},
        // The old block, which the allocator may have moved out of.
        {"realloc",
         [&] {
             char* grown = static_cast<char*>(std::realloc(with_needle(std::malloc(n), needle), 64 * n));
             wipe(grown, 64 * n);
             escape(grown);
             std::free(grown);
         }},
        {"posix_memalign",
         [&] {
             void* block = nullptr;
             ASSERT_EQ(::posix_memalign(&block, 64, n), 0);
             std::free(with_needle(block, needle));
         }},
        {"aligned_alloc", [&] { std::free(with_needle(std::aligned_alloc(64, 4 * 64), needle)); }},
        {"memalign", [&] { std::free(with_needle(::memalign(64, n), needle)); }},
        {"strdup", [&] { std::free(with_needle(::strdup(needle.c_str()), needle)); }},
        {"made on another thread",
         [&] {
             void* block = nullptr;
             std::thread([&] { block = with_needle(std::malloc(n), needle); }).join();
             std::free(block);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FreedMemoryWatch watch({needle});
        c.leave();
        EXPECT_EQ(watch.stop(), 1);
    }
}

// A block the allocator hands out again may still hold an earlier block's
// bytes, inside the size it is asked for and past it (the allocator's
// slack): the program did not write them, and they are not judged.
TEST(FreedMemory, OnlyWhatTheProgramWroteInABlockIsJudged) {
    const std::string inside = "inside-7f3e";
    const std::string slack = "slack-7f3e";
    constexpr std::size_t kEarlier = 200;
    constexpr std::size_t kAsked = 190;  // the same size class in the C library's allocator
    char* earlier = static_cast<char*>(std::malloc(kEarlier));
    std::memset(earlier, 'x', kEarlier);
    std::memcpy(earlier + 64, inside.data(), inside.size());
    std::memcpy(earlier + kAsked, slack.data(), slack.size());
    escape(earlier);
    std::free(earlier);

    FreedMemoryWatch watch({inside, slack});
    // Mostly the same block again (not under the sanitizer, which holds
    // freed blocks back for a while).
    char* block = static_cast<char*>(std::malloc(kAsked));
    EXPECT_EQ(::malloc_usable_size(block), kAsked);
    std::memset(block, 0, 8);
    escape(block);
    std::free(block);
    EXPECT_EQ(watch.stop(), 0);
}

TEST(FreedMemory, RecoveryCodeTextsAreWiped) {
    const RecoveryCode code = sample_code();
    const std::string chars = recovery::base32_encode(code.bytes());
    const std::string leading = chars.substr(0, 16);
    const std::string first_groups = chars.substr(0, 4) + "-" + chars.substr(4, 4);  // as rendered
    const std::string salt = "AAECAwQFBgcICQoLDA0ODw==";

    {
        std::string display;
        FreedMemoryWatch watch({leading, first_groups});
        display = code.to_display();
        EXPECT_EQ(watch.stop(), 0) << "display form";
        ASSERT_EQ(display.size(), 47u);
    }
    {
        const std::string display = code.to_display();
        FreedMemoryWatch watch({leading, first_groups});
        EXPECT_TRUE(recovery::parse_code(display));
        EXPECT_EQ(watch.stop(), 0) << "parsing";
    }
    {
        FreedMemoryWatch watch({leading, first_groups});
        EXPECT_TRUE(recovery::prove_recovery(code, salt, KdfWork::TestOnly));
        EXPECT_EQ(watch.stop(), 0) << "recovery key";
    }
}

TEST(FreedMemory, PayloadSecretsAreWipedWhenSealingAndOpening) {
    const std::string password = "correct-horse-battery-staple-4471";
    const std::string notes = "the safe's combination is 31-17-42-08";
    EntryPayload p;
    p.uuid = "5d7e1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b";
    p.kind = EntryKind::Login;
    p.title = "Bank \"main\"\t\x01";  // escaped in the JSON
    p.notes = notes;
    p.tags = {"a", "b\\c"};
    p.set_field("username", "someone@example.com");
    p.set_field("password", password);
    p.set_field("urls", "https://bank.example.com");
    const VaultKey key = VaultKey::generate();

    Bytes blob;
    {
        FreedMemoryWatch watch({password, notes});
        auto sealed = record::seal_payload(key, p);
        ASSERT_TRUE(sealed);
        blob = std::move(*sealed);
        EXPECT_EQ(watch.stop(), 0) << "sealing";
    }
    {
        FreedMemoryWatch watch({password, notes});
        auto opened = record::open_payload(key, blob, p.uuid, p.kind);
        ASSERT_TRUE(opened);
        EXPECT_EQ(watch.stop(), 0) << "opening";
        EXPECT_EQ(*opened, p);
    }
}

TEST(FreedMemory, EscapedSecretsAreNotLeftBehindWhenOpening) {
    // A quote or backslash in a secret is escaped in the JSON; decoding it
    // must not grow the string through copies that are then freed.
    const std::string decoded_prefix = "a password prefix longer than any small-string buffer";
    const std::string password = decoded_prefix + "\"and\\the-rest";
    EntryPayload p;
    p.uuid = "9f0e1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b";
    p.kind = EntryKind::Login;
    p.title = "escapes";
    p.set_field("password", password);
    const VaultKey key = VaultKey::generate();
    auto sealed = record::seal_payload(key, p);
    ASSERT_TRUE(sealed);

    FreedMemoryWatch watch({decoded_prefix});
    auto opened = record::open_payload(key, *sealed, p.uuid, p.kind);
    ASSERT_TRUE(opened);
    EXPECT_EQ(watch.stop(), 0);
    EXPECT_EQ(*opened, p);
}

}  // namespace
}  // namespace zuv::crypto
