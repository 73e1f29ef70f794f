// Start-up: the program (over a one-script page that reports its first
// replies) started as a subprocess, judged by its lines on standard error,
// its exit code and the files it leaves; and the modes of the vault files.
#include "zuv/desktop/startup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "zuv/desktop/context.hpp"
#include "zuv/desktop/launch_support.hpp"
#include "zuv/shell/web_process.hpp"
#include "zuv/store/test_util.hpp"

namespace zuv::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using store::testing::TempDir;
using namespace std::chrono_literals;

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    if (stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Runs `body` on a thread of its own without capabilities, so that file modes
// and the rules for reaching other processes bind it (and the programs it
// starts) as they bind a user who is not root. Capabilities belong to the
// thread; the test's own thread keeps them.
void without_capabilities(const std::function<void()>& body) {
    std::thread([&] {
        for (int cap = 0; cap <= CAP_LAST_CAP; ++cap) (void)prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
        (void)prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3]{};
        ASSERT_EQ(syscall(SYS_capset, &header, none), 0);
        body();
    }).join();
}

using testing::Launched;

using Env = std::map<std::string, std::string>;

// Starts the program (the probe unless told) with exactly `env` (and, with
// `display`, what it needs of the test session to open its window), in
// `cwd`. Reads its standard error until `done` holds for a line or it ends;
// then ends it.
Launched launch(const Env& given, const fs::path& cwd, bool display,
                const std::function<bool(const std::string&)>& done,
                const char* program = ZUV_PROBE_PROGRAM) {
    Env env = given;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "PATH"})
        if (const char* v = getenv(name)) env.emplace(name, v);
    if (display) {
        for (const char* name : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"})
            if (const char* v = getenv(name)) env.emplace(name, v);
        env.emplace("NO_AT_BRIDGE", "1");
        env.emplace("GDK_BACKEND", "x11");
    }
    std::vector<std::string> flat;
    for (const auto& [k, v] : env) flat.push_back(k + "=" + v);
    return testing::launch(program, std::move(flat), cwd, done);
}

std::string replace_all(std::string s, std::string_view from, const std::string& to) {
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// ---------------------------------------------------------------- where the vault lives

struct DirCase {
    std::string name;
    Env env;            // "$T" stands for the test's directory
    std::string vault;  // where zuv.db must appear, under "$T"
    std::string shown;  // the path as the line shows it (debug form)
};

std::ostream& operator<<(std::ostream& os, const DirCase& c) { return os << c.name; }

const DirCase kDirCases[] = {
    {"appdata",
     {{"APPDATA", "$T/a"}, {"XDG_DATA_HOME", "$T/x"}, {"HOME", "$T/h"}},
     "$T/a/zuv/zuv.db",
     "\"$T/a/zuv/zuv.db\""},
    {"appdata_empty", {{"APPDATA", ""}, {"XDG_DATA_HOME", "$T/x"}}, "$T/cwd/zuv/zuv.db", "\"zuv/zuv.db\""},
    {"appdata_not_utf8",
     {{"APPDATA", "$T/\xff"}, {"XDG_DATA_HOME", "$T/x"}},
     "$T/x/zuv/zuv.db",
     "\"$T/x/zuv/zuv.db\""},
    {"appdata_escaped",
     {{"APPDATA", "$T/引\"号\\\n"}},
     "$T/引\"号\\\n/zuv/zuv.db",
     "\"$T/引\\\"号\\\\\\n/zuv/zuv.db\""},
    {"xdg", {{"XDG_DATA_HOME", "$T/x"}, {"HOME", "$T/h"}}, "$T/x/zuv/zuv.db", "\"$T/x/zuv/zuv.db\""},
    {"xdg_relative",
     {{"XDG_DATA_HOME", "rel"}, {"HOME", "$T/h"}},
     "$T/h/.local/share/zuv/zuv.db",
     "\"$T/h/.local/share/zuv/zuv.db\""},
    {"home", {{"HOME", "$T/h"}}, "$T/h/.local/share/zuv/zuv.db", "\"$T/h/.local/share/zuv/zuv.db\""},
    {"none", {}, "$T/cwd/zuv/zuv.db", "\"./zuv/zuv.db\""},
};

class DataDirectory : public ::testing::TestWithParam<DirCase> {};

// Without a display the shell cannot start: the vault is opened and both
// lines printed first, then the program ends with 101 before any window or
// web view exists.
TEST_P(DataDirectory, TheVaultAppearsWhereTheEnvironmentSays) {
    const DirCase& c = GetParam();
    TempDir temp;
    const std::string t = temp.path().string();
    fs::create_directories(temp / "cwd");
    Env env;
    for (const auto& [k, v] : c.env) env[k] = replace_all(v, "$T", t);

    Launched run = launch(env, temp / "cwd", false, [](const std::string&) { return false; });
    const std::string shown = replace_all(c.shown, "$T", t);
    ASSERT_EQ(run.zuv().size(), 3u) << ::testing::PrintToString(run.lines);
    EXPECT_EQ(run.zuv()[0], "[zuv] 本地库：" + shown);
    EXPECT_EQ(run.zuv()[1], "[zuv] 服务端：" + std::string(default_server()));
    EXPECT_TRUE(run.zuv()[2].starts_with("[zuv] 应用外壳启动失败：")) << run.zuv()[2];
    EXPECT_EQ(run.exit_code, kExitStartFailed);

    const fs::path vault = replace_all(c.vault, "$T", t);
    EXPECT_TRUE(fs::is_regular_file(vault)) << vault;
    EXPECT_EQ(mode_of(vault.parent_path()), 0700u);
    EXPECT_EQ(mode_of(vault), 0600u);
    // Exactly one vault, and the default server is not written to it.
    std::size_t vaults = 0;
    for (const auto& e : fs::recursive_directory_iterator(temp.path()))
        vaults += e.path().filename() == "zuv.db";
    EXPECT_EQ(vaults, 1u);
    auto store = store::Store::open(vault);
    ASSERT_TRUE(store);
    EXPECT_EQ(*store->get_meta("server_url"), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Cases, DataDirectory, ::testing::ValuesIn(kDirCases),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- the switches

struct SwitchCase {
    std::string name;
    Env env;
    std::vector<std::string> before;  // the lines before the two vault lines
    bool hidden = false;
    bool self_test = false;
};

std::ostream& operator<<(std::ostream& os, const SwitchCase& c) { return os << c.name; }

const std::string kHideLine = "[zuv] 自检模式：把 1 个窗口藏起来";

const SwitchCase kSwitchCases[] = {
    {"off", {}, {}, false, false},
    {"blank", {{"ZUV_SELFTEST", "   "}, {"ZUV_FLOWTEST", "\t"}}, {}, false, false},
    {"not_utf8", {{"ZUV_SELFTEST", "\xff"}}, {}, false, false},
    {"self_test_zero", {{"ZUV_SELFTEST", "0"}}, {std::string(kSelfTestLine)}, true, true},
    {"flow_test", {{"ZUV_FLOWTEST", "false"}}, {std::string(kFlowTestLine)}, true, false},
    {"both",
     {{"ZUV_FLOWTEST", "1"}, {"ZUV_SELFTEST", "1"}},
     {std::string(kSelfTestLine), std::string(kFlowTestLine)},
     true,
     true},
};

class Switches : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(Switches, AnnounceTheModesHideTheWindowAndThePageIsAnswered) {
    const SwitchCase& c = GetParam();
    TempDir temp;
    Env env = c.env;
    env["APPDATA"] = temp.path().string();
    env["HOME"] = (temp / "home").string();
    env["XDG_DATA_HOME"] = (temp / "data").string();
    env["XDG_CACHE_HOME"] = (temp / "cache").string();
    env["XDG_CONFIG_HOME"] = (temp / "config").string();
    Launched run = launch(env, temp.path(), true, [](const std::string& line) {
        return line.starts_with("[selftest] ") &&
               (line.find(R"("stage":"updates")") != std::string::npos ||
                line.find(R"("stage":"probe-failed")") != std::string::npos);
    });

    std::vector<std::string> expected = c.before;
    expected.push_back("[zuv] 本地库：" + debug_path(temp / "zuv" / "zuv.db"));
    expected.push_back("[zuv] 服务端：" + std::string(default_server()));
    if (c.hidden) expected.push_back(kHideLine);
    EXPECT_EQ(run.zuv(), expected) << ::testing::PrintToString(run.lines);

    // The page's first command was answered, then the rest in order.
    json ready = run.report("ready");
    ASSERT_TRUE(ready.is_object()) << ::testing::PrintToString(run.own());
    EXPECT_EQ(ready["status"]["unlocked"], false);
    EXPECT_EQ(ready["status"]["self_test"], c.self_test);
    EXPECT_EQ(run.report("listed")["count"], 0);
    const std::string install = run.report("updates").value("install", "");
    if (c.self_test)
        EXPECT_EQ(install, "自检模式下不安装更新（那会改这台机器上的安装，而且应用会中途退出）");
    else
        EXPECT_TRUE(install.starts_with("更新功能没配好：")) << install;
    // The own lines come in this order: the announcements, the vault, the
    // hiding, then the page's reports.
    auto own = run.own();
    ASSERT_GE(own.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(own.begin(), own.begin() + static_cast<long>(expected.size())),
              expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Switches, ::testing::ValuesIn(kSwitchCases),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- nothing of the vault on disk

TEST(PrivateMemory, NoCoreFileAndNoOtherProcessReadsTheMemory) {
    const pid_t child = fork();
    if (child == 0) {
        const bool kept = !keep_memory_private();
        rlimit core{};
        getrlimit(RLIMIT_CORE, &core);
        const bool no_core = core.rlim_cur == 0 && core.rlim_max == 0;
        const bool undumpable = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0;
        _exit((kept ? 0 : 1) | (no_core ? 0 : 2) | (undumpable ? 0 : 4));
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);  // 1: it failed, 2: core files remain, 4: still dumpable
}

// The child of `parent` (this test process by default) named `name`, or -1.
pid_t child_named(const std::string& name, pid_t parent_wanted = getpid()) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string number = entry.path().filename().string();
        if (number.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        const auto open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        int parent = 0;
        char state = 0;
        if (text.substr(open + 1, close - open - 1) == name &&
            std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == parent_wanted)
            return static_cast<pid_t>(std::stoi(number));
    }
    return -1;
}

// The program with its window up and the page answered: no core file limit
// left, its name still readable where the scripts read it, and nothing of
// the web engine in the user's directories.
TEST(PrivateMemory, TheProgramLeavesNoCoreFileAndNoBrowserProfile) {
    TempDir temp;
    const Env env = {{"APPDATA", temp.path().string()},
                     {"HOME", (temp / "home").string()},
                     {"XDG_DATA_HOME", (temp / "data").string()},
                     {"XDG_CACHE_HOME", (temp / "cache").string()},
                     {"XDG_CONFIG_HOME", (temp / "config").string()}};
    const std::string name = fs::path(ZUV_PROBE_PROGRAM).filename().string().substr(0, 15);
    std::string limits, comm;
    Launched run = launch(env, temp.path(), true, [&](const std::string& line) {
        if (line.starts_with("[zuv] 本地库：")) {
            const pid_t pid = child_named(name);
            std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
            for (std::string l; std::getline(in, l);)
                if (l.starts_with("Max core file size")) limits = l;
            std::ifstream("/proc/" + std::to_string(pid) + "/comm") >> comm;
        }
        return line.starts_with("[selftest] ") && line.find(R"("stage":"updates")") != std::string::npos;
    });
    ASSERT_TRUE(run.report("updates").is_object()) << ::testing::PrintToString(run.own());
    EXPECT_EQ(limits.substr(0, 18), "Max core file size");
    std::istringstream fields(limits.substr(18));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, "0") << limits;
    EXPECT_EQ(hard, "0") << limits;
    EXPECT_EQ(comm, name);
    std::vector<std::string> engine;
    for (const char* dir : {"home", "data", "cache", "config"}) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(temp / dir, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            const std::string path = it->path().string();
            if (path.find(kIdentifier) != std::string::npos || path.find("webkit") != std::string::npos)
                engine.push_back(path);
        }
    }
    EXPECT_EQ(engine, std::vector<std::string>());
    EXPECT_FALSE(fs::exists(temp / "data" / kIdentifier));
    EXPECT_FALSE(fs::exists(temp / "cache" / kIdentifier));
}

// Whether this thread may read the environment of process `pid`: a process
// that is not dumpable refuses it to all but the privileged.
bool environment_readable(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
    return in.is_open() && in.peek() != std::ifstream::traits_type::eof();
}

// The web engine's web process, which holds the page and whatever it shows,
// is not dumpable either: started without privileges, the program and its
// web process keep their memory from a process of the same user without
// them, which can read the environment of a plain child of its own.
TEST(PrivateMemory, TheWebProcessCannotBeAttachedTo) {
    TempDir temp;
    const Env env = {{"APPDATA", temp.path().string()},
                     {"HOME", (temp / "home").string()},
                     {"XDG_DATA_HOME", (temp / "data").string()},
                     {"XDG_CACHE_HOME", (temp / "cache").string()},
                     {"XDG_CONFIG_HOME", (temp / "config").string()}};
    const std::string name = fs::path(ZUV_PROBE_PROGRAM).filename().string().substr(0, 15);
    without_capabilities([&] {
        const pid_t plain = fork();
        if (plain == 0) {
            pause();
            _exit(0);
        }
        ASSERT_GT(plain, 0);
        const bool plain_readable = environment_readable(plain);
        kill(plain, SIGKILL);
        waitpid(plain, nullptr, 0);
        ASSERT_TRUE(plain_readable);

        pid_t program = -1, web = -1;
        bool program_readable = true, web_readable = true;
        Launched run = launch(env, temp.path(), true, [&](const std::string& line) {
            if (!line.starts_with("[selftest] ") || line.find(R"("stage":"updates")") == std::string::npos)
                return false;
            program = child_named(name);
            web = child_named("WebKitWebProces", program);
            program_readable = environment_readable(program);
            web_readable = environment_readable(web);
            return true;
        });
        ASSERT_TRUE(run.report("updates").is_object()) << ::testing::PrintToString(run.own());
        ASSERT_GT(program, 0);
        ASSERT_GT(web, 0);
        EXPECT_FALSE(program_readable);
        EXPECT_FALSE(web_readable);
        for (const auto& line : run.lines) EXPECT_FALSE(line.starts_with("[shell] ")) << line;
    });
}

// An installed program (a copy of the probe in a bin/ of its own, with its
// module where the install puts it) shows its page only from a web process
// that the module made undumpable: where the module's directory cannot be
// trusted or what is there does not load, nothing of the page is answered,
// the window says why, and in a test mode the program ends with 101.
TEST(PrivateMemory, NoPageIsShownFromAWebProcessNotMadeUndumpable) {
    enum class Setup { Module, NoModule, AnotherModule, NotAModule };
    struct Case {
        const char* name;
        Setup setup;
        mode_t dir;
        bool shown;
    };
    const Case cases[] = {
        {"the module installed", Setup::Module, 0755, true},
        {"the directory writable by others", Setup::Module, 0757, false},
        {"no module", Setup::NoModule, 0755, false},
        {"another module beside it", Setup::AnotherModule, 0755, false},
        {"a file there that is not a module", Setup::NotAModule, 0755, false},
    };
    const auto built = shell::web_process_module_dir();
    ASSERT_TRUE(built) << built.error();
    TempDir temp;
    const fs::path program = temp / "bin" / "zuv-probe";
    fs::create_directories(program.parent_path());
    fs::copy_file(ZUV_PROBE_PROGRAM, program);
    const fs::path modules = shell::installed_module_dir(program);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(modules);
        fs::create_directories(modules);
        const fs::path module = modules / shell::kWebProcessModule;
        if (c.setup == Setup::Module || c.setup == Setup::AnotherModule)
            fs::copy_file(*built / shell::kWebProcessModule, module);
        if (c.setup == Setup::AnotherModule)
            fs::copy_file(*built / shell::kWebProcessModule, modules / "another.so");
        if (c.setup == Setup::NotAModule) std::ofstream(module) << "not a module";
        ASSERT_EQ(chmod(modules.c_str(), c.dir), 0);
        const fs::path home = temp / "home";
        fs::remove_all(home);
        Launched run = launch(
            {{"APPDATA", home.string()}, {"HOME", home.string()}, {"ZUV_SELFTEST", "1"}}, temp.path(), true,
            [&](const std::string& line) {
                return c.shown && line.starts_with("[selftest] ") &&
                       line.find(R"("stage":"updates")") != std::string::npos;
            },
            program.c_str());
        const auto refusals = run.starting("[shell] 窗口 main 不显示页面");
        if (c.shown) {
            EXPECT_TRUE(run.report("updates").is_object()) << ::testing::PrintToString(run.lines);
            EXPECT_EQ(refusals.size(), 0u) << ::testing::PrintToString(run.lines);
        } else {
            EXPECT_EQ(run.exit_code, kExitStartFailed) << ::testing::PrintToString(run.lines);
            EXPECT_EQ(refusals.size(), 1u) << ::testing::PrintToString(run.lines);
            EXPECT_EQ(run.starting("[selftest] "), std::vector<std::string>());
        }
        ASSERT_EQ(chmod(modules.c_str(), 0755), 0);
    }
}

// ---------------------------------------------------------------- a vault that cannot be opened

TEST(VaultUnavailable, AFileInPlaceOfTheDataDirectoryEndsWithCodeOne) {
    TempDir temp;
    std::ofstream(temp / "zuv") << "not a directory";
    Launched run = launch({{"APPDATA", temp.path().string()}, {"ZUV_SELFTEST", "1"}}, temp.path(), true,
                          [](const std::string&) { return false; });
    EXPECT_EQ(run.exit_code, kExitVaultUnavailable);
    EXPECT_EQ(run.zuv(),
              (std::vector<std::string>{std::string(kSelfTestLine),
                                        "[zuv] 打不开本地库 " + debug_path(temp / "zuv" / "zuv.db") +
                                            "：建不了数据目录：" +
                                            std::make_error_code(std::errc::not_a_directory).message()}));
}

TEST(VaultUnavailable, AVaultOfANewerSchemaEndsWithCodeOne) {
    TempDir temp;
    fs::create_directories(temp / "zuv");
    {
        auto store = store::Store::open(temp / "zuv" / "zuv.db");
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->set_meta("schema_version", "2"));
    }
    Launched run = launch({{"APPDATA", temp.path().string()}}, temp.path(), true,
                          [](const std::string&) { return false; });
    EXPECT_EQ(run.exit_code, kExitVaultUnavailable);
    EXPECT_EQ(run.zuv(),
              (std::vector<std::string>{"[zuv] 打不开本地库 " + debug_path(temp / "zuv" / "zuv.db") +
                                        "：本地库的版本（2）比这个客户端认识的（1）更新，请升级客户端"}));
}

TEST(StoredAddress, IsUsedAsStoredAndShownWithoutItsUserPart) {
    const std::pair<std::string, std::string> cases[] = {
        {"  ftp://elsewhere/ ", "  ftp://elsewhere/ "},
        {"", ""},
        {"https://alice:hunter2@vault.example/a@b", "https://***@vault.example/a@b"},
    };
    for (const auto& [stored, shown] : cases) {
        TempDir temp;
        fs::create_directories(temp / "zuv");
        {
            auto store = store::Store::open(temp / "zuv" / "zuv.db");
            ASSERT_TRUE(store);
            ASSERT_TRUE(store->set_meta("server_url", stored));
        }
        Launched run = launch({{"APPDATA", temp.path().string()}}, temp.path(), false,
                              [](const std::string&) { return false; });
        ASSERT_GE(run.zuv().size(), 2u);
        EXPECT_EQ(run.zuv()[1], "[zuv] 服务端：" + shown);
        for (const auto& line : run.lines) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    }
}

TEST(StoredAddress, TheUserPartIsTheOnlyPartLeftOut) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://vault.example", "https://vault.example"},
        {"https://token@vault.example:8443", "https://***@vault.example:8443"},
        {"https://a:b@c@vault.example/p?q=x@y#f", "https://***@vault.example/p?q=x@y#f"},
        {"http://127.0.0.1:8787/?u=a@b", "http://127.0.0.1:8787/?u=a@b"},
        {"no scheme@host", "no scheme@host"},
    };
    for (const auto& [address, shown] : cases) EXPECT_EQ(address_for_log(address), shown);
}

// ---------------------------------------------------------------- the vault files' modes

// Whatever the modes were, even ones that keep the owner from reading the
// directory or the files, they end as the owner's alone.
TEST(VaultFiles, AnExistingVaultIsTightenedToItsOwner) {
    struct Case {
        mode_t dir, db, journal, wal;
    };
    for (const Case& c :
         {Case{0755, 0644, 0666, 0644}, Case{0777, 0666, 0644, 0640}, Case{0333, 0222, 0222, 0333},
          Case{0222, 0333, 0200, 0000}, Case{0000, 0000, 0300, 0100}}) {
        SCOPED_TRACE(::testing::Message()
                     << std::oct << c.dir << " " << c.db << " " << c.journal << " " << c.wal);
        TempDir temp;
        const fs::path dir = temp / "zuv", db = dir / "zuv.db";
        fs::create_directories(dir);
        { ASSERT_TRUE(store::Store::open(db)); }
        std::ofstream(fs::path(db) += "-journal") << "";
        std::ofstream(fs::path(db) += "-wal") << "";
        for (const auto& [path, mode] : {std::pair{fs::path(db) += "-journal", c.journal},
                                         {fs::path(db) += "-wal", c.wal},
                                         {db, c.db},
                                         {dir, c.dir}})
            ASSERT_EQ(chmod(path.c_str(), mode), 0);

        without_capabilities([&] {
            auto prepared = prepare_vault_files(db);
            EXPECT_TRUE(prepared) << prepared.error();
        });
        EXPECT_EQ(mode_of(dir), 0700u);
        EXPECT_EQ(mode_of(db), 0600u);
        EXPECT_EQ(mode_of(fs::path(db) += "-journal"), 0600u);
        EXPECT_EQ(mode_of(fs::path(db) += "-wal"), 0600u);
        EXPECT_FALSE(fs::exists(fs::path(db) += "-shm"));  // nothing is made that was not there
    }
}

// Only the data directory and the regular files at the vault's paths are
// tightened: a directory standing there keeps its mode, a link is neither
// followed nor made, whatever it points at.
TEST(VaultFiles, OnlyRegularFilesAreTightenedAndNoLinkIsFollowed) {
    enum class What { File, Directory, LinkToFile, DanglingLink };
    struct Case {
        const char* name;
        What what;
    };
    for (const Case& c :
         {Case{"file", What::File}, Case{"directory", What::Directory},
          Case{"link to a file", What::LinkToFile}, Case{"dangling link", What::DanglingLink}}) {
        SCOPED_TRACE(c.name);
        TempDir temp;
        const fs::path dir = temp / "zuv", db = dir / "zuv.db", wal = fs::path(db) += "-wal";
        const fs::path outside = temp / "outside";
        fs::create_directories(dir);
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
        for (const fs::path& at : {db, wal}) {
            const fs::path target = fs::path(outside) += at.filename().string();
            switch (c.what) {
                case What::File:
                    std::ofstream(at) << "";
                    ASSERT_EQ(chmod(at.c_str(), 0644), 0);
                    break;
                case What::Directory:
                    fs::create_directory(at);
                    ASSERT_EQ(chmod(at.c_str(), 0755), 0);
                    break;
                case What::LinkToFile:
                    std::ofstream(target) << "";
                    ASSERT_EQ(chmod(target.c_str(), 0644), 0);
                    fs::create_symlink(target, at);
                    break;
                case What::DanglingLink:
                    fs::create_symlink(target, at);
                    break;
            }
        }

        ASSERT_TRUE(prepare_vault_files(db));
        EXPECT_EQ(mode_of(dir), 0700u);
        for (const fs::path& at : {db, wal}) {
            SCOPED_TRACE(at.filename().string());
            const fs::path target = fs::path(outside) += at.filename().string();
            switch (c.what) {
                case What::File:
                    EXPECT_EQ(mode_of(at), 0600u);
                    break;
                case What::Directory:
                    EXPECT_TRUE(fs::is_directory(fs::symlink_status(at)));
                    EXPECT_EQ(mode_of(at), 0755u);
                    break;
                case What::LinkToFile:
                    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(at)));
                    EXPECT_EQ(mode_of(target), 0644u);
                    break;
                case What::DanglingLink:
                    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(at)));
                    EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
                    break;
            }
        }
    }
}

// Runs `body` in a child process that sees an empty /proc (a mount namespace
// of its own, with a user namespace where the test is not privileged) and
// has no capabilities; what `body` gives back is the child's exit code, or
// 77 when no such namespace can be made here.
int without_proc(const std::function<int()>& body) {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    const pid_t child = fork();
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0) {
            if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) _exit(77);
            auto put = [](const char* file, const std::string& text) {
                const int fd = open(file, O_WRONLY | O_CLOEXEC);
                const bool ok = fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
                if (fd >= 0) close(fd);
                return ok;
            };
            if (!put("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
                !put("/proc/self/setgroups", "deny") ||
                !put("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
                _exit(77);
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
            _exit(77);
        for (int cap = 0; cap <= CAP_LAST_CAP; ++cap) (void)prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3]{};
        if (syscall(SYS_capset, &header, none) != 0) _exit(77);
        _exit(access("/proc/self/fd", F_OK) == 0 ? 76 : body());
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Where /proc is missing the vault is tightened all the same, through
// descriptors of its files (one its owner may only write to among them),
// and still never through a link.
TEST(VaultFiles, WithoutProcTheVaultIsTightenedAllTheSame) {
    TempDir temp;
    const fs::path dir = temp / "zuv", db = dir / "zuv.db", outside = temp / "outside";
    const fs::path journal = fs::path(db) += "-journal", wal = fs::path(db) += "-wal",
                   shm = fs::path(db) += "-shm";
    fs::create_directories(dir);
    { ASSERT_TRUE(store::Store::open(db)); }
    std::ofstream(journal) << "";
    std::ofstream(shm) << "";
    std::ofstream(outside) << "";
    fs::create_symlink(outside, wal);
    for (const auto& [path, mode] :
         {std::pair{dir, mode_t{0755}}, {db, 0644}, {journal, 0666}, {shm, 0222}, {outside, 0644}})
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    const int code = without_proc([&] { return prepare_vault_files(db) ? 0 : 1; });
    if (code == 77) GTEST_SKIP() << "no mount namespace of its own here";
    ASSERT_EQ(code, 0);
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(db), 0600u);
    EXPECT_EQ(mode_of(journal), 0600u);
    EXPECT_EQ(mode_of(shm), 0600u);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(wal)));
    EXPECT_EQ(mode_of(outside), 0644u);
}

// The data directory reached through a link keeps its mode too.
TEST(VaultFiles, ADataDirectoryThatIsALinkIsNotTightened) {
    TempDir temp;
    const fs::path real = temp / "real", dir = temp / "zuv";
    fs::create_directories(real);
    ASSERT_EQ(chmod(real.c_str(), 0755), 0);
    fs::create_directory_symlink(real, dir);
    ASSERT_TRUE(prepare_vault_files(dir / "zuv.db"));
    EXPECT_EQ(mode_of(real), 0755u);
    EXPECT_EQ(mode_of(real / "zuv.db"), 0600u);
}

TEST(VaultFiles, ANewVaultAndTheJournalOfAWriteAreTheOwnersAlone) {
    TempDir temp;
    const fs::path db = temp / "deep" / "zuv" / "zuv.db";
    const mode_t old_mask = umask(022);
    auto vault = open_vault(db, "https://vault.example");
    ASSERT_TRUE(vault) << vault.error();
    EXPECT_EQ(vault->server_url, "https://vault.example");
    EXPECT_EQ(mode_of(db.parent_path()), 0700u);
    EXPECT_EQ(mode_of(db), 0600u);
    {
        auto tx = vault->store.transaction();
        ASSERT_TRUE(tx);
        ASSERT_TRUE(vault->store.set_meta("k", "v"));
        const fs::path journal = fs::path(db) += "-journal";
        ASSERT_TRUE(fs::exists(journal));
        EXPECT_EQ(mode_of(journal), 0600u);
    }
    umask(old_mask);
}

}  // namespace
}  // namespace zuv::desktop
