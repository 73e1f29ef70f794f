// zuv-embed: the build step behind zuv_embed_pages() (cmake/zuv_embed.cmake).
//
//   zuv-embed OUT.cpp OUT.hpp NAMESPACE FUNCTION FILE...
//
// Writes a C++ source that holds every FILE Brotli-compressed under the key
// "/" + its file name, with the SHA-256 digest of its uncompressed bytes as a
// policy hash source ('sha256-<Base64>'), and a header declaring
// `const zuv::shell::PageSet& NAMESPACE::FUNCTION()`. The digests of the
// script files are listed again, in key order, for the page's policy.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Input {
    std::string key;
    std::string content_type;
    std::vector<std::uint8_t> bytes;
};

std::optional<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

std::string content_type_for(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
    if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
    if (ext == ".css") return "text/css; charset=utf-8";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".png") return "image/png";
    if (ext == ".ico") return "image/x-icon";
    if (ext == ".json") return "application/json";
    if (ext == ".txt") return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

bool is_script(const Input& in) { return in.content_type.starts_with("text/javascript"); }

std::optional<std::vector<std::uint8_t>> compress(const std::vector<std::uint8_t>& bytes) {
    std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
    if (size == 0) size = 16;  // the bound is 0 only for inputs too large to bound
    std::vector<std::uint8_t> out(size);
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                               bytes.data(), &size, out.data())) {
        return std::nullopt;
    }
    out.resize(size);
    return out;
}

std::optional<std::string> sha256_source(const std::vector<std::uint8_t>& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        return std::nullopt;
    std::string b64(4 * ((length + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(length));
    b64.resize(static_cast<std::size_t>(n));
    return "'sha256-" + b64 + "'";
}

// A C++ string literal of plain ASCII text (keys, types, digests).
std::string literal(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

bool write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return static_cast<bool>(out);
}

bool valid_key(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '-' || c == '_' || c == '@';
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: zuv-embed OUT.cpp OUT.hpp NAMESPACE FUNCTION FILE...\n");
        return 2;
    }
    const std::filesystem::path source_path = argv[1];
    const std::filesystem::path header_path = argv[2];
    const std::string ns = argv[3];
    const std::string function = argv[4];

    std::vector<Input> inputs;
    std::set<std::string> keys;
    for (int i = 5; i < argc; ++i) {
        std::filesystem::path path = argv[i];
        std::string name = path.filename().string();
        if (!valid_key(name)) {
            std::fprintf(stderr, "zuv-embed: %s: file name not usable as a page key\n", argv[i]);
            return 1;
        }
        auto bytes = read_file(path);
        if (!bytes) {
            std::fprintf(stderr, "zuv-embed: cannot read %s\n", argv[i]);
            return 1;
        }
        Input in{"/" + name, content_type_for(path), std::move(*bytes)};
        if (!keys.insert(in.key).second) {
            std::fprintf(stderr, "zuv-embed: two files under the key %s\n", in.key.c_str());
            return 1;
        }
        inputs.push_back(std::move(in));
    }
    std::sort(inputs.begin(), inputs.end(), [](const Input& a, const Input& b) { return a.key < b.key; });

    std::ostringstream src;
    src << "// Generated by zuv-embed from the page files; do not edit.\n"
        << "#include " << literal(header_path.filename().string()) << "\n\n"
        << "#include <cstdint>\n#include <string_view>\n\nnamespace {\n\n";
    std::vector<std::string> digests;
    std::vector<std::string> script_digests;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        auto packed = compress(inputs[i].bytes);
        auto digest = sha256_source(inputs[i].bytes);
        if (!packed || !digest) {
            std::fprintf(stderr, "zuv-embed: cannot compress or digest %s\n", inputs[i].key.c_str());
            return 1;
        }
        digests.push_back(*digest);
        if (is_script(inputs[i])) script_digests.push_back(*digest);
        src << "const std::uint8_t file" << i << "[] = {";
        for (std::size_t j = 0; j < packed->size(); ++j) {
            if (j % 20 == 0) src << "\n   ";
            src << ' ' << static_cast<unsigned>((*packed)[j]) << ',';
        }
        src << "\n};\n\n";
    }
    src << "const zuv::shell::PageFile files[] = {\n";
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        src << "    {" << literal(inputs[i].key) << ", " << literal(inputs[i].content_type) << ", {file" << i
            << ", sizeof file" << i << "}, " << inputs[i].bytes.size() << "u, " << literal(digests[i])
            << "},\n";
    }
    src << "};\n\nconst std::string_view script_digests[] = {\n";
    for (const auto& d : script_digests) src << "    " << literal(d) << ",\n";
    if (script_digests.empty()) src << "    \"\",\n";  // no zero-length arrays
    src << "};\n\n}  // namespace\n\nnamespace " << ns << " {\n\n"
        << "const zuv::shell::PageSet& " << function << "() {\n"
        << "    static const zuv::shell::PageSet set{files, {script_digests, " << script_digests.size()
        << "u}};\n"
        << "    return set;\n}\n\n}  // namespace " << ns << "\n";

    std::ostringstream hdr;
    hdr << "// Generated by zuv-embed; do not edit.\n#pragma once\n\n#include \"zuv/shell/pages.hpp\"\n\n"
        << "namespace " << ns << " {\n\n"
        << "// The embedded page files and the digests of their scripts.\n"
        << "const zuv::shell::PageSet& " << function << "();\n\n}  // namespace " << ns << "\n";

    if (!write_text(source_path, src.str()) || !write_text(header_path, hdr.str())) {
        std::fprintf(stderr, "zuv-embed: cannot write %s\n", source_path.c_str());
        return 1;
    }
    return 0;
}
