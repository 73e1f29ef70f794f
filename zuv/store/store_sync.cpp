#include "zuv/store/store.hpp"

#include "zuv/json/try.hpp"
#include "zuv/store/statement.hpp"
#include "zuv/store/sync.hpp"

// The store's writers of what synchronisation brings: pulled copies, the
// server's acceptance of pushed changes, and refused changes kept as
// conflicts. The rest of the store is in store.cpp.

namespace zuv::store {
namespace {

using detail::bytes_of;
using detail::exec;
using detail::flag_param;
using detail::Statement;

constexpr const char* kUpsertRecord =
    "INSERT INTO records (record_uuid, kind, payload_blob, version, updated_at, deleted, sync_state, "
    "search_text, local_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'synced', ?7, ?8) "
    "ON CONFLICT(record_uuid) DO UPDATE SET kind = excluded.kind, payload_blob = excluded.payload_blob, "
    "version = excluded.version, updated_at = excluded.updated_at, deleted = excluded.deleted, "
    "sync_state = 'synced', search_text = excluded.search_text, local_hash = excluded.local_hash";

// Writes a pulled copy unless a local change of the entry is staged. A
// pulled copy that is the staged change itself (same content, same deleted
// flag) is the server's acceptance of a push whose answer never arrived: it
// is applied as one, keeping the change's search text, and the change leaves
// the outbox. Its statements are prepared once and reused for every record of
// a page.
class RemoteWriter {
public:
    static StoreResult<RemoteWriter> prepare(sqlite3* db) {
        ZUV_TRY_ASSIGN(auto staged,
                       Statement::prepare(
                           db, "SELECT local_hash, deleted, search_text FROM outbox WHERE record_uuid = ?1"));
        ZUV_TRY_ASSIGN(auto upsert, Statement::prepare(db, kUpsertRecord));
        ZUV_TRY_ASSIGN(auto drop, Statement::prepare(db, "DELETE FROM outbox WHERE record_uuid = ?1"));
        return RemoteWriter(std::move(staged), std::move(upsert), std::move(drop));
    }

    StoreResult<void> apply(const RemoteRecord& remote) {
        // Parameters are bound without copying: the hash must outlive the run.
        const std::string hash = content_hash(remote.payload);
        std::string search_text = remote.search_text;
        ZUV_TRY(staged_.rebind({remote.record_uuid}));
        ZUV_TRY_ASSIGN(const bool staged, staged_.step());
        if (staged) {
            ZUV_TRY_ASSIGN(const auto local_hash, staged_.text(0));
            ZUV_TRY_ASSIGN(const bool local_deleted, staged_.flag(1));
            if (local_hash != hash || local_deleted != remote.deleted) return {};  // the local change stays
            ZUV_TRY_ASSIGN(search_text, staged_.text(2));
        }
        ZUV_TRY(staged_.rebind({}));  // done reading before the outbox changes
        ZUV_TRY(upsert_.rebind({remote.record_uuid, remote.kind, bytes_of(remote.payload), remote.version,
                                remote.updated_at, flag_param(remote.deleted), search_text, hash}));
        ZUV_TRY(upsert_.run());
        if (!staged) return {};
        ZUV_TRY(drop_.rebind({remote.record_uuid}));
        return drop_.run();
    }

private:
    RemoteWriter(Statement staged, Statement upsert, Statement drop)
        : staged_(std::move(staged)), upsert_(std::move(upsert)), drop_(std::move(drop)) {}
    Statement staged_;
    Statement upsert_;
    Statement drop_;
};

enum class Pushed : std::uint8_t { NoRow, Moved, Rebased, Unchanged };

// Records the server's acceptance of pushed changes, one at a time, with
// statements prepared once for a batch.
class PushedWriter {
public:
    static StoreResult<PushedWriter> prepare(sqlite3* db) {
        ZUV_TRY_ASSIGN(auto queued,
                       Statement::prepare(db,
                                          "SELECT payload_blob, kind, updated_at, deleted, search_text, "
                                          "local_hash, base_version FROM outbox WHERE record_uuid = ?1"));
        ZUV_TRY_ASSIGN(auto rebase,
                       Statement::prepare(db, "UPDATE outbox SET base_version = ?2 WHERE record_uuid = ?1"));
        ZUV_TRY_ASSIGN(auto upsert, Statement::prepare(db, kUpsertRecord));
        ZUV_TRY_ASSIGN(auto drop, Statement::prepare(db, "DELETE FROM outbox WHERE record_uuid = ?1"));
        return PushedWriter(std::move(queued), std::move(rebase), std::move(upsert), std::move(drop));
    }

    StoreResult<Pushed> apply(std::string_view record_uuid, std::int64_t version,
                              std::string_view pushed_hash) {
        ZUV_TRY(queued_.rebind({record_uuid}));
        ZUV_TRY_ASSIGN(const bool found, queued_.step());
        if (!found) return Pushed::NoRow;
        ZUV_TRY_ASSIGN(const auto local_hash, queued_.text(5));
        if (local_hash != pushed_hash) {
            // Staged again while the push was on its way: the newer change goes
            // out next, against the version the server just gave.
            ZUV_TRY_ASSIGN(const auto base_version, queued_.integer(6));
            ZUV_TRY(rebase_.rebind({record_uuid, version}));
            ZUV_TRY(rebase_.run());
            return base_version == version ? Pushed::Unchanged : Pushed::Rebased;
        }
        ZUV_TRY_ASSIGN(const auto payload, queued_.blob(0));
        ZUV_TRY_ASSIGN(const auto kind, queued_.text(1));
        ZUV_TRY_ASSIGN(const auto updated_at, queued_.integer(2));
        ZUV_TRY_ASSIGN(const auto deleted, queued_.flag(3));
        ZUV_TRY_ASSIGN(const auto search_text, queued_.text(4));
        ZUV_TRY(upsert_.rebind({record_uuid, kind, bytes_of(payload), version, updated_at,
                                flag_param(deleted), search_text, local_hash}));
        ZUV_TRY(upsert_.run());
        ZUV_TRY(drop_.rebind({record_uuid}));
        ZUV_TRY(drop_.run());
        return Pushed::Moved;
    }

private:
    PushedWriter(Statement queued, Statement rebase, Statement upsert, Statement drop)
        : queued_(std::move(queued)),
          rebase_(std::move(rebase)),
          upsert_(std::move(upsert)),
          drop_(std::move(drop)) {}
    Statement queued_;
    Statement rebase_;
    Statement upsert_;
    Statement drop_;
};

}  // namespace

StoreResult<void> Store::apply_remote(const RemoteRecord& remote) {
    ZUV_TRY_ASSIGN(auto tx, transaction());
    ZUV_TRY_ASSIGN(auto writer, RemoteWriter::prepare(db_));
    ZUV_TRY(writer.apply(remote));
    return tx.commit();
}

StoreResult<void> Store::apply_remote_page(std::span<const RemoteRecord> page, std::int64_t next_since) {
    ZUV_TRY_ASSIGN(auto tx, transaction());
    ZUV_TRY_ASSIGN(auto writer, RemoteWriter::prepare(db_));
    for (const auto& remote : page) ZUV_TRY(writer.apply(remote));
    ZUV_TRY(write_sync_position(next_since));
    return tx.commit();
}

StoreResult<void> Store::apply_pushed(std::string_view record_uuid, std::int64_t version,
                                      std::string_view pushed_hash) {
    ZUV_TRY_ASSIGN(auto tx, transaction());
    ZUV_TRY_ASSIGN(auto writer, PushedWriter::prepare(db_));
    ZUV_TRY(writer.apply(record_uuid, version, pushed_hash));
    return tx.commit();
}

StoreResult<PushOutcome> Store::apply_pushed_batch(std::span<const PushedChange> accepted) {
    PushOutcome outcome;
    ZUV_TRY_ASSIGN(auto tx, transaction());
    ZUV_TRY_ASSIGN(auto writer, PushedWriter::prepare(db_));
    for (const auto& change : accepted) {
        ZUV_TRY_ASSIGN(const auto done, writer.apply(change.record_uuid, change.version, change.local_hash));
        switch (done) {
            case Pushed::Moved:
                ++outcome.moved;
                break;
            case Pushed::Rebased:
                ++outcome.rebased;
                break;
            case Pushed::NoRow:
                ++outcome.gone;
                break;
            case Pushed::Unchanged:
                ++outcome.unchanged;
                break;
        }
    }
    ZUV_TRY(tx.commit());
    return outcome;
}

StoreResult<void> Store::mark_conflict(std::string_view record_uuid, const ConflictSides& sides) {
    ZUV_TRY_ASSIGN(auto tx, transaction());
    const std::int64_t detected_at = sync::now();
    // An empty local side means nothing was queued when the server refused
    // (the entry named twice, or by a second pass pushing the same batch): a
    // rejected change already kept for the entry stays, only the server's side
    // and the time are renewed.
    ZUV_TRY(exec(
        db_,
        "INSERT INTO conflicts (record_uuid, local_payload, local_kind, server_payload, server_kind, "
        "server_version, server_updated_at, server_deleted, detected_at, local_deleted) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
        "ON CONFLICT(record_uuid) DO UPDATE SET "
        "local_payload = CASE WHEN ?11 THEN local_payload ELSE excluded.local_payload END, "
        "local_kind = CASE WHEN ?11 THEN local_kind ELSE excluded.local_kind END, "
        "server_payload = excluded.server_payload, "
        "server_kind = excluded.server_kind, server_version = excluded.server_version, "
        "server_updated_at = excluded.server_updated_at, server_deleted = excluded.server_deleted, "
        "detected_at = excluded.detected_at, "
        "local_deleted = CASE WHEN ?11 THEN local_deleted ELSE excluded.local_deleted END",
        {record_uuid, bytes_of(sides.local_payload), sides.local_kind, bytes_of(sides.server_payload),
         sides.server_kind, sides.server_version, sides.server_updated_at, flag_param(sides.server_deleted),
         detected_at, flag_param(sides.local_deleted), flag_param(sides.local_payload.empty())}));
    ZUV_TRY(exec(db_, "UPDATE records SET sync_state = 'conflict' WHERE record_uuid = ?1", {record_uuid}));
    ZUV_TRY(drop_pending(record_uuid));
    return tx.commit();
}

}  // namespace zuv::store
