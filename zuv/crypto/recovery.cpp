/*
 * Carries a vault key across the loss of a password by means of a 20-byte code the user can write
 * down. One half turns the code into grouped Base32 with a check group and reads typed text back.
 * The other half derives a recovery key from the code's text and a salt, through Argon2id and then
 * HKDF; that key both wraps the vault key and yields a proof. Sealing and opening meet only if
 * code, salt, work, key version and normalized login name agree. Failures come back as CryptoError
 * values, and nothing is kept between calls.
 */
#include "zuv/crypto/recovery.hpp"

#include <sodium.h>

#include "zuv/crypto/aead.hpp"
#include "zuv/crypto/labels.hpp"

namespace zuv::crypto {

namespace {

// A character's position is its five-bit value, so the order is part of the format. I, L, O and U
// are absent: parse_code() reads the first three as digits, while U stays invalid after the
// prefix.
constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::string_view kPrefix = "ZU";
// 160 bits fill 32 characters exactly, whereas the 16 check bits leave four fill bits in the last
// of their four characters.
constexpr std::size_t kCodeChars = 32;  // 20 bytes in Base32
constexpr std::size_t kCheckChars = 4;  // 2 bytes in Base32

// Rounds up to whole characters: 2 bytes give (16 + 4) / 5 = 4, and 20 bytes give 164 / 5 = 32.
std::size_t base32_length(std::size_t bytes) { return (bytes * 8 + 4) / 5; }

// Appends the Base32 form of the bytes; `out` should have room for it, so
// that no code characters are left behind in a buffer given up while growing.
void append_base32(std::string& out, ByteView bytes) {
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::uint8_t b : bytes) {
        // Bits already written stay in the accumulator; they drop off the top of the unsigned
        // value or are masked out by the 31 below. At most 4 unwritten bits wait here, so 12 is
        // the most ever pending.
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out += kAlphabet[(acc >> bits) & 31];
        }
    }
    // For ff ff, three characters take 15 bits; the remaining 1 is shifted left by 4 to make 16,
    // which is "G".
    if (bits > 0) out += kAlphabet[(acc << (5 - bits)) & 31];
}

// The first two bytes of SHA-256 over the checksum label and the code.
std::array<std::uint8_t, 2> check_bytes(ByteView code) {
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    crypto_hash_sha256_update(&state, as_bytes(labels::kChecksum).data(), labels::kChecksum.size());
    crypto_hash_sha256_update(&state, code.data(), code.size());
    std::array<std::uint8_t, 32> digest;
    crypto_hash_sha256_final(&state, digest.data());
    // The hash state has taken in the code, so it is cleared like the code itself.
    wipe(&state, sizeof state);
    return {digest[0], digest[1]};
}

// "ZU-" and the eight code groups: the Argon2id input of the recovery key.
SecretBytes key_text(const RecoveryCode& code) {
    // The check group is left out. Grouping, prefix and letter case all feed Argon2id, so changing
    // render() or the alphabet would change the recovery key of existing codes and leave their
    // envelopes unopenable.
    std::string chars = recovery::base32_encode(code.bytes());
    std::string rendered = recovery::render(chars);
    SecretBytes out = SecretBytes::copy_of(as_bytes(rendered));
    wipe(chars);
    wipe(rendered);
    return out;
}

// Runs a second HKDF over the recovery key under its own label. Login name, vault key and key
// version do not enter, which is why prove_recovery() can do without them.
std::string proof_of(std::span<const std::uint8_t, 32> recovery_key) {
    SecretArray<32> prk;
    kdf::hkdf_extract({}, recovery_key, prk.bytes());
    std::array<std::uint8_t, 32> proof;
    (void)kdf::hkdf_expand(prk.bytes(), as_bytes(labels::kProofInfo), proof);  // 32 bytes cannot fail
    return kdf::base64_encode(proof);
}

}  // namespace

RecoveryCode RecoveryCode::generate() {
    RecoveryCode code;
    fill_random(code.bytes_.bytes());
    return code;
}

RecoveryCode RecoveryCode::from_bytes(std::span<const std::uint8_t, kLen> bytes) {
    RecoveryCode code;
    code.bytes_ = SecretArray<kLen>(bytes);
    return code;
}

std::string RecoveryCode::to_display() const {
    // Reserved whole, so that no growing buffer is freed with code characters in it.
    std::string chars;
    chars.reserve(kCodeChars + kCheckChars);
    append_base32(chars, bytes());
    append_base32(chars, check_bytes(bytes()));
    std::string display = recovery::render(chars);
    wipe(chars);
    return display;
}

namespace recovery {

std::string base32_encode(ByteView bytes) {
    std::string out;
    out.reserve(base32_length(bytes.size()));
    append_base32(out, bytes);
    return out;
}

std::optional<Bytes> base32_decode(std::string_view text) {
    Bytes out;
    // Rounds down, matching the dropped leftover bits: 4 characters give 2 bytes, 32 give 20.
    out.reserve(text.size() * 5 / 8);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const auto value = kAlphabet.find(c);
        if (value == std::string_view::npos) return std::nullopt;
        acc = (acc << 5) | static_cast<std::uint32_t>(value);
        bits += 5;
        // One test is enough: at most 7 bits are left over, so adding 5 never completes two bytes.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    return out;
}

std::string render(std::string_view characters) {
    std::string out;
    // Three for the prefix, then one dash between groups: 36 characters need 3 + 36 + 8 = 47.
    // Without the empty case, size() - 1 would wrap around to a huge number.
    out.reserve(3 + characters.size() + (characters.empty() ? 0 : (characters.size() - 1) / 4));
    out = "ZU-";
    for (std::size_t i = 0; i < characters.size(); i += 4) {
        if (i > 0) out += '-';
        // substr() stops at the end of the text, so a last group shorter than four needs no
        // special case.
        out += characters.substr(i, 4);
    }
    return out;
}

std::expected<RecoveryCode, CryptoError> parse_code(std::string_view typed) {
    SecretBytes cleaned;
    for (char ch : typed) {
        auto c = static_cast<unsigned char>(ch);
        // Separators are dropped wherever they stand, even inside the prefix, so the grouping the
        // user typed does not matter.
        if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '-' || c == '_') continue;
        if (c >= 0x80) return std::unexpected(CryptoError::Kind::RecoveryFormat);
        // Has to come before the look-alike step, so that a typed "l" becomes "L" and then "1".
        if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
        if (c == 'I' || c == 'L') c = '1';
        if (c == 'O') c = '0';
        cleaned.append(std::span(&c, 1));
    }
    const std::string_view text = cleaned.view();
    // 2 + 32 + 4 = 38 characters. This exact length is what guarantees 20 decoded code bytes and 2
    // check bytes further down.
    if (text.size() != kPrefix.size() + kCodeChars + kCheckChars || !text.starts_with(kPrefix)) {
        return std::unexpected(CryptoError::Kind::RecoveryFormat);
    }
    auto code = base32_decode(text.substr(kPrefix.size(), kCodeChars));
    auto check = base32_decode(text.substr(kPrefix.size() + kCodeChars));
    if (!code || !check) {
        // The code part may have decoded although the check group did not, so it is cleared before
        // leaving.
        if (code) wipe(code->data(), code->size());
        return std::unexpected(CryptoError::Kind::RecoveryFormat);
    }
    const SecretBytes bytes = SecretBytes::copy_of(*code);
    wipe(code->data(), code->size());
    if (!keys::constant_time_eq(*check, check_bytes(bytes.span()))) {
        return std::unexpected(CryptoError::Kind::RecoveryChecksum);
    }
    return RecoveryCode::from_bytes(
        std::span<const std::uint8_t, RecoveryCode::kLen>(bytes.data(), RecoveryCode::kLen));
}

std::expected<SecretArray<32>, CryptoError> derive_recovery_key(const RecoveryCode& code,
                                                                std::string_view rec_salt, KdfWork work) {
    auto salt = kdf::base64_decode(rec_salt);
    if (!salt) return std::unexpected(salt.error());
    const SecretBytes password = key_text(code);
    SecretArray<32> hashed;
    if (auto r = kdf::argon2id(password.span(), *salt, work.params(), hashed.bytes()); !r) {
        return std::unexpected(r.error());
    }
    SecretArray<32> key;
    // The Argon2id output is not used as the key itself; this step ties it to the recovery label.
    if (auto r = kdf::hkdf({}, hashed.bytes(), as_bytes(labels::kRecoveryInfo), key.bytes()); !r) {
        return std::unexpected(r.error());
    }
    return key;
}

std::expected<std::string, CryptoError> recovery_context(std::string_view login_name,
                                                         std::int64_t key_version) {
    auto name = kdf::normalize_login_name(login_name);
    if (!name) return std::unexpected(name.error());
    // The version holds no colon, so the last colon marks where the name ends even if the name has
    // colons of its own.
    return std::string(labels::kRecoveryContext) + *name + ":" + std::to_string(key_version);
}

std::expected<RecoveryEnvelope, CryptoError> seal_recovery(std::string_view login_name,
                                                           const RecoveryCode& code,
                                                           std::string_view rec_salt,
                                                           const VaultKey& vault_key, KdfWork work,
                                                           std::int64_t key_version) {
    // The derivation comes before the name check, so a bad salt is reported ahead of a blank name,
    // in the same order as in open_recovery().
    auto key = derive_recovery_key(code, rec_salt, work);
    if (!key) return std::unexpected(key.error());
    auto context = recovery_context(login_name, key_version);
    if (!context) return std::unexpected(context.error());
    auto blob = aead::seal_with_context(key->bytes(), vault_key.bytes(), *context);
    if (!blob) return std::unexpected(blob.error());

    RecoveryEnvelope envelope;
    envelope.rec_salt = std::string(rec_salt);
    envelope.rec_commit = kdf::base64_encode(*blob);
    envelope.proof = proof_of(key->bytes());
    envelope.key_version = key_version;
    return envelope;
}

std::expected<std::string, CryptoError> prove_recovery(const RecoveryCode& code, std::string_view rec_salt,
                                                       KdfWork work) {
    auto key = derive_recovery_key(code, rec_salt, work);
    if (!key) return std::unexpected(key.error());
    return proof_of(key->bytes());
}

std::expected<VaultKey, CryptoError> open_recovery(std::string_view login_name, const RecoveryCode& code,
                                                   const RecoveryEnvelope& envelope, KdfWork work,
                                                   std::int64_t expected_key_version) {
    // Compared first, so a stale envelope is refused without the cost of Argon2id.
    if (envelope.key_version != expected_key_version)
        return std::unexpected(CryptoError::Kind::WrappedKeyInvalid);
    auto key = derive_recovery_key(code, envelope.rec_salt, work);
    if (!key) return std::unexpected(key.error());
    auto context = recovery_context(login_name, expected_key_version);
    if (!context) return std::unexpected(context.error());
    auto blob = kdf::base64_decode(envelope.rec_commit);
    if (!blob) return std::unexpected(blob.error());
    auto plaintext = aead::open_with_context(key->bytes(), *blob, *context);
    if (!plaintext) return std::unexpected(plaintext.error());
    // A seal can be authentic and still hold another length; the fixed-size span below requires
    // exactly 32 bytes.
    if (plaintext->size() != 32) return std::unexpected(CryptoError::Kind::WrappedKeyInvalid);
    return VaultKey::from_bytes(std::span<const std::uint8_t, 32>(plaintext->data(), 32));
}

std::expected<std::string, CryptoError> recovery_proof(std::string_view login_name, const RecoveryCode& code,
                                                       std::string_view rec_salt, const VaultKey& vault_key,
                                                       KdfWork work, std::int64_t key_version) {
    // Does the whole seal and keeps one field, so unlike prove_recovery() it also fails on a blank
    // login name.
    auto envelope = seal_recovery(login_name, code, rec_salt, vault_key, work, key_version);
    if (!envelope) return std::unexpected(envelope.error());
    return std::move(envelope->proof);
}

std::string new_recovery_salt() {
    std::array<std::uint8_t, 16> salt;
    fill_random(salt);
    return kdf::base64_encode(salt);
}

std::expected<std::pair<KeyCommit, DerivedKeys>, CryptoError> rewrap_after_recovery(
    std::string_view login_name, const VaultKey& vault_key, const Secret& new_password, KdfWork work,
    std::int64_t key_version) {
    // Neither the recovery code nor its envelope takes part; the same vault key is committed under
    // the new password.
    return keys::commit_with_password(login_name, new_password, vault_key, work, key_version);
}

}  // namespace recovery
}  // namespace zuv::crypto
