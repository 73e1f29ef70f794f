/*
 * Answers GET requests under the updates prefix with files from one directory. UpdateFiles::open()
 * fixes the canonical root, resolve() turns a request path into a canonical file inside it or
 * nothing, and the handler from serve_updates() opens that file and streams it in chunks. Each
 * refusal along the way ends in the same 404 document.
 */
#include "zuv/server/updates.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "zuv/server/api.hpp"

namespace zuv::server {

namespace {

constexpr std::string_view kPrefix = "/updates/";
constexpr std::size_t kChunk = 64 * 1024;

// An open file, closed when the last answer that reads it is done.
struct OpenFile {
    int fd = -1;
    std::vector<char> buffer = std::vector<char>(kChunk);
    ~OpenFile() {
        if (fd >= 0) close(fd);
    }
};

// Only the last extension counts: "zuv-installer-0.1.15.minisig" is text, while
// "zuv-installer-0.1.15" has the extension ".15" and goes out as plain bytes.
const char* content_type(const std::filesystem::path& file) {
    const std::string ext = file.extension().string();
    if (ext == ".json") return "application/json";
    if (ext == ".minisig" || ext == ".txt") return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

void not_found(httplib::Response& res) {
    res.status = 404;
    res.set_content(error_document("not_found", "没有这个文件"), "application/json");
}

}  // namespace

std::expected<UpdateFiles, ServerError> UpdateFiles::open(const std::filesystem::path& dir) {
    std::error_code ec;
    // resolve() compares canonical files with this path, so links in the root must be resolved
    // here too; otherwise its own files would seem to lie outside.
    std::filesystem::path root = std::filesystem::canonical(dir, ec);
    if (ec || !std::filesystem::is_directory(root, ec))
        return std::unexpected(ServerError::usage("--updates 要给一个已有的目录：" + dir.string()));
    return UpdateFiles(std::move(root));
}

std::optional<std::filesystem::path> UpdateFiles::resolve(std::string_view request_path) const {
    if (!request_path.starts_with(kPrefix)) return std::nullopt;
    std::string_view rest = request_path.substr(kPrefix.size());
    if (rest.empty() || rest.back() == '/') return std::nullopt;  // no listing
    std::filesystem::path relative;
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string_view segment = rest.substr(0, slash);
        // Odd segments are refused, not normalised. A NUL would end the path early in the system
        // calls, so "latest.json", NUL, ".txt" would open latest.json.
        if (segment.empty() || segment == "." || segment == ".." ||
            segment.find('\0') != std::string_view::npos)
            return std::nullopt;
        relative /= std::string(segment);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    // Links are followed, but where they end must still be inside.
    std::error_code ec;
    std::filesystem::path file = std::filesystem::canonical(root_ / relative, ec);
    if (ec) return std::nullopt;
    // Compared by whole components: with root /a/rel, the file /a/secret.txt gives "../secret.txt"
    // and /a/rel-old/x gives "../rel-old/x", and both are refused.
    std::filesystem::path inside = file.lexically_relative(root_);
    if (inside.empty() || *inside.begin() == ".." || inside == ".") return std::nullopt;
    if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    return file;
}

void serve_updates(httplib::Server& http, const UpdateFiles& files) {
    // files is captured by copy, because the handler outlives this call.
    http.Get(std::string(kPrefix) + ".*", [files](const httplib::Request& req, httplib::Response& res) {
        std::optional<std::filesystem::path> file = files.resolve(req.path);
        if (!file) return not_found(res);
        // Shared because the content provider must be copyable; the descriptor closes when its
        // last copy goes.
        auto open_file = std::make_shared<OpenFile>();
        open_file->fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC);
        struct stat info {};
        // Size and type are read from the open descriptor, so they belong to the file being sent
        // even if the name is replaced meanwhile.
        if (open_file->fd < 0 || fstat(open_file->fd, &info) != 0 || !S_ISREG(info.st_mode))
            return not_found(res);
        const auto size = static_cast<std::size_t>(info.st_size);
        // Streamed, so that a large package is never held in memory.
        res.set_content_provider(
            size, content_type(*file),
            [open_file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                const std::size_t want = std::min(length, open_file->buffer.size());
                const ssize_t got =
                    pread(open_file->fd, open_file->buffer.data(), want, static_cast<off_t>(offset));
                // Zero means that the file has become shorter than the announced size; false
                // breaks off the answer. A short read is fine, since the next call brings the
                // advanced offset.
                if (got <= 0) return false;
                return sink.write(open_file->buffer.data(), static_cast<std::size_t>(got));
            });
    });
}

}  // namespace zuv::server
