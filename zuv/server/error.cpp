/*
 * Builds each ServerError through a factory that fixes its kind, and composes the operator's
 * sentence only when message() or the stream operator asks for it. The bare reason stays in
 * detail_, so code can examine it without parsing the wording.
 */
#include "zuv/server/error.hpp"

#include <ostream>
#include <utility>

namespace zuv::server {

ServerError ServerError::database(std::string engine_message) {
    return {Kind::Database, std::move(engine_message)};
}
ServerError ServerError::data_dir(std::string reason) { return {Kind::DataDir, std::move(reason)}; }
ServerError ServerError::tls(std::string reason) { return {Kind::Tls, std::move(reason)}; }

ServerError ServerError::bind(int port, std::string reason) {
    ServerError e(Kind::Bind, std::move(reason));
    // Only this factory sets the port; the other kinds leave it at 0, and message() reads it only
    // for Bind.
    e.port_ = port;
    return e;
}

ServerError ServerError::usage(std::string reason) { return {Kind::Usage, std::move(reason)}; }
ServerError ServerError::program(std::string reason) { return {Kind::Program, std::move(reason)}; }

std::string ServerError::message() const {
    // There is no default case, so compilers can warn when a new Kind lacks a sentence.
    switch (kind_) {
        case Kind::Database:
            return "服务端数据库出错：" + detail_;
        case Kind::DataDir:
            return "建不了数据目录：" + detail_;
        case Kind::Tls:
            return "读不了 TLS 证书或私钥：" + detail_;
        case Kind::Bind:
            return "监听不了 127.0.0.1:" + std::to_string(port_) + "：" + detail_;
        case Kind::Usage:
            return "命令行参数不对：" + detail_;
        case Kind::Program:
            return "zuv-server 起不来：" + detail_;
    }
    return {};
}

std::ostream& operator<<(std::ostream& out, const ServerError& error) { return out << error.message(); }

}  // namespace zuv::server
