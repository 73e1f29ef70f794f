/*
 * Converts between bytes and hex text and builds runs of one repeated byte, so that tests can
 * write binary values readably.
 */
#pragma once

// Helpers for this folder's tests only.

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zuv::crypto::testing {

// Accepts both letter cases and throws on any other character it reads, separators included.
inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("bad hex digit");
    };
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        // The first digit is the high half: "de" gives 13 << 4 | 14 = 222.
        out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    }
    return out;
}

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        // High half first and in lower case, so 0x0f becomes "0f" with its leading zero kept.
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

inline std::vector<std::uint8_t> repeat(std::uint8_t byte, std::size_t n) {
    return std::vector<std::uint8_t>(n, byte);
}

}  // namespace zuv::crypto::testing
