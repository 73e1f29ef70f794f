// Where the web processes' module is looked for, and which places are
// trusted to hold it.
#include "zuv/shell/web_process.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "zuv/shell/test_release.hpp"

namespace zuv::shell {
namespace {

namespace fs = std::filesystem;

// The engine loads every module in the directory: only a directory that no
// one but this user (or root) can change, down from the root, is used.
TEST(WebProcessModule, OnlyADirectoryNoOneElseCanChangeIsTrusted) {
    enum class Module { File, Missing, Link };
    struct Case {
        const char* name;
        mode_t above, dir, module;
        Module kind;
        bool trusted;
    };
    const Case cases[] = {
        {"the usual modes", 0755, 0755, 0755, Module::File, true},
        {"owner's alone", 0700, 0700, 0600, Module::File, true},
        {"a sticky directory above, as /tmp", 01777, 0755, 0644, Module::File, true},
        {"a directory above that others may write to", 0777, 0755, 0755, Module::File, false},
        {"a directory above that its group may write to", 0775, 0755, 0755, Module::File, false},
        {"the directory writable by others", 0755, 0757, 0755, Module::File, false},
        {"the directory writable by its group", 0755, 0775, 0755, Module::File, false},
        {"the directory sticky and writable by others", 0755, 01777, 0755, Module::File, false},
        {"the module writable by others", 0755, 0755, 0757, Module::File, false},
        {"the module writable by its group", 0755, 0755, 0775, Module::File, false},
        {"no module", 0755, 0755, 0, Module::Missing, false},
        {"the module a link", 0755, 0755, 0755, Module::Link, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ScratchDir scratch("zuv-web-process-test");
        ASSERT_FALSE(scratch.path().empty());
        const fs::path above = scratch.path() / "above", dir = above / "web-process";
        fs::create_directories(dir);
        switch (c.kind) {
            case Module::File:
                std::ofstream(dir / kWebProcessModule) << "module";
                ASSERT_EQ(chmod((dir / kWebProcessModule).c_str(), c.module), 0);
                break;
            case Module::Missing:
                break;
            case Module::Link:
                std::ofstream(scratch.path() / "elsewhere.so") << "module";
                fs::create_symlink(scratch.path() / "elsewhere.so", dir / kWebProcessModule);
                break;
        }
        ASSERT_EQ(chmod(dir.c_str(), c.dir), 0);
        ASSERT_EQ(chmod(above.c_str(), c.above), 0);
        const auto untrusted = untrusted_module_dir(dir);
        EXPECT_EQ(!untrusted, c.trusted) << untrusted.value_or("");
        ASSERT_EQ(chmod(above.c_str(), 0755), 0);
    }
}

// A program of the build tree, as this test program is, finds the module
// the build made.
TEST(WebProcessModule, AProgramOfTheBuildTreeFindsTheBuildsModule) {
    auto dir = web_process_module_dir();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_TRUE(fs::is_regular_file(*dir / kWebProcessModule));
}

}  // namespace
}  // namespace zuv::shell
