#pragma once

// One vault entry once its sealed blob is opened: its kind, the fixed field
// table of each kind, the typed field values and the entry itself, with the
// tidying, search text and wiping done to an entry before it is sealed again,
// and the payload codec (version byte 1, raw DEFLATE of compact JSON, sealed
// under the vault key bound to the record's uuid and kind).

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zuv/crypto/error.hpp"
#include "zuv/crypto/keys.hpp"
#include "zuv/crypto/secret.hpp"

namespace zuv::crypto {

enum class FieldType : std::uint8_t {
    Text = 0,
    Secret = 1,     // masked on the page, never searchable, never a fallback title
    Multiline = 2,  // edited over several lines; otherwise exactly like Text
    Bool = 3,       // yes/no, typed by record::parse_bool
};

// "text", "secret", "multiline", "bool": the form the page receives.
std::string_view as_str(FieldType type);

// One row of a kind's field table: constant data.
struct FieldDef {
    std::string_view key;    // the field's identifier in the payload
    std::string_view label;  // its display label
    FieldType ty;
    bool searchable;  // the value enters the search text
};

class EntryKind {
public:
    enum Value : std::uint8_t { Login = 0, Bank, Server, Game, Email, Website, Cdkey, Note, Other };

    constexpr EntryKind() = default;
    constexpr EntryKind(Value v) : v_(v) {}  // NOLINT: EntryKind::Note reads as an EntryKind

    // The nine kinds in numeric order.
    static const std::array<EntryKind, 9> ALL;

    // Exact, case-sensitive match with the nine names; anything else is Login.
    static EntryKind parse(std::string_view name);

    constexpr Value value() const { return v_; }
    // The lower-case name: the form in the database, on the wire, in the
    // payload and in the seal's associated data.
    std::string_view as_str() const;
    // The kind's rows in table order; Other has none.
    std::span<const FieldDef> fields() const;
    // The field keys a missing title is taken from, in order.
    std::span<const std::string_view> title_candidates() const;

    friend constexpr bool operator==(EntryKind, EntryKind) = default;
    friend std::ostream& operator<<(std::ostream& os, EntryKind k) { return os << k.as_str(); }

private:
    Value v_ = Login;
};

inline constexpr std::array<EntryKind, 9> EntryKind::ALL = {
    EntryKind::Login,   EntryKind::Bank,  EntryKind::Server, EntryKind::Game,  EntryKind::Email,
    EntryKind::Website, EntryKind::Cdkey, EntryKind::Note,   EntryKind::Other,
};

// The stored value of one field: text, secret (text too), bool or empty.
class FieldValue {
public:
    enum class Kind : std::uint8_t { Text = 0, Secret = 1, Bool = 2, Empty = 3 };

    FieldValue() = default;  // empty
    static FieldValue text(std::string s) { return FieldValue(Kind::Text, std::move(s), false); }
    static FieldValue secret(std::string s) { return FieldValue(Kind::Secret, std::move(s), false); }
    static FieldValue boolean(bool b) { return FieldValue(Kind::Bool, {}, b); }
    static FieldValue empty() { return {}; }

    Kind kind() const { return kind_; }
    // The text of a Text or Secret value (empty for the others).
    const std::string& str() const { return text_; }
    // The value of a Bool (false for the others).
    bool flag() const { return flag_; }

    // Text and Secret as stored (not trimmed), Bool as "true"/"false", Empty as "".
    std::string as_text() const;
    // Blank: Empty, or a Text/Secret whose text is empty after trimming. A Bool
    // is never blank.
    bool is_empty() const;
    // Wipes and empties the text of a Text or Secret value.
    void zeroize_in_place();

    friend bool operator==(const FieldValue&, const FieldValue&) = default;
    // Secret texts are never printed.
    friend std::ostream& operator<<(std::ostream& os, const FieldValue& v);

private:
    FieldValue(Kind k, std::string s, bool b) : kind_(k), text_(std::move(s)), flag_(b) {}

    Kind kind_ = Kind::Empty;
    std::string text_;
    bool flag_ = false;
};

// An opened entry. Callers fill the members (a new entry: its uuid and kind,
// everything else empty); the JSON keys are the member names, in this order.
struct EntryPayload {
    std::string uuid;
    EntryKind kind;
    std::string title;
    std::optional<std::string> category;  // never touched by normalize()
    std::vector<std::string> tags;
    std::string notes;
    std::map<std::string, FieldValue, std::less<>>
        fields;                   // by key, byte order; keys outside the table are kept
    std::int64_t created_at = 0;  // milliseconds since the Unix epoch, set by the caller
    std::int64_t updated_at = 0;

    // Types `value` by the kind's table and stores it under `key`: blank gives
    // Empty; a Bool row parse_bool(); a Secret row the value as given; a Text or
    // Multiline row, or a key outside the table, Text as given.
    void set_field(std::string_view key, std::string_view value);

    // Trims title, notes, tags and text values; sorts and de-duplicates the
    // tags; drops blank fields; derives a missing title from the kind's
    // candidates, else from the first field (in key order) that is not a secret
    // row. Fails with PayloadInvalid when no title can be found (the tidying
    // stays applied).
    std::expected<void, CryptoError> normalize();

    // Title, notes, tags, category and the searchable fields' values in table
    // order; blank pieces dropped; joined by line feeds; full Unicode lower case.
    std::string search_blob() const;

    // Wipes, then empties, title, notes, every tag and every text or secret
    // value. Keys, tag count, bools, category, uuid, kind and times stay.
    void zeroize_secrets();

    // The value under `key` unless absent or blank (a Bool is always given).
    const FieldValue* field(std::string_view key) const;
    // A non-blank Text/Secret as stored, or a Bool as "true"/"false".
    std::optional<std::string> text(std::string_view key) const;
    // A non-blank Text/Secret as stored; nothing for a Bool.
    std::optional<std::string> secret(std::string_view key) const;
    // The value of a Bool field; false otherwise.
    bool bool_field(std::string_view key) const;

    // The associated data of a payload seal: record label, uuid, ":", kind name.
    static std::string aad(std::string_view uuid, EntryKind kind);
    std::string own_aad() const { return aad(uuid, kind); }

    friend bool operator==(const EntryPayload&, const EntryPayload&) = default;
};

namespace record {

inline constexpr std::uint8_t kPayloadVersion = 1;

// True exactly when the text, trimmed and lower-cased, is one of "1", "y",
// "yes", "true", "是", "已兑换", "已使用".
bool parse_bool(std::string_view text);

// The version byte, then the raw DEFLATE (level 6) of the compact JSON.
std::expected<SecretBytes, CryptoError> encode_payload(const EntryPayload& payload);
// The strict reverse: refuses duplicate keys, unknown kinds and value forms,
// non-integer times and anything after the JSON object.
std::expected<EntryPayload, CryptoError> decode_payload(ByteView bytes);

// encode_payload(), sealed under the vault key bound to the payload's own
// uuid and kind (a fresh nonce each time).
std::expected<Bytes, CryptoError> seal_payload(const VaultKey& vault_key, const EntryPayload& payload);
// Opens with the associated data of the given uuid and kind (the stored
// record's columns), decodes, and requires the payload to name the same
// uuid and kind.
std::expected<EntryPayload, CryptoError> open_payload(const VaultKey& vault_key, ByteView blob,
                                                      std::string_view uuid, EntryKind kind);

namespace detail {
// The two halves of the codec around the JSON text: the version byte and
// the raw DEFLATE of a text, and the inflated text of such bytes. Both
// refuse sizes beyond zlib's 32-bit counts.
std::expected<SecretBytes, CryptoError> compress_text(std::string_view json);
std::expected<SecretBytes, CryptoError> inflate_text(ByteView bytes);
}  // namespace detail

}  // namespace record
}  // namespace zuv::crypto
