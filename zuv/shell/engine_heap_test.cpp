// How long the engine's allocator keeps freed pages: set only over its own
// default, only where the engine paints on the processor, and found in the
// engine installed here.
#include "zuv/shell/engine_heap.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace zuv::shell {
namespace {

TEST(EngineHeap, OnlyTheAllocatorsDefaultIsChanged) {
    struct Case {
        const char* what;
        std::uint64_t before;
        std::uint64_t after;
        bool kept;
    };
    const Case cases[] = {
        {"the default, 300 ms", ZUV_ENGINE_HEAP_DEFAULT_KEEP_NS, ZUV_ENGINE_HEAP_KEEP_NS, true},
        {"already five seconds", ZUV_ENGINE_HEAP_KEEP_NS, ZUV_ENGINE_HEAP_KEEP_NS, true},
        {"a setting of another value", 1000000000, 1000000000, false},
        {"nothing kept", 0, 0, false},
        {"a double's 0.3 in the same place", 0x3fd3333333333333, 0x3fd3333333333333, false},
    };
    for (const Case& c : cases) {
        std::uint64_t keep = c.before;
        EXPECT_EQ(zuv_engine_heap_keep_at(&keep), c.kept) << c.what;
        EXPECT_EQ(keep, c.after) << c.what;
    }
    EXPECT_FALSE(zuv_engine_heap_keep_at(nullptr)) << "an engine without the setting";
}

// Sets WEBKIT_SKIA_ENABLE_CPU_RENDERING for its life, and puts back what was.
class CpuRendering {
public:
    explicit CpuRendering(const char* value) {
        if (const char* was = std::getenv(kName)) was_ = was;
        if (value)
            setenv(kName, value, 1);
        else
            unsetenv(kName);
    }
    ~CpuRendering() {
        if (was_)
            setenv(kName, was_->c_str(), 1);
        else
            unsetenv(kName);
    }
    CpuRendering(const CpuRendering&) = delete;
    CpuRendering& operator=(const CpuRendering&) = delete;

private:
    static constexpr const char* kName = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
    std::optional<std::string> was_;
};

TEST(EngineHeap, TheEnginesVariableSaysWhetherItPaintsOnTheProcessor) {
    const struct {
        const char* value;
        bool cpu;
    } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"1", true}};
    for (const auto& c : cases) {
        CpuRendering env(c.value);
        EXPECT_EQ(zuv_engine_paints_on_processor(), c.cpu) << (c.value ? c.value : "(unset)");
    }
}

// The engine this program is built against has the setting, at its default
// or already kept so; an update of the engine that dropped it or changed its
// meaning would quietly take the gain away.
TEST(EngineHeap, TheInstalledEngineKeepsFreedPagesWhereItPaintsOnTheProcessor) {
    auto* keep = static_cast<std::uint64_t*>(dlsym(RTLD_DEFAULT, "pas_scavenger_max_epoch_delta"));
    ASSERT_NE(keep, nullptr) << "the engine's allocator setting is not found";
    const std::uint64_t was = *keep;
    EXPECT_TRUE(was == ZUV_ENGINE_HEAP_DEFAULT_KEEP_NS || was == ZUV_ENGINE_HEAP_KEEP_NS) << was;
    {
        CpuRendering gpu("0");
        EXPECT_FALSE(zuv_engine_heap_keep_freed_pages());
        EXPECT_EQ(*keep, was);
    }
    CpuRendering cpu("1");
    EXPECT_TRUE(zuv_engine_heap_keep_freed_pages());
    EXPECT_EQ(*keep, ZUV_ENGINE_HEAP_KEEP_NS);
}

}  // namespace
}  // namespace zuv::shell
