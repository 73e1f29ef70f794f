// The update commands against zuv-server --updates on loopback, with
// releases signed in the test by the minisign tool; and the whole road of an
// update through the dispatcher in a program that really exits while its
// installer runs on.
#include "zuv/desktop/update_commands.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "zuv/desktop/context.hpp"
#include "zuv/desktop/launch_support.hpp"
#include "zuv/server/test_server.hpp"
#include "zuv/shell/test_release.hpp"
#include "zuv/shell/updater.hpp"
#include "zuv_desktop_update_probe_page.hpp"

namespace zuv::desktop::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using shell::testing::base64;
using shell::testing::read_file;
using shell::testing::write_file;

const std::string kArch = shell::Platform::host().arch;
const std::string kHint = "（更新服务器连不上？）";

// Waits (bounded) until `done` holds.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The installer the tests release: it records how it was started, after the
// test lets it go on (so that it demonstrably outlives the program).
std::string installer(const fs::path& go, const fs::path& marker) {
    const std::string m = marker.string();
    return "#!/bin/sh\n"
           "n=0\n"
           "while [ ! -e '" +
           go.string() +
           "' ]; do n=$((n+1)); [ $n -gt 1200 ] && exit 3; sleep 0.05; done\n"
           "set -- $(cat /proc/$$/stat)\n"
           "{ echo \"pid $$\"; echo \"parent $4\"; echo \"session $6\"; } > '" +
           m + ".part' && mv '" + m + ".part' '" + m + "'\n";
}

// A zuv-server serving a release directory, a throwaway signing key, and a
// shell application whose handle the commands receive.
class UpdateCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("ZUV_SELFTEST");
        tmp_ = scratch_.path() / "tmp";
        releases_ = scratch_.path() / "releases";
        fs::create_directories(tmp_);
        fs::create_directories(releases_ / "linux" / kArch);
        fs::create_directories(releases_ / "packages");
        // Where an installer's private directory would be made; the folder
        // goes with the test, so the variable is put back in TearDown.
        if (const char* before = std::getenv("TMPDIR")) tmpdir_before_ = before;
        setenv("TMPDIR", tmp_.c_str(), 1);
        marker_ = scratch_.path() / "installed";
        go_ = scratch_.path() / "go";

        shell::testing::ProgramRun run;
        key_ = shell::testing::SigningKey::make(scratch_.path(), "release", &run);
        ASSERT_TRUE(key_.ok()) << run.output;

        server::TestServerOptions options;
        options.updates = releases_;
        options.log_file = scratch_.path() / "server.log";
        auto started = server::TestServer::start(options);
        ASSERT_TRUE(started) << started.error();
        server_.emplace(std::move(*started));

        settings_.endpoint = server_->base_url() + "/updates/{{target}}/{{arch}}/latest.json";
        settings_.public_key = key_.public_key();
        settings_.current_version = "0.1.14";

        DesktopContext context = build_context(update_probe::update_probe_pages());
        auto app = shell::Builder().build(std::move(context.shell));
        ASSERT_TRUE(app) << app.error().message();
        app_.emplace(std::move(*app));
    }

    void TearDown() override {
        unsetenv("ZUV_SELFTEST");
        if (tmpdir_before_)
            setenv("TMPDIR", tmpdir_before_->c_str(), 1);
        else
            unsetenv("TMPDIR");
    }

    const shell::Handle handle() const { return app_->handle(); }

    std::string package_url(const std::string& name) const {
        return server_->base_url() + "/updates/packages/" + name;
    }

    // Publishes a release: the package (when given) with its signature under
    // `comment`, and the manifest naming `version`.
    void publish(const std::string& version, std::optional<std::string> content,
                 std::optional<std::string> notes = std::nullopt, const std::string& comment = "",
                 bool legacy = false) {
        const std::string name = "zuv-installer-" + version;
        std::string signature = "c2ln";
        if (content) {
            write_file(releases_ / "packages" / name, *content);
            signature = base64(key_.sign(releases_ / "packages" / name,
                                         comment.empty() ? "version:" + version : comment, legacy));
        }
        publish_manifest(shell::testing::manifest_json(version, package_url(name), signature, notes));
    }
    void publish_manifest(const std::string& manifest) {
        write_file(releases_ / "linux" / kArch / "latest.json", manifest);
    }

    std::string failure(const std::expected<std::string, client::CommandError>& result) const {
        EXPECT_FALSE(result) << *result;
        return result ? std::string() : result.error().message();
    }

    // The requests the server logged under /updates/.
    int update_requests() const {
        std::ifstream log(scratch_.path() / "server.log");
        int n = 0;
        for (std::string line; std::getline(log, line);)
            if (line.find(" /updates/") != std::string::npos) ++n;
        return n;
    }

    // Whether anything of an installer was written or started.
    // The private directories made for installers.
    std::vector<fs::path> installer_dirs() const {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(tmp_))
            if (entry.path().filename().string().starts_with("zuv-update.")) out.push_back(entry.path());
        return out;
    }

    // Whether anything of an installer was written or started.
    bool nothing_installed() const { return installer_dirs().empty() && !fs::exists(marker_); }

    shell::testing::ScratchDir scratch_;
    fs::path tmp_;
    std::optional<std::string> tmpdir_before_;
    fs::path releases_;
    fs::path marker_;
    fs::path go_;
    shell::testing::SigningKey key_;
    std::optional<server::TestServer> server_;
    UpdaterSettings settings_;
    std::optional<shell::Application> app_;
};

TEST_F(UpdateCommandsTest, AnUnreachableEndpointFailsEachCommandWithItsText) {
    settings_.endpoint = "http://127.0.0.1:" + std::to_string(server_->port()) + "/updates/latest.json";
    server_->stop();
    const std::string check = failure(check_update(settings_, handle()));
    const std::string install = failure(install_update(settings_, handle()));
    // The same updater text in both, the hint only in the check's. The
    // transport's own detail that follows it carries a connect time, which
    // differs between two calls.
    const std::string reason = "检查更新失败：连不上更新服务器（" + settings_.endpoint + "）：连接不上";
    EXPECT_TRUE(check.starts_with(reason)) << check;
    EXPECT_TRUE(check.ends_with(kHint)) << check;
    EXPECT_TRUE(install.starts_with(reason)) << install;
    EXPECT_FALSE(install.ends_with(kHint)) << install;
    EXPECT_TRUE(nothing_installed());
}

TEST_F(UpdateCommandsTest, ACheckFailureIsReportedWithTheUpdatersText) {
    struct Case {
        std::string manifest;  // empty: none published (404)
        std::string text;
    };
    const Case cases[] = {
        {"", "取更新清单时服务器回答 HTTP 404"},
        {"<html>", "更新清单不是合法的 JSON"},
        {shell::testing::manifest_json("0.1", package_url("p"), "c2ln"),
         "更新清单里的版本号“0.1”不是语义化版本"},
        {shell::testing::manifest_json("0.1.15", package_url("p"), "c2ln", std::nullopt, "windows-x86_64"),
         "更新清单里没有本机平台 " + shell::Platform::host().key() + " 的更新包"},
        {R"({"version":"0.1.15","platforms":7})", "更新清单里的 platforms 应当是一个对象"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        fs::remove(releases_ / "linux" / kArch / "latest.json");
        if (!c.manifest.empty()) publish_manifest(c.manifest);
        const std::string check = failure(check_update(settings_, handle()));
        EXPECT_TRUE(check.starts_with("检查更新失败：" + c.text)) << check;
        EXPECT_TRUE(check.ends_with(kHint)) << check;
        const std::string install = failure(install_update(settings_, handle()));
        EXPECT_TRUE(install.starts_with("检查更新失败：" + c.text)) << install;
        EXPECT_FALSE(install.ends_with(kHint)) << install;
    }
    EXPECT_TRUE(nothing_installed());
}

TEST_F(UpdateCommandsTest, TheSameOrAnOlderVersionIsNoUpdate) {
    for (const std::string version : {"0.1.14", "0.1.13", "0.1.14+rebuilt", "0.1.14-rc.2"}) {
        SCOPED_TRACE(version);
        publish(version, "#!/bin/sh\n", "不该显示");
        auto check = check_update(settings_, handle());
        ASSERT_TRUE(check) << check.error();
        EXPECT_EQ(*check, R"({"available":false,"version":"","current_version":"0.1.14","notes":""})");
        EXPECT_EQ(failure(install_update(settings_, handle())), "已经是最新版本了");
    }
    EXPECT_TRUE(nothing_installed());
}

TEST_F(UpdateCommandsTest, ANewerReleaseIsOfferedWithItsNotesOrNone) {
    publish("0.1.15", "#!/bin/sh\n");
    auto without = check_update(settings_, handle());
    ASSERT_TRUE(without) << without.error();
    EXPECT_EQ(*without, R"({"available":true,"version":"0.1.15","current_version":"0.1.14","notes":""})");

    publish("0.2.0-rc.1", "#!/bin/sh\n", "修了同步的问题\n换了图标");
    auto with = check_update(settings_, handle());
    ASSERT_TRUE(with) << with.error();
    EXPECT_EQ(json::parse(*with), (json{{"available", true},
                                        {"version", "0.2.0-rc.1"},
                                        {"current_version", "0.1.14"},
                                        {"notes", "修了同步的问题\n换了图标"}}));
    // Checking downloads nothing.
    ASSERT_TRUE(eventually([&] { return update_requests() >= 2; }));
    EXPECT_EQ(update_requests(), 2);
    EXPECT_TRUE(nothing_installed());
}

TEST_F(UpdateCommandsTest, AMissingOrOversizedPackageIsNotInstalled) {
    publish("0.1.15", std::nullopt);  // the manifest only
    const std::string missing = failure(install_update(settings_, handle()));
    EXPECT_EQ(missing,
              "安装更新失败：取更新包时服务器回答 HTTP 404（" + package_url("zuv-installer-0.1.15") + "）");

    // One byte above the limit (a sparse file, served as it is).
    publish("0.1.15", std::nullopt);
    const fs::path big = releases_ / "packages" / "zuv-installer-0.1.15";
    { std::ofstream(big).put('\0'); }
    fs::resize_file(big, shell::kMaxPackageBytes + 1);
    const std::string oversized = failure(install_update(settings_, handle()));
    EXPECT_EQ(oversized,
              "安装更新失败：更新包大于 256 MiB，超过了上限（" + package_url("zuv-installer-0.1.15") + "）");
    EXPECT_TRUE(nothing_installed());
}

TEST_F(UpdateCommandsTest, TheSelfTestSwitchRefusesToInstallWithoutARequest) {
    publish("0.1.15", installer(go_, marker_));
    for (const char* value : {"1", "0", " x "}) {
        setenv("ZUV_SELFTEST", value, 1);
        EXPECT_EQ(failure(install_update(settings_, handle())), std::string(kNoInstallInSelfTest));
    }
    // The check still works; once the server has logged its one request,
    // the refusals above are known to have made none.
    auto check = check_update(settings_, handle());
    ASSERT_TRUE(check) << check.error();
    EXPECT_TRUE(json::parse(*check)["available"].get<bool>());
    ASSERT_TRUE(eventually([&] { return update_requests() >= 1; }));
    EXPECT_EQ(update_requests(), 1);
    EXPECT_TRUE(nothing_installed());

    // A blank value is off.
    setenv("ZUV_SELFTEST", " \t", 1);
    publish("0.1.14", installer(go_, marker_));
    EXPECT_EQ(failure(install_update(settings_, handle())), "已经是最新版本了");
}

TEST_F(UpdateCommandsTest, WithoutABuiltInKeyTheUpdaterIsNotConfigured) {
    publish("0.1.15", installer(go_, marker_));
    settings_.public_key = "";
    const std::string check = failure(check_update(settings_, handle()));
    EXPECT_EQ(check, "更新功能没配好：这个版本构建时没有内置更新公钥（ZUV_UPDATE_PUBKEY）");
    EXPECT_EQ(failure(install_update(settings_, handle())), check);
    settings_.public_key = "abc";
    EXPECT_TRUE(
        failure(check_update(settings_, handle())).starts_with("更新功能没配好：内置的更新公钥不能用"));
    EXPECT_EQ(update_requests(), 0);
}

TEST_F(UpdateCommandsTest, EveryTamperedReleaseFailsBeforeTheInstallerIsReached) {
    const std::string content = installer(go_, marker_);
    const std::string name = "zuv-installer-0.1.15";
    const fs::path package = releases_ / "packages" / name;
    write_file(package, content);
    const std::string good = key_.sign(package, "version:0.1.15");
    shell::testing::SigningKey other = shell::testing::SigningKey::make(scratch_.path(), "other");
    ASSERT_TRUE(other.ok());
    const std::string by_other = other.sign(package, "version:0.1.15");
    const std::string old_version = key_.sign(package, "version:0.1.13");
    ASSERT_FALSE(good.empty() || by_other.empty() || old_version.empty());

    // Flips one bit of the decoded line `index` of a signature file.
    auto flip_line = [](const std::string& file, std::size_t index, std::size_t at) {
        std::vector<std::string> lines;
        for (std::size_t start = 0; start < file.size();) {
            std::size_t end = file.find('\n', start);
            lines.push_back(file.substr(start, end - start));
            start = end + 1;
        }
        std::string bytes = shell::testing::unbase64(lines[index]);
        bytes[at] ^= 1;
        lines[index] = base64(bytes);
        std::string out;
        for (const auto& l : lines) out += l + "\n";
        return out;
    };
    std::string comment = good;
    comment.replace(comment.find("version:0.1.15"), 14, "version:0.1.15 ");

    struct Case {
        std::string name;
        std::string signature;
        bool flip_package;
        std::string text;
    };
    const Case cases[] = {
        {"a byte of the package", good, true, "签名和文件对不上"},
        {"a byte of the signature", flip_line(good, 1, 30), false, "签名和文件对不上"},
        {"the trusted comment", comment, false, "全局签名对不上"},
        {"a byte of the global signature", flip_line(good, 3, 5), false, "全局签名对不上"},
        {"another key", by_other, false, "不是内置的更新公钥"},
        {"another version", old_version, false, "更新包签的是版本 0.1.13，不是提供的版本 0.1.15"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string served = content;
        if (c.flip_package) served[served.size() / 2] ^= 1;
        write_file(package, served);
        publish_manifest(shell::testing::manifest_json("0.1.15", package_url(name), base64(c.signature)));
        const std::string text = failure(install_update(settings_, handle()));
        EXPECT_TRUE(text.starts_with("安装更新失败：")) << text;
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
        EXPECT_TRUE(nothing_installed());
    }
}

using ProbeRun = testing::Launched;

// Runs zuv-update-probe with `env` added to what it needs of the test
// session, until it exits or `give_up` holds for a line of its standard error.
ProbeRun run_probe(const std::vector<std::string>& env,
                   const std::function<bool(const std::string&)>& give_up) {
    std::vector<std::string> all = env;
    for (const char* name :
         {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "PATH", "DISPLAY", "XAUTHORITY",
          "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
        if (const char* v = getenv(name)) all.push_back(std::string(name) + "=" + v);
    all.push_back("NO_AT_BRIDGE=1");
    all.push_back("GDK_BACKEND=x11");
    return testing::launch(ZUV_UPDATE_PROBE_PROGRAM, std::move(all), {}, give_up);
}

TEST_F(UpdateCommandsTest, AVerifiedReleaseStartsItsInstallerDetachedAndTheProgramExits) {
    publish("0.1.15", installer(go_, marker_), "新版本");
    ProbeRun run =
        run_probe({"ZUV_PROBE_UPDATE_ENDPOINT=" + settings_.endpoint,
                   "ZUV_PROBE_UPDATE_PUBKEY=" + settings_.public_key, "TMPDIR=" + tmp_.string()},
                  [](const std::string& line) { return line.find("update-failed") != std::string::npos; });
    std::string all;
    for (const auto& l : run.lines) all += l + "\n";
    ASSERT_EQ(run.exit_code, 0) << all;
    EXPECT_EQ(
        run.report("checked")["update"],
        (json{
            {"available", true}, {"version", "0.1.15"}, {"current_version", "0.1.14"}, {"notes", "新版本"}}))
        << all;

    // The program is gone; its installer is still there, waiting to be let on.
    EXPECT_FALSE(fs::exists(marker_));
    write_file(go_, "");
    ASSERT_TRUE(eventually([&] { return fs::exists(marker_); })) << all;
    const std::string record = read_file(marker_);
    auto field = [&](const std::string& name) {
        std::size_t at = record.find(name + " ");
        return at == std::string::npos
                   ? std::string()
                   : record.substr(at + name.size() + 1, record.find('\n', at) - at - name.size() - 1);
    };
    EXPECT_FALSE(field("pid").empty()) << record;
    EXPECT_EQ(field("session"), field("pid")) << record;  // a session of its own
    EXPECT_NE(field("parent"), std::to_string(run.pid)) << record;
    // The package it ran is the verified one, in a private directory.
    const auto dirs = installer_dirs();
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_EQ(read_file(dirs[0] / "zuv-installer-0.1.15"), installer(go_, marker_));
}

TEST_F(UpdateCommandsTest, TheProgramKeepsRunningWhenTheReleaseDoesNotVerify) {
    publish("0.1.15", installer(go_, marker_), std::nullopt, "version:0.1.13");
    ProbeRun run =
        run_probe({"ZUV_PROBE_UPDATE_ENDPOINT=" + settings_.endpoint,
                   "ZUV_PROBE_UPDATE_PUBKEY=" + settings_.public_key, "TMPDIR=" + tmp_.string()},
                  [](const std::string& line) { return line.find("update-failed") != std::string::npos; });
    EXPECT_EQ(run.exit_code, -1);  // still running when the test ended it
    EXPECT_EQ(run.report("update-failed")["error"],
              "安装更新失败：更新包签的是版本 0.1.13，不是提供的版本 0.1.15");
    EXPECT_TRUE(nothing_installed());
}

// The application ending while a command's transfer stalls: the command
// gives up at once (the worker pool that runs it in the program is waited
// for when the application ends).
TEST_F(UpdateCommandsTest, AStalledTransferIsGivenUpWhenTheApplicationEnds) {
    struct Row {
        bool install;
        std::string failure;
    };
    const Row rows[] = {
        {false, "检查更新失败：应用正在退出，更新清单没有取完"},  // the manifest never comes
        {true, "安装更新失败：应用正在退出，更新包没有取完"},     // the package stops after its first bytes
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.failure);
        shell::testing::StalledServer stalled(
            row.install ? "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nzuv" : "");
        ASSERT_TRUE(stalled.ok());
        // For the install, a second server answers the manifest, which names the stalling package.
        shell::testing::StalledServer manifests(
            {}, {{"/latest.json", shell::testing::manifest_json("0.1.15", stalled.url("/pkg"), "c2ln")}});
        UpdaterSettings settings = settings_;
        settings.endpoint = (row.install ? manifests : stalled).url("/latest.json");
        if (!app_) {
            auto app = shell::Builder().build(build_context(update_probe::update_probe_pages()).shell);
            ASSERT_TRUE(app) << app.error().message();
            app_.emplace(std::move(*app));
        }
        const shell::Handle h = handle();
        std::optional<std::expected<std::string, client::CommandError>> result;
        std::thread command(
            [&] { result = row.install ? install_update(settings, h) : check_update(settings, h); });
        EXPECT_TRUE(stalled.wait_for_stalls(1));
        app_.reset();  // the application ends
        command.join();
        ASSERT_TRUE(result);
        EXPECT_TRUE(failure(*result).starts_with(row.failure)) << failure(*result);
        EXPECT_TRUE(nothing_installed());
    }
}

}  // namespace
}  // namespace zuv::desktop::commands
