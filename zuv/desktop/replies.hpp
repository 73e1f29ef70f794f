// The records the commands answer the page with, and the mappings that make
// them from the vault's own records. Each record writes one compact JSON
// object, keys in member order, every key always present (an absent value as
// null). No mapping opens a sealed payload or calls the server.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zuv/client/http.hpp"
#include "zuv/crypto/paste.hpp"
#include "zuv/crypto/record.hpp"
#include "zuv/crypto/secret.hpp"
#include "zuv/json/writer.hpp"
#include "zuv/store/model.hpp"
#include "zuv/store/store.hpp"

namespace zuv::desktop {

// A text of a reply that may be a secret (a field's value, the notes, the
// reply's JSON text): wiped, spare capacity included, when it is given back.
class WipedText : public std::string {
public:
    using std::string::string;
    WipedText() = default;
    WipedText(const std::string& text) : std::string(text) {}
    WipedText(std::string&& text) noexcept : std::string(std::move(text)) {}
    WipedText(const WipedText&) = default;
    WipedText(WipedText&&) noexcept = default;
    WipedText& operator=(const WipedText&) = default;
    WipedText& operator=(WipedText&&) noexcept = default;
    using std::string::operator=;
    ~WipedText() { crypto::wipe(*this); }
};

// The Chinese label of a kind ("登录口令" for login, ...).
std::string_view kind_label(crypto::EntryKind kind);

// The text before the first line feed (and a carriage return right before
// it); the whole text when it has none.
std::string_view first_line(std::string_view text);

// Writes a list of records as a JSON array.
template <class T>
std::string serialize_list(const std::vector<T>& items) {
    json::Writer out;
    out.begin_array();
    for (const auto& item : items) item.serialize(out);
    out.end_array();
    return out.take();
}

struct EntrySummary {
    std::string uuid;
    std::string kind;  // as stored
    std::string kind_label;
    std::string title;  // the first line of the stored search text
    std::string sync_state;
    bool deleted = false;
    std::int64_t updated_at = 0;

    void serialize(json::Writer& out) const;
    std::string serialize() const;
};

struct FieldDto {
    std::string key;
    std::string label;
    std::string ty;
    WipedText value;
    bool secret = false;

    void serialize(json::Writer& out) const;
};

struct EntryDetail {
    std::string uuid;
    std::string kind;
    std::string title;
    std::optional<std::string> category;
    std::vector<std::string> tags;
    WipedText notes;
    std::vector<FieldDto> fields;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::int64_t version = 0;

    void serialize(json::Writer& out) const;
    std::string serialize() const;
};

struct FieldDefDto {
    std::string key;
    std::string label;
    std::string ty;
    bool searchable = false;

    void serialize(json::Writer& out) const;
};

struct KindDto {
    std::string value;
    std::string label;
    std::vector<FieldDefDto> fields;

    void serialize(json::Writer& out) const;
};

struct PasteFieldDto {
    std::string key;
    std::string label;
    bool secret = false;

    void serialize(json::Writer& out) const;
};

struct PasteUnplacedDto {
    WipedText line;    // the pasted line, its value with it
    WipedText reason;  // may quote the value

    void serialize(json::Writer& out) const;
};

struct PastePreviewDto {
    std::string kind;
    std::optional<std::string> switched_from;
    std::string title;
    std::optional<std::string> category;
    std::vector<std::string> tags;
    WipedText notes;
    std::map<std::string, WipedText> fields;  // the page reads it as a map
    std::vector<PasteFieldDto> placed;
    std::vector<PasteUnplacedDto> unplaced;
    bool needs_title = false;
    std::optional<std::string> suggested_kind;

    void serialize(json::Writer& out) const;
    std::string serialize() const;
};

struct RememberedDto {
    std::string login_name;
    std::int64_t saved_at = 0;

    void serialize(json::Writer& out) const;
    std::string serialize() const;
};

struct DeviceDto {
    std::int64_t device_id = 0;
    std::string device_name;
    std::string platform;
    std::int64_t last_seen_at = 0;
    bool revoked = false;
    bool current = false;

    void serialize(json::Writer& out) const;
};

struct ConflictDto {
    std::string uuid;
    std::string title;
    std::int64_t server_version = 0;
    bool server_deleted = false;
    std::int64_t detected_at = 0;

    void serialize(json::Writer& out) const;
};

struct UpdateDto {
    bool available = false;
    std::string version;
    std::string current_version;
    std::string notes;

    void serialize(json::Writer& out) const;
    std::string serialize() const;
};

namespace commands {

// An opened entry with the three numbers the command passes.
EntryDetail to_detail(const crypto::EntryPayload& payload, std::int64_t version, std::int64_t created_at,
                      std::int64_t updated_at);

// A recognised paste; `requested` is the kind the command was asked for.
PastePreviewDto to_preview(const crypto::paste::PasteResult& result, crypto::EntryKind requested);

// A row of the vault list; its texts are taken over.
EntrySummary to_summary(store::LocalRecord&& row);

// A conflict row, titled from the stored record under the store lock the
// caller holds.
ConflictDto to_conflict(const store::ConflictRecord& conflict, store::Store& store);

DeviceDto to_device(const client::DeviceView& device);

// The command entry_kinds: the nine kinds in catalogue order.
std::vector<KindDto> entry_kinds();

}  // namespace commands
}  // namespace zuv::desktop
