#pragma once

// Helpers shared by the store's test programs: a throwaway directory and a
// second, raw connection to a database file for planting rows and triggers.

#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "zuv/store/model.hpp"

namespace zuv::store::testing {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zuv-store-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// A plain connection of its own to the same file, outside the Store.
class RawDb {
public:
    explicit RawDb(const std::filesystem::path& file) {
        if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
            SQLITE_OK) {
            throw std::runtime_error("cannot open " + file.string());
        }
    }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;
    ~RawDb() { sqlite3_close(db_); }

    // Runs a script; throws with the engine's message on failure.
    void exec(const std::string& sql) {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            std::string text = message ? message : "?";
            sqlite3_free(message);
            throw std::runtime_error(text + " in: " + sql);
        }
    }

    // The first column of the first row as text; absent without a row.
    std::optional<std::string> text(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + " in: " + sql);
        }
        std::optional<std::string> out;
        if (sqlite3_step(stmt) == SQLITE_ROW) {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
            out = p ? std::string(p) : std::string();
        }
        sqlite3_finalize(stmt);
        return out;
    }

    // A trigger that makes every matching write fail with `message`.
    void fail_on(const std::string& name, const std::string& when,
                 const std::string& message = "forced failure") {
        exec("CREATE TRIGGER " + name + " " + when + " BEGIN SELECT RAISE(ABORT, '" + message + "'); END;");
    }

private:
    sqlite3* db_ = nullptr;
};

// The value of a store result; throws (failing the test) with the error's
// text.
template <class R>
auto ok(R result) {
    if (!result) throw std::runtime_error(result.error().message());
    if constexpr (!std::is_void_v<typename R::value_type>) return std::move(*result);
}

inline Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace zuv::store::testing
