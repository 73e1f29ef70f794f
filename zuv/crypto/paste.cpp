#include "zuv/crypto/paste.hpp"

#include <algorithm>
#include <bit>
#include <initializer_list>
#include <string>
#include <string_view>

#include "zuv/crypto/paste_internal.hpp"
#include "zuv/crypto/text.hpp"

// One pasted text as one record: the line parser and the guess of a kind.

namespace zuv::crypto::paste {

using namespace detail;
using text::is_blank;
using text::to_lower;
using text::trim;

namespace detail {

EntryPayload new_payload(EntryKind kind, std::string_view uuid) {
    EntryPayload p;
    p.uuid = std::string(uuid);
    p.kind = kind;
    return p;
}

void finish(PasteResult& r, std::initializer_list<std::string_view> extra) {
    std::string& notes = r.payload.notes;
    std::size_t size = notes.size();
    for (std::string_view piece : extra) {
        size += piece.size() + 1;
    }
    for (const Unplaced& u : r.unplaced) {
        size += u.line.size() + u.reason.size() + 7;  // a line feed and the two brackets
    }
    make_room(notes, size);
    for (std::string_view piece : extra) {
        if (!piece.empty()) {
            push_line(notes, piece);
        }
    }
    for (const Unplaced& u : r.unplaced) {
        if (!notes.empty()) {
            notes.push_back('\n');
        }
        notes.append(u.line).append("（").append(u.reason).append("）");
    }
    if (r.payload.normalize()) {
        r.needs_title = false;
    } else {
        r.payload.title.clear();
        r.needs_title = true;
    }
}

}  // namespace detail

void commit_continuation(EntryPayload& payload, EntryKind kind, std::optional<std::string_view> key,
                         std::string_view body, std::vector<Placed>& placed) {
    const std::string_view b = trim(body);
    if (b.empty()) {
        return;
    }
    if (key) {
        const FieldDef* row = row_of(kind, *key);
        payload.set_field(*key, b);
        make_room(placed, wipe_placed);
        placed.push_back(
            Placed{std::string(*key), std::string(row != nullptr ? row->label : *key), std::string(b)});
    } else {
        push_line(payload.notes, b);
    }
}

void PasteResult::zeroize_secrets() {
    payload.zeroize_secrets();
    for (Placed& p : placed) wipe_placed(p);
    for (Unplaced& u : unplaced) wipe_unplaced(u);  // most reasons quote the value
}

std::expected<PasteResult, CryptoError> parse(EntryKind kind, std::string_view uuid, std::string_view text) {
    PasteResult r{new_payload(kind, uuid), {}, {}, false, std::nullopt};
    // The extra lines as they come (second values of a field), and the loose
    // lines after them, each joined by line feeds. The first loose line that
    // could name the entry is remembered by its place in `loose`: it becomes
    // the title when no label gave one.
    std::string extra;
    std::string loose;
    // Both hold pasted lines, passwords among them.
    struct Wiped {
        std::string& extra;
        std::string& loose;
        ~Wiped() {
            wipe(extra);
            wipe(loose);
        }
    } wiped{extra, loose};
    std::optional<std::pair<std::size_t, std::size_t>> title_line;

    // The one multi-line value that may be open: the body of a note, or notes.
    // It is gathered in a buffer of the text's size (address space only,
    // until written), which is never outgrown, and wiped when it closes.
    struct Pending {
        bool body_field;
        std::string body;
    };
    std::optional<Pending> pending;
    auto open_pending = [&](bool body_field, std::string_view v) {
        pending.emplace(body_field, std::string());
        pending->body.reserve(text.size());
        pending->body.assign(v);
    };
    auto close_pending = [&] {
        if (pending) {
            commit_continuation(r.payload, kind,
                                pending->body_field ? std::optional<std::string_view>("body") : std::nullopt,
                                pending->body, r.placed);
            wipe(pending->body);
            pending.reset();
        }
    };

    for_each_line(text, [&](std::string_view line) {
        const std::string_view t = trim(line);
        if (t.empty()) {
            if (pending) {
                pending->body.push_back('\n');
            }
            return;
        }
        const auto split = split_once_separator(t);
        const Match* m = split ? lookup_label(kind, split->label) : nullptr;
        if (m == nullptr) {
            if (pending) {
                push_line(pending->body, t);
            } else {
                if (loose.empty()) {
                    loose.reserve(text.size());  // address space only, until written
                }
                if (!title_line && is_title_candidate(t)) {
                    title_line.emplace(loose.empty() ? 0 : loose.size() + 1, t.size());
                }
                push_line(loose, t);
            }
            return;
        }
        close_pending();
        const std::string_view v = trim(split->value);
        switch (m->target) {
            case Target::Field:
                if (m->row->key == "body") {
                    open_pending(true, v);
                } else {
                    place_value(
                        r, extra, kind, *m->row, v, [&] { return std::string(t); },
                        [&] {
                            return fill("{}: {}（这一格已经填过了）", {split->label, v});
                        });
                }
                break;
            case Target::Title:
                r.payload.title = std::string(v);
                break;
            case Target::Category:
                r.payload.category = std::string(v);
                break;
            case Target::Tags:
                r.payload.tags = split_tags(v);
                break;
            case Target::Notes:
                open_pending(false, v);
                break;
        }
    });
    close_pending();

    // The loose lines go to the notes in two pieces, around the line that
    // became the title (if one did).
    std::string_view before = loose;
    std::string_view after;
    if (r.payload.title.empty() && title_line) {
        const auto [at, size] = *title_line;
        r.payload.title = loose.substr(at, size);
        before = std::string_view(loose).substr(0, at == 0 ? 0 : at - 1);
        after = at + size < loose.size() ? std::string_view(loose).substr(at + size + 1) : std::string_view();
    }
    finish(r, {extra, before, after});
    r.suggested_kind = guess_kind(text);
    return r;
}

std::optional<EntryKind> guess_kind(std::string_view text) {
    // Per kind, the set of field rows named, as bits (no table has more than 16
    // rows).
    std::array<std::uint32_t, EntryKind::ALL.size()> named{};
    for_each_line(text, [&](std::string_view line) {
        const auto split = split_once_separator(trim(line));
        if (!split) {
            return;
        }
        // The line may be a value of its own (a password with a colon in it).
        std::string form = normalize_label(split->label);
        for (std::size_t k = 0; !form.empty() && k < EntryKind::ALL.size(); ++k) {
            const Match* m = lookup_form(EntryKind::ALL[k], form);
            if (m != nullptr && m->target == Target::Field) {
                named[k] |= std::uint32_t{1} << m->row_index;
            }
        }
        wipe(form);
    });
    std::optional<EntryKind> best;
    int best_score = 0;
    bool tie = false;
    for (std::size_t k = 0; k < EntryKind::ALL.size(); ++k) {
        const int score = std::popcount(named[k]);
        if (score > best_score) {
            best = EntryKind::ALL[k];
            best_score = score;
            tie = false;
        } else if (score == best_score && score > 0) {
            tie = true;
        }
    }
    return tie ? std::nullopt : best;
}

}  // namespace zuv::crypto::paste
