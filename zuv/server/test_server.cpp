/*
 * Starts a server program as a child process for a test and takes it down again. start() builds
 * the argument list, spawns the program with its standard output on a pipe, and reads the port
 * from the first line; whatever fails on the way becomes a ServerError. The resulting TestServer
 * owns the child's pid and the read end of the pipe. stop(), the destructor and move assignment
 * end the child through end_child(), which waits with reap() after each signal.
 */
#include "zuv/server/test_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace zuv::server {
namespace {

std::filesystem::path default_program() {
    if (const char* env = std::getenv("ZUV_SERVER_PROGRAM"); env && *env) return env;
#ifdef ZUV_SERVER_PROGRAM
    return ZUV_SERVER_PROGRAM;
#else
    return "zuv-server";
#endif
}

// Folds a wait status into one number: an exit code stays as it is, a signal is added to 128, so
// SIGKILL (9) gives 137.
int exit_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Waits for the child for at most `limit`; its exit status, or nullopt.
std::optional<int> reap(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        // waitpid has no time limit of its own, so WNOHANG polls every 5 ms. The deadline is
        // checked after the call, so the child is looked at once even when the limit is already
        // over.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return exit_status(status);
        if (done < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The pid must be positive: kill() takes 0 and negative values as process groups.
int end_child(pid_t pid) {
    kill(pid, SIGTERM);
    if (auto status = reap(pid, std::chrono::seconds(10))) return *status;
    kill(pid, SIGKILL);
    return reap(pid, std::chrono::seconds(10)).value_or(-1);
}

// Reads up to the first line feed, for at most `limit`.
std::expected<std::string, std::string> first_line(int fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string line;
    for (;;) {
        // Recomputed each round, so a program that sends its line in small pieces cannot stretch
        // the limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::unexpected(std::string("等了太久也没有报出端口"));
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return std::unexpected(std::string(std::strerror(errno)));
        if (ready == 0) continue;
        char c = 0;
        // One byte at a time, so nothing behind the line feed is consumed. When the program has
        // closed its output, poll() reports the descriptor ready and read() gives 0.
        const ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(std::string("没有报出端口就关掉了标准输出"));
        if (c == '\n') return line;
        line.push_back(c);
    }
}

}  // namespace

std::expected<TestServer, ServerError> TestServer::start(const TestServerOptions& options) {
    const std::filesystem::path program = options.program.empty() ? default_program() : options.program;
    std::vector<std::string> args = {program.string(), "--port", "0", "--data", options.data};
    if (options.tls_cert) args.insert(args.end(), {"--tls-cert", options.tls_cert->string()});
    if (options.tls_key) args.insert(args.end(), {"--tls-key", options.tls_key->string()});
    if (options.updates) args.insert(args.end(), {"--updates", options.updates->string()});
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not grow or change from here until the
    // spawn.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int pipe_fds[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy that adddup2 puts on its
    // standard output does not carry the flag and stays open.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(ServerError::program(std::strerror(errno)));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    if (options.log_file)
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.log_file->c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so a bare name is taken relative to the current directory.
    // It returns the error number instead of setting errno.
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // As long as this process held a write end, first_line() would see no end of file when the
    // child exits early, and would wait out its 30 seconds.
    close(pipe_fds[1]);
    if (spawned != 0) {
        close(pipe_fds[0]);
        return std::unexpected(ServerError::program(program.string() + "：" + std::strerror(spawned)));
    }

    auto line = first_line(pipe_fds[0], std::chrono::seconds(30));
    unsigned port = 0;
    bool parsed = false;
    if (line) {
        const char* first = line->data();
        const char* last = first + line->size();
        const auto [end, ec] = std::from_chars(first, last, port);
        // The whole line must be the number: "8080x" stops before the x and fails on end == last,
        // and "70000" fits an unsigned but not a port.
        parsed = !line->empty() && ec == std::errc() && end == last && port > 0 && port <= 65535;
    }
    if (!parsed) {
        close(pipe_fds[0]);
        // A child that has already exited keeps its own status here, because the signal no longer
        // changes it.
        const int status = end_child(pid);
        const std::string why = line ? "第一行不是端口：" + *line : line.error();
        return std::unexpected(ServerError::program(why + "（退出状态 " + std::to_string(status) + "）"));
    }
    // The read end stays open with the server; once it is closed, a later write to standard output
    // would fail in the program.
    return TestServer(pid, pipe_fds[0], static_cast<std::uint16_t>(port), options.tls_cert.has_value());
}

TestServer::TestServer(TestServer&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      output_(std::exchange(other.output_, -1)),
      port_(other.port_),
      tls_(other.tls_) {}

TestServer& TestServer::operator=(TestServer&& other) noexcept {
    if (this != &other) {
        // The child held so far is ended first, since its pid is overwritten below.
        stop();
        pid_ = std::exchange(other.pid_, -1);
        output_ = std::exchange(other.output_, -1);
        port_ = other.port_;
        tls_ = other.tls_;
    }
    return *this;
}

TestServer::~TestServer() { stop(); }

std::string TestServer::base_url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

int TestServer::stop() {
    if (pid_ <= 0) return -1;
    // The pid is cleared before the wait, so a second stop() returns -1 and cannot signal a
    // process that has since got the same number.
    const int status = end_child(std::exchange(pid_, -1));
    if (output_ >= 0) close(std::exchange(output_, -1));
    return status;
}

}  // namespace zuv::server
