/*
 * Decides which target or field a typed label stands for, and whether a pasted value may go into
 * that field. Typed labels and table names are brought to the same comparison form, then matched
 * through one index that is built on first use and only read afterwards. The parsers get pointers
 * into that index, while lookup gives outside callers an owned copy. validate works from general
 * tests to those of single fields and consults the same index to notice a value that is itself a
 * labelled line. Comparison forms made from pasted text are wiped as soon as they have been
 * compared, because they may hold part of a password.
 */
#include <unicode/umachine.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <span>
#include <unordered_map>

#include "zuv/crypto/paste.hpp"
#include "zuv/crypto/paste_internal.hpp"
#include "zuv/crypto/text.hpp"

// What a label names (the alias tables and their index) and whether a value
// may go into the field it names.

namespace zuv::crypto::paste {

using namespace detail;
using text::is_blank;
using text::to_lower;
using text::trim;

// ---- value checks --------------------------------------------------------------

bool is_placeholder(std::string_view v) {
    // 1. A single punctuation character.
    {
        std::size_t i = 0;
        if (!v.empty()) {
            const UChar32 c = next_char(v, i);
            // The first character used up the whole value, so there is exactly one. Counting by
            // position rather than bytes lets a multi-byte dash qualify. An ill-formed sequence
            // decodes as negative and falls outside every range below.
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
        // Compared by exact character, so "xxxx" and "XXXX" are both masks but "xXxX" is not.
        static constexpr std::array<UChar32, 9> kMasks = {'*',    '-',    'X',    '_',   'x',
                                                          0x00B7, 0x2022, 0x25CF, 0xFF0A};
        std::size_t i = 0;
        if (!v.empty()) {
            const UChar32 first = next_char(v, i);
            if (std::find(kMasks.begin(), kMasks.end(), first) != kMasks.end()) {
                std::size_t count = 1;
                bool same = true;
                // Stops at the first character that differs from the first one. For "***" the
                // count goes 1, 2, 3 and the value is a mask; "**" ends at 2 and goes on to the
                // word test.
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
    // Each pass peels brackets from both ends, and the passes repeat until one changes nothing, so
    // nested pairs come off too: "((无))" becomes "(无)", then "无". The brackets need not match each
    // other. Only the view shrinks; the value itself is untouched.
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
    // Nothing was left but brackets or white space, as in "（）". An empty value also ends here and
    // counts as a placeholder.
    if (inner.empty()) {
        return true;
    }
    // These must be written in comparison form, since they are compared with the output of
    // normalize_label: lower case, without white space, "-", "." or "_". Thus "N/A" is found as
    // "n/a" and "n.a." as "na".
    static constexpr std::array<std::string_view, 11> kWords = {
        "?", "na", "无", "n/a", "空", "none", "null", "未知", "未设置", "未填写", "待填写"};
    std::string n = normalize_label(inner);  // of the whole value: wiped
    const bool stand_in = std::find(kWords.begin(), kWords.end(), n) != kWords.end();
    wipe(n);
    return stand_in;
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

// Names that mean the same in every kind and lead to a part of the entry outside its field table.
// Unused slots stay empty and are skipped when the index is built.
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

// Gives an empty view for Field, which has no fixed name: lookup handles fields before it would
// come here and uses the field's key instead.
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

// Per kind, every comparison form that resolves, mapped to its match. Names
// are entered in the order they are tried and the first entry of a form
// stays, so one map lookup gives what the ordered search would.
class LabelIndex {
public:
    LabelIndex() {
        for (EntryKind kind : EntryKind::ALL) {
            // The kind's value is used directly as an array index, so the values must stay below
            // the size of EntryKind::ALL.
            auto& map = maps_[kind.value()];
            for (const BuiltinAliases& b : kBuiltinAliases) {
                for (std::string_view name : b.names) {
                    if (!name.empty()) {
                        // The match has no row, so whoever receives one must check the target
                        // before following `row`.
                        map.try_emplace(normalize_label(name), Match{b.target});
                    }
                }
            }
            // The index keeps pointers to these rows, so the field table has to live as long as
            // the index does, which is until the program ends.
            const auto rows = kind.fields();
            for (std::size_t i = 0; i < rows.size(); ++i) {
                map.try_emplace(normalize_label(rows[i].key), Match{Target::Field, &rows[i], i});
                map.try_emplace(normalize_label(rows[i].label), Match{Target::Field, &rows[i], i});
            }
            // Aliases come last and cannot take a form already held by a built-in name, a field
            // key or a display label; try_emplace leaves the earlier entry alone. Between two
            // alias rows of one kind, the upper one wins.
            for (const FieldAliases& a : kFieldAliases) {
                if (a.kind != kind) {
                    continue;
                }
                std::size_t index = 0;
                // The row's position is stored along with the row because guess_kind uses it as a
                // bit number. Aliases of one field therefore share a bit: "密码" and "口令" in one
                // text count as a single field.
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

    // `form` must already be in comparison form; a raw label such as "User Name" would miss the
    // entry "username". The pointer stays valid because the maps are not changed after
    // construction.
    const Match* find(EntryKind kind, const std::string& form) const {
        const auto& map = maps_[kind.value()];
        const auto it = map.find(form);
        return it == map.end() ? nullptr : &it->second;
    }

private:
    // One map per kind, since a name may lead to different fields: "type" is the card type for
    // Bank but the protocol for Server.
    std::array<std::unordered_map<std::string, Match>, EntryKind::ALL.size()> maps_;
};

// The static is built on the first call, once even if several threads arrive together. A bad alias
// row therefore aborts the program at the first label lookup, not at start-up.
const LabelIndex& label_index() {
    static const LabelIndex index;
    return index;
}

}  // namespace

namespace detail {

// Matches the exact key, not a label or alias. `index` may be null and is written only when a row
// is found, so the caller's value survives a miss.
const FieldDef* row_of(EntryKind kind, std::string_view key, std::size_t* index) {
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

const Match* lookup_form(EntryKind kind, const std::string& form) { return label_index().find(kind, form); }

const Match* lookup_label(EntryKind kind, std::string_view label) {
    // What is looked up may be part of a value (a password's part before a
    // colon), and its form is a copy of it.
    std::string form = normalize_label(label);
    // The match points into the index and not into `form`, so it outlives the wipe on the next
    // line.
    const Match* m = lookup_form(kind, form);
    wipe(form);
    return m;
}

std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args) {
    // The arguments are pasted values: the text is made in one buffer of its
    // final size, so no outgrown one is left with a value in it.
    std::size_t size = pattern.size();
    // An upper bound, because the "{}" marks are counted as well: a 4-byte pattern "`{}`" with a
    // 3-byte argument reserves 7 and writes 5.
    for (std::string_view a : args) size += a.size();
    std::string out;
    out.reserve(size);
    auto arg = args.begin();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // Only the pattern is scanned, so a "{}" inside a pasted value is copied as it stands.
        // Once the arguments run out, further marks are kept literally; surplus arguments are
        // ignored.
        if (pattern.substr(i, 2) == "{}" && arg != args.end()) {
            out.append(*arg++);
            ++i;
        } else {
            out.push_back(pattern[i]);
        }
    }
    return out;
}

}  // namespace detail

std::span<const FieldAliases> field_aliases() { return kFieldAliases; }

std::optional<LabelMatch> lookup(EntryKind kind, std::string_view label) {
    const Match* m = lookup_label(kind, label);
    if (m == nullptr) {
        return std::nullopt;
    }
    if (m->target != Target::Field) {
        return LabelMatch{std::string(target_name(m->target)), std::nullopt, {}};
    }
    // For a field, the target is the key itself, repeated in `key`; the presence of `key` is what
    // tells a field from a built-in target.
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
        // Tested after each digit, so `n` is below 2^32 before every step and the 64-bit product
        // cannot overflow, however long the text is. "4294967295" passes and "4294967296" does
        // not.
        if (n > std::numeric_limits<std::uint32_t>::max()) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint32_t>(n);
}

}  // namespace

std::optional<std::string> validate(EntryKind kind, std::string_view field_label, FieldType type,
                                    std::string_view key, std::string_view value) {
    // The order of the tests decides which reason the user sees, as the first failure returns.
    // place_value stores that reason beside the line it sets aside, so each text must make sense
    // on its own.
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
    if (type == FieldType::Bool) {
        // The comparison ignores case and inner spaces, so "Yes" matches "yes". The form is wiped
        // before the message is made, which quotes the value itself.
        std::string form = normalize_label(v);
        const bool yes_or_no =
            is_one_of(form, {"0",      "1",      "n",      "y",      "ok",     "no",    "是",
                             "有",     "yes",    "否",     "无",     "true",   "false", "没有",
                             "已兑换", "已使用", "已绑定", "未兑换", "未使用", "未绑定"});
        wipe(form);
        if (!yes_or_no) return fill("「{}」这一格只能填是/否，「{}」认不出来", {field_label, v});
    }
    // From here the tests go by key alone, whatever the kind. The size is in bytes, which equals
    // the digit count because only ASCII digits pass.
    if (key == "cvv" && !((v.size() == 3 || v.size() == 4) &&
                          std::all_of(v.begin(), v.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))) {
        return fill("「{}」通常是 3 或 4 位数字，`{}` 不像", {field_label, v});
    }
    // A light test, with no scheme required: "example.com/login" fits, while "localhost" is
    // refused for want of a dot.
    if (is_one_of(key, {"url", "urls", "online_url", "console_url"}) &&
        !(v.find('.') != std::string_view::npos && !has_space(v))) {
        return fill("`{}` 不像一个网址（没有域名，或者中间有空格）", {v});
    }
    if (is_one_of(key, {"email", "address", "recovery_email", "register_email"}) &&
        !(v.find('@') != std::string_view::npos && !has_space(v) && !v.ends_with('@'))) {
        return fill("`{}` 不像一个邮箱地址", {v});
    }
    if (is_one_of(key, {"port", "imap_port", "smtp_port"})) {
        // The number serves the range test only; place_value stores the text as typed, so "+443"
        // or "0443" passes and keeps its spelling.
        const auto port = parse_u32(v);
        if (!port) {
            return fill("「{}」要的是数字，`{}` 不是", {field_label, v});
        }
        if (*port < 1 || *port > 65535) {
            // The temporary string lives until the end of this statement, and fill has copied it
            // by then, so the view passed in does not dangle.
            return fill("端口 {} 不在 1–65535 之间", {std::to_string(*port)});
        }
    }
    return std::nullopt;
}

}  // namespace zuv::crypto::paste
