/*
 * Turns the argument list into a Command, or into a usage error for the first thing it cannot
 * accept. parse walks the list once, brings "--name value" and "--name=value" to the same name and
 * value pair, and stores each value under its option. What depends on the whole list, the required
 * --data and the TLS pair, is checked after the walk. A repeated option overwrites the earlier
 * one.
 */
#include "zuv/server/cli.hpp"

#include <charconv>
#include <optional>

namespace zuv::server::cli {

std::string usage() {
    return "用法：zuv-server --data 目录|:memory: [--port 端口] [--tls-cert 证书.pem --tls-key 私钥.pem] "
           "[--updates 目录]\n"
           "  --data      数据目录（没有就建），库文件是其中的 zuv-server.db；:memory: 表示什么都不留\n"
           "  --port      监听 127.0.0.1 上的这个端口，默认 8787；0 表示任选一个空闲端口\n"
           "  --tls-cert  用这个证书链（PEM）提供 HTTPS，要和 --tls-key 一起给\n"
           "  --tls-key   证书对应的私钥（PEM）\n"
           "  --updates   把这个目录里的文件只读地放在 /updates/ 下（更新清单和更新包）\n"
           "启动后标准输出的第一行是实际监听的端口。\n";
}

std::expected<Command, ServerError> parse(std::span<const std::string_view> args) {
    Command command;
    std::optional<std::string> data;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg == "--help" || arg == "-h") {
            // The walk goes on, so a bad argument after --help is still refused; only the checks
            // behind the loop are skipped.
            command.help = true;
            continue;
        }
        std::string_view name = arg;
        std::optional<std::string_view> value;
        // The first "=" splits, so "--data=a=b" gives the value "a=b".
        if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        if (name != "--data" && name != "--port" && name != "--tls-cert" && name != "--tls-key" &&
            name != "--updates") {
            return std::unexpected(ServerError::usage("不认识的参数 " + std::string(arg)));
        }
        if (!value) {
            if (i + 1 >= args.size())
                return std::unexpected(ServerError::usage(std::string(name) + " 后面缺少值"));
            // Takes the next argument whatever it looks like: "--data --port" makes "--port" the
            // directory.
            value = args[++i];
        }
        if (name == "--data") {
            if (value->empty()) return std::unexpected(ServerError::usage("--data 不能为空"));
            data = std::string(*value);
        } else if (name == "--port") {
            unsigned port = 0;
            const char* first = value->data();
            const char* last = first + value->size();
            const auto [end, ec] = std::from_chars(first, last, port);
            // from_chars stops at the first character it cannot use: "8o" reads 8 and is caught by
            // end != last. "-1" fails at once, because an unsigned target takes no minus sign.
            if (value->empty() || ec != std::errc() || end != last || port > 65535) {
                return std::unexpected(
                    ServerError::usage("端口应当是 0 到 65535 之间的整数：" + std::string(*value)));
            }
            // The range check above keeps this cast from losing bits.
            command.options.port = static_cast<std::uint16_t>(port);
        } else if (name == "--updates") {
            if (value->empty()) return std::unexpected(ServerError::usage("--updates 不能为空"));
            command.options.updates = std::filesystem::path(std::string(*value));
        } else if (name == "--tls-cert") {
            command.options.tls_cert = std::filesystem::path(std::string(*value));
        } else {
            command.options.tls_key = std::filesystem::path(std::string(*value));
        }
    }
    if (command.help) return command;
    if (!data) return std::unexpected(ServerError::usage("缺少 --data"));
    if (command.options.tls_cert.has_value() != command.options.tls_key.has_value()) {
        return std::unexpected(ServerError::usage("--tls-cert 和 --tls-key 要一起给"));
    }
    command.options.data = *data;
    return command;
}

}  // namespace zuv::server::cli
