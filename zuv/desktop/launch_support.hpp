// For test programs: one of our programs started as a subprocess and judged
// by the lines it writes on standard error.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace zuv::desktop::testing {

struct Launched {
    pid_t pid = -1;
    std::vector<std::string> lines;  // every line of standard error
    int exit_code = -1;              // -1: still running when the test ended it

    // The lines that start with `prefix`, in order.
    std::vector<std::string> starting(std::string_view prefix) const {
        std::vector<std::string> out;
        for (const auto& l : lines)
            if (l.starts_with(prefix)) out.push_back(l);
        return out;
    }
    // The start-up's own lines.
    std::vector<std::string> zuv() const { return starting("[zuv] "); }
    // The program's own lines ("[zuv] " and "[selftest] "), in order.
    std::vector<std::string> own() const {
        std::vector<std::string> out;
        for (const auto& l : lines)
            if (l.starts_with("[zuv] ") || l.starts_with("[selftest] ")) out.push_back(l);
        return out;
    }
    // The page's "[selftest] " report of `stage`, or null.
    nlohmann::json report(std::string_view stage) const {
        for (const auto& l : starting("[selftest] ")) {
            nlohmann::json j = nlohmann::json::parse(l.substr(11), nullptr, false);
            if (j.is_object() && j.value("stage", "") == stage) return j;
        }
        return nullptr;
    }
};

// Starts `program` with exactly `env` ("NAME=value" texts) in `cwd` (empty:
// this process's own), standard input and output on /dev/null. Reads its
// standard error until `done` holds for a line, or it closes it (it is
// ending), at most 120 s. A program that is ending is given 60 s to exit;
// one still running is killed. The child dies with the test program.
inline Launched launch(const char* program, std::vector<std::string> env, const std::filesystem::path& cwd,
                       const std::function<bool(const std::string&)>& done) {
    using namespace std::chrono_literals;
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);

    Launched run;
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) return run;
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(err[1], 2);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        char* argv[] = {const_cast<char*>(program), nullptr};
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    close(err[1]);
    run.pid = pid;
    std::string pending;
    bool finished = false, ended = false;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!finished && std::chrono::steady_clock::now() < deadline) {
        pollfd p{err[0], POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        char buf[4096];
        const ssize_t n = read(err[0], buf, sizeof buf);
        if (n <= 0) {
            ended = true;
            break;
        }
        pending.append(buf, static_cast<std::size_t>(n));
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
            run.lines.push_back(pending.substr(0, nl));
            pending.erase(0, nl + 1);
            if (done(run.lines.back())) finished = true;
        }
    }
    close(err[0]);
    int status = 0;
    bool exited = false;
    for (auto until = std::chrono::steady_clock::now() + 60s;
         ended && !exited && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms))
        exited = waitpid(pid, &status, WNOHANG) == pid;
    if (!exited) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return run;
    }
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

}  // namespace zuv::desktop::testing
