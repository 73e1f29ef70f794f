// A scripted HTTP server on 127.0.0.1 for the client's tests: it records the
// exact bytes of every request it receives and answers each with the next
// scripted reply, written byte for byte in timed pieces. Header-only, test use only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zuv::client::scripted {

// One reply: pieces written in turn, each after its delay.
struct Piece {
    std::chrono::milliseconds delay{0};
    std::string bytes;
};

struct Reply {
    std::vector<Piece> pieces;
    bool close = false;    // close the connection afterwards
    bool endless = false;  // the last piece is written again and again until the peer goes away
};

// "HTTP/1.1 <status> Scripted" with the extra header lines and a Content-Length.
inline Reply reply(int status, std::string body,
                   std::string extra_headers = "Content-Type: application/json\r\n") {
    Reply r;
    r.pieces.push_back({std::chrono::milliseconds(0),
                        "HTTP/1.1 " + std::to_string(status) + " Scripted\r\n" + extra_headers +
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body});
    return r;
}

// The reply written only after `delay`.
inline Reply delayed(Reply r, std::chrono::milliseconds delay) {
    r.pieces.front().delay += delay;
    return r;
}

// The reply's first `at` bytes at once, the rest after `pause`.
inline Reply split(Reply r, std::size_t at, std::chrono::milliseconds pause) {
    Piece& first = r.pieces.front();
    Piece rest{pause, first.bytes.substr(at)};
    first.bytes.resize(at);
    r.pieces.insert(r.pieces.begin() + 1, std::move(rest));
    return r;
}

// A chunked 200 answer whose body never ends: a chunk of `chunk` bytes
// every `every`, for as long as the client reads.
inline Reply endless_chunks(std::size_t chunk, std::chrono::milliseconds every) {
    Reply r;
    r.pieces.push_back({std::chrono::milliseconds(0),
                        "HTTP/1.1 200 Scripted\r\nContent-Type: application/json\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n"});
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk);
    r.pieces.push_back({every, std::string(size) + std::string(chunk, ' ') + "\r\n"});
    r.endless = true;
    return r;
}

// Where the body of a reply starts.
inline std::size_t body_offset(const Reply& r) { return r.pieces.front().bytes.find("\r\n\r\n") + 4; }

class ScriptServer {
public:
    ScriptServer() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listen_fd_ < 0) throw std::runtime_error("socket");
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listen_fd_, 16) != 0)
            throw std::runtime_error("bind");
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~ScriptServer() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        cv_.notify_all();
        ::shutdown(listen_fd_, SHUT_RDWR);
        acceptor_.join();
        for (auto& t : connections_) t.join();
        ::close(listen_fd_);
    }

    ScriptServer(const ScriptServer&) = delete;
    ScriptServer& operator=(const ScriptServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    void script(Reply r) {
        std::lock_guard lock(mu_);
        replies_.push_back(std::move(r));
    }

    // The exact bytes of every request received so far, in arrival order.
    std::vector<std::string> requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }

    // Waits until at least `n` requests have arrived, at most `limit`.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
    }

    // The request line and headers of the only request, with the port of the
    // Host header shown as PORT; then the body.
    std::string only_request() const {
        auto all = requests();
        if (all.size() != 1) return "(" + std::to_string(all.size()) + " requests)";
        std::string r = all[0];
        const std::string port = std::to_string(port_);
        const std::string host = "Host: 127.0.0.1:" + port;
        if (auto at = r.find(host); at != std::string::npos)
            r.replace(at, host.size(), "Host: 127.0.0.1:PORT");
        return r;
    }

private:
    void accept_loop() {
        for (;;) {
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::lock_guard lock(mu_);
            if (stopping_) {
                ::close(fd);
                return;
            }
            open_.push_back(fd);
            connections_.emplace_back([this, fd] { serve(fd); });
        }
    }

    // Reads one request (head, then Content-Length bytes); false at the end.
    static bool read_request(int fd, std::string& pending, std::string& request) {
        std::size_t head_end;
        while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
            if (!read_more(fd, pending)) return false;
        }
        std::size_t length = 0;
        std::string head = pending.substr(0, head_end);
        for (std::size_t at = 0; at < head.size();) {
            std::size_t eol = head.find("\r\n", at);
            if (eol == std::string::npos) eol = head.size();
            std::string line = head.substr(at, eol - at);
            std::string lower = line;
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (lower.rfind("content-length:", 0) == 0) length = std::stoul(line.substr(15));
            at = eol + 2;
        }
        const std::size_t total = head_end + 4 + length;
        while (pending.size() < total) {
            if (!read_more(fd, pending)) return false;
        }
        request = pending.substr(0, total);
        pending.erase(0, total);
        return true;
    }

    static bool read_more(int fd, std::string& pending) {
        char buf[16384];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        pending.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    // Waits up to `d`; false when the server is stopping.
    bool wait(std::chrono::milliseconds d) {
        std::unique_lock lock(mu_);
        return !cv_.wait_for(lock, d, [this] { return stopping_; });
    }

    // False when the peer is gone.
    bool write_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    void serve(int fd) {
        std::string pending;
        std::string request;
        while (read_request(fd, pending, request)) {
            Reply r;
            {
                std::lock_guard lock(mu_);
                requests_.push_back(request);
                cv_.notify_all();
                if (replies_.empty()) {
                    r = reply(599, R"({"error":"unscripted","message":"no reply scripted"})");
                } else {
                    r = std::move(replies_.front());
                    replies_.pop_front();
                }
            }
            bool stopped = false;
            for (std::size_t i = 0; i < r.pieces.size() && !stopped; ++i) {
                const Piece& piece = r.pieces[i];
                const bool repeat = r.endless && i + 1 == r.pieces.size();
                do {
                    if (piece.delay.count() > 0 && !wait(piece.delay)) {
                        stopped = true;
                        break;
                    }
                    if (!write_all(fd, piece.bytes)) {
                        stopped = repeat;
                        break;
                    }
                } while (repeat);
            }
            if (stopped) break;
            if (r.close) break;
        }
        ::shutdown(fd, SHUT_RDWR);
        std::lock_guard lock(mu_);
        std::erase(open_, fd);
        ::close(fd);
    }

    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool stopping_ = false;
    std::deque<Reply> replies_;
    std::vector<std::string> requests_;
    std::vector<int> open_;
    std::thread acceptor_;
    std::vector<std::thread> connections_;
};

}  // namespace zuv::client::scripted
