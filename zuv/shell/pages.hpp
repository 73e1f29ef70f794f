// The embedded page files and how the shell serves them.
//
// A page set is generated at build time by zuv_embed_pages() (cmake/
// zuv_embed.cmake): each file Brotli-compressed under its key ("/index.html"),
// with the SHA-256 digest of its uncompressed bytes. The shell serves a file
// by unpacking it on each request; every response carries the page's
// Content-Security-Policy with the digests of the set's scripts added to its
// script-src directive. Any other path is answered 404.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zuv/shell/error.hpp"

namespace zuv::shell {

struct PageFile {
    std::string_view key;                      // "/index.html"
    std::string_view content_type;             // "text/html; charset=utf-8"
    std::span<const std::uint8_t> compressed;  // Brotli
    std::size_t size = 0;                      // bytes once unpacked
    std::string_view digest;                   // 'sha256-<Base64>' of the unpacked bytes
};

struct PageSet {
    std::span<const PageFile> files;                   // ordered by key
    std::span<const std::string_view> script_digests;  // digests of the script files, by key

    const PageFile* find(std::string_view key) const;
};

// The policy as served: `policy` with the set's script digests appended to
// its script-src directive (unchanged when it has none).
std::string page_policy(std::string_view policy, const PageSet& pages);

// The unpacked bytes of one file.
std::expected<std::string, ShellError> unpack(const PageFile& file);

struct Served {
    int status = 200;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;  // the whole header set
    std::string body;
};

// The answer to a request for `path` under the shell's origin. `policy` is
// the policy as served (page_policy).
Served serve(const PageSet& pages, std::string_view policy, std::string_view path);

}  // namespace zuv::shell
