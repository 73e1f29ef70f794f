// What a client can make the server spend, tried with raw requests: a body
// over the size limit however it is sent (chunked, compressed, announced), a
// client that sends slowly, and a handful of such clients while another one
// asks something.

#include <gtest/gtest.h>
#include <zlib.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zuv/server/server.hpp"
#include "zuv/server/test_http.hpp"

namespace zuv::server {
namespace {

using namespace std::chrono_literals;
using test_http::RawConnection;

constexpr std::size_t kSmallLimit = 64 * 1024;

std::unique_ptr<Server> started(Options options) {
    options.port = 0;
    options.data = ":memory:";
    auto server = Server::open(options);
    EXPECT_TRUE(server) << server.error();
    if (!server) return nullptr;
    (*server)->start();
    return std::move(*server);
}

std::string gzip(const std::string& data) {
    z_stream s{};
    deflateInit2(&s, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&s, data.size()) + 64, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

std::string chunked(const std::string& data, std::size_t piece) {
    std::string out;
    char size[32];
    for (std::size_t at = 0; at < data.size(); at += piece) {
        const std::size_t n = std::min(piece, data.size() - at);
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        out += size;
        out.append(data, at, n);
        out += "\r\n";
    }
    return out + "0\r\n\r\n";
}

// The status of the answer to one raw request, sent by a thread of its own
// while this one reads (the server may answer before it has read it all).
int status_of(std::uint16_t port, const std::string& request) {
    RawConnection connection(port);
    EXPECT_TRUE(connection.connected());
    std::thread sender([&] { connection.send(request); });
    const int status = connection.status_within(20s);
    sender.join();
    return status;
}

// The limit holds for the bytes that actually arrive, after the content
// encoding is undone; a body within it is still served.
TEST(ServerLimits, ABodyOverTheLimitIs413HoweverItIsSent) {
    Options options;
    options.max_body = kSmallLimit;
    auto server = started(options);
    ASSERT_TRUE(server);
    const std::string head =
        "POST /v1/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    const std::string login =
        R"({"loginName":"alice","authHash":"h","device":{"deviceUuid":"d","deviceName":"n",)"
        R"("platform":"linux","appVersion":"0.1.0"}})";
    const std::string too_much = std::string(kSmallLimit + 1, ' ');
    const std::string bomb = gzip(std::string(64 * 1024 * 1024, '{'));  // some 64 KiB that inflate to 64 MiB
    ASSERT_LT(bomb.size(), kSmallLimit);
    const std::string gzipped_login = gzip(login);

    struct Case {
        const char* what;
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"chunked, over the limit", head + "Transfer-Encoding: chunked\r\n\r\n" + chunked(too_much, 4096),
         413},
        {"gzip that inflates beyond the limit",
         head + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()) + "\r\n\r\n" +
             bomb,
         413},
        {"a length over the limit, announced", head + "Content-Length: 10737418240\r\n\r\n", 413},
        {"a length beyond any number", head + "Content-Length: 99999999999999999999999\r\n\r\n", 413},
        {"chunked, within the limit", head + "Transfer-Encoding: chunked\r\n\r\n" + chunked(login, 7), 401},
        {"gzip, within the limit",
         head + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(gzipped_login.size()) +
             "\r\n\r\n" + gzipped_login,
         401},
    };
    for (const Case& c : cases) EXPECT_EQ(status_of(server->port(), c.request), c.status) << c.what;

    // The server carries on.
    test_http::Client client(server->port());
    EXPECT_EQ(client.get("/v1/state").status, 401);
}

// A method the API does not know is refused from its head, before its body
// is read into memory.
TEST(ServerLimits, AnUnknownMethodIsRefusedBeforeItsBody) {
    auto server = started({});
    ASSERT_TRUE(server);
    RawConnection connection(server->port());
    ASSERT_TRUE(connection.send("PRI /v1/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
    EXPECT_EQ(connection.status_within(20s), 405);
}

// Sends a request one byte at a time for as long as the server takes them.
class Trickle {
public:
    Trickle(std::uint16_t port, std::string request, std::chrono::milliseconds every)
        : connection_(port), thread_([this, request = std::move(request), every] {
              std::unique_lock lock(mutex_);
              for (std::size_t i = 0; i < request.size(); ++i) {
                  if (!connection_.send(std::string_view(request).substr(i, 1))) return;
                  if (stop_cv_.wait_for(lock, every, [this] { return stop_; })) return;
              }
          }) {}
    ~Trickle() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        stop_cv_.notify_all();
        thread_.join();
    }
    RawConnection& connection() { return connection_; }

private:
    RawConnection connection_;
    std::mutex mutex_;
    std::condition_variable stop_cv_;
    bool stop_ = false;
    std::thread thread_;
};

// A client that takes longer than the time limit to send its request, head
// or body, is cut off, however steadily it keeps sending.
TEST(ServerLimits, ASlowSenderIsCutOff) {
    Options options;
    options.request_read_limit = 1s;
    auto server = started(options);
    ASSERT_TRUE(server);
    const std::string slow_head = "POST /v1/login HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(1000, 'a');
    const std::string slow_body =
        "POST /v1/login HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, ' ');
    for (const std::string& request : {slow_head, slow_body}) {
        Trickle slow(server->port(), request, 100ms);
        bool closed = false;
        slow.connection().read_until_closed(20s, &closed);
        EXPECT_TRUE(closed) << request.substr(0, 40);
    }
}

// Eight clients that hold their connections (sending a byte now and then,
// each well within the time of one read) do not keep another client waiting.
TEST(ServerLimits, EightSlowClientsDoNotDelayAnother) {
    auto server = started({});
    ASSERT_TRUE(server);
    std::vector<std::unique_ptr<Trickle>> slow;
    const std::string head = "POST /v1/login HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(1000, 'a');
    for (int i = 0; i < 8; ++i) slow.push_back(std::make_unique<Trickle>(server->port(), head, 500ms));

    RawConnection other(server->port());
    ASSERT_TRUE(other.send("GET /v1/state HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(other.status_within(10s), 401);
}

}  // namespace
}  // namespace zuv::server
