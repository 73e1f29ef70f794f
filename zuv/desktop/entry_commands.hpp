// The commands on the vault's entries and on synchronisation. An edit or a
// deletion is sealed under the vault key and queued in the outbox; only
// sync_now talks to the server. The commands that need the vault key work
// under the session lock and then the store lock; the list and the
// conflicts open nothing and work while the vault is locked.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zuv/client/app.hpp"
#include "zuv/desktop/replies.hpp"

namespace zuv::desktop::commands {

template <class T>
using Result = std::expected<T, client::CommandError>;

inline constexpr std::string_view kNoSuchEntry = "没有这条记录";
inline constexpr std::uint16_t kDefaultPasswordLength = 20;

// The longest texts the two parsing commands take, in bytes. They run on the
// main thread, and a text at its bound keeps the window less than a sign-in's
// key derivation: a pasted entry is a few lines, a table of 20,000 logins
// about 2 MiB.
inline constexpr std::size_t kMaxPasteTextBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxImportTextBytes = std::size_t{2} << 20;
// The refusals of a longer text; they name the bound.
std::string paste_text_too_long();
std::string import_text_too_long();

// What save_entry receives besides the kind and the title.
struct EntryEdit {
    std::optional<std::string> uuid;
    std::string kind;
    std::string title;
    std::optional<std::string> category;
    std::optional<std::vector<std::string>> tags;
    std::optional<std::string> notes;
    std::optional<std::map<std::string, std::string>> fields;
};

Result<std::vector<EntrySummary>> list_entries(client::AppState& state,
                                               const std::optional<std::string>& keyword,
                                               const std::optional<std::string>& kind,
                                               std::optional<bool> include_deleted);
Result<EntryDetail> get_entry(client::AppState& state, std::string_view uuid);
Result<EntryDetail> save_entry(client::AppState& state, const EntryEdit& edit);
Result<void> delete_entry(client::AppState& state, std::string_view uuid);
Result<PastePreviewDto> parse_paste(std::string_view kind, std::string_view text);
Result<std::vector<PastePreviewDto>> parse_import(std::string_view kind, std::string_view text);
std::string generate_password(std::optional<std::uint16_t> length);
Result<client::SyncReport> sync_now(client::AppState& state);
Result<std::int64_t> rebuild_indexes(client::AppState& state);
Result<std::vector<ConflictDto>> conflicts(client::AppState& state);
Result<void> resolve_conflict(client::AppState& state, std::string_view uuid, bool use_local);

// A random version-4 UUID in lower-case hyphenated form.
std::string new_uuid();

}  // namespace zuv::desktop::commands
