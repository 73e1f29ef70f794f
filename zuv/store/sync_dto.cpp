/*
 * Turns the server's JSON answers into plain structs. Each read pairs a table of JSON keys with a
 * list of members and leaves parsing and checking to read_fields, while each deserialize hands a
 * complete body to read_whole with the type to build. No names link the two lists, only their
 * order, so a key and its member must hold the same place.
 */
#include "zuv/store/sync_dto.hpp"

#include "zuv/json/fields.hpp"

#include <array>

namespace zuv::store {

namespace {

using json::Field;
using json::Reader;
using json::Result;

using json::read_fields;

using json::read_whole;

}  // namespace

namespace sync::dto {

Result<ServerRecord> ServerRecord::read(Reader& r) {
    // Version, updatedAt and serverSeq are all 64-bit integers, so swapping two of them in one
    // list would still compile and only mix up the values. The array
    // ["u1","login","AAAA",3,1700,false,9] gives version 3 and serverSeq 9.
    static constexpr std::array<Field, 7> fields{
        {{"recordUuid"}, {"kind"}, {"payload"}, {"version"}, {"updatedAt"}, {"deleted"}, {"serverSeq"}}};
    ServerRecord v;
    if (auto ok = read_fields(r, "struct ServerRecord", fields, v.record_uuid, v.kind, v.payload, v.version,
                              v.updated_at, v.deleted, v.server_seq);
        !ok)
        return std::unexpected(std::move(ok.error()));
    return v;
}

Result<PullResponse> PullResponse::read(Reader& r) {
    static constexpr std::array<Field, 4> fields{{{"records"}, {"hasMore"}, {"nextSince"}, {"serverSeq"}}};
    PullResponse v;
    if (auto ok =
            read_fields(r, "struct PullResponse", fields, v.records, v.has_more, v.next_since, v.server_seq);
        !ok)
        return std::unexpected(std::move(ok.error()));
    return v;
}

Result<AppliedRecord> AppliedRecord::read(Reader& r) {
    static constexpr std::array<Field, 2> fields{{{"recordUuid"}, {"version"}}};
    AppliedRecord v;
    if (auto ok = read_fields(r, "struct AppliedRecord", fields, v.record_uuid, v.version); !ok)
        return std::unexpected(std::move(ok.error()));
    return v;
}

Result<Conflict> Conflict::read(Reader& r) {
    // The false lets the server key be missing, so {"recordUuid":"b"} reads with an empty
    // optional. The array form still needs both elements: ["b"] is refused, ["b",null] passes.
    static constexpr std::array<Field, 2> fields{{{"recordUuid"}, {"server", false}}};
    Conflict v;
    if (auto ok = read_fields(r, "struct Conflict", fields, v.record_uuid, v.server); !ok)
        return std::unexpected(std::move(ok.error()));
    return v;
}

Result<PushResponse> PushResponse::read(Reader& r) {
    // Both lists are required even with nothing to report: the server must send [], as null is
    // refused.
    static constexpr std::array<Field, 3> fields{{{"applied"}, {"conflicts"}, {"serverSeq"}}};
    PushResponse v;
    if (auto ok = read_fields(r, "struct PushResponse", fields, v.applied, v.conflicts, v.server_seq); !ok)
        return std::unexpected(std::move(ok.error()));
    return v;
}

Result<StateResponse> StateResponse::read(Reader& r) {
    static constexpr std::array<Field, 3> fields{{{"serverSeq"}, {"serverTime"}, {"liveRecords"}}};
    StateResponse v;
    if (auto ok = read_fields(r, "struct StateResponse", fields, v.server_seq, v.server_time, v.live_records);
        !ok)
        return std::unexpected(std::move(ok.error()));
    return v;
}

// Unlike read, which may stop inside a larger document, this takes the entire body: anything but
// whitespace after the value is an error.
Result<ServerRecord> ServerRecord::deserialize(std::string_view body) {
    return read_whole<ServerRecord>(body);
}
Result<PullResponse> PullResponse::deserialize(std::string_view body) {
    return read_whole<PullResponse>(body);
}
Result<AppliedRecord> AppliedRecord::deserialize(std::string_view body) {
    return read_whole<AppliedRecord>(body);
}
Result<Conflict> Conflict::deserialize(std::string_view body) { return read_whole<Conflict>(body); }
Result<PushResponse> PushResponse::deserialize(std::string_view body) {
    return read_whole<PushResponse>(body);
}
Result<StateResponse> StateResponse::deserialize(std::string_view body) {
    return read_whole<StateResponse>(body);
}

}  // namespace sync::dto
}  // namespace zuv::store
