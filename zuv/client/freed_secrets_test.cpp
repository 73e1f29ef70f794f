// The two texts that can sign an account in, the Base64 auth hash and the
// bearer token, must not outlive their use in heap memory given back unwiped
// (a request body, a header, a copy of the token, an answer buffer that
// grew). This program watches every block handed to operator delete by the
// watching thread while a watch is active and looks for them in it, before
// passing the block on to the allocator. Blocks freed by other threads (the
// loopback server's) are not looked at.

#include <dlfcn.h>
#include <malloc.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "zuv/client/account.hpp"
#include "zuv/client/app.hpp"
#include "zuv/client/script_server.hpp"
#include "zuv/crypto/kdf.hpp"

namespace {

constexpr std::size_t kMaxNeedles = 4;
thread_local bool t_watching = false;
std::array<std::string_view, kMaxNeedles> g_needles{};
std::atomic<int> g_found{0};

void inspect(const void* block, std::size_t size) {
    if (!t_watching || block == nullptr) return;
    for (std::string_view needle : g_needles) {
        if (!needle.empty() && size >= needle.size() &&
            ::memmem(block, size, needle.data(), needle.size()) != nullptr) {
            g_found.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

}  // namespace

// The allocator's own operator delete is the next definition after this
// program's (the sanitizer runtime's or the C++ library's).
void operator delete(void* block) noexcept {
    static const auto next = reinterpret_cast<void (*)(void*)>(::dlsym(RTLD_NEXT, "_ZdlPv"));
    if (block != nullptr) inspect(block, ::malloc_usable_size(block));
    next(block);
}

void operator delete(void* block, std::size_t size) noexcept {
    static const auto next = reinterpret_cast<void (*)(void*, std::size_t)>(::dlsym(RTLD_NEXT, "_ZdlPvm"));
    inspect(block, size);
    next(block, size);
}

namespace zuv::client {
namespace {

using scripted::reply;
using scripted::ScriptServer;

// Counts the blocks this thread frees that still hold a needle. The needles
// must outlive the watch.
class FreedMemoryWatch {
public:
    explicit FreedMemoryWatch(std::initializer_list<std::string_view> needles) {
        std::size_t i = 0;
        for (std::string_view n : needles) g_needles.at(i++) = n;
        g_found = 0;
        t_watching = true;
    }
    ~FreedMemoryWatch() { stop(); }
    int stop() {
        t_watching = false;
        return g_found.load();
    }
};

TEST(FreedSecrets, TheWatchSeesAStringGivenBackUnwiped) {
    const std::string needle = "a token long enough for the heap";
    FreedMemoryWatch watch({needle});
    { std::string copy = needle + "!"; }
    EXPECT_GT(watch.stop(), 0);
}

// Sign-in, a pass, and locking the vault leave neither the auth hash nor the
// token behind in memory that was given back.
TEST(FreedSecrets, SignInAPassAndLockLeaveNoCopyBehind) {
    account::testing::set_work_level(crypto::KdfWork::TestOnly);
    const std::string name = "alice";
    const std::string password = "correct horse battery staple";
    const auto keys = *crypto::kdf::derive(name, password, crypto::KdfWork::TestOnly);
    const std::string auth_hash = crypto::kdf::base64_encode(keys.auth_key());
    const std::string token = "session-token-5c0f1e7a9b3d4c2e8f6a0b1c2d3e4f50";
    const crypto::VaultKey vault_key = crypto::VaultKey::generate();
    const auto commit = *crypto::keys::commit_vault_key(name, vault_key, keys, 1);

    ScriptServer server;
    server.script(reply(200, R"({"token":")" + token +
                                 R"(","accountId":7,"deviceId":3,"keyVersion":1,"wrapSalt":")" +
                                 commit.wrap_salt + R"(","keyCommit":")" + commit.key_commit +
                                 R"(","commitTag":")" + commit.commit_tag + R"("})"));
    server.script(reply(200, R"({"serverSeq":0,"serverTime":1,"liveRecords":0})"));
    AppState state(server.url(), std::move(*store::Store::open_in_memory()));
    const std::string device = *(*state.store())->device_uuid();

    {
        FreedMemoryWatch watch({auth_hash, token});
        std::optional<Session> session;
        {
            auto backend = state.client();
            ASSERT_TRUE(backend);
            auto store = state.store();
            ASSERT_TRUE(store);
            auto signed_in = account::login(**backend, **store, name, password, device);
            ASSERT_TRUE(signed_in) << signed_in.error();
            session.emplace(std::move(*signed_in));
        }
        ASSERT_TRUE(state.set_session(std::move(*session)));
        session.reset();
        auto report = state.sync_once();
        ASSERT_TRUE(report) << report.error();
        ASSERT_TRUE(report->noop) << report->error;
        ASSERT_TRUE(state.lock());
        EXPECT_EQ(watch.stop(), 0);
    }
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_NE(server.requests()[0].find(auth_hash), std::string::npos);  // the hash did go out
    EXPECT_NE(server.requests()[1].find("Bearer " + token), std::string::npos);
}

}  // namespace
}  // namespace zuv::client
