#include "zuv/crypto/record.hpp"

#include <zlib.h>

#include <algorithm>

#include "zuv/crypto/aead.hpp"
#include "zuv/crypto/labels.hpp"
#include "zuv/crypto/text.hpp"
#include "zuv/json/reader.hpp"
#include "zuv/json/writer.hpp"

namespace zuv::crypto {

namespace {

using T = FieldType;

constexpr FieldDef kLoginFields[] = {
    {"username", "用户名", T::Text, true},
    {"password", "密码", T::Secret, false},
    {"urls", "网址", T::Multiline, true},
    {"totp_secret", "TOTP 密钥", T::Secret, false},
};
constexpr FieldDef kBankFields[] = {
    {"bank_name", "开户行", T::Text, true},
    {"account_name", "开户人", T::Text, true},
    {"account_no", "银行账号", T::Secret, false},
    {"card_no", "卡号", T::Secret, false},
    {"card_type", "卡种", T::Text, true},
    {"expiry", "有效期", T::Text, false},
    {"cvv", "安全码 CVV", T::Secret, false},
    {"pin", "取款密码", T::Secret, false},
    {"branch", "开户网点", T::Text, true},
    {"phone", "预留手机号", T::Secret, false},
    {"online_url", "网银地址", T::Text, true},
};
constexpr FieldDef kServerFields[] = {
    {"host", "主机 / IP", T::Text, true},
    {"port", "端口", T::Text, true},
    {"protocol", "协议", T::Text, true},
    {"username", "用户名", T::Text, true},
    {"password", "密码", T::Secret, false},
    {"auth_type", "认证方式", T::Text, true},
    {"private_key", "私钥", T::Multiline, false},
    {"passphrase", "私钥口令", T::Secret, false},
    {"jump_host", "跳板机", T::Text, true},
    {"console_url", "控制台地址", T::Text, true},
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
    {"address", "邮箱地址", T::Text, true},
    {"password", "密码 / 授权码", T::Secret, false},
    {"imap_host", "IMAP 服务器", T::Text, true},
    {"imap_port", "IMAP 端口", T::Text, true},
    {"smtp_host", "SMTP 服务器", T::Text, true},
    {"smtp_port", "SMTP 端口", T::Text, true},
    {"security", "加密方式", T::Text, true},
    {"recovery_email", "备用邮箱", T::Text, true},
};
constexpr FieldDef kWebsiteFields[] = {
    {"url", "网址", T::Text, true},
    {"username", "用户名", T::Text, true},
    {"password", "密码", T::Secret, false},
    {"otp", "二次验证", T::Secret, false},
    {"register_email", "注册邮箱", T::Text, true},
};
constexpr FieldDef kCdkeyFields[] = {
    {"key", "CDKEY", T::Secret, false},
    {"product", "产品 / 游戏", T::Text, true},
    {"platform", "平台", T::Text, true},
    {"redeemed", "是否已兑换", T::Bool, false},
    {"redeemed_at", "兑换时间", T::Text, false},
    {"bound_account", "绑定账号", T::Text, true},
    {"expires_at", "有效期", T::Text, false},
};
constexpr FieldDef kNoteFields[] = {
    {"body", "内容", T::Multiline, false},
};

// login and website share one candidate list.
constexpr std::string_view kUrlCandidates[] = {"url", "urls", "username"};
constexpr std::string_view kBankCandidates[] = {"bank_name", "account_name"};
constexpr std::string_view kServerCandidates[] = {"host", "console_url"};
constexpr std::string_view kGameCandidates[] = {"game_name", "account"};
constexpr std::string_view kEmailCandidates[] = {"address"};
constexpr std::string_view kCdkeyCandidates[] = {"product", "platform"};
constexpr std::string_view kNoteCandidates[] = {"body"};

constexpr std::string_view kKindNames[] = {"login", "bank", "server", "game", "email",
                                           "website", "cdkey", "note", "other"};

std::optional<EntryKind> kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kKindNames); ++i) {
    if (kKindNames[i] == name) return EntryKind::ALL[i];
  }
  return std::nullopt;
}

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

void trim_in_place(std::string& s) {
  const std::string_view t = text::trim(s);
  if (t.size() == s.size()) return;
  std::string trimmed(t);
  wipe(s);
  s = std::move(trimmed);
}

}  // namespace

std::string_view as_str(FieldType type) {
  switch (type) {
    case FieldType::Text: return "text";
    case FieldType::Secret: return "secret";
    case FieldType::Multiline: return "multiline";
    case FieldType::Bool: return "bool";
  }
  return "text";
}

EntryKind EntryKind::parse(std::string_view name) { return kind_from_name(name).value_or(EntryKind::Login); }

std::string_view EntryKind::as_str() const { return kKindNames[v_]; }

std::span<const FieldDef> EntryKind::fields() const {
  switch (v_) {
    case Login: return kLoginFields;
    case Bank: return kBankFields;
    case Server: return kServerFields;
    case Game: return kGameFields;
    case Email: return kEmailFields;
    case Website: return kWebsiteFields;
    case Cdkey: return kCdkeyFields;
    case Note: return kNoteFields;
    case Other: return {};
  }
  return {};
}

std::span<const std::string_view> EntryKind::title_candidates() const {
  switch (v_) {
    case Login:
    case Website: return kUrlCandidates;
    case Bank: return kBankCandidates;
    case Server: return kServerCandidates;
    case Game: return kGameCandidates;
    case Email: return kEmailCandidates;
    case Cdkey: return kCdkeyCandidates;
    case Note: return kNoteCandidates;
    case Other: return {};
  }
  return {};
}

std::string FieldValue::as_text() const {
  switch (kind_) {
    case Kind::Text:
    case Kind::Secret: return text_;
    case Kind::Bool: return flag_ ? "true" : "false";
    case Kind::Empty: return {};
  }
  return {};
}

bool FieldValue::is_empty() const {
  switch (kind_) {
    case Kind::Text:
    case Kind::Secret: return text::is_blank(text_);
    case Kind::Bool: return false;
    case Kind::Empty: return true;
  }
  return true;
}

void FieldValue::zeroize_in_place() {
  if (kind_ == Kind::Text || kind_ == Kind::Secret) wipe(text_);
}

std::ostream& operator<<(std::ostream& os, const FieldValue& v) {
  switch (v.kind_) {
    case FieldValue::Kind::Text: return os << "text(\"" << v.text_ << "\")";
    case FieldValue::Kind::Secret: return os << "secret(<" << v.text_.size() << " bytes>)";
    case FieldValue::Kind::Bool: return os << "bool(" << (v.flag_ ? "true" : "false") << ")";
    case FieldValue::Kind::Empty: return os << "empty";
  }
  return os;
}

void EntryPayload::set_field(std::string_view key, std::string_view value) {
  const FieldDef* row = row_of(kind, key);
  FieldValue typed;
  if (text::is_blank(value)) {
    typed = FieldValue::empty();
  } else if (row != nullptr && row->ty == FieldType::Bool) {
    typed = FieldValue::boolean(record::parse_bool(value));
  } else if (row != nullptr && row->ty == FieldType::Secret) {
    typed = FieldValue::secret(std::string(value));
  } else {
    typed = FieldValue::text(std::string(value));
  }
  if (auto it = fields.find(key); it != fields.end()) {
    it->second.zeroize_in_place();
    it->second = std::move(typed);
  } else {
    fields.emplace(std::string(key), std::move(typed));
  }
}

std::expected<void, CryptoError> EntryPayload::normalize() {
  trim_in_place(title);
  trim_in_place(notes);

  for (auto& tag : tags) trim_in_place(tag);
  std::erase_if(tags, [](const std::string& t) { return t.empty(); });
  std::sort(tags.begin(), tags.end());
  tags.erase(std::unique(tags.begin(), tags.end()), tags.end());

  for (auto it = fields.begin(); it != fields.end();) {
    FieldValue& v = it->second;
    if (v.kind() == FieldValue::Kind::Text || v.kind() == FieldValue::Kind::Secret) {
      std::string s = v.str();
      trim_in_place(s);
      v.zeroize_in_place();
      v = v.kind() == FieldValue::Kind::Text ? FieldValue::text(std::move(s)) : FieldValue::secret(std::move(s));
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
      title = first_line(v->as_text());
      return {};
    }
  }
  for (const auto& [key, value] : fields) {
    const FieldDef* row = row_of(kind, key);
    if (row != nullptr && row->ty == FieldType::Secret) continue;
    if (const std::string text = value.as_text(); !text::is_blank(text)) {
      title = first_line(text);
      return {};
    }
  }
  return std::unexpected(CryptoError::payload_invalid("标题为空，而且没有任何可以当作名字的字段"));
}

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
  return text::to_lower(joined);
}

void EntryPayload::zeroize_secrets() {
  for (auto& [key, value] : fields) value.zeroize_in_place();
  wipe(notes);
  wipe(title);
  for (auto& tag : tags) wipe(tag);
}

const FieldValue* EntryPayload::field(std::string_view key) const {
  auto it = fields.find(key);
  if (it == fields.end() || it->second.is_empty()) return nullptr;
  return &it->second;
}

std::optional<std::string> EntryPayload::text(std::string_view key) const {
  if (const FieldValue* v = field(key)) return v->as_text();
  return std::nullopt;
}

std::optional<std::string> EntryPayload::secret(std::string_view key) const {
  const FieldValue* v = field(key);
  if (v == nullptr || v->kind() == FieldValue::Kind::Bool) return std::nullopt;
  return v->str();
}

bool EntryPayload::bool_field(std::string_view key) const {
  auto it = fields.find(key);
  return it != fields.end() && it->second.kind() == FieldValue::Kind::Bool && it->second.flag();
}

std::string EntryPayload::aad(std::string_view uuid, EntryKind kind) {
  std::string out(labels::kRecord);
  out += uuid;
  out += ':';
  out += kind.as_str();
  return out;
}

namespace record {

bool parse_bool(std::string_view text) {
  const std::string lowered = text::to_lower(text::trim(text));
  for (std::string_view yes : {"1", "y", "yes", "true", "是", "已兑换", "已使用"}) {
    if (lowered == yes) return true;
  }
  return false;
}

}  // namespace record
}  // namespace zuv::crypto
