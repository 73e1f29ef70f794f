/*
 * Answers a page request from embedded, compressed files. serve() drives the path: find() picks
 * the file, unpack() yields its bytes or an error, and success, error and miss become 200, 500 and
 * 404, each with the same three headers. page_policy() runs apart from this, beforehand: serve()
 * copies the policy it is given unchanged, so the digests must already be in it. No state is kept
 * between calls.
 */
#include "zuv/shell/pages.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace zuv::shell {

// Compares whole keys exactly and scans from the front, so a lookup does not depend on the files'
// order. The pointer refers into the array behind `files` and is valid only as long as that array;
// a miss gives null.
const PageFile* PageSet::find(std::string_view key) const {
    auto it = std::find_if(files.begin(), files.end(), [&](const PageFile& f) { return f.key == key; });
    return it == files.end() ? nullptr : &*it;
}

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool is_script_src(std::string_view directive) {
    directive = trim(directive);
    constexpr std::string_view name = "script-src";
    // The name must end at a blank or at the directive's end, otherwise "script-src-elem" would
    // match by its prefix.
    return directive.starts_with(name) && (directive.size() == name.size() || directive[name.size()] == ' ' ||
                                           directive[name.size()] == '\t');
}

}  // namespace

std::string page_policy(std::string_view policy, const PageSet& pages) {
    std::string out;
    std::size_t start = 0;
    while (start <= policy.size()) {
        std::size_t end = policy.find(';', start);
        if (end == std::string_view::npos) end = policy.size();
        std::string_view directive = policy.substr(start, end - start);
        if (is_script_src(directive)) {
            // Keep the directive's own spacing, append before its trailing blanks.
            std::string_view body = directive;
            // For "script-src 'self'  " keep falls from 19 to 17, so the digests go in after
            // 'self' and the two blanks follow them.
            std::size_t keep = body.size();
            while (keep > 0 && (body[keep - 1] == ' ' || body[keep - 1] == '\t')) --keep;
            out.append(body.substr(0, keep));
            for (std::string_view d : pages.script_digests) {
                out += ' ';
                out.append(d);
            }
            out.append(body.substr(keep));
        } else {
            out.append(directive);
        }
        if (end == policy.size()) break;
        out += ';';
        start = end + 1;
    }
    return out;
}

std::expected<std::string, ShellError> unpack(const PageFile& file) {
    std::string out(file.size, '\0');
    // Goes in as the room in `out` and comes back as the bytes written. Output longer than
    // file.size fails in the decoder for lack of room; shorter output is caught by the comparison
    // below.
    std::size_t size = out.size();
    auto* dest = reinterpret_cast<std::uint8_t*>(out.data());
    if (BrotliDecoderDecompress(file.compressed.size(), file.compressed.data(), &size, dest) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        size != file.size) {
        return std::unexpected(ShellError(ShellError::Kind::BadPage, std::string(file.key)));
    }
    return out;
}

Served serve(const PageSet& pages, std::string_view policy, std::string_view path) {
    Served served;
    std::string content_type = "text/plain; charset=utf-8";
    if (const PageFile* file = pages.find(path)) {
        if (auto body = unpack(*file)) {
            served.status = 200;
            served.reason = "OK";
            served.body = std::move(*body);
            content_type = std::string(file->content_type);
        } else {
            // The body stays empty and the type stays text/plain; the ShellError itself is not
            // passed on.
            served.status = 500;
            served.reason = "Internal Server Error";
        }
    } else {
        served.status = 404;
        served.reason = "Not Found";
    }
    // Setting the headers of a response replaces all of them, the content
    // type included; without it the scripts would be refused under nosniff.
    served.headers = {
        {"Content-Type", std::move(content_type)},
        {"Content-Security-Policy", std::string(policy)},
        {"X-Content-Type-Options", "nosniff"},
    };
    return served;
}

}  // namespace zuv::shell
