#include "zuv/store/model.hpp"

#include <sodium.h>

#include <array>

namespace zuv::store {

SyncState SyncState::parse(std::string_view text) noexcept {
  if (text == "synced") return Synced;
  if (text == "conflict") return Conflict;
  return Dirty;
}

std::string_view SyncState::as_str() const noexcept {
  switch (value_) {
    case Synced:
      return "synced";
    case Conflict:
      return "conflict";
    case Dirty:
      break;
  }
  return "dirty";
}

std::string content_hash(std::span<const std::uint8_t> payload) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), payload.data(), payload.size());
  std::array<char, crypto_hash_sha256_BYTES * 2 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  return std::string(hex.data(), crypto_hash_sha256_BYTES * 2);
}

}  // namespace zuv::store
