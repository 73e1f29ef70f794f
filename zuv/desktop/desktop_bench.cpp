// The program with a vault of 10,000 entries: from process start to the
// page holding its first reply (window hidden) and the program's resident
// memory; the vault list through the dispatcher, reply JSON included; and
// the two longest holds of the main loop by one command: a sign-in at the
// Standard work level and a pass that pulls 10,000 records from zuv-server.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zuv/client/account.hpp"
#include "zuv/client/app.hpp"
#include "zuv/crypto/record.hpp"
#include "zuv/crypto/recovery.hpp"
#include "zuv/desktop/dispatch.hpp"
#include "zuv/desktop/entry_commands.hpp"
#include "zuv/desktop/startup.hpp"
#include "zuv/server/test_server.hpp"
#include "zuv/store/sync.hpp"

namespace zuv::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Must be a multiple of both 500 and 200. The loops in fill_vault and Account write full batches
// and leave a partial tail behind: 10,000 gives 20 pages of 500 and 50 pushes of 200. The pull
// benchmark then expects exactly this count.
constexpr int kEntries = 10'000;

fs::path scratch_dir() {
    // mkdtemp replaces the six X in place, so the pattern has to be a writable string. On failure
    // the result is an empty path.
    std::string pattern = (fs::temp_directory_path() / "zuv-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return {};
    return pattern;
}

// Built from i alone, so the local vault and the server account hold the same contents under the
// same ids. The offset keeps the last uuid group at twelve digits: i = 7 ends in 100000000007.
crypto::EntryPayload entry(int i) {
    crypto::EntryPayload p;
    p.uuid = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
    p.kind = crypto::EntryKind::Login;
    p.title = "Entry " + std::to_string(i);
    p.notes = "notes of entry " + std::to_string(i);
    p.fields.emplace("username", crypto::FieldValue::text("user" + std::to_string(i) + "@example.com"));
    p.fields.emplace("password", crypto::FieldValue::secret("pw-" + std::to_string(i)));
    p.fields.emplace("urls", crypto::FieldValue::text("https://site" + std::to_string(i) + ".example"));
    return p;
}

// A vault of `count` synced entries, sealed under `key`, at `db`.
void fill_vault(const fs::path& db, const crypto::VaultKey& key, int count) {
    // The database lies below directories that a fresh scratch root doesn't have yet. With a count
    // of 0 the store is still opened, which is how the empty vault comes about.
    fs::create_directories(db.parent_path());
    auto store = store::Store::open(db);
    if (!store) return;
    std::vector<store::RemoteRecord> page;
    for (int i = 0; i < count; ++i) {
        crypto::EntryPayload p = entry(i);
        // The search text is passed in beside the sealed payload, because it can't be read out of
        // the sealed bytes without the key.
        page.push_back({p.uuid, "login", *crypto::record::seal_payload(key, p), p.search_blob(), 1,
                        1'700'000'000'000 + i, false});
        // i + 1 is the number of entries built so far: the first page passes 500, the twentieth
        // 10,000.
        if (page.size() == 500) {
            (void)store->apply_remote_page(page, i + 1);
            page.clear();
        }
    }
}

// A vault of 10,000 entries for the in-process and start-up measurements,
// and an empty one beside it.
struct Vault {
    // Root and key are initialised in this order before the constructor body runs, and the body
    // needs both.
    fs::path root = scratch_dir();
    crypto::VaultKey key = crypto::VaultKey::generate();
    Vault() {
        // The start-up benchmark points APPDATA at root or at root/empty, so each database has to
        // sit at zuv/zuv.db below that directory.
        fill_vault(root / "zuv" / "zuv.db", key, kEntries);
        fill_vault(root / "empty" / "zuv" / "zuv.db", key, 0);
    }
    ~Vault() {
        // The error_code overload keeps a failed removal from throwing out of a destructor.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

// Filled on the first call and shared by the start-up and list benchmarks. A filtered run that
// uses neither doesn't pay for it.
Vault& vault() {
    static Vault v;
    return v;
}

// Resident memory in kB of a process (VmRSS).
long rss_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // stol skips the blanks after the colon and stops at the unit, so "VmRSS:   20480 kB" gives
    // 20480.
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    // A process that has ended, or that has no such line, counts as 0.
    return 0;
}

// The resident memory of the processes the program started (the web view's).
long children_rss_kb(pid_t parent) {
    // Counts direct children; a process started by one of those children is left out.
    long total = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        // Numeric names in /proc are processes; the other entries are skipped.
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        std::ifstream stat(e.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        // The second field is the program's name in parentheses, which may itself hold blanks and
        // parentheses. Reading on from the last one is what makes "42 (a) b) S 40" give state S
        // and parent 40.
        auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        int ppid = 0;
        char state = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
            total += rss_kb(std::stoi(name));
    }
    return total;
}

// Starts the probe program afresh in each iteration and follows its stderr through a pipe. The
// timed span runs from just before fork to the "ready" line; the "listed" line then ends the wait
// and confirms the entry count.
void BM_ProgramStartToFirstReply(benchmark::State& state) {
    Vault& v = vault();
    const long entries = state.range(0);
    // Home, cache and data directories lie under the scratch root, so the child works apart from
    // the user's own and its files go when the vault is removed.
    const std::string home = (v.root / "home").string();
    const fs::path appdata = entries == 0 ? v.root / "empty" : v.root;
    std::vector<std::string> env_text = {"APPDATA=" + appdata.string(),
                                         "ZUV_SELFTEST=1",
                                         "NO_AT_BRIDGE=1",
                                         "HOME=" + home,
                                         "XDG_CACHE_HOME=" + home + "/cache",
                                         "XDG_DATA_HOME=" + home + "/data"};
    // The child gets this list as its whole environment, so what it needs from the session has to
    // be copied by name. Unset variables are left out.
    for (const char* name : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "PATH"})
        if (const char* value = getenv(name)) env_text.push_back(std::string(name) + "=" + value);
    std::vector<char*> envp;
    // These pointers lead into the strings of env_text, which must not grow or change from here
    // on. execve needs the closing null.
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);

    long rss = 0, web_rss = 0;
    double opened_ms = 0;
    for (auto _ : state) {
        int err[2];
        // Close-on-exec drops both pipe ends in the started program. The dup2 copy on descriptor 2
        // doesn't inherit the flag, so stderr stays connected.
        if (pipe2(err, O_CLOEXEC) != 0) return state.SkipWithError("pipe");
        const auto start = std::chrono::steady_clock::now();
        pid_t pid = fork();
        if (pid == 0) {
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 1);
            dup2(err[1], 2);
            char* argv[] = {const_cast<char*>(ZUV_DESKTOP_PROBE_PROGRAM), nullptr};
            execve(argv[0], argv, envp.data());
            // Reached when execve fails. _exit skips static destructors; a plain exit would run
            // the vault's in the child and delete the directory the parent still uses.
            _exit(127);
        }
        // While the parent held its own write end, read would not report the end of the stream
        // after the child died, and the loop would sit out the poll timeout.
        close(err[1]);
        std::string text;
        std::chrono::steady_clock::time_point replied{}, opened{};
        bool listed = false;
        pollfd p{err[0], POLLIN, 0};
        // The 60 seconds apply to one wait and start again with each chunk of output.
        while (!listed && poll(&p, 1, 60000) > 0) {
            char buf[4096];
            ssize_t n = read(err[0], buf, sizeof buf);
            if (n <= 0) break;
            // The output is gathered and searched as a whole, so a marker split over two reads is
            // still found.
            text.append(buf, static_cast<std::size_t>(n));
            // A default time point stands for "not seen yet", so the first sighting is kept
            // although later searches match again.
            if (opened == std::chrono::steady_clock::time_point{} &&
                text.find("[zuv] 服务端：") != std::string::npos)
                opened = std::chrono::steady_clock::now();
            if (replied == std::chrono::steady_clock::time_point{} &&
                text.find(R"("stage":"ready")") != std::string::npos)
                replied = std::chrono::steady_clock::now();
            listed = text.find(R"("stage":"listed")") != std::string::npos;
        }
        // Memory has to be read while the child lives: after the kill its status has no resident
        // size left.
        if (listed) {
            rss = rss_kb(pid);
            web_rss = children_rss_kb(pid);
        }
        kill(pid, SIGKILL);
        // Reaps the child, so that no zombie remains when the next iteration starts.
        waitpid(pid, nullptr, 0);
        close(err[0]);
        // The count must match too. For the full vault the line is
        // {"count":10000,"stage":"listed"}; a program that opened another vault fails here instead
        // of giving a fast time.
        if (!listed || text.find("{\"count\":" + std::to_string(entries) + ",\"stage\":\"listed\"}") ==
                           std::string::npos)
            return state.SkipWithError("the program gave no reply");
        state.SetIterationTime(std::chrono::duration<double>(replied - start).count());
        opened_ms += std::chrono::duration<double, std::milli>(opened - start).count();
    }
    // Until the vault is open and both lines are out, before the shell starts.
    state.counters["vault_open_ms"] = opened_ms / static_cast<double>(state.iterations());
    // Both memory figures come from the last iteration, while the opening time above is a mean
    // over the iterations.
    state.counters["rss_MB"] = static_cast<double>(rss) / 1024.0;
    state.counters["web_view_rss_MB"] = static_cast<double>(web_rss) / 1024.0;
}
// Manual time leaves the wait for the list, the memory reading and the kill out of the result.
BENCHMARK(BM_ProgramStartToFirstReply)
    ->ArgName("entries")
    ->Arg(0)
    ->Arg(kEntries)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

std::shared_ptr<client::AppState> open_state(const fs::path& db, std::string server_url) {
    // The store moves into the state, which owns it from then on. A store that can't be opened
    // gives a null pointer, which callers have to check.
    auto store = store::Store::open(db);
    if (!store) return nullptr;
    return std::make_shared<client::AppState>(std::move(server_url), std::move(*store));
}

void BM_ListEntries10k(benchmark::State& state) {
    tune_allocator();  // as the program runs
    auto app = open_state(vault().root / "zuv" / "zuv.db", "http://127.0.0.1:1");
    if (!app) return state.SkipWithError("no vault");
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto answer = run_command("list_entries", json::object(), app.get());
        // An unknown command gives no answer and a failed one another kind. Both stop the run, so
        // an error path isn't timed as a listing.
        if (!answer || answer->kind != Answer::Kind::Resolve)
            return state.SkipWithError("list_entries failed");
        bytes = answer->text.size();
        benchmark::DoNotOptimize(answer);
    }
    state.counters["reply_kB"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_ListEntries10k)->Unit(benchmark::kMillisecond);

// An account on a zuv-server started here, with 10,000 records on it.
struct Account {
    std::optional<server::TestServer> server;
    fs::path root = scratch_dir();
    std::string code = crypto::RecoveryCode::generate().to_display();
    bool ready = false;

    // Each early return leaves ready false, and the benchmarks check that flag before they touch
    // the server, which may be absent.
    Account() {
        client::account::testing::set_work_level(crypto::KdfWork::Standard);
        auto started = server::TestServer::start();
        if (!started) return;
        server.emplace(std::move(*started));
        auto first = open_state(prepared_db("first"), server->base_url());
        auto registered = run_command(
            "register", {{"loginName", "bench"}, {"password", "bench-password-1"}, {"recoveryCode", code}},
            first.get());
        if (!registered || registered->kind != Answer::Kind::Resolve) return;
        // The records go up in batches straight through the client, as a
        // first device's passes would have pushed them.
        auto backend = first->client();
        // The callback lends the key; the clone is what may be kept after it returns.
        auto key = first->with_vault_key([](const crypto::VaultKey& k) { return k.clone(); });
        if (!backend || !key) return;
        std::vector<store::RecordChange> batch;
        for (int i = 0; i < kEntries; ++i) {
            crypto::EntryPayload p = entry(i);
            batch.push_back({p.uuid, "login",
                             store::sync::encode_base64(*crypto::record::seal_payload(*key, p)), 0,
                             1'700'000'000'000 + i, false});
            if (batch.size() == 200) {
                if (!(*backend)->push(batch)) return;
                batch.clear();
            }
        }
        ready = true;
    }
    ~Account() {
        // Members are destroyed after this body, so without the reset the server would still be
        // running while the directory is removed.
        server.reset();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    // Makes the directory but not the database. A new name therefore stands for a new device.
    fs::path prepared_db(const std::string& name) {
        fs::create_directories(root / name);
        return root / name / "zuv.db";
    }
};

// Registration and upload happen on the first call, which the benchmarks make before their timed
// loops.
Account& account() {
    static Account a;
    return a;
}

void BM_SignInCommandStandard(benchmark::State& state) {
    tune_allocator();
    Account& a = account();
    if (!a.ready) return state.SkipWithError("no account");
    client::account::testing::set_work_level(crypto::KdfWork::Standard);
    // One device serves the three iterations, so the second and third sign in on a database that
    // has been signed in before.
    auto device = open_state(a.prepared_db("signin"), a.server->base_url());
    for (auto _ : state) {
        auto answer =
            run_command("login", {{"loginName", "bench"}, {"password", "bench-password-1"}}, device.get());
        if (!answer || answer->kind != Answer::Kind::Resolve) return state.SkipWithError("login failed");
    }
}
BENCHMARK(BM_SignInCommandStandard)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SyncNowPulls10k(benchmark::State& state) {
    tune_allocator();
    Account& a = account();
    if (!a.ready) return state.SkipWithError("no account");
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        client::account::testing::set_work_level(crypto::KdfWork::Standard);
        // A fresh database for each pass: a device that has already pulled would have no 10,000
        // records left to fetch. Its sign-in stays outside the timed span.
        auto device = open_state(a.prepared_db("pull" + std::to_string(n++)), a.server->base_url());
        auto signed_in =
            run_command("login", {{"loginName", "bench"}, {"password", "bench-password-1"}}, device.get());
        if (!signed_in || signed_in->kind != Answer::Kind::Resolve)
            return state.SkipWithError("login failed");
        state.ResumeTiming();
        auto answer = run_command("sync_now", json::object(), device.get());
        state.PauseTiming();
        // With exceptions off, malformed text gives a discarded value. It isn't an object, so it
        // ends in the error below, as a missing answer does.
        json report = answer ? json::parse(answer->text, nullptr, false) : json();
        if (!report.is_object() || report["pulled"] != kEntries)
            return state.SkipWithError("the pass pulled less");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SyncNowPulls10k)->Unit(benchmark::kMillisecond)->Iterations(3);

// Exactly `bytes` bytes of logins as a notes file holds them: labelled lines, a
// loose line now and then, a blank line between entries.
std::string login_blocks(std::int64_t bytes) {
    std::string text;
    text.reserve(static_cast<std::size_t>(bytes) + 256);
    for (std::int64_t i = 0;; ++i) {
        const std::string n = std::to_string(i);
        const std::string block = "Site " + n + "\n用户名：user" + n + "\n密码：pw-" + n +
                                  "-x9!\n网址：https://site" + n +
                                  ".example.com\n标签：work, dev\n备注：note " + n + "\n第二行备注\n\n";
        // Stops before the block that would overshoot; the resize below fills the gap, shorter
        // than that block, with x. Sizes are in bytes, so a Chinese character counts three.
        if (static_cast<std::int64_t>(text.size() + block.size()) > bytes) break;
        text += block;
    }
    text.resize(static_cast<std::size_t>(bytes), 'x');  // exactly `bytes`
    return text;
}

// A parsing command over a text of `state.range(0)` bytes as the main loop
// runs it, reply included: the longest it holds the window.
void parse_command(benchmark::State& state, const char* command) {
    // The null state passed below works because the parsing commands don't take the shared state;
    // run_command would refuse one that does. The arguments are built once, outside the timed
    // loop.
    tune_allocator();
    const json args = {{"kind", "login"}, {"text", login_blocks(state.range(0))}};
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto answer = run_command(command, args, nullptr);
        if (!answer || answer->kind != Answer::Kind::Resolve) return state.SkipWithError("refused");
        bytes = answer->text.size();
        benchmark::DoNotOptimize(answer);
    }
    state.counters["reply_kB"] = static_cast<double>(bytes) / 1024.0;
}

// At 1 MiB and at the command's bound.
void at_one_mib_and(benchmark::internal::Benchmark* b, std::size_t bound) {
    b->Arg(1 << 20);
    // A bound of exactly 1 MiB would register the same size twice, so it is skipped.
    if (bound != std::size_t{1} << 20) b->Arg(static_cast<std::int64_t>(bound));
    b->Unit(benchmark::kMillisecond);
}

void BM_ParsePasteCommand(benchmark::State& state) { parse_command(state, "parse_paste"); }
// Apply passes nothing but the benchmark, so the lambda supplies the bound.
BENCHMARK(BM_ParsePasteCommand)->Apply([](auto* b) { at_one_mib_and(b, commands::kMaxPasteTextBytes); });

void BM_ParseImportCommand(benchmark::State& state) { parse_command(state, "parse_import"); }
BENCHMARK(BM_ParseImportCommand)->Apply([](auto* b) { at_one_mib_and(b, commands::kMaxImportTextBytes); });

}  // namespace
}  // namespace zuv::desktop
