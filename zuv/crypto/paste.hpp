#pragma once

// Recognition of pasted text as vault entries: the line parser that turns one
// pasted text into one candidate entry, and the table / block importer that
// turns a text describing several entries into one candidate per entry.
//
// Everything here is a pure function over constant tables: no state, no I/O,
// safe to call from any thread. The parsers accept any bytes; text that is not
// well-formed UTF-8 is carried through unchanged, each ill-formed byte counting
// as one character that is not white space.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zuv::crypto::paste {

// A line cut at its separator. Both parts are views into the line that was
// split, exactly as they stand there (not trimmed).
struct Split {
  std::string_view label;
  std::string_view value;
  friend bool operator==(const Split&, const Split&) = default;
};

// Cuts a line at the first of the separators "：", ":", "＝", "=", "→", "=>" and
// the tab ("=>" wins over "=" at the same place). When there is none, or only
// white space before it, a run of two spaces after a short label splits it.
std::optional<Split> split_once_separator(std::string_view line);

// The comparison form of a label: trimmed, leading list markers removed,
// lower-cased, white space and "-", ".", "_" removed.
std::string normalize_label(std::string_view label);

// Whether a trimmed value is only a stand-in ("***", "N/A", "（无）", "-").
bool is_placeholder(std::string_view value);

// Cuts a tag list at ",", "，", ";", "；", "/", "|" and spaces; trims each piece and
// drops blank ones. Order and duplicates are kept.
std::vector<std::string> split_tags(std::string_view text);

// A loose line can name an entry when it has no separator and at most 60
// characters.
bool is_title_candidate(std::string_view line);

// Appends a line feed when `text` is not empty, then `line`.
void push_line(std::string& text, std::string_view line);

// Table reader: the cells of `text` (trimmed), row by row, split at
// `delimiter` with double-quote quoting ("" inside quotes is one quote). Blank
// lines give no row.
std::vector<std::vector<std::string>> read_cells(std::string_view text, char delimiter);

}  // namespace zuv::crypto::paste
