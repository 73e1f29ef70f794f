/*
 * Builds the replies for the page in two steps: the functions in `commands` copy or move vault,
 * paste and device data into plain reply structs, and the `serialize` methods write those structs
 * as JSON. A nested record writes into the `json::Writer` of its parent, so a whole reply grows in
 * one buffer; the overloads without arguments go through `one`, which supplies that buffer.
 * Nothing is shared between calls except a constant label table. Two mappings have effects or
 * needs beyond their result: `to_summary` empties parts of its row, and `to_conflict` reads the
 * store.
 */
#include "zuv/desktop/replies.hpp"

#include <array>

namespace zuv::desktop {

namespace {

// Indexed by `EntryKind::value()`, so the order here must follow those numbers, 0 to 8. Inserting
// or moving a label shifts the text of the kinds behind it without a compile error.
constexpr std::array<std::string_view, 9> kKindLabels = {
    "登录口令", "银行信息", "服务器连接", "游戏账号", "邮箱", "网址", "CDKEY", "安全笔记", "其他",
};

// Writes exactly one value, which is what a caller needs after `out.key(...)`: a present but empty
// text becomes "", and only an absent one becomes null.
void optional_string(json::Writer& out, const std::optional<std::string>& value) {
    if (value)
        out.string(*value);
    else
        out.null();
}

void strings(json::Writer& out, const std::vector<std::string>& values) {
    out.begin_array();
    for (const auto& v : values) out.string(v);
    out.end_array();
}

// Works for any record with a `serialize(json::Writer&) const`; the argument-less overloads call
// it, and it calls back into the overload that takes the writer.
template <class T>
std::string one(const T& record) {
    json::Writer out;
    record.serialize(out);
    return out.take();
}

// Whether the kind's table has a secret row under `key`.
bool is_secret_row(crypto::EntryKind kind, std::string_view key) {
    for (const auto& def : kind.fields())
        if (def.key == key) return def.ty == crypto::FieldType::Secret;
    // A key the kind's table doesn't list counts as not secret.
    return false;
}

}  // namespace

// The index isn't range-checked, so a kind with value 9 or more would read past the table; a new
// kind needs its label added first.
std::string_view kind_label(crypto::EntryKind kind) { return kKindLabels[kind.value()]; }

// Returns a view into `text`, so the result lives only as long as the caller's buffer; the
// mappings below copy it into a string at once. "ab\r\ncd" has its line feed at 3, is cut to
// "ab\r" and then to "ab". Without a line feed a trailing carriage return stays.
std::string_view first_line(std::string_view text) {
    auto end = text.find('\n');
    if (end == std::string_view::npos) return text;
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

void EntrySummary::serialize(json::Writer& out) const {
    out.begin_object();
    out.key("uuid").string(uuid);
    out.key("kind").string(kind);
    // Inside this method the name means the member string, which hides the free function
    // `kind_label`.
    out.key("kind_label").string(kind_label);
    out.key("title").string(title);
    out.key("sync_state").string(sync_state);
    out.key("deleted").boolean(deleted);
    out.key("updated_at").integer(updated_at);
    out.end_object();
}
std::string EntrySummary::serialize() const { return one(*this); }

void FieldDto::serialize(json::Writer& out) const {
    out.begin_object();
    out.key("key").string(key);
    out.key("label").string(label);
    out.key("ty").string(ty);
    out.key("value").string(value);
    // The flag only accompanies the value: the text is written in full even when this is true.
    out.key("secret").boolean(secret);
    out.end_object();
}

void EntryDetail::serialize(json::Writer& out) const {
    out.begin_object();
    out.key("uuid").string(uuid);
    out.key("kind").string(kind);
    out.key("title").string(title);
    out.key("category");
    optional_string(out, category);
    out.key("tags");
    strings(out, tags);
    out.key("notes").string(notes);
    out.key("fields").begin_array();
    for (const auto& f : fields) f.serialize(out);
    out.end_array();
    out.key("created_at").integer(created_at);
    out.key("updated_at").integer(updated_at);
    out.key("version").integer(version);
    out.end_object();
}
std::string EntryDetail::serialize() const { return one(*this); }

void FieldDefDto::serialize(json::Writer& out) const {
    out.begin_object();
    out.key("key").string(key);
    out.key("label").string(label);
    out.key("ty").string(ty);
    out.key("searchable").boolean(searchable);
    out.end_object();
}

void KindDto::serialize(json::Writer& out) const {
    out.begin_object();
    out.key("value").string(value);
    out.key("label").string(label);
    out.key("fields").begin_array();
    for (const auto& f : fields) f.serialize(out);
    out.end_array();
    out.end_object();
}

void PasteFieldDto::serialize(json::Writer& out) const {
    out.begin_object();
    out.key("key").string(key);
    out.key("label").string(label);
    out.key("secret").boolean(secret);
    out.end_object();
}

void PasteUnplacedDto::serialize(json::Writer& out) const {
    out.begin_object();
    out.key("line").string(line);
    out.key("reason").string(reason);
    out.end_object();
}

void PastePreviewDto::serialize(json::Writer& out) const {
    out.begin_object();
    out.key("kind").string(kind);
    out.key("switched_from");
    optional_string(out, switched_from);
    out.key("title").string(title);
    out.key("category");
    optional_string(out, category);
    out.key("tags");
    strings(out, tags);
    out.key("notes").string(notes);
    out.key("fields").begin_object();
    // The map is sorted by key, so these come out in byte order of the keys, not in the order of
    // the kind's table.
    for (const auto& [k, v] : fields) out.key(k).string(v);
    out.end_object();
    out.key("placed").begin_array();
    for (const auto& p : placed) p.serialize(out);
    out.end_array();
    out.key("unplaced").begin_array();
    for (const auto& u : unplaced) u.serialize(out);
    out.end_array();
    out.key("needs_title").boolean(needs_title);
    out.key("suggested_kind");
    optional_string(out, suggested_kind);
    out.end_object();
}
std::string PastePreviewDto::serialize() const { return one(*this); }

void RememberedDto::serialize(json::Writer& out) const {
    out.begin_object();
    out.key("login_name").string(login_name);
    out.key("saved_at").integer(saved_at);
    out.end_object();
}
std::string RememberedDto::serialize() const { return one(*this); }

void DeviceDto::serialize(json::Writer& out) const {
    out.begin_object();
    out.key("device_id").integer(device_id);
    out.key("device_name").string(device_name);
    out.key("platform").string(platform);
    out.key("last_seen_at").integer(last_seen_at);
    out.key("revoked").boolean(revoked);
    out.key("current").boolean(current);
    out.end_object();
}

void ConflictDto::serialize(json::Writer& out) const {
    out.begin_object();
    out.key("uuid").string(uuid);
    out.key("title").string(title);
    out.key("server_version").integer(server_version);
    out.key("server_deleted").boolean(server_deleted);
    out.key("detected_at").integer(detected_at);
    out.end_object();
}

void UpdateDto::serialize(json::Writer& out) const {
    out.begin_object();
    out.key("available").boolean(available);
    out.key("version").string(version);
    out.key("current_version").string(current_version);
    out.key("notes").string(notes);
    out.end_object();
}
std::string UpdateDto::serialize() const { return one(*this); }

namespace commands {

// Goes by the kind's field table, not by what the payload holds: each table row gives one field in
// table order, and a payload value under a key outside the table doesn't appear.
EntryDetail to_detail(const crypto::EntryPayload& payload, std::int64_t version, std::int64_t created_at,
                      std::int64_t updated_at) {
    EntryDetail d;
    d.uuid = payload.uuid;
    d.kind = std::string(payload.kind.as_str());
    d.title = payload.title;
    d.category = payload.category;
    d.tags = payload.tags;
    d.notes = payload.notes;
    d.fields.reserve(payload.kind.fields().size());
    for (const auto& def : payload.kind.fields()) {
        FieldDto f;
        f.key = std::string(def.key);
        f.label = std::string(def.label);
        f.ty = std::string(crypto::as_str(def.ty));
        const crypto::FieldValue* value = payload.field(def.key);
        // A row the payload has no value for keeps an empty text, so the page still gets its key,
        // label and type.
        if (value) f.value = value->as_text();
        // Either side is enough: a value stored as secret stays marked even where the table gives
        // the row another type.
        f.secret = def.ty == crypto::FieldType::Secret ||
                   (value && value->kind() == crypto::FieldValue::Kind::Secret);
        d.fields.push_back(std::move(f));
    }
    d.created_at = created_at;
    d.updated_at = updated_at;
    d.version = version;
    return d;
}

PastePreviewDto to_preview(const crypto::paste::PasteResult& result, crypto::EntryKind requested) {
    const crypto::EntryPayload& payload = result.payload;
    const crypto::EntryKind kind = payload.kind;
    PastePreviewDto p;
    p.kind = std::string(kind.as_str());
    // Set only when the paste was recognised as another kind than the one asked for; it then names
    // the requested kind, while `kind` names the recognised one.
    if (requested != kind) p.switched_from = std::string(requested.as_str());
    p.title = payload.title;
    p.category = payload.category;
    p.tags = payload.tags;
    p.notes = payload.notes;
    for (const auto& def : kind.fields()) {
        // Unlike `to_detail`, rows without a value are left out: with five table rows and two
        // values, the map has two keys.
        if (const crypto::FieldValue* value = payload.field(def.key))
            p.fields.emplace(std::string(def.key), value->as_text());
    }
    // Secrecy is looked up in the table of the recognised kind, not the requested one, since the
    // placed keys belong to that kind.
    for (const auto& placed : result.placed)
        p.placed.push_back({placed.key, placed.label, is_secret_row(kind, placed.key)});
    for (const auto& unplaced : result.unplaced) p.unplaced.push_back({unplaced.line, unplaced.reason});
    p.needs_title = result.needs_title;
    if (result.suggested_kind) p.suggested_kind = std::string(result.suggested_kind->as_str());
    return p;
}

EntrySummary to_summary(store::LocalRecord&& row) {
    EntrySummary s;
    // Must run before `row.kind` is moved from below; afterwards the parse would see an
    // unspecified text.
    s.kind_label = std::string(kind_label(crypto::EntryKind::parse(row.kind)));
    s.title = std::string(first_line(row.search_text));
    s.sync_state = std::string(row.sync_state.as_str());
    s.uuid = std::move(row.record_uuid);
    s.kind = std::move(row.kind);
    s.deleted = row.deleted;
    s.updated_at = row.updated_at;
    return s;
}

ConflictDto to_conflict(const store::ConflictRecord& conflict, store::Store& store) {
    ConflictDto c;
    c.uuid = conflict.record_uuid;
    // The fallback title, kept when the lookup gives no record or the record's search text is
    // empty.
    c.title = conflict.record_uuid;
    // The order of the tests matters: each one makes the next dereference valid.
    if (auto stored = store.get_record(conflict.record_uuid);
        stored && *stored && !(*stored)->search_text.empty())
        c.title = std::string(first_line((*stored)->search_text));
    c.server_version = conflict.server_version;
    c.server_deleted = conflict.server_deleted;
    c.detected_at = conflict.detected_at;
    return c;
}

DeviceDto to_device(const client::DeviceView& device) {
    // Filled by position, so this order must match the members of `DeviceDto`. Swapping the two
    // flags at the end would still compile.
    return {device.device_id,    device.device_name, device.platform,
            device.last_seen_at, device.revoked,     device.current};
}

std::vector<KindDto> entry_kinds() {
    std::vector<KindDto> kinds;
    for (crypto::EntryKind kind : crypto::EntryKind::ALL) {
        KindDto k{std::string(kind.as_str()), std::string(kind_label(kind)), {}};
        // Also positional: key, label and type are all strings, so a mix-up here would go
        // unnoticed by the compiler.
        for (const auto& def : kind.fields())
            k.fields.push_back({std::string(def.key), std::string(def.label),
                                std::string(crypto::as_str(def.ty)), def.searchable});
        kinds.push_back(std::move(k));
    }
    return kinds;
}

}  // namespace commands
}  // namespace zuv::desktop
