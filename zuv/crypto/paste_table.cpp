/*
 * Turns one pasted text into several records, first as a delimited table and, if no table is
 * recognised, as blocks parted by blank lines. read_table picks the delimiter from the first
 * non-blank line, has read_cells cut the whole text and scores the header under each kind;
 * from_cells then builds one record from each row kept. With fewer than two blocks the whole text
 * goes to parse as a single record. Rows in a returned Table are no longer covered by read_table's
 * wiping, so the caller has to wipe them, as parse_many does.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zuv/crypto/paste.hpp"
#include "zuv/crypto/paste_internal.hpp"
#include "zuv/crypto/text.hpp"

// A text describing several records: the table reader (delimited cells with
// double quotes), a table's columns and rows, and text in blocks.

namespace zuv::crypto::paste {

using namespace detail;
using text::is_blank;
using text::to_lower;
using text::trim;

// ---- table reader ------------------------------------------------------------------

std::vector<std::vector<std::string>> read_cells(std::string_view text, char delimiter) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    // One working buffer for every cell, never outgrown (address space only,
    // until written), and wiped at the end: cells hold passwords.
    std::string cell;
    // Each input byte adds at most one byte to the cell, so this capacity lasts even when one
    // quoted cell spans the whole text. Growing instead would leave part of a password in the old
    // allocation.
    cell.reserve(text.size());
    // This state outlives line feeds, which is how a quoted cell can span lines. A quote that is
    // not closed takes in the rest of the text.
    bool quoted = false;
    const auto add_cell = [&](std::string_view t) {
        make_room(row, [](std::string& c) { wipe(c); });
        row.emplace_back(t);
    };
    auto end_row = [&] {
        const std::string_view t = trim(cell);
        // A line whose only cell is empty gives no row, but for ",," two empty cells are already
        // in the row, so it becomes a row of three. The trim also removes the carriage return of a
        // CRLF line end.
        if (!t.empty() || !row.empty()) {
            add_cell(t);
            // Moving hands over the row's allocation, so the strings stay where they are and no
            // second copy of a cell is left behind.
            rows.push_back(std::move(row));
            row.clear();
        }
        cell.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (quoted) {
            if (ch == '"') {
                // Inside quotes a doubled quote stands for one: "say ""hi""" gives say "hi". The
                // extra step of i skips the second quote, which would otherwise end the quoted
                // part.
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
            add_cell(trim(cell));
            cell.clear();
        } else if (ch == '\n') {
            end_row();
        } else {
            cell.push_back(ch);
        }
    }
    // Takes in a last line without a line feed. After a final line feed both the row and the cell
    // are empty, and nothing is added.
    end_row();
    wipe(cell);
    return rows;
}

namespace {

void wipe_rows(std::vector<std::vector<std::string>>& rows) {
    for (auto& row : rows)
        for (std::string& c : row) wipe(c);
}

}  // namespace

// ---- several records ------------------------------------------------------------------

namespace {

// How many of `delimiter` the line holds outside double quotes.
std::size_t count_outside_quotes(std::string_view line, char delimiter) {
    // A doubled quote flips the state twice and leaves it as it was, so this agrees with
    // read_cells on what is quoted: a,"x,y",b counts 2 commas.
    std::size_t n = 0;
    bool quoted = false;
    for (char ch : line) {
        if (ch == '"') {
            quoted = !quoted;
        } else if (ch == delimiter && !quoted) {
            ++n;
        }
    }
    return n;
}

std::vector<Column> columns_for(EntryKind kind, std::span<const std::string> header) {
    std::vector<Column> columns;
    columns.reserve(header.size());
    // Columns keep the header's order, unrecognised ones included, because from_cells pairs column
    // i with cell i.
    for (const std::string& cell : header) {
        columns.push_back(Column{column_target(kind, cell), cell});
    }
    return columns;
}

// Counts columns, not distinct targets: two headers that lead to the same field count as 2.
std::size_t recognised(std::span<const Column> columns) {
    return static_cast<std::size_t>(std::count_if(columns.begin(), columns.end(), [](const Column& c) {
        return c.target.kind != ColumnTarget::Kind::Ignore;
    }));
}

}  // namespace

// The target depends on the kind, since the same header can lead to different fields. A header
// without a match becomes Ignore, and its cells end up in the notes under that header.
ColumnTarget column_target(EntryKind kind, std::string_view header) {
    const Match* m = lookup_label(kind, header);
    if (m == nullptr) {
        return ColumnTarget{ColumnTarget::Kind::Ignore, {}};
    }
    switch (m->target) {
        case Target::Title:
            return ColumnTarget{ColumnTarget::Kind::Title, {}};
        case Target::Category:
            return ColumnTarget{ColumnTarget::Kind::Category, {}};
        case Target::Notes:
            return ColumnTarget{ColumnTarget::Kind::Notes, {}};
        case Target::Tags:
            return ColumnTarget{ColumnTarget::Kind::Tags, {}};
        case Target::Field:
            break;
    }
    return ColumnTarget{ColumnTarget::Kind::Field, std::string(m->row->key)};
}

std::optional<Table> read_table(EntryKind kind, std::string_view text) {
    std::optional<std::string_view> first;
    for_each_line(text, [&](std::string_view line) {
        if (!first && !is_blank(line)) {
            first = line;
        }
    });
    if (!first) {
        return std::nullopt;
    }
    const std::size_t tabs = count_outside_quotes(*first, '\t');
    const std::size_t commas = count_outside_quotes(*first, ',');
    char delimiter = 0;
    // A tie goes to the tab: 2 tabs and 2 commas give tab-separated cells with the commas left
    // inside them.
    if (tabs >= 1 && commas <= tabs) {
        delimiter = '\t';
    } else if (commas >= 1) {
        delimiter = ',';
    } else {
        return std::nullopt;
    }

    auto rows = read_cells(text, delimiter);
    // What is not taken into the table (the header, blank rows, a table not
    // recognised) is wiped when it goes.
    struct Wiped {
        // Rows moved into the table are empty by the time this runs, so the returned cells are not
        // touched.
        std::vector<std::vector<std::string>>& rows;
        ~Wiped() { wipe_rows(rows); }
    } wiped{rows};
    if (rows.empty() || rows.front().size() < 2) {
        return std::nullopt;
    }
    const std::vector<std::string>& header = rows.front();

    std::optional<EntryKind> best;
    std::vector<Column> best_columns;
    std::size_t best_count = 0;
    std::vector<Column> given_columns;
    std::size_t given_count = 0;
    for (EntryKind k : EntryKind::ALL) {
        std::vector<Column> columns = columns_for(k, header);
        const std::size_t count = recognised(columns);
        if (k == kind) {
            given_columns = columns;
            given_count = count;
        }
        // The strict comparison keeps the earliest kind in EntryKind::ALL when several fit equally
        // well; the first kind is taken even with a count of 0, so best is set after the loop.
        if (!best || count > best_count) {
            best = k;
            best_count = count;
            best_columns = std::move(columns);
        }
    }
    // One known word before a comma is common in ordinary text, so a table needs two recognised
    // columns.
    if (best_count < 2) {
        return std::nullopt;
    }

    // The caller's kind wins a tie with the best one. Otherwise the header overrides it: a bank
    // header pasted under Login gives a Bank table.
    Table table{given_count == best_count ? kind : *best,
                given_count == best_count ? std::move(given_columns) : std::move(best_columns),
                {}};
    // Starts past the header, which stays in rows and is wiped there. Rows with nothing but blank
    // cells are dropped, so a table can have no rows at all.
    for (std::size_t i = 1; i < rows.size(); ++i) {
        if (std::any_of(rows[i].begin(), rows[i].end(), [](const std::string& c) { return !is_blank(c); })) {
            table.rows.push_back(std::move(rows[i]));
        }
    }
    return table;
}

PasteResult from_cells(EntryKind kind, std::span<const Column> columns, std::span<const std::string> cells) {
    PasteResult r{new_payload(kind, {}), {}, {}, false, std::nullopt};
    // The cells' lines bound for the notes, and the line of the cell at
    // hand: both hold pasted values.
    std::string extra;
    std::string line;
    struct Wiped {
        std::string& extra;
        std::string& line;
        ~Wiped() {
            wipe(extra);
            wipe(line);
        }
    } wiped{extra, line};
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const Column& col = columns[i];
        // A row may be shorter than the header; its missing cells count as empty and are skipped.
        const std::string_view v = i < cells.size() ? trim(cells[i]) : std::string_view{};
        if (v.empty()) {
            continue;
        }
        switch (col.target.kind) {
            case ColumnTarget::Kind::Title:
                r.payload.title = std::string(v);
                break;
            case ColumnTarget::Kind::Category:
                r.payload.category = std::string(v);
                break;
            case ColumnTarget::Kind::Notes:
                r.payload.notes = std::string(v);
                break;
            case ColumnTarget::Kind::Tags:
                r.payload.tags = split_tags(v);
                break;
            case ColumnTarget::Kind::Field: {
                // The line still holds the previous cell's value, which is wiped before the
                // assignment replaces it.
                wipe(line);
                line = fill("{}: {}", {col.header, v});
                const FieldDef* row = row_of(kind, col.target.key);
                if (row == nullptr) {
                    // A column made for another kind: nothing to check it against.
                    push_line(extra, line);
                    break;
                }
                // The first lambda gives the plain line, the second the same line with a remark
                // that the slot is already filled. Cells are placed from left to right, so with
                // two username columns the left one gets the field.
                place_value(
                    r, extra, kind, *row, v, [&] { return line; },
                    [&] { return fill("{}（这一格已经填过了）", {line}); });
                break;
            }
            case ColumnTarget::Kind::Ignore:
                wipe(line);
                line = fill("{}: {}", {col.header, v});
                push_line(extra, line);
                break;
        }
    }
    // Cells past the last column have no header to say what they are; they are
    // kept in the notes rather than dropped.
    for (std::size_t i = columns.size(); i < cells.size(); ++i) {
        const std::string_view v = trim(cells[i]);
        if (!v.empty()) {
            push_line(extra, v);
        }
    }
    // Runs last, once every cell has been seen, because extra must be complete before it is handed
    // over for the notes.
    finish(r, {extra});
    return r;
}

std::expected<std::vector<PasteResult>, CryptoError> parse_many(EntryKind kind, std::string_view text) {
    std::vector<PasteResult> out;
    // A recognised table settles the matter even without data rows: the result is then empty, with
    // no fallback to blocks.
    if (auto table = read_table(kind, text)) {
        out.reserve(table->rows.size());
        for (const auto& row : table->rows) {
            out.push_back(from_cells(table->kind, table->columns, row));
        }
        wipe_rows(table->rows);
        return out;
    }

    // The blocks hold passwords: each is gathered in one working buffer of the
    // text's size (address space only, until written), which is never
    // outgrown, then copied out at its own size; the buffer and the blocks
    // are wiped when they go.
    std::vector<std::string> blocks;
    std::string block;
    block.reserve(text.size());
    struct Wiped {
        std::vector<std::string>& blocks;
        std::string& block;
        ~Wiped() {
            for (std::string& b : blocks) wipe(b);
            wipe(block);
        }
    } wiped{blocks, block};
    const auto take_block = [&] {
        make_room(blocks, [](std::string& b) { wipe(b); });
        blocks.emplace_back(block);
        // Overwrites the bytes in place and then clears, so that the reserved buffer serves the
        // next block too.
        wipe(block.data(), block.size());
        block.clear();
    };
    for_each_line(text, [&](std::string_view line) {
        if (!is_blank(line)) {
            push_line(block, line);
        } else if (!block.empty()) {
            take_block();
        }
    });
    // The last block has no blank line after it when the text ends right there.
    if (!block.empty()) {
        take_block();
    }

    // Parses the original text, not the one block. An empty or blank text has no blocks and also
    // comes here, so it still gives one record.
    if (blocks.size() < 2) {
        auto one = parse(kind, {}, text);
        if (!one) {
            return std::unexpected(std::move(one.error()));
        }
        out.push_back(std::move(*one));
        return out;
    }
    out.reserve(blocks.size());
    for (const std::string& b : blocks) {
        auto one = parse(kind, {}, b);
        // The first block that fails ends the import; records already built are not returned.
        if (!one) {
            return std::unexpected(std::move(one.error()));
        }
        out.push_back(std::move(*one));
    }
    return out;
}

}  // namespace zuv::crypto::paste
