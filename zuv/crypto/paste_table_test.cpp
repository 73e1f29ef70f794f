/*
 * Checks the import of several records from the bottom up: read_cells on raw delimited text, then
 * the choice of delimiter, kind and columns in read_table, then whole pastes through parse_many.
 * The first two run tables of named cases, the later ones compare finished records, down to the
 * exact order of the lines in the notes. The header cases also rely on the order of
 * EntryKind::ALL, because ties between kinds are settled by it.
 */
#include "zuv/crypto/paste.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zuv/crypto/paste_test_support.hpp"

namespace zuv::crypto::paste {
namespace {

using namespace testing_support;
using ::testing::IsEmpty;
using Rows = std::vector<std::vector<std::string>>;

// Uses EXPECT_TRUE because gtest's ASSERT macros need a function returning void. On failure the
// caller gets an empty vector, so its own ASSERT_EQ on the size stops it before it indexes a
// record.
std::vector<PasteResult> parse_many_ok(EntryKind kind, std::string_view text) {
    auto r = parse_many(kind, text);
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : std::vector<PasteResult>{};
}
TEST(PasteTableReader, ReadsQuotedCellsAndLineEnds) {
    struct Case {
        std::string name;
        std::string text;
        char delimiter;
        Rows want;
    };
    // The cases pin down where trimming and quoting meet. Spaces and a carriage return at a cell's
    // edge go, but a CRLF inside quotes stays whole. A quote may also open in mid-cell: ab"c,d"e
    // is the one cell abc,de. Lines without content give no row, whereas ",," gives three empty
    // cells.
    const std::vector<Case> cases = {
        {"plain", "a,b\nc,d", ',', {{"a", "b"}, {"c", "d"}}},
        {"cells trimmed", " a ,\tb \n", ',', {{"a", "b"}}},
        {"crlf", "a,b\r\nc,d\r\n", ',', {{"a", "b"}, {"c", "d"}}},
        {"tab", "a\tb,c\n", '\t', {{"a", "b,c"}}},
        {"quoted delimiter", "\"a,b\",c", ',', {{"a,b", "c"}}},
        {"doubled quote", "\"say \"\"hi\"\"\",x", ',', {{"say \"hi\"", "x"}}},
        {"line feed inside quotes", "\"l1\nl2\",x\ny,z", ',', {{"l1\nl2", "x"}, {"y", "z"}}},
        {"crlf inside quotes", "\"l1\r\nl2\",x", ',', {{"l1\r\nl2", "x"}}},
        {"quote mid-cell", "ab\"c,d\"e,f", ',', {{"abc,de", "f"}}},
        {"stray quote runs to the end", "a,\"b\nc,d", ',', {{"a", "b\nc,d"}}},
        {"empty quoted cell", "\"\",a", ',', {{"", "a"}}},
        {"blank lines give no row", "a,b\n\n  \n\r\nc,d", ',', {{"a", "b"}, {"c", "d"}}},
        {"delimiters only", ",,\n", ',', {{"", "", ""}}},
        {"single cell", "x", ',', {{"x"}}},
        {"trailing delimiter", "a,", ',', {{"a", ""}}},
        {"empty", "", ',', {}},
    };
    for (const Case& c : cases) {
        // Adds the case's name to any failure, as the expectation below is the same line for every
        // case.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_cells(c.text, c.delimiter), c.want);
    }
}
// ---- several records ----------------------------------------------------------

TEST(PasteTable, HeaderDecidesKindAndDelimiter) {
    struct Case {
        std::string name;
        std::string text;
        EntryKind given;
        // An empty optional means that read_table must refuse the text, in which case want_headers
        // is not looked at.
        std::optional<EntryKind> want_kind;  // nothing: no table
        std::vector<std::string> want_headers = {};
    };
    // Two cases need counting to follow. In the one with more commas than tabs, 1 tab against 2
    // commas picks the comma, so the first header keeps its tab and is not recognised; the other
    // two columns still make a table. In the one where the first non-blank line decides, 1 comma
    // against 1 tab picks the tab, which leaves 用户名,密码 as a single unknown header beside 网址: one
    // recognised column, no table.
    const std::vector<Case> cases = {
        {"fits three kinds, login comes first",
         "用户名\t密码\nbob\tpw",
         EntryKind::Bank,
         EntryKind::Login,
         {"用户名", "密码"}},
        {"the given kind fits as well as the best",
         "用户名\t密码\nbob\tpw",
         EntryKind::Server,
         EntryKind::Server,
         {"用户名", "密码"}},
        {"title and notes fit every kind",
         "标题,备注\na,b",
         EntryKind::Cdkey,
         EntryKind::Cdkey,
         {"标题", "备注"}},
        {"title and notes for other", "标题,备注\na,b", EntryKind::Other, EntryKind::Other, {"标题", "备注"}},
        {"one recognised column is no table", "用户名,foo,bar\na,b,c", EntryKind::Login, std::nullopt},
        {"more commas than tabs: comma",
         "网址\t密码,用户名,备注\nx",
         EntryKind::Login,
         EntryKind::Login,
         {"网址\t密码", "用户名", "备注"}},
        {"as many commas as tabs: tab",
         "用户名\t密码\t网址,a,b\nx",
         EntryKind::Login,
         EntryKind::Login,
         {"用户名", "密码", "网址,a,b"}},
        {"quoted commas do not count",
         "用户名\t密码\t\"x,y,z\"\nx",
         EntryKind::Login,
         EntryKind::Login,
         {"用户名", "密码", "x,y,z"}},
        {"the first non-blank line decides", "\n  \n用户名,密码\t网址\nx", EntryKind::Login, std::nullopt},
        {"leading blank lines are skipped",
         "\n \r\n用户名,密码\nx",
         EntryKind::Login,
         EntryKind::Login,
         {"用户名", "密码"}},
        {"a bank header", "开户行,卡号,cvv\nx", EntryKind::Login, EntryKind::Bank, {"开户行", "卡号", "cvv"}},
        {"no delimiter", "用户名 密码\nbob pw", EntryKind::Login, std::nullopt},
        {"one named header cell", "用户名,\nbob", EntryKind::Login, std::nullopt},
        {"empty text", "", EntryKind::Login, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto table = read_table(c.given, c.text);
        // A mismatch ends the whole test, not just this case, since the lines below read the table
        // and the wanted kind without a further check.
        ASSERT_EQ(table.has_value(), c.want_kind.has_value());
        if (!table) {
            continue;
        }
        EXPECT_EQ(table->kind, *c.want_kind);
        std::vector<std::string> headers;
        for (const Column& col : table->columns) {
            headers.push_back(col.header);
            // The stored target must fit the kind finally chosen, not the one passed in. This
            // would catch columns kept from a different kind than the table's.
            EXPECT_EQ(col.target, column_target(table->kind, col.header));
        }
        EXPECT_EQ(headers, c.want_headers);
    }
}

TEST(PasteTable, ColumnTargets) {
    using T = ColumnTarget::Kind;
    EXPECT_EQ(column_target(EntryKind::Login, "名称"), (ColumnTarget{T::Title, {}}));
    EXPECT_EQ(column_target(EntryKind::Login, "Group"), (ColumnTarget{T::Category, {}}));
    EXPECT_EQ(column_target(EntryKind::Login, "备注"), (ColumnTarget{T::Notes, {}}));
    EXPECT_EQ(column_target(EntryKind::Login, "tags"), (ColumnTarget{T::Tags, {}}));
    EXPECT_EQ(column_target(EntryKind::Login, "Pass"), (ColumnTarget{T::Field, "password"}));
    // The same header depends on the kind: here 账号 is the account number, while in the Login rows
    // of RowsBecomeRecords it competes with 用户名 for the username.
    EXPECT_EQ(column_target(EntryKind::Bank, "账号"), (ColumnTarget{T::Field, "account_no"}));
    EXPECT_EQ(column_target(EntryKind::Login, "Foo"), (ColumnTarget{T::Ignore, {}}));
    // An empty header, as a trailing delimiter leaves behind, is ignored like an unknown word.
    EXPECT_EQ(column_target(EntryKind::Login, ""), (ColumnTarget{T::Ignore, {}}));
}

TEST(PasteTable, RowsBecomeRecords) {
    // Six columns and three records: the row of bare commas and the blank line are both dropped.
    // The second record is shorter than the header, and the third has two cells more than it and a
    // quoted line feed in its notes.
    const auto records = parse_many_ok(EntryKind::Login,
                                       "标题,用户名,账号,Foo,网址,备注\n"
                                       "Mail,alice,al,bar,mail.example,first\n"
                                       ",,,,\n"
                                       "\n"
                                       "Short,bob\n"
                                       "NAS,carol,,,nas:5000,\"multi\nline\",extra, more\n");
    ASSERT_EQ(records.size(), 3u);

    const PasteResult& a = records[0];
    EXPECT_EQ(a.payload.kind, EntryKind::Login);
    EXPECT_EQ(a.payload.title, "Mail");
    // 用户名 and 账号 both lead to username. The left column comes first, so alice is placed and al
    // goes to the notes with its remark.
    EXPECT_EQ(field_texts(a.payload), (Fields{{"urls", "mail.example"}, {"username", "alice"}}));
    EXPECT_EQ(a.placed,
              (std::vector<Placed>{{"username", "用户名", "alice"}, {"urls", "网址", "mail.example"}}));
    EXPECT_THAT(a.unplaced, IsEmpty());
    // The order matters: the notes cell comes first, then the leftover cells in column order,
    // whatever the position of the notes column.
    EXPECT_EQ(a.payload.notes, "first\n账号: al（这一格已经填过了）\nFoo: bar");
    EXPECT_FALSE(a.needs_title);
    EXPECT_EQ(a.suggested_kind, std::nullopt);

    const PasteResult& b = records[1];
    EXPECT_EQ(b.payload.title, "Short");
    EXPECT_EQ(field_texts(b.payload), (Fields{{"username", "bob"}}));
    EXPECT_EQ(b.payload.notes, "");

    // Cells past the last column are kept in the notes.
    const PasteResult& c = records[2];
    EXPECT_EQ(c.payload.title, "NAS");
    // A value that its field refuses is not lost: it is listed in unplaced with the reason, and
    // its line also closes the notes, after the two surplus cells.
    EXPECT_EQ(c.unplaced, (std::vector<Unplaced>{{"网址: nas:5000", "`nas:5000` " + std::string(kNotUrl)}}));
    EXPECT_EQ(c.payload.notes,
              "multi\nline\nextra\nmore\n网址: nas:5000（`nas:5000` " + std::string(kNotUrl) + "）");
}

TEST(PasteTable, RowWithoutTitleAndTableKindSwitch) {
    // The given kind is Note, but both headers are recognised under Login, so the records come out
    // as Login.
    const auto records = parse_many_ok(EntryKind::Note, "密码\t用户名\nhunter2\t\nx\tbob\n");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].payload.kind, EntryKind::Login);
    // This row has only a password, and that must not become the title. The next row has a
    // username, which stands in as its title.
    EXPECT_TRUE(records[0].needs_title);
    EXPECT_EQ(records[0].payload.title, "");
    EXPECT_EQ(records[1].payload.title, "bob");
    EXPECT_FALSE(records[1].needs_title);
}

TEST(PasteMany, TableBlocksOrWholeText) {
    // A header with no data rows gives no records.
    EXPECT_THAT(parse_many_ok(EntryKind::Login, "用户名,密码\n"), IsEmpty());
    // The cells of the second line are all empty and the third is blank, so no data row is left.
    // The header still makes it a table, hence no records instead of one record from the whole
    // text.
    EXPECT_THAT(parse_many_ok(EntryKind::Login, "用户名,密码\n,\n \n"), IsEmpty());

    // Blocks: each parsed on its own, with its own guess; notes stop at the gap.
    const auto blocks =
        parse_many_ok(EntryKind::Login, "A\n开户行: x\n备注: n1\n\n\r\nB\nhost: h\nport: 22\n");
    // The gap is a line holding only a carriage return, which counts as blank and so parts the
    // blocks.
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].payload.title, "A");
    // 开户行 is unknown to Login, so its line is kept below the block's own notes and also leads to
    // the Bank suggestion. Unlike in a table, the record's kind stays as given.
    EXPECT_EQ(blocks[0].payload.notes, "n1\n开户行: x");
    EXPECT_EQ(blocks[0].suggested_kind, EntryKind::Bank);
    EXPECT_EQ(blocks[1].payload.title, "B");
    EXPECT_EQ(blocks[1].payload.kind, EntryKind::Login);
    EXPECT_EQ(blocks[1].suggested_kind, EntryKind::Server);

    // One block: the whole text as one record, as a single paste gives it.
    const std::string one = "\n\nSite\n用户名: a\n备注: x\ny\n\n";
    // The blank lines around the text produce no blocks of their own, so one block remains and the
    // result must equal that of a direct parse of the same text.
    const auto whole = parse_many_ok(EntryKind::Login, one);
    ASSERT_EQ(whole.size(), 1u);
    const PasteResult single = parse_ok(EntryKind::Login, one);
    EXPECT_EQ(whole[0].payload.title, single.payload.title);
    EXPECT_EQ(whole[0].payload.notes, single.payload.notes);
    EXPECT_EQ(whole[0].placed, single.placed);
    EXPECT_EQ(whole[0].suggested_kind, single.suggested_kind);

    // An empty text gives one empty record that needs a title.
    const auto empty = parse_many_ok(EntryKind::Website, "");
    // Differs from the header-only table above: without a table there is always at least one
    // record on success, so that the user has something to fill in.
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_TRUE(empty[0].needs_title);
    EXPECT_EQ(empty[0].payload.kind, EntryKind::Website);
    EXPECT_THAT(empty[0].payload.fields, IsEmpty());
}

}  // namespace
}  // namespace zuv::crypto::paste
