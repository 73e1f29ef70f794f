// Test support for the updater's tests (header only): running a program with
// a bounded wait, throwaway minisign keys made with the minisign tool, signed
// releases laid out as an update directory, and a server whose transfers
// stall.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zuv/shell/updater.hpp"

// Handed to posix_spawnp below, so a started tool sees the same environment as the test, PATH
// included.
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
    // Starts as a failure: status stays -1 on the early returns and on a timeout, and only a child
    // reaped in time replaces it.
    ProgramRun run;
    int fds[2];
    // Close-on-exec drops both pipe ends in the child at exec. Only the copies made by adddup2 on
    // 1 and 2 survive, so the reader sees the end of the output once those are closed.
    if (pipe2(fds, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    std::vector<char*> args;
    // The pointers borrow the strings of `argv`, which outlives the spawn. posix_spawnp wants a
    // non-const array ended by a null pointer but does not change the text.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its own write end, otherwise read would never report the end of the
    // output and the loop below would run until the deadline.
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        run.output = "cannot start " + argv[0];
        return run;
    }
    // One deadline covers both reading the output and waiting for the exit, so the two together
    // stay within `limit`.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the time left is worked out
        // again and ends the loop once it is used up.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        run.output.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    // The end of the output is not yet the end of the program, so its exit is polled every 5 ms
    // until the same deadline.
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // An exit with code 3 gives 3; death by SIGKILL, signal 9, gives 128 + 9 = 137.
            run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return run;
        }
        usleep(5000);
    }
    // Out of time: the child is killed and then reaped with a blocking wait, so no zombie is left.
    // status remains -1, and the output read so far is kept for the caller.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return run;
}

// A file that cannot be opened reads as an empty string, just like an empty file; callers that
// must tell them apart have to check beforehand.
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

// The encoded length from libsodium counts a terminating NUL: 3 bytes need 4 characters and so 5
// places, and the final resize brings the string back to 4.
inline std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

// Four characters of Base64 carry at most three bytes, so a buffer as long as the text is always
// large enough; `length` then cuts it to what was decoded.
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
        // mkdtemp replaces the XXXXXX inside `pattern` itself, so the string holds the real name
        // afterwards. On failure path_ stays empty, which the destructor takes as nothing to
        // remove.
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~ScratchDir() {
        // The error_code overload keeps remove_all from throwing out of a destructor.
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    // One object owns the directory; a copy would remove it while the other still uses it.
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
        // For the name "a" this gives a.pub and a.key in `dir`. -W makes a key without a password,
        // so the tool does not prompt on its standard input, which is /dev/null here, and -f
        // replaces files left by an earlier call.
        SigningKey k;
        k.public_file_ = dir / (name + ".pub");
        k.secret_file_ = dir / (name + ".key");
        ProgramRun r = run_program(
            {"minisign", "-G", "-W", "-f", "-p", k.public_file_.string(), "-s", k.secret_file_.string()});
        if (run) *run = r;
        // The run is handed out first, then the key is reset so that both paths are empty, which
        // is what ok() looks at.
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
        // The suffix is appended to the whole name: "pkg" gives "pkg.minisig" or
        // "pkg.legacy.minisig", so both kinds of signature can lie beside the same file.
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
    // Escapes quotes, backslashes and newlines, so a"b becomes "a\"b". Other control characters
    // pass through unchanged, so arguments should not contain them if the manifest is meant to be
    // valid JSON.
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
    // Without a value the key is left out altogether, which differs from notes that are present
    // but empty.
    if (notes) out += ",\"notes\":" + quote(*notes);
    out += ",\"pub_date\":\"2025-01-31T12:00:00Z\",\"platforms\":{" + quote(platform) +
           ":{\"url\":" + quote(url) + ",\"signature\":" + quote(signature) + "}}}";
    return out;
}

// An HTTP server on a free port of 127.0.0.1 that answers the paths of
// `complete` whole (200, the given body) and every other request with `head`
// (the start of an answer, possibly nothing), and then never goes on: it
// holds the connection open until the server is dropped.
class StalledServer {
public:
    explicit StalledServer(std::string head = {}, std::map<std::string, std::string> complete = {})
        : head_(std::move(head)), complete_(std::move(complete)) {
        // The port is left at 0 in the bind, so the kernel picks a free one and getsockname reads
        // it back. If any step fails, the constructor returns with port_ still 0 and no thread,
        // and ok() answers false.
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(listener_, 16) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            pipe2(wake_, O_CLOEXEC) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~StalledServer() {
        // The order matters: the byte wakes serve() from its poll, the join ends its use of held_,
        // and only then are the descriptors closed. Without a thread the loops still close
        // whatever was opened, -1 marking what was not.
        if (thread_.joinable()) {
            (void)!write(wake_[1], "x", 1);
            thread_.join();
        }
        for (int fd : held_) close(fd);
        for (int fd : {listener_, wake_[0], wake_[1]})
            if (fd >= 0) close(fd);
    }
    StalledServer(const StalledServer&) = delete;
    StalledServer& operator=(const StalledServer&) = delete;

    bool ok() const { return port_ != 0; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    // Waits (at most `limit`) until `count` requests have stalled.
    bool wait_for_stalls(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        // stalled_ only grows, so `count` is the total since the server started, not the number of
        // new stalls. The predicate also makes a count already reached return at once.
        std::unique_lock lock(mu_);
        return stalled_cv_.wait_for(lock, limit, [&] { return stalled_ >= count; });
    }

private:
    void serve() {
        for (;;) {
            pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // The wake pipe is looked at before the listener, so a pending connection does not
            // delay the shutdown.
            if (fds[1].revents) return;
            int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::string request;
            char buffer[4096];
            // Reads up to the blank line that ends the headers; a client that hangs up earlier
            // ends the loop with what has arrived.
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = read(fd, buffer, sizeof buffer);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            // In "GET /a HTTP/1.1" the first space is at 3, so `from` is 4; the next space is at
            // 6, which leaves the 2 characters "/a". A query string would be part of the key
            // looked up in complete_.
            const std::size_t from = request.find(' ') + 1;
            const std::string path = request.substr(from, request.find(' ', from) - from);
            if (auto it = complete_.find(path); it != complete_.end()) {
                send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(it->second.size()) +
                                 "\r\nConnection: close\r\n\r\n" + it->second);
                close(fd);
                continue;
            }
            send_all(fd, head_);
            // Keeping the descriptor open is what makes the client see a stall instead of a closed
            // connection. The count goes up after the head was sent, so a test woken by
            // wait_for_stalls knows that step is over.
            held_.push_back(fd);
            std::lock_guard lock(mu_);
            ++stalled_;
            stalled_cv_.notify_all();
        }
    }
    static void send_all(int fd, std::string_view text) {
        while (!text.empty()) {
            // MSG_NOSIGNAL turns a client that has gone away into an error return; otherwise
            // SIGPIPE could end the whole test process. send may take only part of the text, hence
            // the loop.
            ssize_t n = send(fd, text.data(), text.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            text.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    std::string head_;
    std::map<std::string, std::string> complete_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::vector<int> held_;  // the server thread's, then the destructor's
    // Guards stalled_, the one value that both serve() and the test's threads use while the server
    // runs.
    std::mutex mu_;
    std::condition_variable stalled_cv_;
    std::size_t stalled_ = 0;
    std::thread thread_;
};

}  // namespace zuv::shell::testing
