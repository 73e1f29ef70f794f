#pragma once

// Recognition of pasted text as vault entries: the line parser that turns one
// pasted text into one candidate entry, and the table / block importer that
// turns a text describing several entries into one candidate per entry.
//
// Everything here is a pure function over constant tables: no state, no I/O,
// safe to call from any thread. The parsers accept any bytes; text that is not
// well-formed UTF-8 is carried through unchanged, each ill-formed sequence
// counting as one character that is not white space.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zuv/crypto/error.hpp"
#include "zuv/crypto/record.hpp"

namespace zuv::crypto::paste {

// A value that was put into a field: its key, the field's display label (from
// the kind's field table, not the label that was typed) and the trimmed value.
struct Placed {
    std::string key;
    std::string label;
    std::string value;
    friend bool operator==(const Placed&, const Placed&) = default;
};

// A labelled value that failed its check: the trimmed line (for a table cell,
// "header: cell") and why.
struct Unplaced {
    std::string line;
    std::string reason;
    friend bool operator==(const Unplaced&, const Unplaced&) = default;
};

// One recognised record: a preview, nothing is stored.
struct PasteResult {
    EntryPayload payload;                     // tidied by EntryPayload::normalize
    std::vector<Placed> placed;               // in the order the values were put
    std::vector<Unplaced> unplaced;           // in text order
    bool needs_title = false;                 // no title could be found; payload.title is empty
    std::optional<EntryKind> suggested_kind;  // what the text most likely describes

    // Wipes, then empties, every text taken from the paste: the payload's
    // (EntryPayload::zeroize_secrets), the placed values, the unplaced lines
    // and their reasons (which quote the value). A caller that is done with a
    // result it holds secrets in calls it.
    void zeroize_secrets();
};

// What a typed label resolves to: target "title", "category", "notes" or
// "tags" (no key, empty label), or a field of the kind (key and its display
// label).
struct LabelMatch {
    std::string target;
    std::optional<std::string> key;
    std::string label;
    friend bool operator==(const LabelMatch&, const LabelMatch&) = default;
};

// The other names under which one field of one kind is recognised, compared in
// their comparison form (normalize_label). Unused slots are empty.
struct FieldAliases {
    EntryKind kind;
    std::string_view key;
    std::array<std::string_view, 8> names;
};

// Every alias row, kinds in order, rows and names in the order they are tried.
std::span<const FieldAliases> field_aliases();

// Turns one pasted text into one candidate entry of `kind`. Never fails: every
// text, the empty one included, gives a result.
std::expected<PasteResult, CryptoError> parse(EntryKind kind, std::string_view uuid, std::string_view text);

// Resolves a typed label: the built-in targets first (so "名称" or "备注" never
// name a field), then the kind's field keys and display labels, then its
// aliases.
std::optional<LabelMatch> lookup(EntryKind kind, std::string_view label);

// Nothing when `value` fits the field; otherwise the reason of the first
// failing check.
std::optional<std::string> validate(EntryKind kind, std::string_view field_label, FieldType type,
                                    std::string_view key, std::string_view value);

// The kind whose fields the text's label lines name most (distinct keys), when
// exactly one kind scores highest and above zero.
std::optional<EntryKind> guess_kind(std::string_view text);

// Closes a multi-line value: with key "body" it becomes the field (listed in
// `placed`), without key it is a further block of the notes. A blank body
// leaves no trace.
void commit_continuation(EntryPayload& payload, EntryKind kind, std::optional<std::string_view> key,
                         std::string_view body, std::vector<Placed>& placed);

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
// lower-cased, white space and "-", ".", "_" removed. What is put in this form
// may be part of a value (a password): the caller wipes the form it gets.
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

// ---- several records -----------------------------------------------------------

// What one table column fills. `key` is set for Field only.
struct ColumnTarget {
    enum class Kind : std::uint8_t { Title, Category, Notes, Tags, Field, Ignore };
    Kind kind = Kind::Ignore;
    std::string key;
    friend bool operator==(const ColumnTarget&, const ColumnTarget&) = default;
};

// One column of an imported table: what it fills and its header cell, trimmed.
struct Column {
    ColumnTarget target;
    std::string header;
    friend bool operator==(const Column&, const Column&) = default;
};

// A recognised table: the kind chosen for it, its columns, and the data rows
// that hold at least one non-blank cell (each as read, any length).
struct Table {
    EntryKind kind;
    std::vector<Column> columns;
    std::vector<std::vector<std::string>> rows;
};

// The records of a text that may describe several entries: one per row of a
// table with a header, else one per block of lines between blank lines, else
// the whole text as one. No input makes it fail: the error side only passes on
// one from parse, which has none.
std::expected<std::vector<PasteResult>, CryptoError> parse_many(EntryKind kind, std::string_view text);

// Recognises a tab- or comma-separated table whose header names at least two
// columns of some kind; keeps `kind` when it fits as well as the best one.
std::optional<Table> read_table(EntryKind kind, std::string_view text);

// The column a header cell names for `kind`.
ColumnTarget column_target(EntryKind kind, std::string_view header);

// One record from one data row of a table.
PasteResult from_cells(EntryKind kind, std::span<const Column> columns, std::span<const std::string> cells);

}  // namespace zuv::crypto::paste
