/*
 * Wraps a vault key for one account under password-derived keys, and unwraps it again. Committing
 * seals the key with wrap_key and a context string, then tags the Base64 text of the seal with
 * verify_key. Opening rebuilds that context from the caller's login name and version, opens the
 * seal, and compares the tag after that. Both directions therefore need the same name, version and
 * derived keys, and errors from the helpers are passed on unchanged.
 */
#include "zuv/crypto/keys.hpp"

#include <sodium.h>

#include "zuv/crypto/aead.hpp"
#include "zuv/crypto/labels.hpp"

namespace zuv::crypto {

VaultKey VaultKey::generate() {
    VaultKey key;
    fill_random(key.key_.bytes());
    return key;
}

VaultKey VaultKey::from_bytes(std::span<const std::uint8_t, 32> bytes) {
    VaultKey key;
    key.key_ = SecretArray<32>(bytes);
    return key;
}

namespace keys {

// Normalizing first lets " Eve " and "eve" at version 1 both give "zuv/vault-wrap/v1:eve:1", so a
// commit opens under either spelling. The version has no colon of its own, so the text after the
// last colon is the version whatever the name holds.
std::expected<std::string, CryptoError> wrap_context(std::string_view login_name, std::int64_t key_version) {
    auto name = kdf::normalize_login_name(login_name);
    if (!name) return std::unexpected(name.error());
    return std::string(labels::kWrapContext) + *name + ":" + std::to_string(key_version);
}

std::array<std::uint8_t, 32> commit_tag(std::span<const std::uint8_t, 32> key, ByteView message) {
    return kdf::hmac_sha256(key, message);
}

std::expected<KeyCommit, CryptoError> commit_vault_key(std::string_view login_name, const VaultKey& vault_key,
                                                       const DerivedKeys& keys, std::int64_t key_version) {
    auto salt = kdf::account_salt(login_name);
    if (!salt) return std::unexpected(salt.error());
    auto context = wrap_context(login_name, key_version);
    if (!context) return std::unexpected(context.error());
    // The context ties the seal to this name and version: the blob does not open under another
    // account or version even with the same keys.
    auto blob = aead::seal_with_context(keys.wrap_key(), vault_key.bytes(), *context);
    if (!blob) return std::unexpected(blob.error());

    KeyCommit commit;
    commit.wrap_salt = kdf::base64_encode(*salt);
    commit.key_commit = kdf::base64_encode(*blob);
    // The tag covers the encoded characters, not the decoded bytes, so key_commit has to be filled
    // in first.
    commit.commit_tag = kdf::base64_encode(commit_tag(keys.verify_key(), as_bytes(commit.key_commit)));
    commit.key_version = key_version;
    return commit;
}

std::expected<VaultKey, CryptoError> open_vault_key(std::string_view login_name, const KeyCommit& commit,
                                                    const DerivedKeys& keys,
                                                    std::int64_t expected_key_version) {
    if (commit.key_version != expected_key_version)
        return std::unexpected(CryptoError::Kind::WrappedKeyInvalid);
    auto blob = kdf::base64_decode(commit.key_commit);
    if (!blob) return std::unexpected(blob.error());
    auto context = wrap_context(login_name, expected_key_version);
    if (!context) return std::unexpected(context.error());
    auto plaintext = aead::open_with_context(keys.wrap_key(), *blob, *context);
    if (!plaintext) return std::unexpected(plaintext.error());

    // Recomputed over the text as received. Re-encoding the decoded blob would hide a change such
    // as a trailing blank, which decodes to the same bytes.
    const auto expected_tag = commit_tag(keys.verify_key(), as_bytes(commit.key_commit));
    auto tag = kdf::base64_decode(commit.commit_tag);
    if (!tag) return std::unexpected(tag.error());
    const bool tag_ok = constant_time_eq(*tag, expected_tag);
    // The length test must come before from_bytes: the span below claims 32 bytes whatever
    // plaintext holds, so a 31-byte result would be read past its end.
    if (!tag_ok || plaintext->size() != 32) return std::unexpected(CryptoError::Kind::WrappedKeyInvalid);
    return VaultKey::from_bytes(std::span<const std::uint8_t, 32>(plaintext->data(), 32));
}

bool constant_time_eq(ByteView a, ByteView b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    // sodium_memcmp takes the same time wherever the first difference lies; the length itself is
    // not hidden, because unequal sizes return early.
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::expected<std::pair<KeyCommit, DerivedKeys>, CryptoError> commit_with_password(
    std::string_view login_name, const Secret& new_password, const VaultKey& vault_key, KdfWork work,
    std::int64_t key_version) {
    auto keys = kdf::derive(login_name, new_password.expose(), work);
    if (!keys) return std::unexpected(keys.error());
    auto commit = commit_vault_key(login_name, vault_key, *keys, key_version);
    if (!commit) return std::unexpected(commit.error());  // the keys are wiped as they go out of scope
    // The keys are handed back so the caller need not run the password derivation a second time.
    return std::pair<KeyCommit, DerivedKeys>(std::move(*commit), std::move(*keys));
}

}  // namespace keys
}  // namespace zuv::crypto
