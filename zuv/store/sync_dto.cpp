#include "zuv/store/sync_dto.hpp"

#include <array>

namespace zuv::store {

namespace {

using json::Field;
using json::Reader;
using json::Result;

// Reads one field value into `slot`, for the per-field callbacks below.
Result<void> into(Reader& r, std::string& slot) {
    auto v = r.read_string();
    if (!v) return std::unexpected(std::move(v.error()));
    slot = std::move(*v);
    return {};
}

Result<void> into(Reader& r, std::int64_t& slot) {
    auto v = r.read_i64();
    if (!v) return std::unexpected(std::move(v.error()));
    slot = *v;
    return {};
}

Result<void> into(Reader& r, bool& slot) {
    auto v = r.read_bool();
    if (!v) return std::unexpected(std::move(v.error()));
    slot = *v;
    return {};
}

template <class T>
Result<void> into(Reader& r, std::vector<T>& slot) {
    auto v = json::read_list<T>(r, [](Reader& rr) { return T::read(rr); });
    if (!v) return std::unexpected(std::move(v.error()));
    slot = std::move(*v);
    return {};
}

template <class T>
Result<void> into(Reader& r, std::optional<T>& slot) {
    auto null = r.read_null_if_present();
    if (!null) return std::unexpected(std::move(null.error()));
    if (*null) {
        slot.reset();
        return {};
    }
    auto v = T::read(r);
    if (!v) return std::unexpected(std::move(v.error()));
    slot = std::move(*v);
    return {};
}

// Reads a record whose members, in declaration order, are the `slots`.
template <std::size_t N, class... Slots>
Result<void> read_fields(Reader& r, std::string_view name, const std::array<Field, N>& fields, Slots&... slots) {
    static_assert(sizeof...(Slots) == N);
    auto seen = json::read_record(r, name, fields, [&](std::size_t index) -> Result<void> {
        Result<void> out;
        std::size_t i = 0;
        // Reads the slot whose position is `index`.
        ((i++ == index ? (out = into(r, slots), 0) : 0), ...);
        return out;
    });
    if (!seen) return std::unexpected(std::move(seen.error()));
    return {};
}

template <class T>
Result<T> whole(std::string_view body) {
    return json::read_document<T>(body, [](Reader& r) { return T::read(r); });
}

}  // namespace

namespace sync::dto {

Result<ServerRecord> ServerRecord::read(Reader& r) {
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
    if (auto ok = read_fields(r, "struct PullResponse", fields, v.records, v.has_more, v.next_since, v.server_seq);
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
    static constexpr std::array<Field, 2> fields{{{"recordUuid"}, {"server", false}}};
    Conflict v;
    if (auto ok = read_fields(r, "struct Conflict", fields, v.record_uuid, v.server); !ok)
        return std::unexpected(std::move(ok.error()));
    return v;
}

Result<PushResponse> PushResponse::read(Reader& r) {
    static constexpr std::array<Field, 3> fields{{{"applied"}, {"conflicts"}, {"serverSeq"}}};
    PushResponse v;
    if (auto ok = read_fields(r, "struct PushResponse", fields, v.applied, v.conflicts, v.server_seq); !ok)
        return std::unexpected(std::move(ok.error()));
    return v;
}

Result<StateResponse> StateResponse::read(Reader& r) {
    static constexpr std::array<Field, 3> fields{{{"serverSeq"}, {"serverTime"}, {"liveRecords"}}};
    StateResponse v;
    if (auto ok = read_fields(r, "struct StateResponse", fields, v.server_seq, v.server_time, v.live_records); !ok)
        return std::unexpected(std::move(ok.error()));
    return v;
}

Result<ServerRecord> ServerRecord::deserialize(std::string_view body) { return whole<ServerRecord>(body); }
Result<PullResponse> PullResponse::deserialize(std::string_view body) { return whole<PullResponse>(body); }
Result<AppliedRecord> AppliedRecord::deserialize(std::string_view body) { return whole<AppliedRecord>(body); }
Result<Conflict> Conflict::deserialize(std::string_view body) { return whole<Conflict>(body); }
Result<PushResponse> PushResponse::deserialize(std::string_view body) { return whole<PushResponse>(body); }
Result<StateResponse> StateResponse::deserialize(std::string_view body) { return whole<StateResponse>(body); }

}  // namespace sync::dto
}  // namespace zuv::store
