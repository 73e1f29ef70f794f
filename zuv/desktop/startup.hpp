// Start-up of the program: where the vault lives, the two test switches, the
// lines on standard error, opening the vault, and the two callbacks that
// start-up hands out (the poll thread's publisher of the sync event, and the
// event-loop hook that hides the windows in the test modes).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zuv/client/sync.hpp"
#include "zuv/shell/application.hpp"
#include "zuv/shell/pages.hpp"
#include "zuv/store/store.hpp"

namespace zuv::desktop {

inline constexpr std::string_view kSelfTestSwitch = "ZUV_SELFTEST";
inline constexpr std::string_view kFlowTestSwitch = "ZUV_FLOWTEST";
inline constexpr std::string_view kSyncEvent = "zuv://sync";
inline constexpr std::string_view kDatabaseFile = "zuv.db";

inline constexpr std::string_view kSelfTestLine = "[zuv] 自检模式：界面启动后会跑一遍命令面自检";
inline constexpr std::string_view kFlowTestLine = "[zuv] 流程自检模式：界面启动后会跑一遍成功路径";

inline constexpr int kExitVaultUnavailable = 1;
inline constexpr int kExitStartFailed = 101;
inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// An environment variable's value, or nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment, read afresh at each call.
std::optional<std::string> process_env(std::string_view name);

// The data directory: "$APPDATA/zuv" when APPDATA is set and valid UTF-8
// (an empty value gives "zuv", relative to the working directory);
// otherwise "$XDG_DATA_HOME/zuv" for an absolute XDG_DATA_HOME, else
// "$HOME/.local/share/zuv" for a non-empty HOME, else "./zuv". Creates
// nothing.
std::filesystem::path data_dir(const EnvLookup& env);
std::filesystem::path data_dir();

// A switch is on when its variable holds valid UTF-8 that is not blank after
// trimming Unicode white space ("0" and "false" included).
bool switch_on(const std::optional<std::string>& value);
bool switch_on(std::string_view name);

// A path as the lines show it: in double quotes, backslashes doubled, quotes
// and control characters escaped, bytes that are not UTF-8 as \xHH, every
// other character (Chinese included) as it is.
std::string debug_path(const std::filesystem::path& path);

// An address as the start-up line shows it: a user name and password in it
// ("https://user:secret@host") are shown as "***", the rest as it is.
std::string address_for_log(std::string_view address);

// The payload of the sync event: the report's JSON form, the same text that
// sync_now answers with.
std::string sync_event_payload(const client::SyncReport& report);

// Writes `line` and a line feed to standard error in one write.
void print_line(std::string_view line);

// Creates the data directory (with every missing parent) and the database
// file if missing, and leaves the directory readable by its owner only
// (0700) and the database with its journal files 0600. Only the directory
// itself and regular files at those paths are tightened, never through a
// link, with /proc or without. The error is the text for the start-up line ("建不了数据目录：…").
std::expected<void, std::string> prepare_vault_files(const std::filesystem::path& database);

struct OpenedVault {
    store::Store store;
    std::string server_url;  // as stored, or the default server
};

// Steps a to c of opening the vault: the directory, the store, the stored
// server address. The error is the text for "[zuv] 打不开本地库 {}：{}".
std::expected<OpenedVault, std::string> open_vault(const std::filesystem::path& database,
                                                   std::string_view default_server);

// The poll thread's callback: publishes each report as the sync event.
class SyncPublisher {
public:
    explicit SyncPublisher(shell::Handle handle) : handle_(std::move(handle)) {}
    void operator()(const client::SyncReport& report) const;

private:
    shell::Handle handle_;
};

// The event loop's callback: in a test mode, hides every window once the
// shell is ready, and ends the program (kExitStartFailed) when the window
// refuses its page, as it does where its web process cannot be made
// undumpable.
class RunEventHook {
public:
    explicit RunEventHook(bool test_mode) : test_mode_(test_mode) {}
    void operator()(shell::Application& app, shell::RunEvent event) const;

private:
    bool test_mode_;
};

// Keeps memory the program frees for its next use instead of handing it
// back to the system at once: replies of several megabytes (the list of a
// large vault) are built again after every sync event, and memory fresh
// from the system costs a page fault per page each time.
void tune_allocator();

// Keeps the vault's key and opened entries out of files a crash leaves: no
// core file for this process or the ones it starts (they inherit the
// limit), and the process not dumpable, so that no other process of the
// user may attach to it or read its memory (root still may; /proc/PID/comm
// and /proc/PID/stat stay readable). The failure is the text for a start-up
// line; the program runs on without.
std::optional<std::string> keep_memory_private();

// The whole program over the given page files; gives the exit code. The
// first thing it does is keep_memory_private().
int run_program(const shell::PageSet& pages);

}  // namespace zuv::desktop
