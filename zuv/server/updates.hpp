#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "zuv/server/error.hpp"

namespace httplib {
class Server;
}

// The release files that zuv-server offers with --updates DIR: the files of
// DIR, read-only, under "/updates/" (so "/updates/linux/x86_64/latest.json"
// is DIR/linux/x86_64/latest.json). Nothing outside DIR is served, also not
// through a symbolic link, and no directory is listed.
namespace zuv::server {

class UpdateFiles {
public:
    // DIR must be an existing directory.
    static std::expected<UpdateFiles, ServerError> open(const std::filesystem::path& dir);

    // The regular file under the directory that a request path (decoded,
    // without its query) names, or nothing.
    std::optional<std::filesystem::path> resolve(std::string_view request_path) const;

    const std::filesystem::path& root() const { return root_; }

private:
    explicit UpdateFiles(std::filesystem::path root) : root_(std::move(root)) {}
    std::filesystem::path root_;  // canonical
};

// Adds GET (and with it HEAD) for "/updates/…" to `http`. Must come before
// the routes that take every path.
void serve_updates(httplib::Server& http, const UpdateFiles& files);

}  // namespace zuv::server
