#pragma once

// How the plain-HTTP server serves one connection: reading a request, head
// and body together, has a time limit counted from its first byte, so a
// client that sends slowly is cut off instead of holding a worker for as long
// as it keeps trickling; an idle connection is closed after the keep-alive
// wait. A request whose answer was given before its body was read to the end
// (a body over the size limit) ends its connection.

#include <httplib.h>

#include <chrono>
#include <cstddef>

namespace zuv::server {

// Workers serving connections at once: enough that a handful of idle or slow
// clients cannot keep the others waiting.
inline constexpr std::size_t kWorkers = 32;

class LimitedServer final : public httplib::Server {
public:
    explicit LimitedServer(std::chrono::milliseconds request_limit);

private:
    bool process_and_close_socket(socket_t sock) override;

    std::chrono::milliseconds request_limit_;
};

// Called by a handler on the thread that serves the request: the connection
// is closed once the answer is written (what is left of the request is never
// read as another one).
void close_after_answer();

}  // namespace zuv::server
