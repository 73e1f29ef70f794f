// minisign's public-key and signature files, and checking a signature with
// libsodium: Ed25519 over the file itself ("Ed", the legacy form) or over its
// BLAKE2b-512 digest ("ED", the prehashed form), and the global signature
// over the signature and the trusted comment.
//
// A public-key file is two lines: "untrusted comment: …" and the Base64 of
// "Ed", the 8-byte key id and the 32-byte Ed25519 key. A signature file is
// four: "untrusted comment: …", the Base64 of the algorithm, the key id and
// the 64-byte signature, "trusted comment: …", and the Base64 of the 64-byte
// global signature.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace zuv::shell::minisign {

using KeyId = std::array<unsigned char, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<unsigned char, 32> key{};
};

struct Signature {
    bool prehashed = false;  // "ED": the signature is over the BLAKE2b-512 digest
    KeyId key_id{};
    std::array<unsigned char, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<unsigned char, 64> global_signature{};
};

// The failures are sentences for the user.
std::expected<PublicKey, std::string> read_public_key(std::string_view file);
std::expected<Signature, std::string> read_signature(std::string_view file);

// The same, from the Base64 text of the whole file.
std::expected<PublicKey, std::string> read_public_key_base64(std::string_view base64);
std::expected<Signature, std::string> read_signature_base64(std::string_view base64);

// Checks, in order: the key ids match, the signature holds for `data`, the
// global signature holds for the signature and the trusted comment. Only
// then may the trusted comment be believed.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::span<const unsigned char> data);

// The key id as minisign shows it: 16 upper-case hexadecimal digits of the
// id read as a little-endian number.
std::string key_id_text(const KeyId& id);

// Standard padded Base64, the whole text or nothing.
std::expected<std::string, std::string> decode_base64(std::string_view text);

}  // namespace zuv::shell::minisign
