/*
 * Turns minisign key and signature text into fixed-size structs and checks signatures with
 * libsodium. Both readers take the same path: split into lines, check the line count and the
 * comment markers, decode the Base64, and check the exact byte count before copying fields out.
 * The Base64 variants decode the whole file first and hand it to those readers. verify then works
 * on the filled structs alone. Each failure travels back as text in the std::expected, with the
 * name of the offending part put before a decoder's message.
 */
#include "zuv/shell/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace zuv::shell::minisign {

namespace {

// Both markers include the space after the colon; a line without it is not accepted.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// The lines of a file: split at line feeds, a carriage return before one
// dropped, empty lines at the end ignored.
std::vector<std::string_view> lines_of(std::string_view file) {
    // The views point into the caller's text and are valid only as long as it is. Empty lines in
    // the middle are kept and count: "a\r\n\nb\n\n" gives "a", "" and "b".
    std::vector<std::string_view> lines;
    while (!file.empty()) {
        std::size_t end = file.find('\n');
        std::string_view line = file.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        // Needed for a last line without a line feed: npos + 1 is 0, so remove_prefix would remove
        // nothing and the loop would not end.
        if (end == std::string_view::npos) break;
        file.remove_prefix(end + 1);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

bool ready() {
    // sodium_init returns 0 the first time, 1 if it has already run and -1 on failure. The static
    // runs it once, even with several threads.
    static const bool ok = sodium_init() >= 0;
    return ok;
}

}  // namespace

std::expected<std::string, std::string> decode_base64(std::string_view text) {
    if (!ready()) return std::unexpected(std::string("密码库初始化失败"));
    // Four characters give three bytes, and the extra 3 leave room for a partial group and for
    // empty text: 56 characters get 45 bytes of room for 42.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium can stop at a foreign character and still return 0.
    // Comparing end with the end of the text is what refuses trailing rubbish. No characters are
    // ignored, not even line feeds.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::unexpected(std::string("不是合法的 Base64"));
    out.resize(length);
    return out;
}

std::string key_id_text(const KeyId& id) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // Goes from the last byte to the first because the id is little-endian, with the high half of
    // each byte first.
    for (std::size_t i = id.size(); i-- > 0;) {
        out += hex[id[i] >> 4];
        out += hex[id[i] & 15];
    }
    // The tool prints the number without leading zeros.
    std::size_t first = out.find_first_not_of('0');
    return first == std::string::npos ? "0" : out.substr(first);
}

std::expected<PublicKey, std::string> read_public_key(std::string_view file) {
    std::vector<std::string_view> lines = lines_of(file);
    if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
        return std::unexpected(std::string("公钥不是 minisign 公钥文件（应当是注释行加密钥行两行）"));
    auto bytes = decode_base64(lines[1]);
    if (!bytes) return std::unexpected("公钥的密钥行" + bytes.error());
    // The size is checked first, so the fixed offsets below stay inside the bytes: 0 to 1 the
    // letters, 2 to 9 the id, 10 to 41 the key.
    if (bytes->size() != 2 + 8 + 32 || !bytes->starts_with("Ed"))
        return std::unexpected(std::string("公钥的密钥行不是 Ed25519 公钥"));
    PublicKey key;
    std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
    std::memcpy(key.key.data(), bytes->data() + 10, 32);
    return key;
}

std::expected<Signature, std::string> read_signature(std::string_view file) {
    std::vector<std::string_view> lines = lines_of(file);
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        return std::unexpected(std::string("签名不是 minisign 签名文件（应当是四行）"));
    auto bytes = decode_base64(lines[1]);
    if (!bytes) return std::unexpected("签名行" + bytes.error());
    if (bytes->size() != 2 + 8 + 64) return std::unexpected(std::string("签名行的长度不对"));
    Signature sig;
    // Only the case of the second letter separates the two forms, and verify relies on this flag
    // to choose what was signed.
    if (bytes->starts_with("ED"))
        sig.prehashed = true;
    else if (!bytes->starts_with("Ed"))
        return std::unexpected("不认识的签名算法 " + bytes->substr(0, 2));
    std::memcpy(sig.key_id.data(), bytes->data() + 2, 8);
    std::memcpy(sig.signature.data(), bytes->data() + 10, 64);
    // Copied, since the line is only a view into the caller's text.
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    auto global = decode_base64(lines[3]);
    if (!global) return std::unexpected("全局签名行" + global.error());
    if (global->size() != 64) return std::unexpected(std::string("全局签名行的长度不对"));
    std::memcpy(sig.global_signature.data(), global->data(), 64);
    return sig;
}

std::expected<PublicKey, std::string> read_public_key_base64(std::string_view base64) {
    auto file = decode_base64(base64);
    if (!file) return std::unexpected("公钥" + file.error());
    return read_public_key(*file);
}

std::expected<Signature, std::string> read_signature_base64(std::string_view base64) {
    auto file = decode_base64(base64);
    if (!file) return std::unexpected("签名" + file.error());
    return read_signature(*file);
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig,
                                        std::span<const unsigned char> data) {
    if (!ready()) return std::unexpected(std::string("密码库初始化失败"));
    if (sig.key_id != key.key_id)
        return std::unexpected("签名用的密钥 " + key_id_text(sig.key_id) + " 不是内置的更新公钥 " +
                               key_id_text(key.key_id));

    // Declared outside the branch because message may point into it until the check below. The
    // maximum size is 64 bytes, which is BLAKE2b-512.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    const unsigned char* message = data.data();
    std::size_t message_length = data.size();
    if (sig.prehashed) {
        crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
        message = digest.data();
        message_length = digest.size();
    }
    if (crypto_sign_verify_detached(sig.signature.data(), message, message_length, key.key.data()) != 0)
        return std::unexpected(std::string("签名和文件对不上"));

    // The global signature covers the 64 raw signature bytes followed by the comment without its
    // marker: for "version:0.1.15" that is 64 + 14 = 78 bytes.
    std::vector<unsigned char> global(sig.signature.begin(), sig.signature.end());
    global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(),
                                    key.key.data()) != 0)
        return std::unexpected(std::string("签名里的可信注释被改过（全局签名对不上）"));
    return {};
}

}  // namespace zuv::shell::minisign
