#pragma once

// The remembered master password: one file, "remembered.cred", in the data
// directory beside the database, that only the same user on the same machine
// can open.
//
// File layout: the format byte 0x01, then a blob of the user's keyring
// sealing (remember_keyring.hpp) with the entropy below. Inside the blob is
// the compact JSON text of one object, keys in this order:
//   {"login_name":"…","password":"…","saved_at":<milliseconds since the epoch>}
// Other keys are ignored on reading. A save writes "remembered.cred.tmp"
// (created afresh with mode 0600, through no link, flushed to disk) and
// renames it over the file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zuv/crypto/secret.hpp"
#include "zuv/store/error.hpp"

namespace zuv::store {

// A remembered login.
struct Remembered {
    std::string login_name;     // as saved (trimmed)
    crypto::Secret password;    // the master password as given
    std::int64_t saved_at = 0;  // milliseconds since the epoch; 0 when unknown
};

namespace remember {

// The entropy every remembered file is sealed with. Changing it makes every
// file saved before unreadable.
inline constexpr std::string_view kEntropy = "zuv.remember.application-entropy";
static_assert(kEntropy.size() == 32);

inline constexpr std::uint8_t kFormat = 0x01;
inline constexpr std::size_t kMaxLoginNameBytes = 200;
inline constexpr std::size_t kMaxPasswordBytes = 1024;

// `directory` / "remembered.cred".
std::filesystem::path path(const std::filesystem::path& directory);

// Whether that path is a regular file.
bool exists(const std::filesystem::path& directory);

// Trims the login name and saves it with the password, replacing any file.
// Both are UTF-8 text, as every caller has them (bytes that are not UTF-8
// would be saved but never read back).
// Errors (all Invalid): "账号名是空的，不记"; "账号名或密码长得不像话，没有记下来"
// (name over 200 bytes after trimming, password over 1024 bytes); the
// sealing refusal of the keyring; "建不出数据目录 {}：{}", "写不了 {}：{}",
// "改名 {} → {} 失败：{}" with quoted paths and the system's error.
std::expected<void, StoreError> save(const std::filesystem::path& directory, std::string_view login_name,
                                     std::string_view password);

// The remembered login, or nothing; never an error. A file that can never
// become readable (empty, another format byte, a blob the user's key cannot
// open, an empty name or password) is deleted; a file that cannot be read, a
// keyring that cannot be reached, or a plaintext that is not the expected
// JSON leave it in place.
std::optional<Remembered> load(const std::filesystem::path& directory);

// Deletes the file; every error (no file included) is ignored.
void clear(const std::filesystem::path& directory);

}  // namespace remember
}  // namespace zuv::store
