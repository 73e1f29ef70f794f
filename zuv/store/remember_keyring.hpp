#pragma once

// Sealing for the current desktop user, through the Secret Service.
//
// Each user has one random 32-byte key, made on first use and kept as an item
// of the user's keyring (libsecret, schema "zuv.remember.UserKey", attribute
// "key-id" = the key's random 16-byte identifier in lower-case hex, the
// secret being the 32 bytes in lower-case hex, label
// "ZUV密库：记住密码所用的本机密钥"), in the default collection (normally the
// login keyring under ~/.local/share/keyrings, sealed by the user's login
// password). Only a process of the same user, on the machine whose keyring
// holds the item, can read it back.
//
// A blob is
//   key id (16 bytes) | sealed blob of crypto::aead (nonce | ciphertext | tag)
// sealed under HKDF-SHA256 of the user key (no salt; info = a fixed label
// followed by the caller's entropy), the key id being the associated data.
// A blob therefore opens only under the same user key and the same entropy.
//
// The keyring is never asked to show a prompt: an item in a locked
// collection, or an answer that would need the user (unlocking, creating a
// collection), counts as an unreachable keyring. So does a keyring that does
// not answer: all the calls of one seal or open share a time limit.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <ostream>

#include "zuv/crypto/secret.hpp"
#include "zuv/store/error.hpp"

namespace zuv::store::remember::keyring {

inline constexpr std::size_t kKeyIdLen = 16;
// The time all the keyring calls of one seal or open may take together.
inline constexpr std::chrono::milliseconds kCallLimit{3000};

namespace testing {
// Another limit for this process (a test that waits for it to pass).
void set_call_limit(std::chrono::milliseconds limit);
}  // namespace testing

inline constexpr std::size_t kUserKeyLen = 32;

using KeyId = std::array<std::uint8_t, kKeyIdLen>;

// One user key: its identifier and its 32 secret bytes.
struct UserKey {
    KeyId id{};
    crypto::SecretArray<kUserKeyLen> key;

    // A fresh random identifier and key.
    static UserKey generate();

    friend std::ostream& operator<<(std::ostream& os, const UserKey&) { return os << "UserKey(<redacted>)"; }
};

// Why a blob was not sealed or opened.
enum class Fault : std::uint8_t {
    // The keyring could not be asked: no session bus, no Secret Service, no
    // answer within the time limit, the key or the default collection is
    // locked, or it would need a prompt. Nothing is known about the blob.
    Unavailable,
    // The keyring answered, and this user's key cannot open the blob: it was
    // sealed under another key (another user, another machine, a key that no
    // longer exists), with other entropy, or it is damaged.
    Refused,
};

// A failed seal or open: the cause, and the error the user sees.
struct Failure {
    Fault fault;
    StoreError error;
};

// Seals `data` under the current user's key, making that key first when the
// user has none. The only failure is Unavailable, with the error
// Invalid "系统拒绝加密这份凭据（登录密钥环不可用）".
std::expected<crypto::Bytes, Failure> seal(crypto::ByteView data, crypto::ByteView entropy);

// Opens a blob of seal() with the same entropy. Failure: Unavailable or
// Refused, both with the error Invalid
// "解不开这份凭据（多半是换了系统账号、换了机器，或者登录密钥环没有解锁）". Never makes a key.
std::expected<crypto::SecretBytes, Failure> open(crypto::ByteView blob, crypto::ByteView entropy);

// The blob format under a given key, without the keyring. seal_with() gives
// an empty blob only if the cipher refuses the input, which no input of a
// few kilobytes reaches. open_with() fails
// (Refused) on a blob of another key id, one too short to hold a key id and
// a sealed blob, other entropy, or any damage.
crypto::Bytes seal_with(const UserKey& key, crypto::ByteView data, crypto::ByteView entropy);
std::expected<crypto::SecretBytes, Fault> open_with(const UserKey& key, crypto::ByteView blob,
                                                    crypto::ByteView entropy);

}  // namespace zuv::store::remember::keyring
