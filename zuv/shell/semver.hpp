// Semantic versions (semver.org, 2.0.0): "MAJOR.MINOR.PATCH", an optional
// pre-release after "-" and optional build metadata after "+".
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zuv::shell {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // its dot-separated identifiers; empty for a release
    std::string build;                     // the text after "+", or empty

    // The whole text must be one version: no blanks, no leading "v", no
    // leading zeros in a number, every number within 64 bits.
    static std::optional<SemVer> parse(std::string_view text);
};

// Precedence: numbers first, then a pre-release ranks below its release and
// pre-releases compare identifier by identifier (numbers numerically and
// below words, words by their bytes, a shorter list below a longer one).
// Build metadata does not count.
std::strong_ordering precedence(const SemVer& a, const SemVer& b);

}  // namespace zuv::shell
