#include "zuv/crypto/paste.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

namespace zuv::crypto::paste {
namespace {

// ---- UTF-8 text helpers ----------------------------------------------------
//
// Text arrives as bytes. Ill-formed UTF-8 is never rejected: each ill-formed
// sequence decodes as one character that is not white space.

// Decodes the character at `i` and moves `i` past it; negative for an
// ill-formed sequence.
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

std::string_view trim(std::string_view s) {
  std::size_t begin = s.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    if (!is_space(next_char(s, i))) {
      begin = std::min(begin, at);
      end = i;
    }
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view{};
}

std::string_view trim_start(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    if (!is_space(next_char(s, i))) {
      return s.substr(at);
    }
  }
  return {};
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    next_char(s, i);
  }
  return n;
}

// Full Unicode lower case (root locale).
std::string to_lower(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; })) {
    std::string out(s);
    for (char& ch : out) {
      if (ch >= 'A' && ch <= 'Z') {
        ch = static_cast<char>(ch - 'A' + 'a');
      }
    }
    return out;
  }
  std::string out;
  out.reserve(s.size());
  // ICU takes int32_t lengths: feed very long texts in pieces cut before a
  // lead byte.
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  while (!s.empty()) {
    std::size_t n = std::min(s.size(), kPiece);
    while (n < s.size() && n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) {
      --n;
    }
    if (n == 0) {
      n = std::min(s.size(), kPiece);
    }
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(s.data(), static_cast<std::int32_t>(n)), sink, nullptr,
                              status);
    if (U_FAILURE(status)) {
      // Only allocation failures get here; keep the text as it was.
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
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

}  // namespace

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
  const std::string lowered = to_lower(trim(s));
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
  return out;
}

// ---- value checks --------------------------------------------------------------

bool is_placeholder(std::string_view v) {
  // 1. A single punctuation character.
  {
    std::size_t i = 0;
    if (!v.empty()) {
      const UChar32 c = next_char(v, i);
      if (i == v.size()) {
        const bool ascii_punct =
            (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
        if (ascii_punct || c == 0x2014 || c == 0xFF0D) {
          return true;
        }
      }
    }
  }

  // 2. Three or more of one masking character.
  {
    static constexpr std::array<UChar32, 9> kMasks = {'*', '-', 'X', '_', 'x', 0x00B7, 0x2022, 0x25CF, 0xFF0A};
    std::size_t i = 0;
    if (!v.empty()) {
      const UChar32 first = next_char(v, i);
      if (std::find(kMasks.begin(), kMasks.end(), first) != kMasks.end()) {
        std::size_t count = 1;
        bool same = true;
        while (same && i < v.size()) {
          same = next_char(v, i) == first;
          ++count;
        }
        if (same && count >= 3) {
          return true;
        }
      }
    }
  }

  // 3. A stand-in word, possibly in brackets.
  static constexpr std::array<std::string_view, 14> kBrackets = {"（", "）", "(", ")", "【", "】", "[",
                                                                 "]",  "「", "」", "<", ">", "《", "》"};
  std::string_view inner = v;
  for (bool changed = true; changed && !inner.empty();) {
    changed = false;
    for (std::string_view b : kBrackets) {
      if (inner.starts_with(b)) {
        inner.remove_prefix(b.size());
        changed = true;
      }
      if (inner.ends_with(b)) {
        inner.remove_suffix(b.size());
        changed = true;
      }
    }
  }
  inner = trim(inner);
  if (inner.empty()) {
    return true;
  }
  static constexpr std::array<std::string_view, 11> kWords = {"?",    "na",  "无",   "n/a",  "空",    "none",
                                                              "null", "未知", "未设置", "未填写", "待填写"};
  const std::string n = normalize_label(inner);
  return std::find(kWords.begin(), kWords.end(), n) != kWords.end();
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
  if (!text.empty()) {
    text.push_back('\n');
  }
  text.append(line);
}

// ---- table reader ------------------------------------------------------------------

std::vector<std::vector<std::string>> read_cells(std::string_view text, char delimiter) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string cell;
  bool quoted = false;
  auto end_row = [&] {
    const std::string_view t = trim(cell);
    if (!t.empty() || !row.empty()) {
      row.emplace_back(t);
      rows.push_back(std::move(row));
      row.clear();
    }
    cell.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (quoted) {
      if (ch == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          cell.push_back('"');
          ++i;
        } else {
          quoted = false;
        }
      } else {
        cell.push_back(ch);
      }
    } else if (ch == '"') {
      quoted = true;
    } else if (ch == delimiter) {
      row.emplace_back(trim(cell));
      cell.clear();
    } else if (ch == '\n') {
      end_row();
    } else {
      cell.push_back(ch);
    }
  }
  end_row();
  return rows;
}

}  // namespace zuv::crypto::paste
