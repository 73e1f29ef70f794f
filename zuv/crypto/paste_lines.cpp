#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "zuv/crypto/paste.hpp"
#include "zuv/crypto/paste_internal.hpp"
#include "zuv/crypto/text.hpp"

// The steps over single lines of pasted text: the UTF-8 helpers, cutting a
// line into label and value, the comparison form of a label, tags, titles.

namespace zuv::crypto::paste {

namespace detail {

UChar32 next_char(std::string_view s, std::size_t& i) {
    const auto c0 = static_cast<unsigned char>(s[i]);
    if (c0 < 0x80) {
        ++i;
        return c0;
    }
    // ICU's macro works on int32_t offsets; hand it a window that cannot be
    // longer than one character, so texts beyond 2 GiB are fine too.
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data() + i);
    const std::int32_t window = static_cast<std::int32_t>(std::min<std::size_t>(s.size() - i, 4));
    std::int32_t off = 0;
    UChar32 c = 0;
    U8_NEXT(p, off, window, c);
    i += static_cast<std::size_t>(off);
    return c;
}

bool is_space(UChar32 c) {
    if (c < 0x80) {
        return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    }
    return u_isUWhiteSpace(c) != 0;
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) {
        next_char(s, i);
    }
    return n;
}

bool has_space(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (is_space(next_char(s, i))) {
            return true;
        }
    }
    return false;
}

bool starts_with_any(std::string_view s, std::span<const std::string_view> set, std::size_t& len) {
    for (std::string_view m : set) {
        if (s.starts_with(m)) {
            len = m.size();
            return true;
        }
    }
    return false;
}

}  // namespace detail

using namespace detail;
using text::is_blank;
using text::to_lower;
using text::trim;
using text::trim_start;

// ---- line splitting ----------------------------------------------------------

std::optional<Split> split_once_separator(std::string_view line) {
    static constexpr std::array<std::string_view, 7> kSeparators = {"：", ":", "＝", "=", "→", "=>", "\t"};
    std::size_t best_pos = std::string_view::npos;
    std::size_t best_len = 0;
    for (std::string_view sep : kSeparators) {
        const std::size_t pos = line.find(sep);
        if (pos == std::string_view::npos) {
            continue;
        }
        // "=" and "=>" are the only pair that can start at one place; the longer
        // one wins.
        if (pos < best_pos || (pos == best_pos && sep.size() > best_len)) {
            best_pos = pos;
            best_len = sep.size();
        }
    }
    if (best_pos != std::string_view::npos && !is_blank(line.substr(0, best_pos))) {
        return Split{line.substr(0, best_pos), line.substr(best_pos + best_len)};
    }

    // Fallback: "label  value" with two spaces after a short label.
    const std::size_t gap = line.find("  ");
    if (gap == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view label = line.substr(0, gap);
    const std::string_view value = trim_start(line.substr(gap));
    if (is_blank(label) || value.empty() || char_count(label) > 20) {
        return std::nullopt;
    }
    return Split{label, value};
}

std::string normalize_label(std::string_view label) {
    static constexpr std::array<std::string_view, 7> kMarkers = {"#", "*", "-", ">", "·", "•", "＊"};
    std::string_view s = trim(label);
    for (std::size_t len = 0; starts_with_any(s, kMarkers, len);) {
        s.remove_prefix(len);
    }
    std::string lowered = to_lower(trim(s)).value_or(std::string());
    std::string out;
    out.reserve(lowered.size());
    for (std::size_t i = 0; i < lowered.size();) {
        const std::size_t at = i;
        const UChar32 c = next_char(lowered, i);
        if (c == '-' || c == '.' || c == '_' || is_space(c)) {
            continue;
        }
        out.append(lowered, at, i - at);
    }
    // Values are put in this form too (to look for stand-ins), passwords among them.
    wipe(lowered);
    return out;
}

// ---- small steps -----------------------------------------------------------------

std::vector<std::string> split_tags(std::string_view text) {
    static constexpr std::array<std::string_view, 7> kCuts = {",", "，", ";", "；", "/", "|", " "};
    std::vector<std::string> tags;
    auto take = [&](std::string_view piece) {
        piece = trim(piece);
        if (!piece.empty()) {
            tags.emplace_back(piece);
        }
    };
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = 0;
        if (starts_with_any(text.substr(i), kCuts, len)) {
            take(text.substr(start, i - start));
            i += len;
            start = i;
        } else {
            next_char(text, i);
        }
    }
    take(text.substr(start));
    return tags;
}

bool is_title_candidate(std::string_view line) {
    return !split_once_separator(line).has_value() && char_count(line) <= 60;
}

void push_line(std::string& text, std::string_view line) {
    const std::size_t size = text.size() + (text.empty() ? 0 : 1) + line.size();
    make_room(text, size);
    if (!text.empty()) {
        text.push_back('\n');
    }
    text.append(line);
}

}  // namespace zuv::crypto::paste
