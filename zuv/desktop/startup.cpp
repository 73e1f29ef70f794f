#include "zuv/desktop/startup.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include "zuv/client/app.hpp"
#include "zuv/client/http.hpp"
#include "zuv/client/poller.hpp"
#include "zuv/crypto/text.hpp"
#include "zuv/desktop/context.hpp"
#include "zuv/desktop/dispatch.hpp"
#include "zuv/json/quote.hpp"
#include "zuv/json/utf8.hpp"

namespace zuv::desktop {

namespace {

namespace fs = std::filesystem;

// The journal files SQLite keeps beside the database.
constexpr std::array<std::string_view, 3> kJournalSuffixes = {"-journal", "-wal", "-shm"};

std::string system_error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// What a path must be for its mode to be tightened.
enum class Kind { RegularFile, Directory };

// Where /proc is missing: sets `mode` through a descriptor of `path` opened
// again (through no link, for reading, or for writing a file its owner may
// not read), when it is the file `checked` describes. A directory its owner
// may not read (0333) and a file neither readable nor writable by its owner
// cannot be opened so, and are not tightened.
std::optional<std::string> tighten_reopened(const fs::path& path, const struct stat& checked, mode_t mode,
                                            Kind kind) {
    const int flags =
        O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (kind == Kind::Directory ? O_DIRECTORY : 0);
    int fd = open(path.c_str(), flags | O_RDONLY);
    if (fd < 0 && errno == EACCES && kind == Kind::RegularFile) fd = open(path.c_str(), flags | O_WRONLY);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        return system_error_text(errno);
    }
    std::optional<std::string> failed;
    struct stat opened;
    if (fstat(fd, &opened) != 0)
        failed = system_error_text(errno);
    else if (opened.st_dev == checked.st_dev && opened.st_ino == checked.st_ino && fchmod(fd, mode) != 0)
        failed = system_error_text(errno);
    close(fd);
    return failed;
}

// Sets `mode` on the regular file or directory (as `kind` says) at `path`,
// opened through no link and changed through the descriptor, so that what is
// changed is what was checked. Anything else standing there (a link, a
// directory where a file belongs, a device) and a path with nothing at it are
// left alone. The descriptor only names the file (O_PATH), so a file its
// owner may not read (0222, a directory 0333) is tightened too; fchmod does
// not take such a descriptor, so the mode is changed through its name under
// /proc/self/fd, which is the opened file itself, or where there is no /proc
// through a descriptor opened again (tighten_reopened). The error text when
// the change fails.
std::optional<std::string> tighten(const fs::path& path, mode_t mode, Kind kind) {
    auto is_kind = [kind](const struct stat& st) {
        return kind == Kind::Directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
    };
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !is_kind(st) || (st.st_mode & 07777) == mode) return std::nullopt;
    const int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC | (kind == Kind::Directory ? O_DIRECTORY : 0);
    const int fd = open(path.c_str(), flags);
    if (fd < 0) {
        // Replaced (by a link, or a file where the directory was) or removed
        // since it was looked at: not ours to change.
        if (errno == ELOOP || errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        return system_error_text(errno);
    }
    std::optional<std::string> failed;
    struct stat opened;
    if (fstat(fd, &opened) != 0) {
        failed = system_error_text(errno);
    } else if (is_kind(opened) && (opened.st_mode & 07777) != mode) {
        // A link put there since it was looked at is opened as the link
        // itself, and is not of the kind.
        const std::string name = "/proc/self/fd/" + std::to_string(fd);
        if (chmod(name.c_str(), mode) != 0)
            failed = errno == ENOENT ? tighten_reopened(path, opened, mode, kind) : system_error_text(errno);
    }
    close(fd);
    return failed;
}

void warn_untightened(const fs::path& path, const std::string& error) {
    print_line("[zuv] 收紧不了 " + debug_path(path) + " 的权限：" + error);
}

// Runs `body` on a thread with an 8 MiB stack and waits for it; false when
// the thread cannot be started (with the system's error in `error`).
bool run_on_big_stack(std::function<void()> body, int& error) {
    pthread_attr_t attr;
    if ((error = pthread_attr_init(&attr)) != 0) return false;
    error = pthread_attr_setstacksize(&attr, kContextStackBytes);
    pthread_t thread;
    auto* task = new std::function<void()>(std::move(body));
    if (error == 0)
        error = pthread_create(
            &thread, &attr,
            [](void* data) -> void* {
                pthread_setname_np(pthread_self(), "zuv-context");
                std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(data));
                (*f)();
                return nullptr;
            },
            task);
    pthread_attr_destroy(&attr);
    if (error != 0) {
        delete task;
        return false;
    }
    pthread_join(thread, nullptr);
    return true;
}

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

fs::path data_dir(const EnvLookup& env) {
    if (auto appdata = env("APPDATA"); appdata && json::is_valid_utf8(*appdata))
        return fs::path(*appdata) / "zuv";
    if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/')
        return fs::path(*xdg) / "zuv";
    if (auto home = env("HOME"); home && !home->empty()) return fs::path(*home) / ".local" / "share" / "zuv";
    return fs::path(".") / "zuv";
}

fs::path data_dir() { return data_dir(process_env); }

bool switch_on(const std::optional<std::string>& value) {
    return value && json::is_valid_utf8(*value) && !crypto::text::is_blank(*value);
}

bool switch_on(std::string_view name) { return switch_on(process_env(name)); }

std::string debug_path(const fs::path& path) { return json::quoted_path(path.native()); }

std::string address_for_log(std::string_view address) {
    const auto scheme = address.find("://");
    if (scheme == std::string_view::npos) return std::string(address);
    const std::size_t from = scheme + 3;
    const std::size_t end = std::min(address.find_first_of("/?#", from), address.size());
    const auto at = address.substr(from, end - from).rfind('@');
    if (at == std::string_view::npos) return std::string(address);
    return std::string(address.substr(0, from)) + "***" + std::string(address.substr(from + at));
}

std::string sync_event_payload(const client::SyncReport& report) { return report.serialize(); }

void print_line(std::string_view line) {
    std::string text(line);
    text += '\n';
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t n = write(STDERR_FILENO, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::expected<void, std::string> prepare_vault_files(const fs::path& database) {
    const fs::path dir = database.parent_path().empty() ? fs::path(".") : database.parent_path();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected("建不了数据目录：" + ec.message());
    if (auto failed = tighten(dir, 0700, Kind::Directory)) warn_untightened(dir, *failed);

    // A new database is made 0600 here, before the store opens it; SQLite
    // gives its journal files the database file's mode.
    int fd = open(database.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) close(fd);
    if (auto failed = tighten(database, 0600, Kind::RegularFile)) warn_untightened(database, *failed);
    for (std::string_view suffix : kJournalSuffixes) {
        fs::path journal = database;
        journal += std::string(suffix);
        if (auto failed = tighten(journal, 0600, Kind::RegularFile)) warn_untightened(journal, *failed);
    }
    return {};
}

std::expected<OpenedVault, std::string> open_vault(const fs::path& database,
                                                   std::string_view default_server) {
    if (auto prepared = prepare_vault_files(database); !prepared) return std::unexpected(prepared.error());
    auto store = store::Store::open(database);
    if (!store) return std::unexpected(store.error().message());
    auto stored = store->get_meta("server_url");
    if (!stored) return std::unexpected(stored.error().message());
    std::string url = stored->value_or(std::string(default_server));
    return OpenedVault{std::move(*store), std::move(url)};
}

void SyncPublisher::operator()(const client::SyncReport& report) const {
    if (auto sent = handle_.emit(kSyncEvent, sync_event_payload(report)); !sent)
        print_line("[zuv] 发同步事件失败：" + sent.error().message());
}

void RunEventHook::operator()(shell::Application& app, shell::RunEvent event) const {
    if (!test_mode_) return;
    if (event == shell::RunEvent::Refused) {
        print_line("[zuv] 自检模式：窗口不显示页面，程序结束");
        app.handle().exit(kExitStartFailed);
        return;
    }
    if (event != shell::RunEvent::Ready) return;
    auto windows = app.windows();
    print_line("[zuv] 自检模式：把 " + std::to_string(windows.size()) + " 个窗口藏起来");
    for (const auto& window : windows) {
        if (auto hidden = window.hide(); !hidden)
            print_line("[zuv] 隐藏窗口 " + window.label() + " 失败：" + hidden.error().message());
    }
}

void tune_allocator() {
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
}

std::optional<std::string> keep_memory_private() {
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_CORE, &none) != 0) return "关不掉核心转储：" + system_error_text(errno);
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return "设不成不可转储：" + system_error_text(errno);
    return std::nullopt;
}

int run_program(const shell::PageSet& pages) {
    if (auto failed = keep_memory_private()) print_line("[zuv] " + *failed + "，崩溃时内存可能落到磁盘上");
    tune_allocator();
    // libcurl with the allocator that wipes (the updater starts it through
    // the same call); a failure shows where the first call is made, as
    // "builder error".
    (void)client::init_http();
    const fs::path database = data_dir() / kDatabaseFile;
    const bool self_test = switch_on(kSelfTestSwitch);
    const bool flow_test = switch_on(kFlowTestSwitch);
    if (self_test) print_line(kSelfTestLine);
    if (flow_test) print_line(kFlowTestLine);

    auto vault = open_vault(database, default_server());
    if (!vault) {
        print_line("[zuv] 打不开本地库 " + debug_path(database) + "：" + vault.error());
        return kExitVaultUnavailable;
    }
    auto state = std::make_shared<client::AppState>(std::move(vault->server_url), std::move(vault->store));
    print_line("[zuv] 本地库：" + debug_path(database));
    auto url = state->server_url();
    print_line("[zuv] 服务端：" + (url ? address_for_log(*url) : url.error().message()));

    shell::Builder builder;
    builder.manage(state);
    std::optional<DesktopContext> context;
    int thread_error = 0;
    if (!run_on_big_stack([&] { context.emplace(build_context(pages)); }, thread_error)) {
        print_line("[zuv] 起不了建应用上下文的线程：" + system_error_text(thread_error));
        return kExitStartFailed;
    }
    builder.on_command(
        [updater = context->updater](shell::Call& call) { return dispatch_command(call, updater); });
    builder.slow_commands(slow_commands());
    auto app = builder.build(std::move(context->shell));
    if (!app) {
        print_line("[zuv] 应用外壳启动失败：" + app.error().message());
        return kExitStartFailed;
    }

    client::poller::spawn(state, SyncPublisher(app->handle()));
    return app->run(RunEventHook(self_test || flow_test));
}

}  // namespace zuv::desktop
