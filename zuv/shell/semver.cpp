/*
 * Reads version texts and ranks them. SemVer::parse cuts the text into core, pre-release and
 * build, then has number and identifiers check the pieces; a single bad piece refuses the whole
 * text. precedence relies on what parse has established, above all that numeric pre-release
 * identifiers have no leading zeros.
 */
#include "zuv/shell/semver.hpp"

#include <charconv>

namespace zuv::shell {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// True for an empty text as well, so number tests for that itself and identifiers refuses empty
// pieces before they get here.
bool all_digits(std::string_view s) {
    for (char c : s)
        if (!is_digit(c)) return false;
    return true;
}

// A numeric part: digits only, no leading zero, within 64 bits.
std::optional<std::uint64_t> number(std::string_view s) {
    if (s.empty() || !all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // from_chars reports a value beyond 64 bits through ec, so 18446744073709551616 is refused and
    // does not wrap to 0.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Splits on "."; every identifier non-empty and of [0-9A-Za-z-].
std::optional<std::vector<std::string>> identifiers(std::string_view s) {
    std::vector<std::string> out;
    for (;;) {
        std::size_t dot = s.find('.');
        // Without a further dot, `dot` is npos and substr takes the rest, which is then the last
        // identifier.
        std::string_view id = s.substr(0, dot);
        if (id.empty()) return std::nullopt;
        for (char c : id)
            if (!is_identifier_char(c)) return std::nullopt;
        out.emplace_back(id);
        if (dot == std::string_view::npos) return out;
        s.remove_prefix(dot + 1);
    }
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
    std::string_view core = text;
    std::string_view build;
    std::string_view pre;
    bool has_build = false;
    bool has_pre = false;
    // The "+" is looked for first because build metadata may itself hold a "-": in "1.2.3+sha-5"
    // the dash must not start a pre-release.
    if (std::size_t plus = core.find('+'); plus != std::string_view::npos) {
        build = core.substr(plus + 1);
        core = core.substr(0, plus);
        has_build = true;
    }
    // Only the first dash separates, so "1.0.0--" has the pre-release "-".
    if (std::size_t dash = core.find('-'); dash != std::string_view::npos) {
        pre = core.substr(dash + 1);
        core = core.substr(0, dash);
        has_pre = true;
    }

    SemVer v;
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        std::size_t dot = core.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
        auto n = number(core.substr(0, dot));
        if (!n) return std::nullopt;
        *parts[i] = *n;
        core = i < 2 ? core.substr(dot + 1) : std::string_view();
    }

    if (has_pre) {
        auto ids = identifiers(pre);
        if (!ids) return std::nullopt;
        for (const std::string& id : *ids)
            if (all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
        v.pre_release = std::move(*ids);
    }
    if (has_build) {
        // Leading zeros are allowed here, unlike in the pre-release: "1.2.3+001" is valid.
        if (!identifiers(build)) return std::nullopt;
        v.build = std::string(build);
    }
    return v;
}

std::strong_ordering precedence(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A release ranks above its pre-releases.
    if (a.pre_release.empty() || b.pre_release.empty())
        return a.pre_release.empty() <=> b.pre_release.empty();
    for (std::size_t i = 0; i < a.pre_release.size() && i < b.pre_release.size(); ++i) {
        const std::string& x = a.pre_release[i];
        const std::string& y = b.pre_release[i];
        const bool x_num = all_digits(x);
        const bool y_num = all_digits(y);
        // Digits are compared as text, so a pre-release number may exceed 64 bits. "2" is below
        // "11" by length; "12" and "15" have equal length, where byte order is numeric order.
        if (x_num && y_num) {
            // No leading zeros: the longer number is the larger.
            if (auto c = x.size() <=> y.size(); c != 0) return c;
            if (auto c = x.compare(y) <=> 0; c != 0) return c;
        } else if (x_num != y_num) {
            return x_num ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = x.compare(y) <=> 0; c != 0) {
            return c;
        }
    }
    // All shared identifiers are equal here, so "alpha" ranks below "alpha.1".
    return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace zuv::shell
