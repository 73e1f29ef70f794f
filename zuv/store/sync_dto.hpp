// The JSON records of record synchronisation.
//
// Read (answers of the server): `StateResponse`, `PullResponse` with its
// `ServerRecord`s, `PushResponse` with its `AppliedRecord`s and `Conflict`s.
// The push body's `RecordChange` is written by the model.
//
// The readers check JSON syntax and types only; identifiers, kinds, Base64
// texts, versions and times are kept as the server sent them. Every record
// is read in object form (camelCase keys, any order, unknown keys skipped, a
// known key twice refused) or in array form (the values in declaration
// order). A failed read hands back nothing but the error, whose text is
// "<message> at line L column C".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zuv/json/reader.hpp"
#include "zuv/store/model.hpp"

namespace zuv::store::sync::dto {

struct ServerRecord {
    std::string record_uuid;
    std::string kind;
    std::string payload;  // Base64 text, decoded by the engine
    std::int64_t version = 0;
    std::int64_t updated_at = 0;
    bool deleted = false;
    std::int64_t server_seq = 0;

    static json::Result<ServerRecord> read(json::Reader& r);
    static json::Result<ServerRecord> deserialize(std::string_view body);
    bool operator==(const ServerRecord&) const = default;
};

struct PullResponse {
    std::vector<ServerRecord> records;
    bool has_more = false;
    std::int64_t next_since = 0;
    std::int64_t server_seq = 0;

    static json::Result<PullResponse> read(json::Reader& r);
    static json::Result<PullResponse> deserialize(std::string_view body);
    bool operator==(const PullResponse&) const = default;
};

struct AppliedRecord {
    std::string record_uuid;
    std::int64_t version = 0;

    static json::Result<AppliedRecord> read(json::Reader& r);
    static json::Result<AppliedRecord> deserialize(std::string_view body);
    bool operator==(const AppliedRecord&) const = default;
};

struct Conflict {
    std::string record_uuid;
    // The server's copy; absent when the server sent null or nothing.
    std::optional<ServerRecord> server;

    static json::Result<Conflict> read(json::Reader& r);
    static json::Result<Conflict> deserialize(std::string_view body);
    bool operator==(const Conflict&) const = default;
};

struct PushResponse {
    std::vector<AppliedRecord> applied;
    std::vector<Conflict> conflicts;
    std::int64_t server_seq = 0;

    static json::Result<PushResponse> read(json::Reader& r);
    static json::Result<PushResponse> deserialize(std::string_view body);
    bool operator==(const PushResponse&) const = default;
};

struct StateResponse {
    std::int64_t server_seq = 0;
    std::int64_t server_time = 0;
    std::int64_t live_records = 0;

    static json::Result<StateResponse> read(json::Reader& r);
    static json::Result<StateResponse> deserialize(std::string_view body);
    bool operator==(const StateResponse&) const = default;
};

}  // namespace zuv::store::sync::dto
