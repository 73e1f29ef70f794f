#pragma once

// The store's own layer over the engine: one prepared statement, its
// parameters and columns, and the small runs built on it. Private to the
// store's sources; nothing outside zuv/store includes it.

#include <sqlite3.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zuv/json/try.hpp"
#include "zuv/store/store.hpp"

namespace zuv::store::detail {

// The connection's last error as a Database error.
StoreError db_error(sqlite3* db);

using Param = std::variant<std::int64_t, std::string_view, std::span<const std::uint8_t>>;

// One prepared statement, finalised when it goes out of scope.
class Statement {
public:
    static StoreResult<Statement> prepare(sqlite3* db, std::string_view sql,
                                          std::initializer_list<Param> params = {});

    Statement(Statement&& other) noexcept : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
    Statement& operator=(Statement&&) = delete;
    ~Statement() { sqlite3_finalize(stmt_); }

    // Binds without copying: the text or bytes must stay alive until the
    // statement has run.
    StoreResult<void> bind(int index, const Param& param);
    // Makes the statement ready to run again with new parameters.
    StoreResult<void> rebind(std::initializer_list<Param> params);
    // True while a row is ready.
    StoreResult<bool> step();
    // Runs the statement to its end.
    StoreResult<void> run();

    StoreResult<std::int64_t> integer(int column) const;
    StoreResult<bool> flag(int column) const;
    StoreResult<std::string> text(int column) const;
    // The column as text whatever its type (NULL reads as empty).
    std::string any_text(int column) const;
    StoreResult<Bytes> blob(int column) const;

private:
    Statement(sqlite3* db, sqlite3_stmt* stmt) noexcept : db_(db), stmt_(stmt) {}

    StoreResult<void> expect_type(int column, int type) const;

    sqlite3* db_;
    sqlite3_stmt* stmt_;
};

StoreResult<void> exec(sqlite3* db, std::string_view sql, std::initializer_list<Param> params = {});
// Runs statements without parameters, one after the other.
StoreResult<void> exec_batch(sqlite3* db, const char* sql);
// The first column of the first row, 0 without a row.
StoreResult<std::int64_t> query_count(sqlite3* db, std::string_view sql);

inline std::span<const std::uint8_t> bytes_of(const Bytes& bytes) { return {bytes.data(), bytes.size()}; }

inline std::int64_t flag_param(bool value) { return value ? 1 : 0; }

template <class Row, class Reader>
StoreResult<std::vector<Row>> read_all(Statement& statement, Reader reader) {
    std::vector<Row> rows;
    for (;;) {
        ZUV_TRY_ASSIGN(const bool more, statement.step());
        if (!more) return rows;
        ZUV_TRY_ASSIGN(auto row, reader(statement));
        rows.push_back(std::move(row));
    }
}

template <class Row, class Reader>
StoreResult<std::optional<Row>> read_one(Statement& statement, Reader reader) {
    ZUV_TRY_ASSIGN(const bool found, statement.step());
    if (!found) return std::optional<Row>();
    ZUV_TRY_ASSIGN(auto row, reader(statement));
    return std::optional<Row>(std::move(row));
}

}  // namespace zuv::store::detail
