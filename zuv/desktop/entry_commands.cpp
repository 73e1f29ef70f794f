/*
 * Reads, edits, deletes and lists vault entries, previews pasted text and settles sync conflicts.
 * Reading, saving and deleting share one path under with_unlocked: current_version picks the
 * version that stands, open_version decrypts it, and an edit or deletion is sealed again and
 * handed to stage_change, so the next call starts from that queued change. Listing works without
 * the key, so each change must carry its search text beside the sealed payload. Store and crypto
 * failures become a CommandError through error_of.
 */
#include "zuv/desktop/entry_commands.hpp"

#include <sodium.h>

#include <array>
#include <span>
#include <utility>

#include "zuv/crypto/aead.hpp"
#include "zuv/crypto/paste.hpp"
#include "zuv/crypto/text.hpp"
#include "zuv/json/try.hpp"
#include "zuv/store/sync.hpp"

namespace zuv::desktop::commands {

namespace {

using client::CommandError;
using crypto::EntryKind;
using crypto::EntryPayload;

// The two overloads let the ZUV_TRY macros name one converter for either layer. Calls that already
// fail with a CommandError, such as state.store() or current_version, are tried without it.
CommandError error_of(const store::StoreError& e) { return CommandError::from(e); }
CommandError error_of(const crypto::CryptoError& e) { return CommandError::from(e); }

// Paste results hold the pasted values, passwords among them: wiped once the
// previews are made.
struct WipedResults {
    std::span<crypto::paste::PasteResult> results;
    // Declare the guard after the results it spans: locals are destroyed in reverse order, so the
    // wipe runs while the results still exist, and after the returned preview has been built.
    ~WipedResults() {
        for (auto& r : results) r.zeroize_secrets();
    }
};

// The entry's current version: its queued change; else, while the server's
// refusal of a change is undecided, the side that stands meanwhile (the
// record still holds the copy both sides started from, which neither holds
// now): the refused change, which left the queue, or for a refused deletion,
// which leaves nothing to read, the server's copy that refused it; else its
// record.
struct Version {
    std::string kind;
    store::Bytes payload;
    bool queued = false;  // not on the server: answered as version 0
    std::int64_t version = 0;
    std::int64_t updated_at = 0;
};

// Answers an empty optional, not an error, when the uuid is unknown: save_entry then starts a new
// entry, while get_entry and delete_entry turn it into kNoSuchEntry.
Result<std::optional<Version>> current_version(store::Store& store, std::string_view uuid) {
    ZUV_TRY_ASSIGN(auto queued, store.pending_change(uuid), error_of);
    // The queue is asked first, so a change staged while a conflict is still open wins over both
    // sides of that conflict.
    if (queued) {
        auto& q = *queued;
        return Version{std::move(q.kind), std::move(q.payload_blob), true, 0, q.updated_at};
    }
    ZUV_TRY_ASSIGN(auto conflict, store.get_conflict(uuid), error_of);
    if (conflict && !conflict->local_payload.empty()) {
        auto& c = *conflict;
        // With a local edit refused by server version 9, the local copy is answered as version 0,
        // dated when the conflict was detected. With a local deletion refused by that version, the
        // server's copy is answered as version 9. If both sides deleted, neither branch returns
        // and the record below is used.
        if (!c.local_deleted)
            return Version{std::move(c.local_kind), std::move(c.local_payload), true, 0, c.detected_at};
        if (!c.server_deleted && !c.server_payload.empty())
            return Version{std::move(c.server_kind), std::move(c.server_payload), false, c.server_version,
                           c.server_updated_at};
    }
    ZUV_TRY_ASSIGN(auto record, store.get_record(uuid), error_of);
    if (!record) return std::optional<Version>{};
    auto& r = *record;
    return Version{std::move(r.kind), std::move(r.payload_blob), false, r.version, r.updated_at};
}

Result<EntryPayload> open_version(const crypto::VaultKey& key, const Version& version,
                                  std::string_view uuid) {
    // The kind passed here is the one stored with the version, not the one a caller asks for; a
    // login being saved as a server entry must still be opened as a login.
    ZUV_TRY_ASSIGN(auto&& opened,
                   crypto::record::open_payload(key, version.payload, uuid, EntryKind::parse(version.kind)),
                   error_of);
    return std::move(opened);
}

// Lays the call's arguments over the payload.
void apply_edit(EntryPayload& payload, const EntryEdit& edit) {
    payload.title = edit.title;
    // A category, tags or notes that were not sent are cleared, so a caller must send back those
    // it wants to keep. A blank category counts as not sent.
    if (edit.category && !crypto::text::is_blank(*edit.category))
        payload.category = *edit.category;
    else
        payload.category.reset();
    payload.tags = edit.tags.value_or(std::vector<std::string>{});
    payload.notes = edit.notes.value_or(std::string{});
    // Fields are merged key by key, unlike the values above: with urls stored and only username
    // sent, urls stays. Sending a blank value is how a field is removed.
    if (edit.fields)
        for (const auto& [key, value] : *edit.fields) payload.set_field(key, value);
}

// Wipes an opened entry's secrets once the command is done with it.
struct Zeroized {
    EntryPayload& payload;
    ~Zeroized() { payload.zeroize_secrets(); }
};

}  // namespace

std::string new_uuid() {
    std::array<unsigned char, 16> b;
    randombytes_buf(b.data(), b.size());
    // The high four bits become the version, 4, and the top two bits of byte 8 become the variant,
    // 10. A random 0xab in byte 6 turns into 0x4b, and 0xff in byte 8 into 0xbf, so that group
    // starts with 8, 9, a or b.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Hyphens go before bytes 4, 6, 8 and 10, giving groups of 8, 4, 4, 4 and 12 digits: 32
        // digits and 4 hyphens fill the 36 reserved characters.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 15];
    }
    return out;
}

Result<std::vector<EntrySummary>> list_entries(client::AppState& state,
                                               const std::optional<std::string>& keyword,
                                               const std::optional<std::string>& kind,
                                               std::optional<bool> include_deleted) {
    ZUV_TRY_ASSIGN(auto store, state.store());
    // These views borrow the caller's strings, which outlive the call. The kind is passed on as
    // written, without EntryKind::parse, so a filter of "Login" does not find entries stored as
    // "login".
    std::optional<std::string_view> search, kind_filter;
    if (keyword) search = *keyword;
    if (kind) kind_filter = *kind;
    ZUV_TRY_ASSIGN(auto rows,
                   store->list_records(search, kind_filter, include_deleted.value_or(false),
                                       store::Store::Payloads::Left),
                   error_of);
    std::vector<EntrySummary> out;
    out.reserve(rows.size());
    for (auto& row : rows) out.push_back(to_summary(std::move(row)));
    return out;
}

Result<EntryDetail> get_entry(client::AppState& state, std::string_view uuid) {
    return state.with_unlocked([&](const crypto::VaultKey& key, store::Store& store) -> Result<EntryDetail> {
        ZUV_TRY_ASSIGN(auto version, current_version(store, uuid));
        if (!version) return std::unexpected(CommandError(std::string(kNoSuchEntry)));
        ZUV_TRY_ASSIGN(auto&& payload, open_version(key, *version, uuid));
        const Zeroized wiped{payload};
        const Version& v = *version;
        // A version that is not on the server has no server version or creation time to show, so
        // both are 0. For a stored record the one known time, updated_at, serves as both times.
        if (v.queued) return to_detail(payload, 0, 0, v.updated_at);
        return to_detail(payload, v.version, v.updated_at, v.updated_at);
    });
}

Result<EntryDetail> save_entry(client::AppState& state, const EntryEdit& edit) {
    const EntryKind requested = EntryKind::parse(edit.kind);
    // The uuid is settled once, before the lock, because the lookup, the payload and the staged
    // change must all carry the same one. A given uuid is taken as it is, with no check of its
    // form.
    const std::string uuid = edit.uuid ? *edit.uuid : new_uuid();
    return state.with_unlocked([&](const crypto::VaultKey& key, store::Store& store) -> Result<EntryDetail> {
        ZUV_TRY_ASSIGN(auto version, current_version(store, uuid));
        EntryPayload payload;
        // The guard is bound to the still empty payload so that every later return, the failing
        // ones included, wipes whatever has been opened into it.
        const Zeroized wiped{payload};
        if (version) {
            ZUV_TRY_ASSIGN(payload, open_version(key, *version, uuid));
        } else {
            payload.uuid = uuid;
        }
        // The requested kind replaces the stored one only after opening, and before normalize and
        // sealing, so that the sealed payload and patch.kind agree.
        payload.kind = requested;
        apply_edit(payload, edit);
        // This must precede search_blob and seal_payload, which take the normalized values. It
        // also refuses an entry with no usable title, and at this point nothing has been staged.
        ZUV_TRY(payload.normalize(), error_of);

        store::RecordPatch patch;
        patch.search_text = payload.search_blob();
        // The clock is read once, so the time in the reply equals the one in the queued change.
        const std::int64_t now = store::sync::now();
        ZUV_TRY_ASSIGN(auto sealed, crypto::record::seal_payload(key, payload), error_of);
        patch.updated_at = now;
        patch.record_uuid = uuid;
        patch.kind = std::string(requested.as_str());
        patch.payload = std::move(sealed);
        patch.deleted = false;
        ZUV_TRY(store.stage_change(patch), error_of);
        return to_detail(payload, 0, payload.created_at, now);
    });
}

Result<void> delete_entry(client::AppState& state, std::string_view uuid) {
    return state.with_unlocked([&](const crypto::VaultKey& key, store::Store& store) -> Result<void> {
        ZUV_TRY_ASSIGN(auto version, current_version(store, uuid));
        if (!version) return std::unexpected(CommandError(std::string(kNoSuchEntry)));
        ZUV_TRY_ASSIGN(auto&& payload, open_version(key, *version, uuid));

        store::RecordPatch patch;
        // Search text and kind are copied out before the wipe; taken afterwards, the deleted entry
        // would be listed with a blank title. The wiped payload is sealed without normalize, which
        // would refuse it for having no name.
        patch.search_text = payload.search_blob();
        patch.kind = std::string(payload.kind.as_str());
        payload.zeroize_secrets();
        ZUV_TRY_ASSIGN(auto sealed, crypto::record::seal_payload(key, payload), error_of);
        patch.updated_at = store::sync::now();
        patch.record_uuid = std::string(uuid);
        patch.payload = std::move(sealed);
        patch.deleted = true;
        ZUV_TRY(store.stage_change(patch), error_of);
        return {};
    });
}

// The shift by 20 drops any remainder: a bound of 1.5 MiB would be announced as 1 MiB.
static_assert(kMaxPasteTextBytes % (std::size_t{1} << 20) == 0 &&
                  kMaxImportTextBytes % (std::size_t{1} << 20) == 0,
              "the refusals name the bounds in whole MiB");

std::string paste_text_too_long() {
    return "粘贴的文字太长了：一次最多识别 " + std::to_string(kMaxPasteTextBytes >> 20) +
           " MiB，请只粘贴这一条记录的内容";
}

std::string import_text_too_long() {
    return "要导入的文字太长了：一次最多导入 " + std::to_string(kMaxImportTextBytes >> 20) +
           " MiB，请分成几份，一份一份导入";
}

Result<PastePreviewDto> parse_paste(std::string_view kind, std::string_view text) {
    // The size is checked before any parsing, in bytes rather than characters; a text exactly at
    // the bound is accepted.
    if (text.size() > kMaxPasteTextBytes) return std::unexpected(client::CommandError(paste_text_too_long()));
    const EntryKind requested = EntryKind::parse(kind);
    auto first = crypto::paste::parse(requested, "", text);
    if (!first) return std::unexpected(error_of(first.error()));
    WipedResults wiped_first{std::span(&*first, 1)};
    // A second parse is made only if the requested kind placed nothing and the parser suggested
    // another kind. Its result is used only if it placed something; otherwise the first one is
    // shown. Both previews are told the kind that was requested.
    if (first->placed.empty() && first->suggested_kind && *first->suggested_kind != requested) {
        auto second = crypto::paste::parse(*first->suggested_kind, "", text);
        if (!second) return std::unexpected(error_of(second.error()));
        WipedResults wiped_second{std::span(&*second, 1)};
        if (!second->placed.empty()) return to_preview(*second, requested);
    }
    return to_preview(*first, requested);
}

Result<std::vector<PastePreviewDto>> parse_import(std::string_view kind, std::string_view text) {
    if (text.size() > kMaxImportTextBytes)
        return std::unexpected(client::CommandError(import_text_too_long()));
    const EntryKind requested = EntryKind::parse(kind);
    auto results = crypto::paste::parse_many(requested, text);
    if (!results) return std::unexpected(error_of(results.error()));
    WipedResults wiped{*results};
    std::vector<PastePreviewDto> out;
    out.reserve(results->size());
    for (const auto& r : *results) out.push_back(to_preview(r, requested));
    return out;
}

std::string generate_password(std::optional<std::uint16_t> length) {
    // Lengths out of range are not refused here; the generator clamps them, so 0 gives 8
    // characters and 500 gives 128.
    return crypto::aead::generate_password(length.value_or(kDefaultPasswordLength));
}

Result<client::SyncReport> sync_now(client::AppState& state) { return state.sync_once(); }

Result<std::int64_t> rebuild_indexes(client::AppState& state) {
    return state.with_unlocked([](const crypto::VaultKey& key, store::Store& store) {
        return client::sync::rebuild_indexes(key, store);
    });
}

Result<std::vector<ConflictDto>> conflicts(client::AppState& state) {
    ZUV_TRY_ASSIGN(auto store, state.store());
    ZUV_TRY_ASSIGN(auto rows, store->list_conflicts(), error_of);
    std::vector<ConflictDto> out;
    out.reserve(rows.size());
    for (const auto& row : rows) out.push_back(to_conflict(row, *store));
    return out;
}

Result<void> resolve_conflict(client::AppState& state, std::string_view uuid, bool use_local) {
    return state.with_unlocked([&](const crypto::VaultKey& key, store::Store& store) -> Result<void> {
        // Settling comes first because it decides which payload stands; the search text is then
        // rebuilt from that payload, which needs the key. If settling fails, the index is not
        // touched.
        ZUV_TRY(store::sync::resolve_conflict(store, uuid, use_local), error_of);
        return client::sync::rebuild_entry_index(key, store, uuid);
    });
}

}  // namespace zuv::desktop::commands
