/*
 * Makes random tokens and salts, and hashes and compares secrets, with libsodium. What draws
 * random bytes or hashes calls ensure_sodium first.
 */
#include "zuv/server/credential.hpp"

#include <sodium.h>

#include <cstdlib>

namespace zuv::server::credential {
namespace {

void ensure_sodium() {
    // The static is initialised once even when threads arrive together; sodium_init answers 1 if
    // the library was already set up, hence >= 0.
    static const bool ready = sodium_init() >= 0;
    // Without a working random source no token could be trusted.
    if (!ready) std::abort();
}

}  // namespace

std::string new_token() {
    ensure_sodium();
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    // 32 bytes become 64 hex digits and a NUL, which the token leaves out.
    char hex[sizeof bytes * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    sodium_memzero(bytes, sizeof bytes);
    std::string token(hex, sizeof bytes * 2);
    sodium_memzero(hex, sizeof hex);
    return token;
}

Digest digest(std::string_view secret) {
    ensure_sodium();
    Digest out{};
    crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
    return out;
}

// The time taken does not depend on where the digests differ.
bool same(const Digest& a, const Digest& b) { return sodium_memcmp(a.data(), b.data(), a.size()) == 0; }

std::string fresh_salt() {
    ensure_sodium();
    unsigned char bytes[16];
    randombytes_buf(bytes, sizeof bytes);
    // 16 bytes need 24 characters, padding included, and a terminator.
    char text[sodium_base64_ENCODED_LEN(sizeof bytes, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(text, sizeof text, bytes, sizeof bytes, sodium_base64_VARIANT_ORIGINAL);
    return text;
}

}  // namespace zuv::server::credential
