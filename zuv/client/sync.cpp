/*
 * Runs one synchronisation pass and turns its result into a report with an outcome and a text for
 * the user. The engine does the exchange between the store and the backend; sync_once translates
 * its counts or its error and then adds the number of conflicts from the store. The rebuild
 * functions work separately with the vault key, filling in search texts from decrypted payloads.
 */
#include "zuv/client/sync.hpp"

#include "zuv/crypto/record.hpp"

namespace zuv::client {

void SyncReport::serialize(json::Writer& out) const {
    out.begin_object();
    out.key("pulled").raw(std::to_string(pulled));
    out.key("pushed").raw(std::to_string(pushed));
    out.key("conflicts").raw(std::to_string(conflicts));
    out.key("noop").boolean(noop);
    out.key("cursor").integer(cursor);
    out.key("error").string(error);
    out.key("at").integer(at);
    serialize_field(out, outcome);
    out.end_object();
}

std::string SyncReport::serialize() const {
    json::Writer out;
    serialize(out);
    return out.take();
}

std::string SyncReport::summary() const {
    // An error text takes precedence over the counts, so a pass that left oversized changes queued
    // is not summed up as a success.
    if (!error.empty()) return error;
    if (noop) return "没有变化";
    return "拉取 " + std::to_string(pulled) + " 条，推送 " + std::to_string(pushed) + " 条";
}

namespace sync {

using store::sync::SyncError;

// Two names A and B are listed as 「A」、「B」 with the count 2 and the plural pronoun; a single name
// gets the singular one.
std::string too_large_left_queued(std::span<const std::string> names) {
    std::string listed;
    for (const auto& name : names) {
        if (!listed.empty()) listed += "、";
        listed += "「" + name + "」";
    }
    return "有 " + std::to_string(names.size()) + " 条改动太大，服务器不收，还留在待同步里：" + listed +
           "；其余的改动都同步了。请把" + (names.size() == 1 ? "它" : "它们") + "删短一些或拆成几条再保存";
}

std::string not_signed_in_at(std::string_view server_url) {
    return "密码库还开着，但服务端地址换成了 " + std::string(server_url) +
           "，这台设备还没有在那里登录；在新地址上登录之后才会同步";
}

// Fills only time, text and outcome. The conflict count is added by sync_once, which reads it from
// the store after failed passes too.
SyncReport report_of_failure(const SyncError& error, std::int64_t at) {
    SyncReport report;
    report.at = at;
    switch (error.kind()) {
        case SyncError::Kind::Unauthorized:
            report.error = std::string(kUnauthorized);
            report.outcome = PollOutcome::Unauthorized;
            break;
        case SyncError::Kind::Conflicts:
            report.error = std::string(kConflicts);
            report.outcome = PollOutcome::Conflict;
            break;
        case SyncError::Kind::Network:
            report.error = "暂时同步不了，稍后会自动重试：" + std::string(error.text());
            report.outcome = PollOutcome::Retryable;
            break;
        case SyncError::Kind::Failed:
            report.error = "同步无法继续：" + std::string(error.text());
            report.outcome = PollOutcome::Fatal;
            break;
        case SyncError::Kind::LocalStore:
            report.error =
                "本地库出错：" + (error.store_error() ? error.store_error()->message() : std::string());
            report.outcome = PollOutcome::Fatal;
            break;
    }
    return report;
}

std::expected<SyncReport, CommandError> sync_once(Backend& backend, store::sync::StoreLock& store) {
    const std::int64_t at = store::sync::now();
    store::sync::LockedStore port(store);
    store::sync::SyncEngine<store::sync::LockedStore, Backend> engine(port, backend);
    auto counts = engine.sync();

    SyncReport report;
    if (counts) {
        report.pulled = counts->pulled;
        report.pushed = counts->pushed;
        report.cursor = counts->cursor;
        report.noop = counts->noop;
        report.at = at;
        // Conflicts are tested first, so a pass that has some is reported as Conflict even if it
        // moved nothing.
        report.outcome = counts->conflicts > 0 ? PollOutcome::Conflict
                         : counts->noop        ? PollOutcome::Noop
                                               : PollOutcome::Synced;
        if (!counts->too_large.empty()) {
            report.too_large = std::move(counts->too_large);
            report.error = too_large_left_queued(report.too_large);
            // Saved before the next line overwrites it. If one change was too large and the others
            // went through, outcome is Fatal while rest_outcome is Synced.
            report.rest_outcome = report.outcome;
            report.outcome = PollOutcome::Fatal;
        }
    } else {
        report = report_of_failure(counts.error(), at);
    }

    // The store is locked here only for the count. If locking or counting fails, the caller gets
    // that error in place of the report, even after a successful pass.
    auto locked = store::sync::lock_store(store);
    if (!locked) return std::unexpected(CommandError::from(locked.error()));
    auto conflicts = (*locked)->conflict_count();
    if (!conflicts) return std::unexpected(CommandError::from(conflicts.error()));
    report.conflicts = static_cast<std::uint64_t>(*conflicts);
    return report;
}

namespace {

// The search text of a stored payload, or nothing when it does not open.
std::optional<std::string> search_text_of(const crypto::VaultKey& vault_key,
                                          std::span<const std::uint8_t> blob, std::string_view record_uuid,
                                          std::string_view kind) {
    auto payload = crypto::record::open_payload(vault_key, blob, record_uuid, crypto::EntryKind::parse(kind));
    if (!payload) return std::nullopt;
    std::string text = payload->search_blob();
    // The decrypted secrets are cleared as soon as the search text has been taken; only that text
    // leaves the function.
    payload->zeroize_secrets();
    return text;
}

}  // namespace

std::expected<std::int64_t, CommandError> rebuild_indexes(const crypto::VaultKey& vault_key,
                                                          store::Store& store) {
    auto entries = store.list_records(std::nullopt, std::nullopt, true);
    if (!entries) return std::unexpected(CommandError::from(entries.error()));

    // One transaction for all the writes; what was written before a failure
    // is kept.
    auto tx = store.transaction();
    if (!tx) return std::unexpected(CommandError::from(tx.error()));
    std::int64_t changed = 0;
    for (const auto& entry : *entries) {
        // Only records without a search text, such as freshly pulled ones, are decrypted, which
        // keeps repeated calls cheap.
        if (!entry.search_text.empty()) continue;
        auto text = search_text_of(vault_key, entry.payload_blob, entry.record_uuid, entry.kind);
        // A payload that does not open is skipped, so one unreadable record does not stop the
        // others from being indexed.
        if (!text) continue;
        auto wrote = store.set_search_text(entry.record_uuid, *text);
        if (!wrote) {
            (void)tx->commit();
            return std::unexpected(CommandError::from(wrote.error()));
        }
        // A write that reports false is not an error but is left out of the returned number.
        if (*wrote) ++changed;
    }
    if (auto done = tx->commit(); !done) return std::unexpected(CommandError::from(done.error()));
    return changed;
}

std::expected<void, CommandError> rebuild_entry_index(const crypto::VaultKey& vault_key, store::Store& store,
                                                      std::string_view record_uuid) {
    auto queued = store.pending_change(record_uuid);
    if (!queued) return std::unexpected(CommandError::from(queued.error()));
    std::optional<std::string> text;
    // The queued change comes first, because it is the version the user sees until it has been
    // pushed or dropped.
    if (*queued) {
        text = search_text_of(vault_key, (*queued)->payload_blob, record_uuid, (*queued)->kind);
    } else {
        auto stored = store.get_record(record_uuid);
        if (!stored) return std::unexpected(CommandError::from(stored.error()));
        // An entry that is neither queued nor stored counts as success with nothing to do; so does
        // a payload that does not open, whose old search text stays.
        if (!*stored) return {};
        text = search_text_of(vault_key, (*stored)->payload_blob, record_uuid, (*stored)->kind);
    }
    if (!text) return {};
    auto wrote = store.set_search_text(record_uuid, *text);
    if (!wrote) return std::unexpected(CommandError::from(wrote.error()));
    return {};
}

}  // namespace sync
}  // namespace zuv::client
