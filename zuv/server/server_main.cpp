// zuv-server: the stand-in vault server on 127.0.0.1. The first line of
// standard output is the port it listens on; SIGINT or SIGTERM ends it.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string_view>
#include <thread>
#include <vector>

#include "zuv/server/cli.hpp"
#include "zuv/server/server.hpp"

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    auto command = zuv::server::cli::parse(args);
    if (!command) {
        std::cerr << "[zuv-server] " << command.error().message() << '\n' << zuv::server::cli::usage();
        return 2;
    }
    if (command->help) {
        std::cout << zuv::server::cli::usage();
        return 0;
    }

    // Every thread started from here on leaves SIGINT and SIGTERM to the one
    // that waits for them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    command->options.log_requests = true;
    auto server = zuv::server::Server::open(command->options);
    if (!server) {
        std::cerr << "[zuv-server] " << server.error().message() << '\n';
        return 1;
    }

    std::printf("%u\n", static_cast<unsigned>((*server)->port()));
    std::fflush(stdout);
    const std::string& data = command->options.data;
    std::cerr << "[zuv-server] 在 " << (*server)->base_url() << " 上服务，"
              << (data == ":memory:" ? std::string("数据只放在内存里") : "数据目录：" + data) << std::endl;

    std::thread waiter([&] {
        int signal = 0;
        sigwait(&stop_signals, &signal);
        (*server)->stop();
    });
    (*server)->run();
    // Serving can also end without a signal; wake the waiter either way.
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    std::cerr << "[zuv-server] 已停止" << std::endl;
    return 0;
}
