// Where the web processes' module is looked for, which places are trusted
// to hold it, and what a window shows of a page whose web process has not
// said that the module sealed it.
#include "zuv/shell/web_process.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "zuv/shell/test_harness.hpp"
#include "zuv/shell/test_release.hpp"

namespace zuv::shell {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Whether this user's group is its own: named as the user, with no other
// member listed, as a user-private group is.
bool group_is_private() {
    const passwd* me = getpwuid(geteuid());
    const group* own = getgrgid(getegid());
    if (!me || !own || me->pw_gid != getegid() || std::strcmp(own->gr_name, me->pw_name) != 0) return false;
    for (char** member = own->gr_mem; *member; ++member)
        if (std::strcmp(*member, me->pw_name) != 0) return false;
    return true;
}

// A group other than this user's own that its files may be given, if any.
std::optional<gid_t> another_group() {
    if (geteuid() == 0) return 65534;
    gid_t groups[256];
    const int n = getgroups(256, groups);
    for (int i = 0; i < n; ++i)
        if (groups[i] != getegid()) return groups[i];
    return std::nullopt;
}

// The engine loads every module in the directory: only a directory that
// holds the module alone, and that no one but this user (or root) can
// change, down from the root, is used, as the path that was checked.
TEST(WebProcessModule, OnlyADirectoryNoOneElseCanChangeIsTrusted) {
    enum class Module { File, Missing, Link };
    enum class Beside { Nothing, AnotherModule, LinkToAWritableFile, Directory };
    enum class Owner { Us, OurGroupAlone, AnotherGroup, AnotherUser };
    struct Case {
        const char* name;
        mode_t above, dir, module;
        Module kind;
        bool trusted;
        Owner owner = Owner::Us;
        Beside beside = Beside::Nothing;
        bool through_link = false;
    };
    const Case cases[] = {
        {"the usual modes", 0755, 0755, 0755, Module::File, true},
        {"owner's alone", 0700, 0700, 0600, Module::File, true},
        {"reached through a link", 0755, 0755, 0755, Module::File, true, Owner::Us, Beside::Nothing, true},
        {"a sticky directory above, as /tmp", 01777, 0755, 0644, Module::File, true},
        {"a directory above that others may write to", 0777, 0755, 0755, Module::File, false},
        {"a directory above that another group may write to", 0775, 0755, 0755, Module::File, false,
         Owner::AnotherGroup},
        {"the directory writable by others", 0755, 0757, 0755, Module::File, false},
        {"the directory writable by another group", 0755, 0775, 0755, Module::File, false,
         Owner::AnotherGroup},
        {"the directory sticky and writable by others", 0755, 01777, 0755, Module::File, false},
        {"the module writable by others", 0755, 0755, 0757, Module::File, false},
        {"the module writable by another group", 0755, 0755, 0775, Module::File, false, Owner::AnotherGroup},
        {"everything writable by the user's own group, as under umask 002", 0775, 0775, 0775, Module::File,
         true, Owner::OurGroupAlone},
        {"the module another user's", 0755, 0755, 0755, Module::File, false, Owner::AnotherUser},
        {"no module", 0755, 0755, 0, Module::Missing, false},
        {"the module a link", 0755, 0755, 0755, Module::Link, false},
        {"another module beside it", 0755, 0755, 0755, Module::File, false, Owner::Us, Beside::AnotherModule},
        {"a link beside it to a file anyone may change", 0755, 0755, 0755, Module::File, false, Owner::Us,
         Beside::LinkToAWritableFile},
        {"a directory beside it", 0755, 0755, 0755, Module::File, false, Owner::Us, Beside::Directory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.owner == Owner::OurGroupAlone && !group_is_private()) {
            std::cout << "[ skipped  ] " << c.name << ": this user's group is not its own alone\n";
            continue;
        }
        const std::optional<gid_t> other_group = another_group();
        if (c.owner == Owner::AnotherGroup && !other_group) {
            std::cout << "[ skipped  ] " << c.name << ": this user is in no other group\n";
            continue;
        }
        ScratchDir scratch("zuv-web-process-test");
        ASSERT_FALSE(scratch.path().empty());
        const fs::path above = scratch.path() / "above", dir = above / "web-process";
        const fs::path module = dir / kWebProcessModule;
        fs::create_directories(dir);
        switch (c.kind) {
            case Module::File:
                std::ofstream(module) << "module";
                ASSERT_EQ(chmod(module.c_str(), c.module), 0);
                break;
            case Module::Missing:
                break;
            case Module::Link:
                std::ofstream(scratch.path() / "elsewhere.so") << "module";
                fs::create_symlink(scratch.path() / "elsewhere.so", module);
                break;
        }
        switch (c.beside) {
            case Beside::Nothing:
                break;
            case Beside::AnotherModule:
                std::ofstream(dir / "other.so") << "module";
                break;
            case Beside::LinkToAWritableFile: {
                const fs::path open = scratch.path() / "open";
                fs::create_directory(open);
                std::ofstream(open / "other.so") << "module";
                ASSERT_EQ(chmod((open / "other.so").c_str(), 0666), 0);
                ASSERT_EQ(chmod(open.c_str(), 0777), 0);
                fs::create_symlink(open / "other.so", dir / "other.so");
                break;
            }
            case Beside::Directory:
                fs::create_directory(dir / "more");
                break;
        }
        if (c.owner == Owner::AnotherGroup) {
            for (const fs::path& p : {above, dir, module}) ASSERT_EQ(lchown(p.c_str(), -1, *other_group), 0);
        }
        if (c.owner == Owner::AnotherUser && lchown(module.c_str(), 65534, -1) != 0) {
            std::cout << "[ skipped  ] " << c.name << ": files cannot be given to another user here\n";
            continue;
        }
        ASSERT_EQ(chmod(dir.c_str(), c.dir), 0);
        ASSERT_EQ(chmod(above.c_str(), c.above), 0);
        fs::path given = dir;
        if (c.through_link) fs::create_directory_symlink(dir, given = scratch.path() / "link");
        const auto trusted = trusted_module_dir(given);
        EXPECT_EQ(trusted.has_value(), c.trusted) << (trusted ? trusted->string() : trusted.error());
        if (trusted) {
            EXPECT_EQ(*trusted, fs::canonical(dir));
        }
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

// The text the window shows in place of its page, or empty while it shows
// the page.
std::string shown_in_place_of_the_page(GtkWidget* window) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    return child && GTK_IS_LABEL(child) ? gtk_label_get_text(GTK_LABEL(child)) : "";
}

// Nothing of a page is answered before its web process said it is sealed,
// nor is a page shown that was loaded in a process that did not: here the
// engine reports that the view's process ended while its page runs on, as a
// page in a process that never said so would. Its next message is refused
// before any command runs, a load of it is taken down before it shows
// anything (the shell's own script sends its first message as a document
// starts, and the load's commit comes before), and the window shows why in
// place of the page, for good.
TEST(WebProcessSealing, APageWhoseProcessDidNotSaySoIsRefusedAndTakenDown) {
    for (const bool reload : {false, true}) {
        SCOPED_TRACE(reload ? "a load" : "a message");
        int runs = 0;
        Builder builder;
        builder.on_command([&](Call& c) {
            if (c.command() != "secret") return false;
            ++runs;
            c.resolve(R"("s")");
            return true;
        });
        auto app = builder.build(test_context());
        ASSERT_TRUE(app) << app.error().message();
        app->run([](Application& a, RunEvent event) {
            if (event == RunEvent::Ready) a.handle().exit(0);
        });
        WebKitWebView* view = find_view();
        ASSERT_NE(view, nullptr);
        GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
        ASSERT_TRUE(wait_until([&] { return !webkit_web_view_is_loading(view); }, 60s));
        const Outcome first = eval(R"(return await __zuvShell.invoke("secret", {});)");
        ASSERT_TRUE(first.ok()) << first;
        EXPECT_EQ(*first.value, "s");
        EXPECT_EQ(shown_in_place_of_the_page(window), "");

        g_signal_emit_by_name(view, "web-process-terminated", WEBKIT_WEB_PROCESS_CRASHED);
        Outcome second;
        if (reload)
            webkit_web_view_reload(view);
        else
            second = eval(R"(return await __zuvShell.invoke("secret", {});)");
        EXPECT_TRUE(wait_until([] { return find_view() == nullptr; }, 30s));
        const std::string after = shown_in_place_of_the_page(window);
        EXPECT_NE(after.find("不可转储"), std::string::npos) << after;
        EXPECT_EQ(runs, 1);
        EXPECT_FALSE(second.ok()) << second;
    }
}

}  // namespace
}  // namespace zuv::shell
