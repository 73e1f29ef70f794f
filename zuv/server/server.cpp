#include "zuv/server/server.hpp"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <iostream>
#include <system_error>
#include <thread>

#include "zuv/server/api.hpp"
#include "zuv/server/connection.hpp"
#include "zuv/server/database.hpp"
#include "zuv/server/updates.hpp"

namespace zuv::server {

struct Server::Impl {
    Impl(std::unique_ptr<httplib::Server> http, Database db, bool tls)
        : http(std::move(http)), api(std::move(db)), tls(tls) {}

    std::unique_ptr<httplib::Server> http;
    Api api;
    bool tls;
    int port = 0;
    std::thread thread;
    std::atomic<bool> started{false};
    std::atomic<bool> stopping{false};
    std::atomic<bool> finished{false};
};

namespace {

const char* code_for(int status) {
    switch (status) {
        case 400:
            return "bad_request";
        case 404:
            return "not_found";
        case 413:
            return "payload_too_large";
        default:
            return status >= 500 ? "internal" : "http_error";
    }
}

const char* message_for(int status) {
    switch (status) {
        case 400:
            return "请求看不懂";
        case 404:
            return "没有这个接口";
        case 413:
            return "请求体太大了";
        default:
            return status >= 500 ? "服务端内部错误" : "请求没有被接受";
    }
}

void serve(Api& api, const httplib::Request& req, std::string_view body, httplib::Response& res) {
    Request request;
    request.method = req.method;
    request.path = req.path;
    if (req.has_param("login_name")) request.login_name = req.get_param_value("login_name");
    // The header's whole value: the HTTP layer's own getter stops at a NUL
    // byte, which would let a token with junk after a NUL pass for the token.
    if (const auto header = req.headers.find("Authorization"); header != req.headers.end())
        request.authorization = header->second;
    request.body = body;
    Answer answer = api.handle(request);
    res.status = answer.status;
    res.set_content(std::move(answer.body), "application/json");
}

// An answer given before the request was read to its end: the rest of it is
// never taken for another request.
void refuse(httplib::Response& res, int status, std::string_view code, std::string_view message) {
    res.status = status;
    res.set_header("Connection", "close");
    res.set_content(error_document(code, message), "application/json");
    close_after_answer();
}

constexpr std::string_view kTooLarge = "请求体太大了";

// Reads the body through the HTTP layer (which undoes a content encoding on
// the way), counting the bytes that arrive: a body over the limit is refused
// as soon as it passes it, however it was sent (chunked, compressed, or with
// a length that does not say so).
void serve_with_body(Api& api, std::size_t max_body, const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& content_reader) {
    std::string body;
    bool too_large = false;
    const bool complete = content_reader([&](const char* data, std::size_t length) {
        if (length > max_body - body.size()) {
            too_large = true;
            return false;
        }
        body.append(data, length);
        return true;
    });
    if (too_large) return refuse(res, 413, "payload_too_large", kTooLarge);
    if (!complete) return refuse(res, 408, "request_timeout", "请求没有在限定的时间里读完");
    serve(api, req, body, res);
}

// Looks at the head before any body is read.
httplib::Server::HandlerResponse check_head(std::size_t max_body, const httplib::Request& req,
                                            httplib::Response& res) {
    using R = httplib::Server::HandlerResponse;
    // The methods the API knows (HEAD is answered as GET); the HTTP layer
    // would read the body of any other into memory before answering it.
    static constexpr std::string_view kMethods[] = {"GET",   "HEAD",   "POST",   "PUT",
                                                    "PATCH", "DELETE", "OPTIONS"};
    if (std::find(std::begin(kMethods), std::end(kMethods), req.method) == std::end(kMethods)) {
        refuse(res, 405, "method_not_allowed", "这个地址不接受这种请求方法");
        return R::Handled;
    }
    if (req.has_header("Content-Length")) {
        const std::string announced = req.get_header_value("Content-Length");
        std::uint64_t length = 0;
        const auto [end, ec] = std::from_chars(announced.data(), announced.data() + announced.size(), length);
        if (ec == std::errc::result_out_of_range || (ec == std::errc() && length > max_body)) {
            refuse(res, 413, "payload_too_large", kTooLarge);
            return R::Handled;
        }
    }
    return R::Unhandled;
}

}  // namespace

std::expected<std::unique_ptr<Server>, ServerError> Server::open(const Options& options) {
    if (options.tls_cert.has_value() != options.tls_key.has_value()) {
        return std::unexpected(ServerError::usage("--tls-cert 和 --tls-key 要一起给"));
    }

    std::string db_path = ":memory:";
    if (options.data != ":memory:") {
        std::error_code ec;
        std::filesystem::create_directories(options.data, ec);
        if (ec) return std::unexpected(ServerError::data_dir(options.data + "：" + ec.message()));
        db_path = (std::filesystem::path(options.data) / "zuv-server.db").string();
    }
    auto db = Database::open(db_path);
    if (!db) return std::unexpected(db.error());
    std::optional<UpdateFiles> updates;
    if (options.updates) {
        auto files = UpdateFiles::open(*options.updates);
        if (!files) return std::unexpected(files.error());
        updates = std::move(*files);
    }

    std::unique_ptr<httplib::Server> http;
    const bool tls = options.tls_cert.has_value();
    if (tls) {
        for (const auto& file : {*options.tls_cert, *options.tls_key}) {
            std::error_code ec;
            if (!std::filesystem::is_regular_file(file, ec)) {
                return std::unexpected(ServerError::tls(file.string() + " 不存在或不是文件"));
            }
        }
        auto secure =
            std::make_unique<httplib::SSLServer>(options.tls_cert->c_str(), options.tls_key->c_str());
        if (!secure->is_valid()) {
            return std::unexpected(ServerError::tls(options.tls_cert->string() + " 和 " +
                                                    options.tls_key->string() +
                                                    " 不是一对可用的 PEM 证书和私钥"));
        }
        http = std::move(secure);
        http->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    } else {
        http = std::make_unique<LimitedServer>(options.request_read_limit);
    }

    auto impl = std::make_unique<Impl>(std::move(http), std::move(*db), tls);
    httplib::Server& svr = *impl->http;
    Api& api = impl->api;
    svr.set_payload_max_length(options.max_body);
    // Answers go out as a head and a body in two writes; without TCP_NODELAY a
    // kept-alive client waits for the delayed ACK on every small answer.
    svr.set_tcp_nodelay(true);
    // The HTTP layer's default also sets SO_REUSEPORT, which would let a
    // second server bind the same port and share its connections.
    svr.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    const std::size_t max_body = options.max_body;
    svr.set_pre_routing_handler([max_body](const httplib::Request& req, httplib::Response& res) {
        return check_head(max_body, req, res);
    });
    // GET and OPTIONS bodies are never read by the HTTP layer: the API sees
    // none. The others read theirs through serve_with_body.
    const auto without_body = [&api](const httplib::Request& req, httplib::Response& res) {
        serve(api, req, {}, res);
    };
    const auto with_body = [&api, max_body](const httplib::Request& req, httplib::Response& res,
                                            const httplib::ContentReader& content_reader) {
        serve_with_body(api, max_body, req, res, content_reader);
    };
    if (updates) serve_updates(svr, *updates);
    svr.Get(".*", without_body);
    svr.Post(".*", with_body);
    svr.Put(".*", with_body);
    svr.Patch(".*", with_body);
    svr.Delete(".*", with_body);
    svr.Options(".*", without_body);
    // Refusals of the HTTP layer itself (a body over the limit, a request it
    // cannot parse) get an error document too; our own answers already have one.
    svr.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&,
                                                                  httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        res.set_content(error_document(code_for(res.status), message_for(res.status)), "application/json");
        return httplib::Server::HandlerResponse::Handled;
    }));
    svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.set_content(error_document("internal", "服务端内部错误"), "application/json");
    });
    if (options.log_requests) {
        svr.set_logger([](const httplib::Request& req, const httplib::Response& res) {
            std::cerr << "[zuv-server] " << req.method << ' ' << req.path << ' ' << res.status << '\n';
        });
    }

    errno = 0;
    int port = options.port;
    bool bound = false;
    if (options.port == 0) {
        port = svr.bind_to_any_port("127.0.0.1");
        bound = port > 0;
    } else {
        bound = svr.bind_to_port("127.0.0.1", options.port);
    }
    if (!bound) {
        const std::string reason = errno != 0 ? std::strerror(errno) : "端口不可用";
        return std::unexpected(ServerError::bind(options.port, reason));
    }
    impl->port = port;
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
    stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t Server::port() const { return static_cast<std::uint16_t>(impl_->port); }

std::string Server::base_url() const {
    return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

void Server::run() {
    // With stop(): each side first announces itself, then looks at the other,
    // so either run() sees the stop, or stop() sees the run and waits for it.
    impl_->started = true;
    if (!impl_->stopping) impl_->http->listen_after_bind();
    impl_->finished = true;
}

void Server::start() {
    if (impl_->thread.joinable()) return;
    impl_->thread = std::thread([this] { run(); });
}

void Server::stop() {
    impl_->stopping = true;
    if (!impl_->started) return;
    // The HTTP layer's stop() acts only on a server that is already listening,
    // and listen_after_bind may not have got that far: wait until it has, stop
    // it once, then wait until serving has ended.
    bool stopped = false;
    while (!impl_->finished) {
        if (!stopped && impl_->http->is_running()) {
            impl_->http->stop();
            stopped = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace zuv::server
