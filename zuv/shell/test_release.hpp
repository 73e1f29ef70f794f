// Test support for the updater's tests (header only): running a program with
// a bounded wait, throwaway minisign keys made with the minisign tool, and
// signed releases laid out as an update directory.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "zuv/shell/updater.hpp"

extern char** environ;

namespace zuv::shell::testing {

struct ProgramRun {
    int status = -1;     // exit code; 128 + signal; -1 when it could not be run or took too long
    std::string output;  // standard output and standard error together
};

// Runs `argv` (argv[0] looked up in PATH) with standard input on /dev/null,
// for at most `limit`.
inline ProgramRun run_program(const std::vector<std::string>& argv,
                              std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    ProgramRun run;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        run.output = "cannot start " + argv[0];
        return run;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        run.output.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return run;
        }
        usleep(5000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return run;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

inline std::string unbase64(std::string_view text) {
    std::string out(text.size(), '\0');
    std::size_t length = 0;
    sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                      nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
    out.resize(length);
    return out;
}

// A fresh directory, removed with its content when dropped.
class ScratchDir {
public:
    explicit ScratchDir(std::string_view prefix = "zuv-update-test") {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A throwaway key pair made by the minisign tool, without a password.
class SigningKey {
public:
    // Empty paths when the tool failed (the run's output says why).
    static SigningKey make(const std::filesystem::path& dir, const std::string& name,
                           ProgramRun* run = nullptr) {
        SigningKey k;
        k.public_file_ = dir / (name + ".pub");
        k.secret_file_ = dir / (name + ".key");
        ProgramRun r = run_program(
            {"minisign", "-G", "-W", "-f", "-p", k.public_file_.string(), "-s", k.secret_file_.string()});
        if (run) *run = r;
        if (r.status != 0) k = SigningKey();
        return k;
    }

    bool ok() const { return !public_file_.empty(); }
    // The setting's form: the Base64 text of the public-key file.
    std::string public_key() const { return base64(read_file(public_file_)); }
    const std::filesystem::path& public_file() const { return public_file_; }

    // Signs `file` with `trusted_comment` (prehashed unless `legacy`) and
    // answers the .minisig file's text, empty when the tool failed.
    std::string sign(const std::filesystem::path& file, const std::string& trusted_comment,
                     bool legacy = false) const {
        std::filesystem::path out = file;
        out += legacy ? ".legacy.minisig" : ".minisig";
        std::vector<std::string> argv{"minisign", "-S",           "-s", secret_file_.string(),
                                      "-m",       file.string(),  "-x", out.string(),
                                      "-t",       trusted_comment};
        if (legacy) argv.push_back("-l");
        if (run_program(argv).status != 0) return {};
        return read_file(out);
    }

private:
    std::filesystem::path public_file_;
    std::filesystem::path secret_file_;
};

// The manifest of one release.
inline std::string manifest_json(const std::string& version, const std::string& url,
                                 const std::string& signature,
                                 std::optional<std::string> notes = std::nullopt,
                                 const std::string& platform = Platform::host().key()) {
    auto quote = [](const std::string& s) {
        std::string out = "\"";
        for (char c : s) {
            if (c == '"' || c == '\\') out += '\\';
            if (c == '\n') {
                out += "\\n";
                continue;
            }
            out += c;
        }
        return out + "\"";
    };
    std::string out = "{\"version\":" + quote(version);
    if (notes) out += ",\"notes\":" + quote(*notes);
    out += ",\"pub_date\":\"2025-01-31T12:00:00Z\",\"platforms\":{" + quote(platform) +
           ":{\"url\":" + quote(url) + ",\"signature\":" + quote(signature) + "}}}";
    return out;
}

}  // namespace zuv::shell::testing
