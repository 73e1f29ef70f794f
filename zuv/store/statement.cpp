/*
 * Wraps SQLite's prepared statements so that a failure comes back as a StoreError value and the
 * typed column reads check the stored type first. A statement is prepared with its parameters
 * bound, stepped row by row, and read through the getters while step() has just returned true. The
 * free functions cover runs that need no rows or a single number. Parameters count from 1 and
 * columns from 0, as in SQLite.
 */
#include "zuv/store/statement.hpp"

namespace zuv::store::detail {
namespace {

const char* column_type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "Integer";
        case SQLITE_FLOAT:
            return "Real";
        case SQLITE_TEXT:
            return "Text";
        case SQLITE_BLOB:
            return "Blob";
        default:
            return "Null";
    }
}

}  // namespace

// Call it right after the failure, since the next call on the connection can replace the message
// and the code.
StoreError db_error(sqlite3* db) {
    return StoreError::database(sqlite3_errmsg(db), sqlite3_extended_errcode(db));
}

StoreResult<Statement> Statement::prepare(sqlite3* db, std::string_view sql,
                                          std::initializer_list<Param> params) {
    sqlite3_stmt* raw = nullptr;
    // The length is passed, so sql needs no terminating zero. The null last argument drops
    // whatever follows the first statement; exec_batch is for texts with several.
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
        return std::unexpected(db_error(db));
    }
    // Owns the handle before the binds, so a failed bind still finalises it.
    Statement statement(db, raw);
    int index = 1;
    for (const auto& param : params) {
        ZUV_TRY(statement.bind(index++, param));
    }
    return statement;
}

StoreResult<void> Statement::bind(int index, const Param& param) {
    int rc = SQLITE_OK;
    if (const auto* integer = std::get_if<std::int64_t>(&param)) {
        rc = sqlite3_bind_int64(stmt_, index, *integer);
    } else if (const auto* text = std::get_if<std::string_view>(&param)) {
        // A null pointer would bind NULL; an empty text must stay a text.
        rc = sqlite3_bind_text64(stmt_, index, text->empty() ? "" : text->data(), text->size(), SQLITE_STATIC,
                                 SQLITE_UTF8);
    } else {
        const auto& blob = std::get<std::span<const std::uint8_t>>(param);
        // As with text, a null pointer would bind NULL, which a NOT NULL column refuses.
        rc = blob.empty() ? sqlite3_bind_zeroblob(stmt_, index, 0)
                          : sqlite3_bind_blob64(stmt_, index, blob.data(), blob.size(), SQLITE_STATIC);
    }
    if (rc != SQLITE_OK) return std::unexpected(db_error(db_));
    return {};
}

StoreResult<void> Statement::rebind(std::initializer_list<Param> params) {
    // SQLite refuses to bind on a statement that was stepped and not reset. The result only
    // repeats the last step's error, so it is not looked at.
    sqlite3_reset(stmt_);
    // Without this a shorter list would leave old values in the remaining parameters; now they are
    // NULL.
    sqlite3_clear_bindings(stmt_);
    int index = 1;
    for (const auto& param : params) {
        ZUV_TRY(bind(index++, param));
    }
    return {};
}

StoreResult<bool> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(db_error(db_));
}

StoreResult<void> Statement::run() {
    for (;;) {
        ZUV_TRY_ASSIGN(const bool row, step());
        if (!row) return {};
    }
}

StoreResult<std::int64_t> Statement::integer(int column) const {
    ZUV_TRY(expect_type(column, SQLITE_INTEGER));
    return sqlite3_column_int64(stmt_, column);
}

StoreResult<bool> Statement::flag(int column) const {
    ZUV_TRY_ASSIGN(const auto value, integer(column));
    return value != 0;
}

StoreResult<std::string> Statement::text(int column) const {
    ZUV_TRY(expect_type(column, SQLITE_TEXT));
    return any_text(column);
}

std::string Statement::any_text(int column) const {
    // The text call comes before the size: it may convert the value, and the size then counts the
    // converted bytes.
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    const int size = sqlite3_column_bytes(stmt_, column);
    return data == nullptr ? std::string() : std::string(data, static_cast<std::size_t>(size));
}

StoreResult<Bytes> Statement::blob(int column) const {
    ZUV_TRY(expect_type(column, SQLITE_BLOB));
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
    const int size = sqlite3_column_bytes(stmt_, column);
    // SQLite returns a null pointer for a blob of no bytes, which becomes an empty Bytes.
    return data == nullptr ? Bytes() : Bytes(data, data + size);
}

// Must run before the value is read, since a conversion leaves the reported type undefined.
StoreResult<void> Statement::expect_type(int column, int type) const {
    const int actual = sqlite3_column_type(stmt_, column);
    if (actual == type) return {};
    const char* name = sqlite3_column_name(stmt_, column);
    return std::unexpected(
        StoreError::database(std::string("Invalid column type ") + column_type_name(actual) +
                                 " at index: " + std::to_string(column) + ", name: " + (name ? name : ""),
                             SQLITE_MISMATCH));
}

StoreResult<void> exec(sqlite3* db, std::string_view sql, std::initializer_list<Param> params) {
    ZUV_TRY_ASSIGN(auto statement, Statement::prepare(db, sql, params));
    return statement.run();
}

StoreResult<void> exec_batch(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return std::unexpected(db_error(db));
    return {};
}

StoreResult<std::int64_t> query_count(sqlite3* db, std::string_view sql) {
    ZUV_TRY_ASSIGN(auto statement, Statement::prepare(db, sql));
    ZUV_TRY_ASSIGN(const bool row, statement.step());
    if (!row) return 0;
    return statement.integer(0);
}

}  // namespace zuv::store::detail
