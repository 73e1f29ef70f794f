/*
 * Serves one plain HTTP connection on a worker thread until its socket is closed.
 * LimitedServer::process_and_close_socket wraps the socket in a Connection, waits for a request to
 * begin, sets a deadline for reading it and hands the stream to the library's process_request.
 * Waits go through ready, which polls in short slices so that a stopping server is noticed. A
 * handler that answers early calls close_after_answer, which sets a flag for its thread; the loop
 * then ends and remaining input is drained before the close.
 */
#include "zuv/server/connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

namespace zuv::server {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The longest single wait: between two of them the worker looks whether the
// server is stopping.
constexpr milliseconds kSlice{100};
// After a refused request, what the client still sends is read and dropped
// for a moment, so that closing does not reset the connection before the
// client has read the answer.
constexpr milliseconds kLinger{2000};
// Bounds the amount as well as the time: a fast sender ends the drain at about 32 MiB even when
// the two seconds are not over.
constexpr std::size_t kLingerBytes = 32 * 1024 * 1024;

// The handler and the connection loop run on the same thread, so a flag per thread reaches the
// right connection while other workers serve theirs.
thread_local bool t_close_after_answer = false;

milliseconds from_timeval(time_t sec, time_t usec) { return milliseconds(sec * 1000 + usec / 1000); }

// Whether `sock` becomes ready for `events` within `wait`; false on a
// failure or when `stopping` says the server is going away.
template <class Stopping>
bool ready(int sock, short events, milliseconds wait, const Stopping& stopping) {
    // A fixed end keeps slices and interrupted polls from stretching the wait: 250 ms is waited as
    // 100, 100 and 50.
    const auto until = Clock::now() + wait;
    for (;;) {
        if (stopping()) return false;
        // Rounding up keeps a last fraction of a millisecond as 1 ms; rounded down it would be 0
        // and end the wait early.
        const auto left = std::chrono::ceil<milliseconds>(until - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{sock, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min(left, kSlice).count()));
        // An error or a hang-up also counts as ready; the recv or send that follows reports it.
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

// Any other address family gives an empty ip and leaves port as it was.
void address_of(const sockaddr_storage& addr, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        port = ntohs(in->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto* in = reinterpret_cast<const sockaddr_in6*>(&addr);
        ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
        port = ntohs(in->sin6_port);
    }
    ip = text;
}

// One connection's stream: reads are buffered and, while a request is being
// read, bounded by its deadline as well as by the read timeout of each wait.
class Connection final : public httplib::Stream {
public:
    template <class Stopping>
    Connection(int sock, milliseconds read_timeout, milliseconds write_timeout, Stopping stopping)
        : sock_(sock), read_timeout_(read_timeout), write_timeout_(write_timeout), stopping_(stopping) {}

    // Waits for the first byte of the next request, at most `wait`.
    bool next_request(milliseconds wait) { return buffered() > 0 || ready(sock_, POLLIN, wait, stopping_); }
    void read_until(Clock::time_point deadline) { deadline_ = deadline; }
    void no_deadline() { deadline_.reset(); }

    bool is_readable() const override {
        return buffered() > 0 || ready(sock_, POLLIN, read_wait(), stopping_);
    }
    bool is_writable() const override { return ready(sock_, POLLOUT, write_timeout_, stopping_); }

    ssize_t read(char* ptr, size_t size) override {
        if (size == 0) return 0;
        // The socket is touched only when the buffer is empty, so bytes already received are
        // handed out even after the deadline.
        if (buffered() == 0) {
            const milliseconds wait = read_wait();
            if (wait.count() <= 0 || !ready(sock_, POLLIN, wait, stopping_)) return -1;
            ssize_t n = 0;
            do {
                n = ::recv(sock_, buffer_, sizeof buffer_, 0);
            } while (n < 0 && errno == EINTR);
            // 0 is the peer's orderly close and a negative value a failure; both go to the caller
            // as they are.
            if (n <= 0) return n;
            begin_ = 0;
            end_ = static_cast<std::size_t>(n);
        }
        const std::size_t n = std::min(size, buffered());
        std::memcpy(ptr, buffer_ + begin_, n);
        begin_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        ssize_t n = 0;
        do {
            // MSG_NOSIGNAL makes writing to a closed connection an error return instead of a
            // SIGPIPE. The kernel may take fewer than size bytes, and the count returned says how
            // many.
            n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        return n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) address_of(addr, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) address_of(addr, ip, port);
    }
    socket_t socket() const override { return sock_; }

    // Reads and drops what the client still sends, for a moment.
    void drain() {
        // The drain overwrites buffer_ without adjusting begin_ and end_, so nothing may be read
        // through this stream afterwards.
        const auto until = Clock::now() + kLinger;
        std::size_t dropped = 0;
        while (dropped < kLingerBytes) {
            const auto left = std::chrono::ceil<milliseconds>(until - Clock::now());
            if (left.count() <= 0 || !ready(sock_, POLLIN, left, stopping_)) return;
            const ssize_t n = ::recv(sock_, buffer_, sizeof buffer_, 0);
            if (n <= 0) return;
            dropped += static_cast<std::size_t>(n);
        }
    }

private:
    // May include the start of the next request, received together with the current one. poll no
    // longer reports such bytes, which is why the waits look here first.
    std::size_t buffered() const { return end_ - begin_; }

    milliseconds read_wait() const {
        if (!deadline_) return read_timeout_;
        // With a read timeout of 5 s and 2 s left to the deadline the wait is 2 s. Past the
        // deadline it is zero or negative, which read answers with -1.
        return std::min(read_timeout_, std::chrono::ceil<milliseconds>(*deadline_ - Clock::now()));
    }

    int sock_;
    milliseconds read_timeout_;
    milliseconds write_timeout_;
    std::function<bool()> stopping_;
    std::optional<Clock::time_point> deadline_;
    char buffer_[16 * 1024];
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace

LimitedServer::LimitedServer(milliseconds request_limit) : request_limit_(request_limit) {
    // A worker stays with its connection until that is closed, so the pool size is also the number
    // of connections served at once.
    new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
}

bool LimitedServer::process_and_close_socket(socket_t sock) {
    const auto stopping = [this] { return svr_sock_ == INVALID_SOCKET; };
    Connection connection(sock, from_timeval(read_timeout_sec_, read_timeout_usec_),
                          from_timeval(write_timeout_sec_, write_timeout_usec_), stopping);
    const milliseconds keep_alive(keep_alive_timeout_sec_ * 1000);
    bool served = false;
    bool refused = false;
    // Counting down marks the last allowed request: with a maximum of 3, the third runs with left
    // == 1, which tells process_request to close.
    for (std::size_t left = keep_alive_max_count_; left > 0 && !stopping(); --left) {
        if (!connection.next_request(keep_alive)) break;
        connection.read_until(Clock::now() + request_limit_);
        // Workers are reused for other connections, so a flag left from earlier must not end this
        // one.
        t_close_after_answer = false;
        bool closed = false;
        served = process_request(connection, left == 1, closed, nullptr);
        connection.no_deadline();
        refused = t_close_after_answer;
        t_close_after_answer = false;
        if (!served || closed || refused) break;
    }
    // Only the sending side is shut first: the client sees the end of the answer while its
    // remaining bytes can still be received.
    if (refused) {
        ::shutdown(sock, SHUT_WR);
        connection.drain();
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    // The result of the last request processed, or false if none began.
    return served;
}

void close_after_answer() { t_close_after_answer = true; }

}  // namespace zuv::server
