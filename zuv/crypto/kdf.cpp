/*
 * Derives account keys from a login name and master password, and holds the hashing, HKDF,
 * Argon2id and Base64 steps this needs. derive() hashes the canonical name into a salt, stretches
 * the password over it with Argon2id, then expands that result once per label into three keys. A
 * failing step ends the chain and its error is passed up in std::expected. No state is kept
 * between calls.
 */
#include "zuv/crypto/kdf.hpp"

#include <argon2.h>
#include <sodium.h>

#include <algorithm>

#include "zuv/crypto/labels.hpp"
#include "zuv/crypto/text.hpp"

namespace zuv::crypto {

// These numbers feed the Argon2id hash, so changing one changes the keys derived from the same
// name and password. The return after the switch gives a level outside the two enumerators the
// Standard costs.
Argon2Params KdfWork::params() const {
    switch (level_) {
        case Standard:
            return {65536, 3, 1, 32};
        case TestOnly:
            return {8192, 1, 1, 32};
    }
    return {65536, 3, 1, 32};
}

std::string KdfWork::describe() const {
    const Argon2Params p = params();
    std::string text = "Argon2id m=" + std::to_string(p.memory_kib / 1024) +
                       "MiB t=" + std::to_string(p.passes) + " p=" + std::to_string(p.lanes);
    if (level_ == TestOnly) text += " (仅测试)";
    return text;
}

namespace kdf {

namespace {
constexpr std::size_t kHashLen = 32;
}

std::array<std::uint8_t, 32> sha256(ByteView data) {
    std::array<std::uint8_t, 32> out;
    crypto_hash_sha256(out.data(), data.data(), data.size());
    return out;
}

std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView message) {
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, key.data(), key.size());
    crypto_auth_hmacsha256_update(&state, message.data(), message.size());
    std::array<std::uint8_t, 32> out;
    crypto_auth_hmacsha256_final(&state, out.data());
    // The state was set up from the key, so it must not linger on the stack.
    wipe(&state, sizeof state);
    return out;
}

void hkdf_extract(ByteView salt, ByteView ikm, std::span<std::uint8_t, 32> prk) {
    static constexpr std::array<std::uint8_t, kHashLen> zero_salt{};
    // The salt is the HMAC key and the input keying material is the message; swapped, the code
    // would still compile but yield other keys.
    auto tag = hmac_sha256(salt.empty() ? ByteView(zero_salt) : salt, ikm);
    std::copy(tag.begin(), tag.end(), prk.begin());
    wipe(tag.data(), tag.size());
}

std::expected<void, CryptoError> hkdf_expand(std::span<const std::uint8_t, 32> prk, ByteView info,
                                             std::span<std::uint8_t> okm) {
    // The block counter is one byte. At 255 * 32 = 8160 bytes the last block uses counter 255; one
    // byte more would need a wrapped counter.
    if (okm.size() > 255 * kHashLen) {
        return std::unexpected(CryptoError::kdf_params("HKDF output longer than 255 * 32 bytes"));
    }
    std::array<std::uint8_t, kHashLen> block{};
    std::size_t done = 0;
    for (std::uint8_t counter = 1; done < okm.size(); ++counter) {
        crypto_auth_hmacsha256_state state;
        crypto_auth_hmacsha256_init(&state, prk.data(), prk.size());
        // The first block has no predecessor. Later ones chain it in, so block 2 is the HMAC of
        // block 1, info and the byte 2.
        if (counter > 1) crypto_auth_hmacsha256_update(&state, block.data(), block.size());
        crypto_auth_hmacsha256_update(&state, info.data(), info.size());
        crypto_auth_hmacsha256_update(&state, &counter, 1);
        crypto_auth_hmacsha256_final(&state, block.data());
        wipe(&state, sizeof state);
        // The last block may be cut: for 42 bytes of output the copies are 32 and then 10.
        const std::size_t n = std::min(kHashLen, okm.size() - done);
        std::copy_n(block.begin(), n, okm.begin() + static_cast<std::ptrdiff_t>(done));
        done += n;
    }
    wipe(block.data(), block.size());
    return {};
}

std::expected<void, CryptoError> hkdf(ByteView salt, ByteView ikm, ByteView info,
                                      std::span<std::uint8_t> okm) {
    SecretArray<32> prk;
    hkdf_extract(salt, ikm, prk.bytes());
    return hkdf_expand(prk.bytes(), info, okm);
}

std::expected<void, CryptoError> argon2id(ByteView password, ByteView salt, const Argon2Params& params,
                                          std::span<std::uint8_t> out) {
    // The library takes passes before memory, the reverse of the order in Argon2Params. The output
    // length comes from out.size(), not from params.output_len.
    const int rc = argon2id_hash_raw(params.passes, params.memory_kib, params.lanes, password.data(),
                                     password.size(), salt.data(), salt.size(), out.data(), out.size());
    if (rc != ARGON2_OK) {
        wipe(out.data(), out.size());
        return std::unexpected(CryptoError::kdf_params(argon2_error_message(rc)));
    }
    return {};
}

std::expected<std::string, CryptoError> normalize_login_name(std::string_view login_name) {
    const std::string_view trimmed = text::trim(login_name);
    if (trimmed.empty()) return std::unexpected(CryptoError::Kind::EmptyAccountName);
    auto lowered = text::to_lower(trimmed);
    if (!lowered) return std::unexpected(CryptoError::payload_invalid("账号名太长了"));
    return std::move(*lowered);
}

std::expected<std::array<std::uint8_t, 32>, CryptoError> account_salt(std::string_view login_name) {
    auto name = normalize_login_name(login_name);
    if (!name) return std::unexpected(name.error());
    // Label and name are hashed as one stream with no separator. Nothing else enters the salt, so
    // it can be recomputed from the login name alone, and another name means other keys.
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    crypto_hash_sha256_update(&state, as_bytes(labels::kSalt).data(), labels::kSalt.size());
    crypto_hash_sha256_update(&state, as_bytes(*name).data(), name->size());
    std::array<std::uint8_t, 32> salt;
    crypto_hash_sha256_final(&state, salt.data());
    return salt;
}

std::expected<DerivedKeys, CryptoError> derive(std::string_view login_name, std::string_view password,
                                               KdfWork work) {
    // A blank name fails here, before the costly Argon2id run.
    auto salt = account_salt(login_name);
    if (!salt) return std::unexpected(salt.error());

    SecretArray<32> master;
    if (auto hashed = argon2id(as_bytes(password), *salt, work.params(), master.bytes()); !hashed) {
        return std::unexpected(hashed.error());
    }

    SecretArray<32> prk;
    hkdf_extract({}, master.bytes(), prk.bytes());
    SecretArray<32> auth, wrap, verify;
    // Expanding to 32 bytes cannot fail.
    (void)hkdf_expand(prk.bytes(), as_bytes(labels::kAuthInfo), auth.bytes());
    (void)hkdf_expand(prk.bytes(), as_bytes(labels::kWrapInfo), wrap.bytes());
    (void)hkdf_expand(prk.bytes(), as_bytes(labels::kVerifyInfo), verify.bytes());
    return DerivedKeys(auth.bytes(), wrap.bytes(), verify.bytes());
}

std::expected<std::string, CryptoError> derive_auth_hash(std::string_view login_name, const Secret& password,
                                                         KdfWork work) {
    auto keys = derive(login_name, password.expose(), work);
    if (!keys) return std::unexpected(keys.error());
    return base64_encode(keys->auth_key());
}

std::string base64_encode(ByteView bytes) {
    const int variant = sodium_base64_VARIANT_ORIGINAL;
    // The library's length counts a terminating NUL: one input byte gives 5, cut to 4 below.
    std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

std::expected<Bytes, CryptoError> base64_decode(std::string_view text) {
    const std::string_view t = text::trim(text);
    // Four characters give three bytes; the extra 3 cover a partial group and keep the buffer
    // non-empty for empty text.
    Bytes out(t.size() / 4 * 3 + 3);
    std::size_t len = 0;
    const char* end = nullptr;
    // Given an end pointer, the library stops at the first foreign character and can still report
    // success, so "Zm9vYmFy!" is caught only by comparing end with the end of the text.
    if (sodium_base642bin(out.data(), out.size(), t.data(), t.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != t.data() + t.size()) {
        return std::unexpected(CryptoError::payload_invalid("base64 解码失败"));
    }
    out.resize(len);
    return out;
}

}  // namespace kdf
}  // namespace zuv::crypto
