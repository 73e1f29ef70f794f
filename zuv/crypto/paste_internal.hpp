#pragma once

// What the pasted-text recognisers share, for paste*.cpp only: the UTF-8
// steps over pasted bytes, the label index's answer, and the steps that one
// record and several records take alike.

#include <unicode/umachine.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zuv/crypto/paste.hpp"
#include "zuv/crypto/secret.hpp"

namespace zuv::crypto::paste::detail {

// ---- UTF-8 text helpers ----------------------------------------------------
//
// Text arrives as bytes. Ill-formed UTF-8 is never rejected: each ill-formed
// sequence decodes as one character that is not white space.

// Decodes the character at `i` and moves `i` past it; negative for an
// ill-formed sequence.
UChar32 next_char(std::string_view s, std::size_t& i);
bool is_space(UChar32 c);
std::size_t char_count(std::string_view s);
bool has_space(std::string_view s);
bool starts_with_any(std::string_view s, std::span<const std::string_view> set, std::size_t& len);

// ---- labels ------------------------------------------------------------------

enum class Target : std::uint8_t { Title, Category, Notes, Tags, Field };

// What a comparison form resolves to for one kind. For a field, `row` is its
// row in the kind's field table.
struct Match {
    Target target;
    const FieldDef* row = nullptr;
    std::size_t row_index = 0;
};

const FieldDef* row_of(EntryKind kind, std::string_view key, std::size_t* index = nullptr);
// The match of a comparison form (see normalize_label), or of a label.
const Match* lookup_form(EntryKind kind, const std::string& form);
const Match* lookup_label(EntryKind kind, std::string_view label);

// A message pattern with each "{}" replaced by the next of `args`, made at
// its final size (the arguments may be pasted values).
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args);

// ---- records -------------------------------------------------------------------

// Calls `f` for every line of `text`: cut at line feeds, a carriage return
// right before a line feed dropped with it; a last line without a line feed
// counts, an empty text has none.
template <class F>
void for_each_line(std::string_view text, F&& f) {
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        std::string_view line =
            text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (nl != std::string_view::npos && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        f(line);
        if (nl == std::string_view::npos) {
            break;
        }
        start = nl + 1;
    }
}

EntryPayload new_payload(EntryKind kind, std::string_view uuid);

// Makes room for one more item in `v`, which holds pasted text. A short text
// is held inside its string, so an item moved out of an outgrown buffer
// leaves it there: `wipe_item` wipes each moved-from item before the buffer
// goes.
template <class T, class WipeItem>
void make_room(std::vector<T>& v, WipeItem&& wipe_item) {
    if (v.size() < v.capacity()) {
        return;
    }
    std::vector<T> grown;
    grown.reserve(std::max<std::size_t>(4, 2 * v.capacity()));
    for (T& item : v) {
        grown.push_back(std::move(item));
        wipe_item(item);
    }
    v.swap(grown);
}

// Makes room for `size` bytes in `text`, which holds pasted text: when it
// outgrows its buffer it moves to one of at least twice the size, and the
// buffer it leaves is wiped.
inline void make_room(std::string& text, std::size_t size) {
    if (size <= text.capacity()) {
        return;
    }
    std::string grown;
    grown.reserve(std::max(size, 2 * text.capacity()));
    grown.append(text);
    wipe(text);
    text.swap(grown);
}

inline void wipe_placed(Placed& p) { wipe(p.value); }
inline void wipe_unplaced(Unplaced& u) {
    wipe(u.line);
    wipe(u.reason);
}

inline bool has_placed(const std::vector<Placed>& placed, std::string_view key) {
    return std::any_of(placed.begin(), placed.end(), [&](const Placed& p) { return p.key == key; });
}

// Notes in their final order: the notes blocks, then the extra lines (given
// as pieces of lines joined by line feeds, as push_line joins them), then
// every value that was not placed with its reason. The notes grow once, to
// their final size. Then the tidying; a result without any title asks the
// user for one.
void finish(PasteResult& r, std::initializer_list<std::string_view> extra);

// A labelled value for field `row` of `kind`: placed, set aside with its
// reason, or (a second value for a field that has one) kept in the extra
// lines. The line to set aside and the note for a second value are made only
// when needed: most values are placed.
template <class UnplacedLine, class DuplicateNote>
void place_value(PasteResult& r, std::string& extra, EntryKind kind, const FieldDef& row,
                 std::string_view value, UnplacedLine&& unplaced_line, DuplicateNote&& duplicate_note) {
    if (auto reason = validate(kind, row.label, row.ty, row.key, value)) {
        make_room(r.unplaced, wipe_unplaced);
        r.unplaced.push_back(Unplaced{unplaced_line(), std::move(*reason)});
    } else if (has_placed(r.placed, row.key)) {
        std::string note = duplicate_note();
        push_line(extra, note);
        wipe(note);
    } else {
        r.payload.set_field(row.key, value);
        make_room(r.placed, wipe_placed);
        r.placed.push_back(Placed{std::string(row.key), std::string(row.label), std::string(value)});
    }
}

}  // namespace zuv::crypto::paste::detail
