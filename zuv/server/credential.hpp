#pragma once

#include <array>
#include <string>
#include <string_view>

// What the server keeps instead of a secret. Tokens, authentication hashes and
// recovery proofs are all high-entropy texts (random bytes, or the output of
// the client's Argon2id and HKDF), so one SHA-256 over their bytes is enough:
// the database never holds one of them in a form that can be sent back.
namespace zuv::server::credential {

using Digest = std::array<unsigned char, 32>;

// A fresh bearer token: 32 random bytes as 64 lower-case hexadecimal digits.
std::string new_token();

// SHA-256 of the text's bytes.
Digest digest(std::string_view secret);

// Whether two digests are equal, examining every byte whatever the earlier
// ones were.
bool same(const Digest& a, const Digest& b);

// A fresh recovery salt: standard padded Base64 of 16 random bytes.
std::string fresh_salt();

}  // namespace zuv::server::credential
