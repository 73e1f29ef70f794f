/*
 * Holds the rules for one vault entry and turns it into sealed bytes and back. Field tables for
 * each kind decide how a value is typed and which fields go into the search text, and short key
 * lists say which may supply a title. An entry is filled through set_field and tidied by
 * normalize, then written as JSON, compressed behind a version byte and sealed with its uuid and
 * kind as associated data. Opening runs these steps backwards and compares the uuid and kind found
 * inside with those asked for. Many working copies of entry text are wiped before release, so the
 * order of copying, wiping and moving matters.
 */
#include "zuv/crypto/record.hpp"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <limits>

#include "zuv/crypto/aead.hpp"
#include "zuv/crypto/labels.hpp"
#include "zuv/crypto/text.hpp"
#include "zuv/json/reader.hpp"
#include "zuv/json/utf8.hpp"
#include "zuv/json/writer.hpp"

namespace zuv::crypto {

namespace {

using T = FieldType;

// A row gives the key, the label, the type and whether the field goes into the search text. Values
// are stored under the key, so renaming one leaves existing values without a row: they still load,
// but drop out of the search text.
constexpr FieldDef kLoginFields[] = {
    {"username", "用户名", T::Text, true},
    {"password", "密码", T::Secret, false},
    {"urls", "网址", T::Multiline, true},
    {"totp_secret", "TOTP 密钥", T::Secret, false},
};
// Type and search flag are independent: expiry is plain text and still not searched. phone is a
// Secret, which also keeps it from becoming a title.
constexpr FieldDef kBankFields[] = {
    {"bank_name", "开户行", T::Text, true},       {"account_name", "开户人", T::Text, true},
    {"account_no", "银行账号", T::Secret, false}, {"card_no", "卡号", T::Secret, false},
    {"card_type", "卡种", T::Text, true},         {"expiry", "有效期", T::Text, false},
    {"cvv", "安全码 CVV", T::Secret, false},      {"pin", "取款密码", T::Secret, false},
    {"branch", "开户网点", T::Text, true},        {"phone", "预留手机号", T::Secret, false},
    {"online_url", "网银地址", T::Text, true},
};
// port is text, not a number, so it is kept as typed, with a plus sign or leading zeros.
constexpr FieldDef kServerFields[] = {
    {"host", "主机 / IP", T::Text, true},         {"port", "端口", T::Text, true},
    {"protocol", "协议", T::Text, true},          {"username", "用户名", T::Text, true},
    {"password", "密码", T::Secret, false},       {"auth_type", "认证方式", T::Text, true},
    {"private_key", "私钥", T::Multiline, false}, {"passphrase", "私钥口令", T::Secret, false},
    {"jump_host", "跳板机", T::Text, true},       {"console_url", "控制台地址", T::Text, true},
};
constexpr FieldDef kGameFields[] = {
    {"platform", "平台", T::Text, true},
    {"game_name", "游戏名", T::Text, true},
    {"account", "账号", T::Text, true},
    {"password", "密码", T::Secret, false},
    {"email", "绑定邮箱", T::Text, true},
    {"phone", "绑定手机", T::Secret, false},
    {"region", "区服", T::Text, true},
    {"character_id", "角色 ID", T::Text, true},
    {"bind_info", "绑定信息（密保等）", T::Multiline, false},
};
constexpr FieldDef kEmailFields[] = {
    {"address", "邮箱地址", T::Text, true},      {"password", "密码 / 授权码", T::Secret, false},
    {"imap_host", "IMAP 服务器", T::Text, true}, {"imap_port", "IMAP 端口", T::Text, true},
    {"smtp_host", "SMTP 服务器", T::Text, true}, {"smtp_port", "SMTP 端口", T::Text, true},
    {"security", "加密方式", T::Text, true},     {"recovery_email", "备用邮箱", T::Text, true},
};
// url is a Text field, unlike the Multiline urls of a login, so the title list that the two kinds
// share names both keys.
constexpr FieldDef kWebsiteFields[] = {
    {"url", "网址", T::Text, true},
    {"username", "用户名", T::Text, true},
    {"password", "密码", T::Secret, false},
    {"otp", "二次验证", T::Secret, false},
    {"register_email", "注册邮箱", T::Text, true},
};
// redeemed is the only Bool row in these tables, so it is the only field whose words go through
// parse_bool.
constexpr FieldDef kCdkeyFields[] = {
    {"key", "CDKEY", T::Secret, false},          {"product", "产品 / 游戏", T::Text, true},
    {"platform", "平台", T::Text, true},         {"redeemed", "是否已兑换", T::Bool, false},
    {"redeemed_at", "兑换时间", T::Text, false}, {"bound_account", "绑定账号", T::Text, true},
    {"expires_at", "有效期", T::Text, false},
};
constexpr FieldDef kNoteFields[] = {
    {"body", "内容", T::Multiline, false},
};

// login and website share one candidate list.
constexpr std::string_view kUrlCandidates[] = {"url", "urls", "username"};
// The lists are in order of preference: the first key with a value gives the title. normalize does
// not look at the type of a candidate, so a Secret key must not be added here; its value would
// become the title and enter the search text.
constexpr std::string_view kBankCandidates[] = {"bank_name", "account_name"};
constexpr std::string_view kServerCandidates[] = {"host", "console_url"};
constexpr std::string_view kGameCandidates[] = {"game_name", "account"};
constexpr std::string_view kEmailCandidates[] = {"address"};
constexpr std::string_view kCdkeyCandidates[] = {"product", "platform"};
// A body can run over many lines; normalize takes just the first as title.
constexpr std::string_view kNoteCandidates[] = {"body"};

// The order must match both EntryKind::ALL and the numeric values of the kinds, because
// kind_from_name maps an index to ALL and as_str uses the value as an index. The names also go
// into the JSON and the associated data, so changing one would keep entries sealed earlier from
// opening.
constexpr std::string_view kKindNames[] = {"login",   "bank",  "server", "game", "email",
                                           "website", "cdkey", "note",   "other"};

// Matches the stored spelling exactly, case included. An unknown name is left to the caller:
// EntryKind::parse falls back to Login, read_kind reports an error.
std::optional<EntryKind> kind_from_name(std::string_view name) {
    for (std::size_t i = 0; i < std::size(kKindNames); ++i) {
        if (kKindNames[i] == name) return EntryKind::ALL[i];
    }
    return std::nullopt;
}

// Null for a key that the kind does not list, which for Other is any key. The pointer leads into a
// constant table and stays valid for the whole run.
const FieldDef* row_of(EntryKind kind, std::string_view key) {
    for (const auto& row : kind.fields()) {
        if (row.key == key) return &row;
    }
    return nullptr;
}

// The first line of a text (up to its first line feed, a carriage return
// right before it dropped too), trimmed.
std::string first_line(std::string_view s) {
    if (auto lf = s.find('\n'); lf != std::string_view::npos) s = s.substr(0, lf);
    return std::string(text::trim(s));
}

// The view points into the string itself, so the trimmed copy has to be made before the wipe.
// Replacing the string without the wipe could leave the old text in freed memory.
void trim_in_place(std::string& s) {
    const std::string_view t = text::trim(s);
    // Trimming only shortens, so equal sizes mean that there is nothing to do.
    if (t.size() == s.size()) return;
    std::string trimmed(t);
    wipe(s);
    s = std::move(trimmed);
}

}  // namespace

std::string_view as_str(FieldType type) {
    switch (type) {
        case FieldType::Text:
            return "text";
        case FieldType::Secret:
            return "secret";
        case FieldType::Multiline:
            return "multiline";
        case FieldType::Bool:
            return "bool";
    }
    // Reached only by a value outside the enumeration.
    return "text";
}

EntryKind EntryKind::parse(std::string_view name) { return kind_from_name(name).value_or(EntryKind::Login); }

std::string_view EntryKind::as_str() const { return kKindNames[v_]; }

// The spans refer to the constant tables above and may be kept. Other has no rows, so set_field
// takes its values as plain text and none of its fields reach the search text.
std::span<const FieldDef> EntryKind::fields() const {
    switch (v_) {
        case Login:
            return kLoginFields;
        case Bank:
            return kBankFields;
        case Server:
            return kServerFields;
        case Game:
            return kGameFields;
        case Email:
            return kEmailFields;
        case Website:
            return kWebsiteFields;
        case Cdkey:
            return kCdkeyFields;
        case Note:
            return kNoteFields;
        case Other:
            return {};
    }
    return {};
}

// An empty list, as for Other, sends normalize straight on to its walk over all fields.
std::span<const std::string_view> EntryKind::title_candidates() const {
    switch (v_) {
        case Login:
        case Website:
            return kUrlCandidates;
        case Bank:
            return kBankCandidates;
        case Server:
            return kServerCandidates;
        case Game:
            return kGameCandidates;
        case Email:
            return kEmailCandidates;
        case Cdkey:
            return kCdkeyCandidates;
        case Note:
            return kNoteCandidates;
        case Other:
            return {};
    }
    return {};
}

// Returns a copy, for secrets too, so wiping it is up to the caller; normalize does so after
// taking a title from a candidate.
std::string FieldValue::as_text() const {
    switch (kind_) {
        case Kind::Text:
        case Kind::Secret:
            return text_;
        case Kind::Bool:
            return flag_ ? "true" : "false";
        case Kind::Empty:
            return {};
    }
    return {};
}

// A Bool counts as filled even when it is false. Otherwise normalize would delete a stored false
// and field would hide it.
bool FieldValue::is_empty() const {
    switch (kind_) {
        case Kind::Text:
        case Kind::Secret:
            return text::is_blank(text_);
        case Kind::Bool:
            return false;
        case Kind::Empty:
            return true;
    }
    return true;
}

// The kind stays as it was, and normalize relies on that when it rebuilds the value right after
// this call.
void FieldValue::zeroize_in_place() {
    if (kind_ == Kind::Text || kind_ == Kind::Secret) wipe(text_);
}

// A secret is printed as its length, for example secret(<7 bytes>) for "hunter2", and not as its
// text.
std::ostream& operator<<(std::ostream& os, const FieldValue& v) {
    switch (v.kind_) {
        case FieldValue::Kind::Text:
            return os << "text(\"" << v.text_ << "\")";
        case FieldValue::Kind::Secret:
            return os << "secret(<" << v.text_.size() << " bytes>)";
        case FieldValue::Kind::Bool:
            return os << "bool(" << (v.flag_ ? "true" : "false") << ")";
        case FieldValue::Kind::Empty:
            return os << "empty";
    }
    return os;
}

// The kind's table decides the type, so kind must be set before the fields are. The same key can
// get another type under another kind: redeemed is a Bool for Cdkey and plain text for Other.
void EntryPayload::set_field(std::string_view key, std::string_view value) {
    const FieldDef* row = row_of(kind, key);
    FieldValue typed;
    // Blank is tested first, so a blank value for a Bool becomes Empty and not false. The key
    // stays in the map as Empty until normalize drops it.
    if (text::is_blank(value)) {
        typed = FieldValue::empty();
    } else if (row != nullptr && row->ty == FieldType::Bool) {
        typed = FieldValue::boolean(record::parse_bool(value));
    } else if (row != nullptr && row->ty == FieldType::Secret) {
        typed = FieldValue::secret(std::string(value));
    } else {
        // Multiline values and keys without a row are stored as Text too.
        typed = FieldValue::text(std::string(value));
    }
    if (auto it = fields.find(key); it != fields.end()) {
        // Wiped first, because assigning over the value would give up the old text without
        // clearing it.
        it->second.zeroize_in_place();
        it->second = std::move(typed);
    } else {
        fields.emplace(std::string(key), std::move(typed));
    }
}

// Brings the entry into a tidy form: trimmed text, sorted tags, no empty fields and a title.
// Fields are cleaned before a title is looked for, so it comes from trimmed values. It fails only
// when there is neither a title nor a field that may supply one, and the other changes have been
// made by then.
std::expected<void, CryptoError> EntryPayload::normalize() {
    trim_in_place(title);
    trim_in_place(notes);

    for (auto& tag : tags) trim_in_place(tag);
    // This follows the trimming so that a tag of spaces is dropped too, and the sort precedes
    // std::unique, which removes only neighbouring repeats. " work", "travel", "work" and a blank
    // tag end up as "travel", "work".
    std::erase_if(tags, [](const std::string& t) { return t.empty(); });
    std::sort(tags.begin(), tags.end());
    tags.erase(std::unique(tags.begin(), tags.end()), tags.end());

    // The iterator moves in the body, because erase invalidates the one it is given and returns
    // the next.
    for (auto it = fields.begin(); it != fields.end();) {
        FieldValue& v = it->second;
        if (v.kind() == FieldValue::Kind::Text || v.kind() == FieldValue::Kind::Secret) {
            // Works on a copy, so that the stored text can be wiped before the trimmed one takes
            // its place.
            std::string s = v.str();
            trim_in_place(s);
            v.zeroize_in_place();
            v = v.kind() == FieldValue::Kind::Text ? FieldValue::text(std::move(s))
                                                   : FieldValue::secret(std::move(s));
        }
        if (v.is_empty()) {
            it = fields.erase(it);
        } else {
            ++it;
        }
    }

    if (!title.empty()) return {};

    for (std::string_view candidate : kind.title_candidates()) {
        if (const FieldValue* v = field(candidate)) {
            std::string text = v->as_text();  // a copy of the whole value
            // The value was trimmed above and is not empty, so its first line has text in it and
            // the title cannot come out blank.
            title = first_line(text);
            wipe(text);
            return {};
        }
    }
    // The second try goes through the fields in key order and takes the first one that is not a
    // Secret row. A Cdkey entry with just key and redeemed has no candidate filled, passes over
    // the secret key and gets "true" or "false" as its title.
    for (const auto& [key, value] : fields) {
        const FieldDef* row = row_of(kind, key);
        if (row != nullptr && row->ty == FieldType::Secret) continue;
        // Before "::" the name text means the namespace, even though a local string of that name
        // is in scope.
        if (const std::string text = value.as_text(); !text::is_blank(text)) {
            title = first_line(text);
            return {};
        }
    }
    // Reached by an entry that has no fields left, or Secret rows alone.
    return std::unexpected(CryptoError::payload_invalid("标题为空，而且没有任何可以当作名字的字段"));
}

// The pieces are joined with line feeds, so a keyword typed on one line does not match across two
// of them. A login titled "GitHub" with the user name "Octo" gives "github" and "octo" on two
// lines; its password stays out because that row is not flagged.
std::string EntryPayload::search_blob() const {
    std::string joined;
    auto add = [&](std::string_view piece) {
        if (text::is_blank(piece)) return;
        if (!joined.empty()) joined += '\n';
        joined += piece;
    };
    add(title);
    add(notes);
    for (const auto& tag : tags) add(tag);
    if (category) add(*category);
    for (const auto& row : kind.fields()) {
        if (!row.searchable) continue;
        if (const FieldValue* v = field(row.key)) add(v->as_text());
    }
    // An entry too large for the case mapping gets no search text (it is
    // listed, not found by keyword) rather than a text cut short.
    auto lowered = text::to_lower(joined);
    return lowered ? std::move(*lowered) : std::string();
}

// Meant for an entry that is done with: title, notes, tags and field texts are wiped in place, so
// it no longer serves as an entry afterwards.
void EntryPayload::zeroize_secrets() {
    for (auto& [key, value] : fields) value.zeroize_in_place();
    wipe(notes);
    wipe(title);
    for (auto& tag : tags) wipe(tag);
}

// Null stands for a missing key, an Empty value and blank text alike, so callers need no second
// check. The pointer leads into the map: set_field on the same key changes the value it points to,
// and erasing the key, as normalize may do, makes it invalid.
const FieldValue* EntryPayload::field(std::string_view key) const {
    auto it = fields.find(key);
    if (it == fields.end() || it->second.is_empty()) return nullptr;
    return &it->second;
}

std::optional<std::string> EntryPayload::text(std::string_view key) const {
    if (const FieldValue* v = field(key)) return v->as_text();
    return std::nullopt;
}

// Text values are returned as well as Secret ones, so the caller need not know how the value was
// typed. A Bool has no text and gives nothing.
std::optional<std::string> EntryPayload::secret(std::string_view key) const {
    const FieldValue* v = field(key);
    if (v == nullptr || v->kind() == FieldValue::Kind::Bool) return std::nullopt;
    return v->str();
}

// Text is not interpreted: a Text value "true" gives false, as does a missing key.
bool EntryPayload::bool_field(std::string_view key) const {
    auto it = fields.find(key);
    return it != fields.end() && it->second.kind() == FieldValue::Kind::Bool && it->second.flag();
}

// Ties a sealed entry to its uuid and kind. For the uuid "u-1" and a login the result is the
// record label followed by "u-1:login". Sealing and opening must build the same bytes, so a change
// to this format makes existing entries fail to open.
std::string EntryPayload::aad(std::string_view uuid, EntryKind kind) {
    std::string out(labels::kRecord);
    out += uuid;
    out += ':';
    out += kind.as_str();
    return out;
}

namespace record {

// The whole word has to match after trimming and lower-casing: " YES " is true, while "OK" and "有"
// are false like anything else not listed.
bool parse_bool(std::string_view text) {
    // If lower-casing fails, the empty string matches no word and the answer is false.
    const std::string lowered = text::to_lower(text::trim(text)).value_or(std::string());
    for (std::string_view yes : {"1", "y", "yes", "true", "是", "已兑换", "已使用"}) {
        if (lowered == yes) return true;
    }
    return false;
}

}  // namespace record
}  // namespace zuv::crypto

// ---------------------------------------------------------------------------
// The payload codec.

namespace zuv::crypto {
namespace {

// zlib keeps copies of the plaintext in its window and buffers; these
// allocators wipe every block before giving it back.
voidpf wiping_alloc(voidpf, uInt items, uInt size) {
    // Widened before the product, which could overflow 32 bits. The size is kept in front of the
    // block because zlib hands back only the address when it frees.
    const std::size_t n = static_cast<std::size_t>(items) * size;
    // zlib is C code and expects a null result when memory runs out, so this must not throw.
    auto* block = static_cast<unsigned char*>(::operator new(n + sizeof(std::max_align_t), std::nothrow));
    if (block == nullptr) return Z_NULL;
    *reinterpret_cast<std::size_t*>(block) = n;
    // Skipping a whole max_align_t keeps the address aligned for any ordinary type. If that type
    // has 32 bytes, 100 items of 4 bytes take a block of 432, and zlib gets the address 32 bytes
    // in.
    return block + sizeof(std::max_align_t);
}

void wiping_free(voidpf, voidpf address) {
    if (address == Z_NULL) return;
    // Steps back to the true start of the block, where wiping_alloc put the size. The wipe needs
    // that size, so it has to run before the block is released.
    auto* block = static_cast<unsigned char*>(address) - sizeof(std::max_align_t);
    wipe(address, *reinterpret_cast<std::size_t*>(block));
    ::operator delete(block);
}

// zlib sets a message only for some errors; zError gives the general text for the code.
std::string zlib_text(const z_stream& s, int rc) {
    if (s.msg != nullptr) return s.msg;
    return zError(rc);
}

CryptoError invalid(std::string text) { return CryptoError::payload_invalid(std::move(text)); }

// The JSON writer copies bytes as they are, and the reader refuses text that
// is not UTF-8: a payload holding such text would seal but never open again.
std::optional<std::string> non_utf8_member(const EntryPayload& p) {
    // Names the first member at fault and not its contents, so the error built from it holds no
    // entry text.
    if (!json::is_valid_utf8(p.uuid)) return "uuid";
    if (!json::is_valid_utf8(p.title)) return "title";
    if (p.category && !json::is_valid_utf8(*p.category)) return "category";
    for (const auto& tag : p.tags) {
        if (!json::is_valid_utf8(tag)) return "tags";
    }
    if (!json::is_valid_utf8(p.notes)) return "notes";
    for (const auto& [key, value] : p.fields) {
        if (!json::is_valid_utf8(key) || !json::is_valid_utf8(value.str())) return "fields";
    }
    return std::nullopt;
}

// At least the length of the compact JSON of the payload: every byte of a
// text takes at most six when escaped ("\u00xx").
std::size_t json_length_bound(const EntryPayload& p) {
    // The 2 stands for the quotes, so "ab" counts as 14 bytes. The bound may be far too large but
    // not too small, or write_json would have to grow its buffer.
    const auto text = [](std::string_view s) { return 6 * s.size() + 2; };
    std::size_t n = 160;  // keys, punctuation, a null category and two 20-character times
    n += text(p.uuid) + text(p.kind.as_str()) + text(p.title) + text(p.notes);
    if (p.category) n += text(*p.category);
    for (const auto& tag : p.tags) n += text(tag) + 1;
    // The 16 covers what surrounds the value: the longest wrapping, {"bool":false}, has 14 bytes,
    // and a colon and a comma come on top.
    for (const auto& [key, value] : p.fields) n += text(key) + text(value.str()) + 16;
    return n;
}

// The compact JSON, written into a buffer reserved whole: a buffer given up
// while growing would keep the entry's secrets unwiped.
std::string write_json(const EntryPayload& p) {
    // Members are written in a fixed order and fields in key order, so equal payloads give equal
    // text.
    std::string out;
    out.reserve(json_length_bound(p));
    out += "{\"uuid\":";
    json::write_string(out, p.uuid);
    out += ",\"kind\":";
    json::write_string(out, p.kind.as_str());
    out += ",\"title\":";
    json::write_string(out, p.title);
    out += ",\"category\":";
    // No category is written as null, which keeps it apart from an empty name.
    if (p.category) {
        json::write_string(out, *p.category);
    } else {
        out += "null";
    }
    out += ",\"tags\":[";
    for (std::size_t i = 0; i < p.tags.size(); ++i) {
        if (i > 0) out += ',';
        json::write_string(out, p.tags[i]);
    }
    out += "],\"notes\":";
    json::write_string(out, p.notes);
    out += ",\"fields\":{";
    bool first = true;
    for (const auto& [key, value] : p.fields) {
        if (!first) out += ',';
        first = false;
        json::write_string(out, key);
        out += ':';
        // The type is written with the value, so Text and Secret come back as they were without a
        // look at the field tables.
        switch (value.kind()) {
            case FieldValue::Kind::Text:
                out += "{\"text\":";
                json::write_string(out, value.str());
                out += '}';
                break;
            case FieldValue::Kind::Secret:
                out += "{\"secret\":";
                json::write_string(out, value.str());
                out += '}';
                break;
            case FieldValue::Kind::Bool:
                out += value.flag() ? "{\"bool\":true}" : "{\"bool\":false}";
                break;
            case FieldValue::Kind::Empty:
                out += "\"empty\"";
                break;
        }
    }
    out += "},\"created_at\":";
    out += std::to_string(p.created_at);
    out += ",\"updated_at\":";
    out += std::to_string(p.updated_at);
    out += '}';
    return out;
}

// Used only in error messages, but it has to be kept in step with kKindNames by hand. The same
// goes for kValueList and the forms that read_field_value accepts.
constexpr std::string_view kKindList =
    "`login`, `bank`, `server`, `game`, `email`, `website`, `cdkey`, `note`, `other`";
constexpr std::string_view kValueList = "`text`, `secret`, `bool`, `empty`";

// An unknown kind is an error here, with no fallback to Login, so an entry is not read as
// something it is not.
json::Result<EntryKind> read_kind(json::Reader& r) {
    auto name = r.read_string();
    if (!name) return std::unexpected(name.error());
    if (auto kind = kind_from_name(*name)) return *kind;
    return std::unexpected(
        r.error("unknown variant `" + *name + "`, expected one of " + std::string(kKindList)));
}

// {"text":"…"}, {"secret":"…"}, {"bool":b} or the bare string "empty".
json::Result<FieldValue> read_field_value(json::Reader& r) {
    // A string and an object are both possible, so the token is only peeked at and left for the
    // matching branch to read.
    auto kind = r.peek_kind();
    if (!kind) return std::unexpected(kind.error());
    if (*kind == json::Kind::String) {
        auto name = r.read_string();
        if (!name) return std::unexpected(name.error());
        if (*name == "empty") return FieldValue::empty();
        // A known form without its value gets a message of its own, apart from an unknown name.
        if (*name == "text" || *name == "secret" || *name == "bool") {
            return std::unexpected(r.error("invalid type: unit variant, expected newtype variant"));
        }
        return std::unexpected(
            r.error("unknown variant `" + *name + "`, expected one of " + std::string(kValueList)));
    }
    if (*kind != json::Kind::Object) return std::unexpected(r.invalid_type("enum FieldValue"));

    if (auto b = r.begin_object("enum FieldValue"); !b) return std::unexpected(b.error());
    // The result has two layers: the outer one is a read error, the inner one is empty when the
    // object ends, here for {}.
    auto key = r.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) return std::unexpected(r.peek_error("expected a map with a single key"));
    // Refers into key, which must stay untouched until the value is read. The later look for a
    // second member therefore uses its own variable.
    const std::string& form = **key;
    if (form == "empty")
        return std::unexpected(r.error("invalid type: newtype variant, expected unit variant"));
    if (form != "text" && form != "secret" && form != "bool") {
        return std::unexpected(
            r.error("unknown variant `" + form + "`, expected one of " + std::string(kValueList)));
    }
    if (auto c = r.colon(); !c) return std::unexpected(c.error());
    FieldValue value;
    if (form == "text" || form == "secret") {
        auto s = r.read_string();
        if (!s) return std::unexpected(s.error());
        value = form == "text" ? FieldValue::text(std::move(*s)) : FieldValue::secret(std::move(*s));
    } else {
        auto b = r.read_bool();
        if (!b) return std::unexpected(b.error());
        value = FieldValue::boolean(*b);
    }
    // Exactly one member is allowed: {"text":"a","bool":true} ends in an error instead of one form
    // quietly winning.
    auto more = r.next_key();
    if (!more) return std::unexpected(more.error());
    if (*more) return std::unexpected(r.error("expected a map with a single key"));
    if (auto e = r.end_object(); !e) return std::unexpected(e.error());
    return value;
}

// Keys are not compared with the field table of the kind, so unknown ones are kept.
json::Result<std::map<std::string, FieldValue, std::less<>>> read_fields(json::Reader& r) {
    std::map<std::string, FieldValue, std::less<>> fields;
    if (auto b = r.begin_object("a map"); !b) return std::unexpected(b.error());
    for (;;) {
        auto key = r.next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        // Without this check emplace would keep the first value and drop the second without a
        // word.
        if (fields.contains(**key)) {
            r.skip_whitespace();
            return std::unexpected(r.error("duplicate field `" + **key + "`"));
        }
        if (auto c = r.colon(); !c) return std::unexpected(c.error());
        auto value = read_field_value(r);
        if (!value) return std::unexpected(value.error());
        fields.emplace(std::move(**key), std::move(*value));
    }
    if (auto e = r.end_object(); !e) return std::unexpected(e.error());
    return fields;
}

json::Result<EntryPayload> read_payload(json::Reader& r) {
    // The switch below works with positions in this list, so the two have to change together: 0 is
    // uuid, 6 is fields, and the default case stands for updated_at at 8.
    static constexpr std::array<json::Field, 9> kMembers{{
        {"uuid"},
        {"kind"},
        {"title", false},
        {"category", false},
        {"tags", false},
        {"notes", false},
        {"fields", false},
        {"created_at", false},
        {"updated_at", false},
    }};
    EntryPayload p;
    // Both helpers assign only after a successful read and pass an error on as it is.
    auto string_into = [&](std::string& out) -> json::Result<void> {
        auto s = r.read_string();
        if (!s) return std::unexpected(s.error());
        out = std::move(*s);
        return {};
    };
    auto int_into = [&](std::int64_t& out) -> json::Result<void> {
        auto n = r.read_i64();
        if (!n) return std::unexpected(n.error());
        out = *n;
        return {};
    };
    auto seen =
        json::read_record(r, "struct EntryPayload", kMembers, [&](std::size_t i) -> json::Result<void> {
            switch (i) {
                case 0:
                    return string_into(p.uuid);
                case 1: {
                    auto kind = read_kind(r);
                    if (!kind) return std::unexpected(kind.error());
                    p.kind = *kind;
                    return {};
                }
                case 2:
                    return string_into(p.title);
                case 3: {
                    // Tried before the string, because both are valid here and null means that
                    // there is no category.
                    auto null = r.read_null_if_present();
                    if (!null) return std::unexpected(null.error());
                    if (*null) {
                        p.category.reset();
                        return {};
                    }
                    std::string category;
                    if (auto s = string_into(category); !s) return s;
                    p.category = std::move(category);
                    return {};
                }
                case 4: {
                    auto tags =
                        json::read_list<std::string>(r, [](json::Reader& rr) { return rr.read_string(); });
                    if (!tags) return std::unexpected(tags.error());
                    p.tags = std::move(*tags);
                    return {};
                }
                case 5:
                    return string_into(p.notes);
                case 6: {
                    auto fields = read_fields(r);
                    if (!fields) return std::unexpected(fields.error());
                    p.fields = std::move(*fields);
                    return {};
                }
                case 7:
                    return int_into(p.created_at);
                default:
                    return int_into(p.updated_at);
            }
        });
    if (!seen) return std::unexpected(seen.error());
    return p;
}

}  // namespace

namespace record {

namespace detail {

// zlib counts its input and output in 32-bit numbers: a larger text would be
// compressed in part, and a larger payload inflated in part.
constexpr std::size_t kZlibMax = std::numeric_limits<uInt>::max();

// The result is the version byte followed by a raw deflate stream. Its buffer is made as large as
// deflateBound says the stream can get, so the stream is finished in one call without growing it.
std::expected<SecretBytes, CryptoError> compress_text(std::string_view json) {
    if (json.size() > kZlibMax) return std::unexpected(invalid("压缩失败：条目太大了"));
    z_stream s{};
    s.zalloc = wiping_alloc;
    s.zfree = wiping_free;
    // Window and hash table sized to the text: an entry of a few KB compresses
    // as well as with the full 32 KiB window, but zlib's working memory stays
    // at some KiB instead of 256 KiB, which the heap would otherwise map and
    // unmap on every seal.
    const int window_bits = std::clamp(static_cast<int>(std::bit_width(json.size())), 9, 15);
    // A text of 1000 bytes gets a window of 10 bits, which is 1024 bytes and covers it all, and
    // memory level 4. A text of 40000 bytes would need 16 bits and is held at 15, with level 8.
    // Below 512 bytes the window is 9 bits and the level 3.
    const int mem_level = std::clamp(window_bits - 6, 1, 8);
    // The negative window size asks for raw deflate, without zlib's header and checksum.
    // inflate_text has to ask for the same.
    if (int rc = deflateInit2(&s, 6, Z_DEFLATED, -window_bits, mem_level, Z_DEFAULT_STRATEGY); rc != Z_OK) {
        return std::unexpected(invalid("压缩失败：" + zlib_text(s, rc)));
    }
    const std::size_t bound = deflateBound(&s, json.size());
    // avail_out has 32 bits as well, so the bound needs its own check. zlib's state exists by now
    // and must be freed on this way out too.
    if (bound > kZlibMax) {
        deflateEnd(&s);
        return std::unexpected(invalid("压缩失败：条目太大了"));
    }
    SecretBytes out(1 + bound);
    out.data()[0] = kPayloadVersion;
    // zlib's input pointer may not be const, but deflate only reads through it.
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(json.data()));
    s.avail_in = static_cast<uInt>(json.size());
    s.next_out = out.data() + 1;
    s.avail_out = static_cast<uInt>(bound);

    std::optional<CryptoError> failure;
    // Z_BUF_ERROR just says that this call could make no progress, which is no failure; the
    // finishing call decides.
    if (int rc = deflate(&s, Z_NO_FLUSH); rc != Z_OK && rc != Z_BUF_ERROR) {
        failure = invalid("压缩失败：" + zlib_text(s, rc));
    } else if (int fin = deflate(&s, Z_FINISH); fin != Z_STREAM_END) {
        failure = invalid("压缩收尾失败：" + zlib_text(s, fin));
    }
    // total_out counts the compressed bytes without the version byte.
    const std::size_t written = 1 + s.total_out;
    // Comes before the failure check, so both ways out free zlib's state, and wiping_free clears
    // it.
    deflateEnd(&s);
    if (failure) return std::unexpected(*failure);
    out.truncate(written);
    return out;
}

// Undoes compress_text. The version is checked before anything is decompressed, so an unknown
// format gets a clear message and not a zlib error.
std::expected<SecretBytes, CryptoError> inflate_text(ByteView bytes) {
    if (bytes.empty()) return std::unexpected(invalid("载荷为空"));
    if (bytes[0] != kPayloadVersion) {
        return std::unexpected(invalid("未知的载荷版本 " + std::to_string(bytes[0]) + "（这个客户端只认识 " +
                                       std::to_string(kPayloadVersion) + "）"));
    }
    // The subtraction cannot wrap, since an empty payload was turned away above.
    if (bytes.size() - 1 > kZlibMax) return std::unexpected(invalid("解压失败：载荷太大了"));

    z_stream s{};
    s.zalloc = wiping_alloc;
    s.zfree = wiping_free;
    // A raw stream does not say which window it was written with. 15 bits is the largest and reads
    // the streams of all smaller ones, so it fits whatever size compress_text chose.
    if (int rc = inflateInit2(&s, -15); rc != Z_OK)
        return std::unexpected(invalid("解压失败：" + zlib_text(s, rc)));
    s.next_in = const_cast<Bytef*>(bytes.data() + 1);
    s.avail_in = static_cast<uInt>(bytes.size() - 1);

    SecretBytes inflated;
    SecretArray<16384> chunk;
    std::optional<CryptoError> failure;
    // A round yields at most 16384 bytes: a text of 40000 bytes arrives as 16384, 16384 and 7232.
    for (;;) {
        s.next_out = chunk.data();
        s.avail_out = static_cast<uInt>(chunk.size());
        const int rc = inflate(&s, Z_NO_FLUSH);
        // Appended before the result is looked at, because the last part of the text can come
        // together with Z_STREAM_END.
        inflated.append(ByteView(chunk.data(), chunk.size() - s.avail_out));
        if (rc == Z_STREAM_END) break;  // bytes after the end of the stream are ignored
        if (rc == Z_OK) continue;
        // A stream that was cut off uses up its input without reaching its end. The next call can
        // make no progress and lands here, which ends the loop.
        if (rc == Z_BUF_ERROR && s.avail_in == 0) {
            failure = invalid("解压失败：unexpected end of the compressed stream");
        } else {
            failure = invalid("解压失败：" + zlib_text(s, rc));
        }
        break;
    }
    inflateEnd(&s);
    if (failure) return std::unexpected(*failure);
    return inflated;
}

}  // namespace detail

std::expected<SecretBytes, CryptoError> encode_payload(const EntryPayload& payload) {
    if (auto member = non_utf8_member(payload)) {
        return std::unexpected(invalid("序列化失败：`" + *member + "` is not valid UTF-8"));
    }
    std::string json = write_json(payload);
    auto compressed = detail::compress_text(json);
    // Wiped before the result is looked at, so a failed compression does not leave the text behind
    // either.
    wipe(json);
    return compressed;
}

std::expected<EntryPayload, CryptoError> decode_payload(ByteView bytes) {
    auto inflated = detail::inflate_text(bytes);
    if (!inflated) return std::unexpected(inflated.error());
    auto payload = json::read_document<EntryPayload>(inflated->view(), read_payload);
    if (!payload) return std::unexpected(invalid("解析失败：" + payload.error().to_string()));
    // The reader's error type differs from CryptoError, so the payload is moved into a new result.
    return std::move(*payload);
}

// The payload is sealed as it stands: nothing here trims it or finds a title, so normalize has to
// run before this.
std::expected<Bytes, CryptoError> seal_payload(const VaultKey& vault_key, const EntryPayload& payload) {
    auto plaintext = encode_payload(payload);
    if (!plaintext) return std::unexpected(plaintext.error());
    return aead::seal(vault_key.bytes(), plaintext->span(), as_bytes(payload.own_aad()));
}

// The uuid and kind come from the caller, not from the blob. They are part of the associated data,
// so a blob sealed for another entry fails to open even under the right key.
std::expected<EntryPayload, CryptoError> open_payload(const VaultKey& vault_key, ByteView blob,
                                                      std::string_view uuid, EntryKind kind) {
    auto plaintext = aead::open(vault_key.bytes(), blob, as_bytes(EntryPayload::aad(uuid, kind)));
    if (!plaintext) return std::unexpected(plaintext.error());
    auto payload = decode_payload(plaintext->span());
    if (!payload) return std::unexpected(payload.error());
    // The JSON carries its own uuid and kind. Comparing them too makes sure that the payload
    // returned is the one its caller asked for.
    if (payload->uuid != uuid) return std::unexpected(invalid("载荷里的 uuid 与索引列不一致"));
    if (payload->kind != kind) return std::unexpected(invalid("载荷里的类型与索引列不一致"));
    return payload;
}

}  // namespace record
}  // namespace zuv::crypto
