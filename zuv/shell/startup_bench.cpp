// Start-up of the shell: from process start to the page holding the reply
// to its first command, with the window hidden (zuv-shell-startup).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

extern char** environ;

namespace {

void BM_ShellStartToFirstReply(benchmark::State& state) {
    for (auto _ : state) {
        int out[2];
        if (pipe(out) != 0) return state.SkipWithError("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        char* argv[] = {const_cast<char*>(ZUV_SHELL_STARTUP_PROGRAM), nullptr};
        // The clock starts after the pipe and file actions are set up, so only the spawn and the
        // child's own start-up are timed.
        auto start = std::chrono::steady_clock::now();
        pid_t pid = -1;
        int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent's copy of the write end must go, or read would not see the end of the pipe
        // when the child dies early, and poll would sit out its timeout.
        close(out[1]);
        if (spawned != 0) {
            close(out[0]);
            return state.SkipWithError("cannot start zuv-shell-startup");
        }
        std::string line;
        pollfd p{out[0], POLLIN, 0};
        // The 60 seconds bound each wait for output, not the loop as a whole.
        while (line.find('\n') == std::string::npos && poll(&p, 1, 60000) > 0) {
            char buf[64];
            ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<std::size_t>(n));
        }
        // Taken before the child is reaped, so its shutdown does not count.
        auto reached = std::chrono::steady_clock::now();
        close(out[0]);
        int status = 0;
        // A child that did not report may still be running, and waitpid would then block without
        // the kill.
        if (line != "reached\n") kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        if (line != "reached\n") return state.SkipWithError("zuv-shell-startup gave no reply");
        state.SetIterationTime(std::chrono::duration<double>(reached - start).count());
    }
}
BENCHMARK(BM_ShellStartToFirstReply)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
