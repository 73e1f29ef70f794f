#include "zuv/crypto/paste.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <span>
#include <unordered_map>

#include "zuv/crypto/text.hpp"

namespace zuv::crypto::paste {
namespace {

using text::is_blank;
using text::to_lower;
using text::trim;

// ---- UTF-8 text helpers ----------------------------------------------------
//
// Text arrives as bytes. Ill-formed UTF-8 is never rejected: each ill-formed
// sequence decodes as one character that is not white space.

// Decodes the character at `i` and moves `i` past it; negative for an
// ill-formed sequence.
UChar32 next_char(std::string_view s, std::size_t& i) {
    const auto c0 = static_cast<unsigned char>(s[i]);
    if (c0 < 0x80) {
        ++i;
        return c0;
    }
    // ICU's macro works on int32_t offsets; hand it a window that cannot be
    // longer than one character, so texts beyond 2 GiB are fine too.
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data() + i);
    const std::int32_t window = static_cast<std::int32_t>(std::min<std::size_t>(s.size() - i, 4));
    std::int32_t off = 0;
    UChar32 c = 0;
    U8_NEXT(p, off, window, c);
    i += static_cast<std::size_t>(off);
    return c;
}

bool is_space(UChar32 c) {
    if (c < 0x80) {
        return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    }
    return u_isUWhiteSpace(c) != 0;
}

std::string_view trim_start(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t at = i;
        if (!is_space(next_char(s, i))) {
            return s.substr(at);
        }
    }
    return {};
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) {
        next_char(s, i);
    }
    return n;
}

bool has_space(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (is_space(next_char(s, i))) {
            return true;
        }
    }
    return false;
}

bool starts_with_any(std::string_view s, std::span<const std::string_view> set, std::size_t& len) {
    for (std::string_view m : set) {
        if (s.starts_with(m)) {
            len = m.size();
            return true;
        }
    }
    return false;
}

}  // namespace

// ---- line splitting ----------------------------------------------------------

std::optional<Split> split_once_separator(std::string_view line) {
    static constexpr std::array<std::string_view, 7> kSeparators = {"：", ":", "＝", "=", "→", "=>", "\t"};
    std::size_t best_pos = std::string_view::npos;
    std::size_t best_len = 0;
    for (std::string_view sep : kSeparators) {
        const std::size_t pos = line.find(sep);
        if (pos == std::string_view::npos) {
            continue;
        }
        // "=" and "=>" are the only pair that can start at one place; the longer
        // one wins.
        if (pos < best_pos || (pos == best_pos && sep.size() > best_len)) {
            best_pos = pos;
            best_len = sep.size();
        }
    }
    if (best_pos != std::string_view::npos && !is_blank(line.substr(0, best_pos))) {
        return Split{line.substr(0, best_pos), line.substr(best_pos + best_len)};
    }

    // Fallback: "label  value" with two spaces after a short label.
    const std::size_t gap = line.find("  ");
    if (gap == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view label = line.substr(0, gap);
    const std::string_view value = trim_start(line.substr(gap));
    if (is_blank(label) || value.empty() || char_count(label) > 20) {
        return std::nullopt;
    }
    return Split{label, value};
}

std::string normalize_label(std::string_view label) {
    static constexpr std::array<std::string_view, 7> kMarkers = {"#", "*", "-", ">", "·", "•", "＊"};
    std::string_view s = trim(label);
    for (std::size_t len = 0; starts_with_any(s, kMarkers, len);) {
        s.remove_prefix(len);
    }
    std::string lowered = to_lower(trim(s)).value_or(std::string());
    std::string out;
    out.reserve(lowered.size());
    for (std::size_t i = 0; i < lowered.size();) {
        const std::size_t at = i;
        const UChar32 c = next_char(lowered, i);
        if (c == '-' || c == '.' || c == '_' || is_space(c)) {
            continue;
        }
        out.append(lowered, at, i - at);
    }
    // Values are put in this form too (to look for stand-ins), passwords among them.
    wipe(lowered);
    return out;
}

// ---- value checks --------------------------------------------------------------

bool is_placeholder(std::string_view v) {
    // 1. A single punctuation character.
    {
        std::size_t i = 0;
        if (!v.empty()) {
            const UChar32 c = next_char(v, i);
            if (i == v.size()) {
                const bool ascii_punct = (c >= '!' && c <= '/') || (c >= ':' && c <= '@') ||
                                         (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
                if (ascii_punct || c == 0x2014 || c == 0xFF0D) {
                    return true;
                }
            }
        }
    }

    // 2. Three or more of one masking character.
    {
        static constexpr std::array<UChar32, 9> kMasks = {'*',    '-',    'X',    '_',   'x',
                                                          0x00B7, 0x2022, 0x25CF, 0xFF0A};
        std::size_t i = 0;
        if (!v.empty()) {
            const UChar32 first = next_char(v, i);
            if (std::find(kMasks.begin(), kMasks.end(), first) != kMasks.end()) {
                std::size_t count = 1;
                bool same = true;
                while (same && i < v.size()) {
                    same = next_char(v, i) == first;
                    ++count;
                }
                if (same && count >= 3) {
                    return true;
                }
            }
        }
    }

    // 3. A stand-in word, possibly in brackets.
    static constexpr std::array<std::string_view, 14> kBrackets = {"（", "）", "(",  ")", "【", "】", "[",
                                                                   "]",  "「", "」", "<", ">",  "《", "》"};
    std::string_view inner = v;
    for (bool changed = true; changed && !inner.empty();) {
        changed = false;
        for (std::string_view b : kBrackets) {
            if (inner.starts_with(b)) {
                inner.remove_prefix(b.size());
                changed = true;
            }
            if (inner.ends_with(b)) {
                inner.remove_suffix(b.size());
                changed = true;
            }
        }
    }
    inner = trim(inner);
    if (inner.empty()) {
        return true;
    }
    static constexpr std::array<std::string_view, 11> kWords = {
        "?", "na", "无", "n/a", "空", "none", "null", "未知", "未设置", "未填写", "待填写"};
    std::string n = normalize_label(inner);  // of the whole value: wiped
    const bool stand_in = std::find(kWords.begin(), kWords.end(), n) != kWords.end();
    wipe(n);
    return stand_in;
}

// ---- small steps -----------------------------------------------------------------

std::vector<std::string> split_tags(std::string_view text) {
    static constexpr std::array<std::string_view, 7> kCuts = {",", "，", ";", "；", "/", "|", " "};
    std::vector<std::string> tags;
    auto take = [&](std::string_view piece) {
        piece = trim(piece);
        if (!piece.empty()) {
            tags.emplace_back(piece);
        }
    };
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = 0;
        if (starts_with_any(text.substr(i), kCuts, len)) {
            take(text.substr(start, i - start));
            i += len;
            start = i;
        } else {
            next_char(text, i);
        }
    }
    take(text.substr(start));
    return tags;
}

bool is_title_candidate(std::string_view line) {
    return !split_once_separator(line).has_value() && char_count(line) <= 60;
}

void push_line(std::string& text, std::string_view line) {
    if (!text.empty()) {
        text.push_back('\n');
    }
    text.append(line);
}

// ---- table reader ------------------------------------------------------------------

std::vector<std::vector<std::string>> read_cells(std::string_view text, char delimiter) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    // One working buffer for every cell, never outgrown (address space only,
    // until written), and wiped at the end: cells hold passwords.
    std::string cell;
    cell.reserve(text.size());
    bool quoted = false;
    auto end_row = [&] {
        const std::string_view t = trim(cell);
        if (!t.empty() || !row.empty()) {
            row.emplace_back(t);
            rows.push_back(std::move(row));
            row.clear();
        }
        cell.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (quoted) {
            if (ch == '"') {
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    cell.push_back('"');
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                cell.push_back(ch);
            }
        } else if (ch == '"') {
            quoted = true;
        } else if (ch == delimiter) {
            row.emplace_back(trim(cell));
            cell.clear();
        } else if (ch == '\n') {
            end_row();
        } else {
            cell.push_back(ch);
        }
    }
    end_row();
    wipe(cell);
    return rows;
}

void wipe_rows(std::vector<std::vector<std::string>>& rows) {
    for (auto& row : rows)
        for (std::string& c : row) wipe(c);
}

// ---- labels ------------------------------------------------------------------------

namespace {

using K = EntryKind;

// 55 rows. Every key is a key of its kind's field table; the index below checks
// it when it is built.
constexpr std::array<FieldAliases, 55> kFieldAliases = {{
    {K::Login, "username", {"用户名", "账号", "账号名", "登录名", "登陆名", "user", "user name"}},
    {K::Login, "password", {"密码", "口令", "登录密码", "pass", "passwd", "pwd"}},
    {K::Login, "urls", {"网址", "链接", "地址", "url", "link", "site"}},
    {K::Login, "totp_secret", {"totp", "totp密钥", "otp", "动态码", "二次验证", "两步验证"}},
    {K::Bank, "bank_name", {"银行", "开户行", "所属银行", "bank"}},
    {K::Bank, "account_name", {"开户人", "姓名", "持卡人", "户名"}},
    {K::Bank, "account_no", {"银行账号", "账号", "账户", "account"}},
    {K::Bank, "card_no", {"卡号", "银行卡号", "card", "card no", "card number"}},
    {K::Bank, "card_type", {"卡种", "卡类型", "type"}},
    {K::Bank, "expiry", {"有效期", "到期", "expiry", "expires"}},
    {K::Bank, "cvv", {"cvv", "cvn", "安全码", "cvc"}},
    {K::Bank, "pin", {"取款密码", "交易密码", "pin"}},
    {K::Bank, "branch", {"开户网点", "网点", "支行", "branch"}},
    {K::Bank, "phone", {"预留手机号", "手机号", "手机", "电话", "phone", "mobile"}},
    {K::Bank, "online_url", {"网银地址", "网银", "online banking"}},
    {K::Server, "username", {"用户名", "账号", "用户", "user", "user name"}},
    {K::Server, "password", {"密码", "口令", "登录密码", "pass", "passwd", "pwd"}},
    {K::Server, "host", {"主机", "主机名", "地址", "服务器", "服务器地址", "ip", "hostname", "server"}},
    {K::Server, "port", {"端口", "port"}},
    {K::Server, "protocol", {"协议", "protocol", "type"}},
    {K::Server, "auth_type", {"认证方式", "认证", "登录方式", "auth"}},
    {K::Server, "private_key", {"私钥", "密钥", "private key", "key"}},
    {K::Server, "passphrase", {"私钥口令", "密钥口令", "passphrase"}},
    {K::Server, "jump_host", {"跳板机", "跳板", "jump host", "bastion"}},
    {K::Server, "console_url", {"控制台", "控制台地址", "console"}},
    {K::Game, "password", {"密码", "口令", "登录密码", "pass", "passwd", "pwd"}},
    {K::Game, "platform", {"平台", "平台/区服", "platform"}},
    {K::Game, "game_name", {"游戏", "游戏名", "游戏名称", "game"}},
    {K::Game, "account", {"账号", "游戏账号", "account"}},
    {K::Game, "email", {"绑定邮箱", "邮箱", "email"}},
    {K::Game, "phone", {"绑定手机", "手机号", "手机", "phone"}},
    {K::Game, "region", {"区服", "大区", "服务器", "region", "server"}},
    {K::Game, "character_id", {"角色", "角色id", "角色名", "character"}},
    {K::Game, "bind_info", {"密保", "绑定信息", "安全码", "bind"}},
    {K::Email, "password", {"密码", "授权码", "口令", "pass", "passwd", "pwd", "token"}},
    {K::Email, "address", {"邮箱", "邮箱地址", "邮件地址", "email", "e-mail", "mail", "address"}},
    {K::Email, "imap_host", {"imap", "imap服务器", "收件服务器"}},
    {K::Email, "imap_port", {"imap端口"}},
    {K::Email, "smtp_host", {"smtp", "smtp服务器", "发件服务器"}},
    {K::Email, "smtp_port", {"smtp端口"}},
    {K::Email, "security", {"加密", "加密方式", "ssl", "tls"}},
    {K::Email, "recovery_email", {"备用邮箱", "备用邮件", "恢复邮箱", "recovery email"}},
    {K::Website, "username", {"用户名", "账号", "登录名", "user", "user name"}},
    {K::Website, "password", {"密码", "口令", "pass", "passwd", "pwd"}},
    {K::Website, "url", {"网址", "地址", "链接", "url", "link", "site", "website"}},
    {K::Website, "otp", {"二次验证", "两步验证", "otp", "验证码"}},
    {K::Website, "register_email", {"注册邮箱", "邮箱", "email"}},
    {K::Cdkey, "key", {"cdkey", "cd key", "激活码", "序列号", "兑换码", "key", "code"}},
    {K::Cdkey, "product", {"产品", "游戏", "游戏名", "product"}},
    {K::Cdkey, "platform", {"平台", "platform"}},
    {K::Cdkey, "redeemed", {"已兑换", "是否已兑换", "兑换状态", "redeemed"}},
    {K::Cdkey, "redeemed_at", {"兑换时间", "兑换于", "redeemed at"}},
    {K::Cdkey, "bound_account", {"绑定账号", "绑定帐号", "bound account"}},
    {K::Cdkey, "expires_at", {"有效期", "到期时间", "expires"}},
    {K::Note, "body", {"内容", "正文", "body", "content"}},
}};

enum class Target : std::uint8_t { Title, Category, Notes, Tags, Field };

struct BuiltinAliases {
    Target target;
    std::array<std::string_view, 7> names;
};

constexpr std::array<BuiltinAliases, 4> kBuiltinAliases = {{
    {Target::Title, {"标题", "名称", "名字", "title", "name", "subject", "标题名"}},
    {Target::Category, {"分类", "类别", "category", "group", "folder"}},
    {Target::Notes, {"备注", "说明", "注释", "note", "notes", "comment", "remark"}},
    {Target::Tags, {"标签", "tag", "tags", "label"}},
}};

std::string_view target_name(Target t) {
    switch (t) {
        case Target::Title:
            return "title";
        case Target::Category:
            return "category";
        case Target::Notes:
            return "notes";
        case Target::Tags:
            return "tags";
        case Target::Field:
            break;
    }
    return {};
}

// What a comparison form resolves to for one kind. For a field, `row` is its
// row in the kind's field table.
struct Match {
    Target target;
    const FieldDef* row = nullptr;
    std::size_t row_index = 0;
};

const FieldDef* row_of(EntryKind kind, std::string_view key, std::size_t* index = nullptr) {
    const auto rows = kind.fields();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].key == key) {
            if (index != nullptr) {
                *index = i;
            }
            return &rows[i];
        }
    }
    return nullptr;
}

// Per kind, every comparison form that resolves, mapped to its match. Names
// are entered in the order they are tried and the first entry of a form
// stays, so one map lookup gives what the ordered search would.
class LabelIndex {
public:
    LabelIndex() {
        for (EntryKind kind : EntryKind::ALL) {
            auto& map = maps_[kind.value()];
            for (const BuiltinAliases& b : kBuiltinAliases) {
                for (std::string_view name : b.names) {
                    if (!name.empty()) {
                        map.try_emplace(normalize_label(name), Match{b.target});
                    }
                }
            }
            const auto rows = kind.fields();
            for (std::size_t i = 0; i < rows.size(); ++i) {
                map.try_emplace(normalize_label(rows[i].key), Match{Target::Field, &rows[i], i});
                map.try_emplace(normalize_label(rows[i].label), Match{Target::Field, &rows[i], i});
            }
            for (const FieldAliases& a : kFieldAliases) {
                if (a.kind != kind) {
                    continue;
                }
                std::size_t index = 0;
                const FieldDef* row = row_of(kind, a.key, &index);
                if (row == nullptr) {
                    // A broken table is a programming error, not an input error.
                    std::fputs("别名表里的 key 必须在这个类型的字段表里\n", stderr);
                    std::abort();
                }
                for (std::string_view name : a.names) {
                    if (!name.empty()) {
                        map.try_emplace(normalize_label(name), Match{Target::Field, row, index});
                    }
                }
            }
            // The empty form never resolves.
            map.erase(std::string{});
        }
    }

    const Match* find(EntryKind kind, const std::string& form) const {
        const auto& map = maps_[kind.value()];
        const auto it = map.find(form);
        return it == map.end() ? nullptr : &it->second;
    }

private:
    std::array<std::unordered_map<std::string, Match>, EntryKind::ALL.size()> maps_;
};

const LabelIndex& label_index() {
    static const LabelIndex index;
    return index;
}

const Match* lookup_form(EntryKind kind, const std::string& form) { return label_index().find(kind, form); }

const Match* lookup_label(EntryKind kind, std::string_view label) {
    return lookup_form(kind, normalize_label(label));
}

}  // namespace

std::span<const FieldAliases> field_aliases() { return kFieldAliases; }

std::optional<LabelMatch> lookup(EntryKind kind, std::string_view label) {
    const Match* m = lookup_label(kind, label);
    if (m == nullptr) {
        return std::nullopt;
    }
    if (m->target != Target::Field) {
        return LabelMatch{std::string(target_name(m->target)), std::nullopt, {}};
    }
    return LabelMatch{std::string(m->row->key), std::string(m->row->key), std::string(m->row->label)};
}

// ---- checking a value ----------------------------------------------------------------

namespace {

bool is_one_of(std::string_view s, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), s) != set.end();
}

// An unsigned 32-bit decimal number: an optional "+", then ASCII digits only.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
    if (s.starts_with('+')) {
        s.remove_prefix(1);
    }
    if (s.empty()) {
        return std::nullopt;
    }
    std::uint64_t n = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') {
            return std::nullopt;
        }
        n = n * 10 + static_cast<std::uint64_t>(ch - '0');
        if (n > std::numeric_limits<std::uint32_t>::max()) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint32_t>(n);
}

std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args) {
    std::string out;
    auto arg = args.begin();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern.substr(i, 2) == "{}" && arg != args.end()) {
            out.append(*arg++);
            ++i;
        } else {
            out.push_back(pattern[i]);
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> validate(EntryKind kind, std::string_view field_label, FieldType type,
                                    std::string_view key, std::string_view value) {
    const std::string_view v = trim(value);
    if (v.empty()) {
        return "右边是空的";
    }
    if (is_placeholder(v)) {
        return "看起来是占位符，不是真的值";
    }
    if (const auto split = split_once_separator(v);
        split && !is_blank(split->value) && lookup_label(kind, split->label)) {
        return "这一行右边本身是一个「标签: 值」，多半是粘贴串行了";
    }
    if (type == FieldType::Bool &&
        !is_one_of(normalize_label(v), {"0",      "1",      "n",      "y",      "ok",     "no",    "是",
                                        "有",     "yes",    "否",     "无",     "true",   "false", "没有",
                                        "已兑换", "已使用", "已绑定", "未兑换", "未使用", "未绑定"})) {
        return fill("「{}」这一格只能填是/否，「{}」认不出来", {field_label, v});
    }
    if (key == "cvv" && !((v.size() == 3 || v.size() == 4) &&
                          std::all_of(v.begin(), v.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))) {
        return fill("「{}」通常是 3 或 4 位数字，`{}` 不像", {field_label, v});
    }
    if (is_one_of(key, {"url", "urls", "online_url", "console_url"}) &&
        !(v.find('.') != std::string_view::npos && !has_space(v))) {
        return fill("`{}` 不像一个网址（没有域名，或者中间有空格）", {v});
    }
    if (is_one_of(key, {"email", "address", "recovery_email", "register_email"}) &&
        !(v.find('@') != std::string_view::npos && !has_space(v) && !v.ends_with('@'))) {
        return fill("`{}` 不像一个邮箱地址", {v});
    }
    if (is_one_of(key, {"port", "imap_port", "smtp_port"})) {
        const auto port = parse_u32(v);
        if (!port) {
            return fill("「{}」要的是数字，`{}` 不是", {field_label, v});
        }
        if (*port < 1 || *port > 65535) {
            return fill("端口 {} 不在 1–65535 之间", {std::to_string(*port)});
        }
    }
    return std::nullopt;
}

// ---- one record ------------------------------------------------------------------------

namespace {

// Calls `f` for every line of `text`: cut at line feeds, a carriage return
// right before a line feed dropped with it; a last line without a line feed
// counts, an empty text has none.
template <class F>
void for_each_line(std::string_view text, F&& f) {
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        std::string_view line =
            text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (nl != std::string_view::npos && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        f(line);
        if (nl == std::string_view::npos) {
            break;
        }
        start = nl + 1;
    }
}

EntryPayload new_payload(EntryKind kind, std::string_view uuid) {
    EntryPayload p;
    p.uuid = std::string(uuid);
    p.kind = kind;
    return p;
}

bool has_placed(const std::vector<Placed>& placed, std::string_view key) {
    return std::any_of(placed.begin(), placed.end(), [&](const Placed& p) { return p.key == key; });
}

// Notes in their final order: the notes blocks, then the extra lines (given
// as pieces of lines joined by line feeds, as push_line joins them), then
// every value that was not placed with its reason. The notes grow once, to
// their final size. Then the tidying; a result without any title asks the
// user for one.
void finish(PasteResult& r, std::initializer_list<std::string_view> extra) {
    std::string& notes = r.payload.notes;
    std::size_t size = notes.size();
    for (std::string_view piece : extra) {
        size += piece.size() + 1;
    }
    for (const Unplaced& u : r.unplaced) {
        size += u.line.size() + u.reason.size() + 7;  // a line feed and the two brackets
    }
    notes.reserve(size);
    for (std::string_view piece : extra) {
        if (!piece.empty()) {
            push_line(notes, piece);
        }
    }
    for (const Unplaced& u : r.unplaced) {
        if (!notes.empty()) {
            notes.push_back('\n');
        }
        notes.append(u.line).append("（").append(u.reason).append("）");
    }
    if (r.payload.normalize()) {
        r.needs_title = false;
    } else {
        r.payload.title.clear();
        r.needs_title = true;
    }
}

// A labelled value for field `row` of `kind`: placed, set aside with its
// reason, or (a second value for a field that has one) kept in the extra
// lines. The line to set aside and the note for a second value are made only
// when needed: most values are placed.
template <class UnplacedLine, class DuplicateNote>
void place_value(PasteResult& r, std::string& extra, EntryKind kind, const FieldDef& row,
                 std::string_view value, UnplacedLine&& unplaced_line, DuplicateNote&& duplicate_note) {
    if (auto reason = validate(kind, row.label, row.ty, row.key, value)) {
        r.unplaced.push_back(Unplaced{unplaced_line(), std::move(*reason)});
    } else if (has_placed(r.placed, row.key)) {
        push_line(extra, duplicate_note());
    } else {
        r.payload.set_field(row.key, value);
        r.placed.push_back(Placed{std::string(row.key), std::string(row.label), std::string(value)});
    }
}

}  // namespace

void commit_continuation(EntryPayload& payload, EntryKind kind, std::optional<std::string_view> key,
                         std::string_view body, std::vector<Placed>& placed) {
    const std::string_view b = trim(body);
    if (b.empty()) {
        return;
    }
    if (key) {
        const FieldDef* row = row_of(kind, *key);
        payload.set_field(*key, b);
        placed.push_back(
            Placed{std::string(*key), std::string(row != nullptr ? row->label : *key), std::string(b)});
    } else {
        push_line(payload.notes, b);
    }
}

void PasteResult::zeroize_secrets() {
    payload.zeroize_secrets();
    for (Placed& p : placed) wipe(p.value);
    for (Unplaced& u : unplaced) wipe(u.line);
}

std::expected<PasteResult, CryptoError> parse(EntryKind kind, std::string_view uuid, std::string_view text) {
    PasteResult r{new_payload(kind, uuid), {}, {}, false, std::nullopt};
    // The extra lines as they come (second values of a field), and the loose
    // lines after them, each joined by line feeds. The first loose line that
    // could name the entry is remembered by its place in `loose`: it becomes
    // the title when no label gave one.
    std::string extra;
    std::string loose;
    // Both hold pasted lines, passwords among them.
    struct Wiped {
        std::string& extra;
        std::string& loose;
        ~Wiped() {
            wipe(extra);
            wipe(loose);
        }
    } wiped{extra, loose};
    std::optional<std::pair<std::size_t, std::size_t>> title_line;

    // The one multi-line value that may be open: the body of a note, or notes.
    struct Pending {
        bool body_field;
        std::string body;
    };
    std::optional<Pending> pending;
    auto close_pending = [&] {
        if (pending) {
            commit_continuation(r.payload, kind,
                                pending->body_field ? std::optional<std::string_view>("body") : std::nullopt,
                                pending->body, r.placed);
            pending.reset();
        }
    };

    for_each_line(text, [&](std::string_view line) {
        const std::string_view t = trim(line);
        if (t.empty()) {
            if (pending) {
                pending->body.push_back('\n');
            }
            return;
        }
        const auto split = split_once_separator(t);
        const Match* m = split ? lookup_label(kind, split->label) : nullptr;
        if (m == nullptr) {
            if (pending) {
                push_line(pending->body, t);
            } else {
                if (loose.empty()) {
                    loose.reserve(text.size());  // address space only, until written
                }
                if (!title_line && is_title_candidate(t)) {
                    title_line.emplace(loose.empty() ? 0 : loose.size() + 1, t.size());
                }
                push_line(loose, t);
            }
            return;
        }
        close_pending();
        const std::string_view v = trim(split->value);
        switch (m->target) {
            case Target::Field:
                if (m->row->key == "body") {
                    pending = Pending{true, std::string(v)};
                } else {
                    place_value(
                        r, extra, kind, *m->row, v, [&] { return std::string(t); },
                        [&] {
                            return fill("{}: {}（这一格已经填过了）", {split->label, v});
                        });
                }
                break;
            case Target::Title:
                r.payload.title = std::string(v);
                break;
            case Target::Category:
                r.payload.category = std::string(v);
                break;
            case Target::Tags:
                r.payload.tags = split_tags(v);
                break;
            case Target::Notes:
                pending = Pending{false, std::string(v)};
                break;
        }
    });
    close_pending();

    // The loose lines go to the notes in two pieces, around the line that
    // became the title (if one did).
    std::string_view before = loose;
    std::string_view after;
    if (r.payload.title.empty() && title_line) {
        const auto [at, size] = *title_line;
        r.payload.title = loose.substr(at, size);
        before = std::string_view(loose).substr(0, at == 0 ? 0 : at - 1);
        after = at + size < loose.size() ? std::string_view(loose).substr(at + size + 1) : std::string_view();
    }
    finish(r, {extra, before, after});
    r.suggested_kind = guess_kind(text);
    return r;
}

std::optional<EntryKind> guess_kind(std::string_view text) {
    // Per kind, the set of field rows named, as bits (no table has more than 16
    // rows).
    std::array<std::uint32_t, EntryKind::ALL.size()> named{};
    for_each_line(text, [&](std::string_view line) {
        const auto split = split_once_separator(trim(line));
        if (!split) {
            return;
        }
        const std::string form = normalize_label(split->label);
        if (form.empty()) {
            return;
        }
        for (std::size_t k = 0; k < EntryKind::ALL.size(); ++k) {
            const Match* m = lookup_form(EntryKind::ALL[k], form);
            if (m != nullptr && m->target == Target::Field) {
                named[k] |= std::uint32_t{1} << m->row_index;
            }
        }
    });
    std::optional<EntryKind> best;
    int best_score = 0;
    bool tie = false;
    for (std::size_t k = 0; k < EntryKind::ALL.size(); ++k) {
        const int score = std::popcount(named[k]);
        if (score > best_score) {
            best = EntryKind::ALL[k];
            best_score = score;
            tie = false;
        } else if (score == best_score && score > 0) {
            tie = true;
        }
    }
    return tie ? std::nullopt : best;
}

// ---- several records ------------------------------------------------------------------

namespace {

// How many of `delimiter` the line holds outside double quotes.
std::size_t count_outside_quotes(std::string_view line, char delimiter) {
    std::size_t n = 0;
    bool quoted = false;
    for (char ch : line) {
        if (ch == '"') {
            quoted = !quoted;
        } else if (ch == delimiter && !quoted) {
            ++n;
        }
    }
    return n;
}

std::vector<Column> columns_for(EntryKind kind, std::span<const std::string> header) {
    std::vector<Column> columns;
    columns.reserve(header.size());
    for (const std::string& cell : header) {
        columns.push_back(Column{column_target(kind, cell), cell});
    }
    return columns;
}

std::size_t recognised(std::span<const Column> columns) {
    return static_cast<std::size_t>(std::count_if(columns.begin(), columns.end(), [](const Column& c) {
        return c.target.kind != ColumnTarget::Kind::Ignore;
    }));
}

}  // namespace

ColumnTarget column_target(EntryKind kind, std::string_view header) {
    const Match* m = lookup_label(kind, header);
    if (m == nullptr) {
        return ColumnTarget{ColumnTarget::Kind::Ignore, {}};
    }
    switch (m->target) {
        case Target::Title:
            return ColumnTarget{ColumnTarget::Kind::Title, {}};
        case Target::Category:
            return ColumnTarget{ColumnTarget::Kind::Category, {}};
        case Target::Notes:
            return ColumnTarget{ColumnTarget::Kind::Notes, {}};
        case Target::Tags:
            return ColumnTarget{ColumnTarget::Kind::Tags, {}};
        case Target::Field:
            break;
    }
    return ColumnTarget{ColumnTarget::Kind::Field, std::string(m->row->key)};
}

std::optional<Table> read_table(EntryKind kind, std::string_view text) {
    std::optional<std::string_view> first;
    for_each_line(text, [&](std::string_view line) {
        if (!first && !is_blank(line)) {
            first = line;
        }
    });
    if (!first) {
        return std::nullopt;
    }
    const std::size_t tabs = count_outside_quotes(*first, '\t');
    const std::size_t commas = count_outside_quotes(*first, ',');
    char delimiter = 0;
    if (tabs >= 1 && commas <= tabs) {
        delimiter = '\t';
    } else if (commas >= 1) {
        delimiter = ',';
    } else {
        return std::nullopt;
    }

    auto rows = read_cells(text, delimiter);
    // What is not taken into the table (the header, blank rows, a table not
    // recognised) is wiped when it goes.
    struct Wiped {
        std::vector<std::vector<std::string>>& rows;
        ~Wiped() { wipe_rows(rows); }
    } wiped{rows};
    if (rows.empty() || rows.front().size() < 2) {
        return std::nullopt;
    }
    const std::vector<std::string>& header = rows.front();

    std::optional<EntryKind> best;
    std::vector<Column> best_columns;
    std::size_t best_count = 0;
    std::vector<Column> given_columns;
    std::size_t given_count = 0;
    for (EntryKind k : EntryKind::ALL) {
        std::vector<Column> columns = columns_for(k, header);
        const std::size_t count = recognised(columns);
        if (k == kind) {
            given_columns = columns;
            given_count = count;
        }
        if (!best || count > best_count) {
            best = k;
            best_count = count;
            best_columns = std::move(columns);
        }
    }
    if (best_count < 2) {
        return std::nullopt;
    }

    Table table{given_count == best_count ? kind : *best,
                given_count == best_count ? std::move(given_columns) : std::move(best_columns),
                {}};
    for (std::size_t i = 1; i < rows.size(); ++i) {
        if (std::any_of(rows[i].begin(), rows[i].end(), [](const std::string& c) { return !is_blank(c); })) {
            table.rows.push_back(std::move(rows[i]));
        }
    }
    return table;
}

PasteResult from_cells(EntryKind kind, std::span<const Column> columns, std::span<const std::string> cells) {
    PasteResult r{new_payload(kind, {}), {}, {}, false, std::nullopt};
    std::string extra;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const Column& col = columns[i];
        const std::string_view v = i < cells.size() ? trim(cells[i]) : std::string_view{};
        if (v.empty()) {
            continue;
        }
        switch (col.target.kind) {
            case ColumnTarget::Kind::Title:
                r.payload.title = std::string(v);
                break;
            case ColumnTarget::Kind::Category:
                r.payload.category = std::string(v);
                break;
            case ColumnTarget::Kind::Notes:
                r.payload.notes = std::string(v);
                break;
            case ColumnTarget::Kind::Tags:
                r.payload.tags = split_tags(v);
                break;
            case ColumnTarget::Kind::Field: {
                std::string line = fill("{}: {}", {col.header, v});
                const FieldDef* row = row_of(kind, col.target.key);
                if (row == nullptr) {
                    // A column made for another kind: nothing to check it against.
                    push_line(extra, line);
                    break;
                }
                place_value(
                    r, extra, kind, *row, v, [&] { return line; },
                    [&] { return fill("{}（这一格已经填过了）", {line}); });
                break;
            }
            case ColumnTarget::Kind::Ignore:
                push_line(extra, fill("{}: {}", {col.header, v}));
                break;
        }
    }
    // Cells past the last column have no header to say what they are; they are
    // kept in the notes rather than dropped.
    for (std::size_t i = columns.size(); i < cells.size(); ++i) {
        const std::string_view v = trim(cells[i]);
        if (!v.empty()) {
            push_line(extra, v);
        }
    }
    finish(r, {extra});
    return r;
}

std::expected<std::vector<PasteResult>, CryptoError> parse_many(EntryKind kind, std::string_view text) {
    std::vector<PasteResult> out;
    if (auto table = read_table(kind, text)) {
        out.reserve(table->rows.size());
        for (const auto& row : table->rows) {
            out.push_back(from_cells(table->kind, table->columns, row));
        }
        wipe_rows(table->rows);
        return out;
    }

    // The blocks hold passwords: each is gathered in one working buffer of the
    // text's size (address space only, until written), which is never
    // outgrown, then copied out at its own size; the buffer and the blocks
    // are wiped when they go.
    std::vector<std::string> blocks;
    std::string block;
    block.reserve(text.size());
    struct Wiped {
        std::vector<std::string>& blocks;
        std::string& block;
        ~Wiped() {
            for (std::string& b : blocks) wipe(b);
            wipe(block);
        }
    } wiped{blocks, block};
    const auto take_block = [&] {
        blocks.emplace_back(block);
        wipe(block.data(), block.size());
        block.clear();
    };
    for_each_line(text, [&](std::string_view line) {
        if (!is_blank(line)) {
            push_line(block, line);
        } else if (!block.empty()) {
            take_block();
        }
    });
    if (!block.empty()) {
        take_block();
    }

    if (blocks.size() < 2) {
        auto one = parse(kind, {}, text);
        if (!one) {
            return std::unexpected(std::move(one.error()));
        }
        out.push_back(std::move(*one));
        return out;
    }
    out.reserve(blocks.size());
    for (const std::string& b : blocks) {
        auto one = parse(kind, {}, b);
        if (!one) {
            return std::unexpected(std::move(one.error()));
        }
        out.push_back(std::move(*one));
    }
    return out;
}

}  // namespace zuv::crypto::paste
