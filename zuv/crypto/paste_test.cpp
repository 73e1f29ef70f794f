/*
 * Checks how pasted text becomes an entry, first step by step and then as a whole. Most cases sit
 * in tables of input and expected result, and the loops over them add a trace so that a failing
 * row can be found. The step tests cover splitting a line, bringing a label to its comparison
 * form, looking it up for a kind and judging the value. The scenario table then runs the full
 * parse, where those steps meet, and compares title, fields, notes, tags and the guessed kind.
 * Reasons are compared word for word, so a reworded message fails here.
 */
#include "zuv/crypto/paste.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zuv/crypto/paste_test_support.hpp"

namespace zuv::crypto::paste {
namespace {

using namespace testing_support;
using ::testing::ElementsAre;

// The separator that comes first in the line wins, and a gap of two spaces is used when there is
// none. The text right of a separator is returned untouched, so "user: bob" gives " bob" with its
// space. "=>" is cut as one separator, while in "a = > b" the "=" stands alone and ">" stays in
// the value.
TEST(PasteSplit, CutsAtTheFirstSeparatorOrTheTwoSpaceGap) {
    struct Case {
        std::string line;
        // An empty optional means that the line is no pair of label and value. An empty right side
        // is still a pair, as in "密码:".
        std::optional<Split> want;
    };
    // The label before a two-space gap may have 20 characters but not 21. The row of 20 Chinese
    // characters takes 60 bytes in UTF-8, so characters are counted, not bytes. A gap needs text
    // on both sides, which is why spaces at the end or the start alone give no split. A second gap
    // stays in the value: "用户名  alice  smith" gives "alice  smith".
    const std::vector<Case> cases = {
        {"用户名：alice", Split{"用户名", "alice"}},
        {"user: bob", Split{"user", " bob"}},
        {"a => b", Split{"a ", " b"}},
        {"a = > b", Split{"a ", " > b"}},
        {"a=>b=c", Split{"a", "b=c"}},
        {"x：y: z", Split{"x", "y: z"}},
        {"x: y：z", Split{"x", " y：z"}},
        {"k＝v", Split{"k", "v"}},
        {"k→v", Split{"k", "v"}},
        {"key\tvalue", Split{"key", "value"}},
        {"url: http://a.b", Split{"url", " http://a.b"}},
        {"密码:", Split{"密码", ""}},
        // Nothing but white space before the separator: the two-space gap decides.
        {": value", std::nullopt},
        {"  : a  b", std::nullopt},
        {": a  b", Split{": a", "b"}},
        {"My  Site", Split{"My", "Site"}},
        {"用户名  alice  smith", Split{"用户名", "alice  smith"}},
        {"abcdefghijklmnopqrst  v", Split{"abcdefghijklmnopqrst", "v"}},
        {"abcdefghijklmnopqrstu  v", std::nullopt},
        {"一二三四五六七八九十一二三四五六七八九十  v",
         Split{"一二三四五六七八九十一二三四五六七八九十", "v"}},
        {"label    ", std::nullopt},
        {"   label", std::nullopt},
        {"plain words here", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        // Without the trace a failure would show only the two results, not the line they came
        // from.
        SCOPED_TRACE(c.line);
        EXPECT_EQ(split_once_separator(c.line), c.want);
    }
}

// Labels are matched by this form, which is what lets "User-Name" and "- User_Name" find the same
// field. Letters go to lower case, and spaces, underscores, hyphens and dots drop out, inside the
// label too.
TEST(PasteLabels, NormalizeGivesTheComparisonForm) {
    struct Case {
        std::string label;
        std::string want;
    };
    // Bullet marks are stripped as one run at the front: in "## ** 用户名" the run ends at the space
    // and "**" stays, and in "a * b" the star is text. Lower-casing keeps full-width letters
    // full-width, and "İ" grows into two code points, so the result can have more bytes than the
    // label. A label of hyphens or spaces alone ends up empty, and the lookup test expects no
    // match for that.
    const std::vector<Case> cases = {
        {"- User_Name", "username"},
        {"TOTP 密钥", "totp密钥"},
        {"主机 / IP", "主机/ip"},
        {"n.a.", "na"},
        {"CardNo", "cardno"},
        {"  ##*>- 用户名 ", "用户名"},
        {"## ** 用户名", "**用户名"},
        {"·•＊密码", "密码"},
        {"a * b", "a*b"},
        {"x# y", "x#y"},
        {"\u3000ＵＳＥＲ\u00a0Name\u3000", "ｕｓｅｒname"},
        {"ÀÉÎ", "àéî"},
        {"İ", "i\u0307"},
        {"--", ""},
        {"   ", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(normalize_label(c.label), c.want);
    }
}

// A value counts as a placeholder when it is a lone symbol, a mask of three or more equal mask
// characters, or a known word for nothing, with or without brackets. The whole value has to match:
// "无线" and "未知号码" only begin like such words and are real values.
TEST(PasteValues, PlaceholdersAreRecognised) {
    struct Case {
        std::string value;
        bool want;
    };
    // "**" is one short of a mask and "xxX" mixes two characters, so both pass as values, while
    // "XXX" does not. A lone letter such as "a" or "中" is a value too. Brackets, inner spaces and
    // case do not matter when a word is compared, so "（ 未设置 ）", "n / a" and "None" are caught.
    // "(x)" is not, because the letter inside the brackets is a value.
    const std::vector<Case> cases = {
        {"-", true},
        {"?", true},
        {"~", true},
        {"—", true},
        {"－", true},
        {"a", false},
        {"中", false},
        {"***", true},
        {"******", true},
        {"xxxx", true},
        {"XXX", true},
        {"___", true},
        {"●●●", true},
        {"＊＊＊", true},
        {"···", true},
        {"**", false},
        {"xX", false},
        {"xxX", false},
        {"***a", false},
        {"()", true},
        {"【 】", true},
        {"N/A", true},
        {"n.a.", true},
        {"（无）", true},
        {"《NULL》", true},
        {"[未填写]", true},
        {"none", true},
        {"None", true},
        {"<空>", true},
        {"待填写", true},
        {"(?)", true},
        {"n / a", true},
        {"nothing", false},
        {"无线", false},
        {"(x)", false},
        {"hunter2", false},
        {"（ 未设置 ）", true},
        {"未知号码", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(is_placeholder(c.value), c.want);
    }
}

// Tags come out in the order given and with repeats, so "work" appears twice here. Sorting and
// dropping repeats is a later step, seen in the scenario with tags.
TEST(PasteSteps, TagsTitleCandidatesAndLines) {
    EXPECT_THAT(split_tags("work, 家庭；travel / work"), ElementsAre("work", "家庭", "travel", "work"));
    // White space separates tags as well, and neighbouring separators make no empty tag.
    EXPECT_THAT(split_tags(" a|b;;c，d  e "), ElementsAre("a", "b", "c", "d", "e"));
    EXPECT_TRUE(split_tags(" , ; ").empty());

    EXPECT_TRUE(is_title_candidate("My Mail"));
    EXPECT_TRUE(is_title_candidate(std::string(60, 'a')));
    EXPECT_FALSE(is_title_candidate(std::string(61, 'a')));
    // Sixty Chinese characters take 180 bytes in UTF-8 and still pass, so the limit of 60 counts
    // characters and not bytes.
    EXPECT_TRUE(
        is_title_candidate("一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十"
                           "一二三四五六七八九十一二三四五六七八九十"));
    // A line that splits into a label and a value is not fit for a title, whether it splits at a
    // gap or at a colon.
    EXPECT_FALSE(is_title_candidate("My  Site"));
    EXPECT_FALSE(is_title_candidate("a: b"));

    std::string text;
    push_line(text, "a");
    // An empty line must survive in the middle of a block. It adds a line feed after "a", and "b"
    // then brings a second one, so the blank line stays.
    push_line(text, "");
    push_line(text, "b");
    EXPECT_EQ(text, "a\n\nb");
}
// A label is looked up for one kind at a time, so the same word can name different fields: "账号" is
// username for Login and account_no for Bank. Built-in targets such as title and notes come first
// and hide a field or alias of the same name. A label unknown to the kind gives no match, as "开户行"
// does for Login.
TEST(PasteLabels, LookupTriesBuiltInsThenFieldsThenAliases) {
    struct Case {
        EntryKind kind;
        std::string label;
        std::optional<LabelMatch> want;
    };
    // A field match carries its key twice and shows the label from the field table, not the one
    // typed, so "User-Name" expects "用户名". The key is copied because both places need it.
    auto field = [](std::string key, std::string label) { return LabelMatch{key, key, std::move(label)}; };
    // A built-in match has no key and an empty label. The missing key is what tells title, notes,
    // category and tags from a real field.
    auto builtin = [](std::string target) { return LabelMatch{std::move(target), std::nullopt, ""}; };
    const std::vector<Case> cases = {
        {EntryKind::Login, "用户名", field("username", "用户名")},
        {EntryKind::Login, "User-Name", field("username", "用户名")},
        {EntryKind::Login, "TOTP 密钥", field("totp_secret", "TOTP 密钥")},
        {EntryKind::Login, "totp_secret", field("totp_secret", "TOTP 密钥")},
        {EntryKind::Login, "- 账号", field("username", "用户名")},
        {EntryKind::Bank, "账号", field("account_no", "银行账号")},
        {EntryKind::Bank, "CardNo", field("card_no", "卡号")},
        {EntryKind::Server, "主机 / IP", field("host", "主机 / IP")},
        {EntryKind::Server, "Private Key", field("private_key", "私钥")},
        {EntryKind::Game, "server", field("region", "区服")},
        {EntryKind::Email, "E-Mail", field("address", "邮箱地址")},
        {EntryKind::Cdkey, "CD Key", field("key", "CDKEY")},
        {EntryKind::Note, "content", field("body", "内容")},
        // The built-in targets win over any field of the kind.
        {EntryKind::Bank, "名称", builtin("title")},
        {EntryKind::Bank, "name", builtin("title")},
        {EntryKind::Note, "备注", builtin("notes")},
        {EntryKind::Email, "Folder", builtin("category")},
        {EntryKind::Other, "label", builtin("tags")},
        {EntryKind::Other, "用户名", std::nullopt},
        {EntryKind::Login, "开户行", std::nullopt},
        {EntryKind::Login, "--", std::nullopt},
        {EntryKind::Login, "", std::nullopt},
        {EntryKind::Login, "ftp", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind.as_str()) + " " + c.label);
        EXPECT_EQ(lookup(c.kind, c.label), c.want);
    }
}

// Guards the alias table against keys that do not exist. A value placed under such a key would
// have no row in the field table, and EntryPayload::set_field would then store it as plain text
// whatever it was meant to be.
TEST(PasteLabels, EveryAliasNamesAFieldOfItsKind) {
    std::size_t rows = 0;
    for (const FieldAliases& a : field_aliases()) {
        SCOPED_TRACE(std::string(a.kind.as_str()) + "." + std::string(a.key));
        const auto table = a.kind.fields();
        EXPECT_TRUE(
            std::any_of(table.begin(), table.end(), [&](const FieldDef& f) { return f.key == a.key; }));
        // The first name must not be empty, so each row offers at least one spelling.
        EXPECT_FALSE(a.names.front().empty());
        ++rows;
    }
    // The exact count keeps the loop from passing on an empty or shortened table. Adding or
    // removing an alias row means changing this number.
    EXPECT_EQ(rows, 55u);
    // Whatever a label resolves to is a field of the kind it was looked up for.
    for (EntryKind kind : EntryKind::ALL) {
        // The aliases of all kinds are tried against each kind, not just their own, because a word
        // listed for one kind may resolve to a field in another.
        for (const FieldAliases& a : field_aliases()) {
            for (std::string_view name : a.names) {
                // A name that resolves to nothing, or to a built-in target without a key, has no
                // field to check.
                if (auto m = lookup(kind, name); m && m->key) {
                    const auto table = kind.fields();
                    EXPECT_TRUE(std::any_of(table.begin(), table.end(),
                                            [&](const FieldDef& f) { return f.key == *m->key; }))
                        << kind.as_str() << " " << name;
                }
            }
        }
    }
}

// The first check that fails gives the message, so the order shows in the result: a port of "+" is
// reported as a placeholder and not as a bad number. A value that is itself a label with text
// behind it is refused, while "密码:" with nothing to its right passes as an ordinary user name.
TEST(PasteValues, ValidateRunsTheChecksInOrder) {
    struct Case {
        EntryKind kind;
        std::string label;
        FieldType type;
        std::string key;
        std::string value;
        // An empty optional means that the value is accepted. Otherwise this is the whole reason,
        // the same wording that the scenarios expect in the notes.
        std::optional<std::string> want;
    };
    // The port rows mark the edge of an unsigned 32-bit number: 4294967295 still gets the range
    // message, 4294967296 is called no number. A leading plus and leading zeros are accepted, and
    // "+000" is reported as 0 because the message shows the parsed number. "OK" passes as a yes/no
    // word although record::parse_bool reads it as false. An e-mail address needs something after
    // the "@" but no dot.
    const std::vector<Case> cases = {
        {EntryKind::Login, "用户名", FieldType::Text, "username", "alice", std::nullopt},
        {EntryKind::Login, "用户名", FieldType::Text, "username", "  \t ", "右边是空的"},
        {EntryKind::Login, "密码", FieldType::Secret, "password", "******", "看起来是占位符，不是真的值"},
        {EntryKind::Login, "密码", FieldType::Secret, "password", "**", std::nullopt},
        {EntryKind::Login, "用户名", FieldType::Text, "username", "密码: hunter2",
         "这一行右边本身是一个「标签: 值」，多半是粘贴串行了"},
        {EntryKind::Login, "用户名", FieldType::Text, "username", "密码:", std::nullopt},
        {EntryKind::Login, "网址", FieldType::Multiline, "urls", "ftp://a.b", std::nullopt},
        {EntryKind::Login, "网址", FieldType::Multiline, "urls", "nas:5000",
         "`nas:5000` " + std::string(kNotUrl)},
        {EntryKind::Login, "网址", FieldType::Multiline, "urls", "a.b c", "`a.b c` " + std::string(kNotUrl)},
        {EntryKind::Bank, "网银地址", FieldType::Text, "online_url", "bank.example", std::nullopt},
        {EntryKind::Cdkey, "是否已兑换", FieldType::Bool, "redeemed", "已兑换", std::nullopt},
        {EntryKind::Cdkey, "是否已兑换", FieldType::Bool, "redeemed", "OK", std::nullopt},
        {EntryKind::Cdkey, "是否已兑换", FieldType::Bool, "redeemed", "未 绑定", std::nullopt},
        {EntryKind::Cdkey, "是否已兑换", FieldType::Bool, "redeemed", "maybe",
         "「是否已兑换」这一格只能填是/否，「maybe」认不出来"},
        {EntryKind::Bank, "安全码 CVV", FieldType::Secret, "cvv", "123", std::nullopt},
        {EntryKind::Bank, "安全码 CVV", FieldType::Secret, "cvv", "1234", std::nullopt},
        {EntryKind::Bank, "安全码 CVV", FieldType::Secret, "cvv", "12a",
         "「安全码 CVV」通常是 3 或 4 位数字，`12a` 不像"},
        {EntryKind::Bank, "安全码 CVV", FieldType::Secret, "cvv", "12345",
         "「安全码 CVV」通常是 3 或 4 位数字，`12345` 不像"},
        {EntryKind::Bank, "安全码 CVV", FieldType::Secret, "cvv", "１２３",
         "「安全码 CVV」通常是 3 或 4 位数字，`１２３` 不像"},
        {EntryKind::Game, "绑定邮箱", FieldType::Text, "email", "a@b", std::nullopt},
        {EntryKind::Game, "绑定邮箱", FieldType::Text, "email", "a@", "`a@` 不像一个邮箱地址"},
        {EntryKind::Email, "邮箱地址", FieldType::Text, "address", "a b@c.d", "`a b@c.d` 不像一个邮箱地址"},
        {EntryKind::Email, "邮箱地址", FieldType::Text, "address", "ab.cd", "`ab.cd` 不像一个邮箱地址"},
        {EntryKind::Server, "端口", FieldType::Text, "port", "22", std::nullopt},
        {EntryKind::Server, "端口", FieldType::Text, "port", "+22", std::nullopt},
        {EntryKind::Server, "端口", FieldType::Text, "port", "0022", std::nullopt},
        {EntryKind::Server, "端口", FieldType::Text, "port", "65535", std::nullopt},
        {EntryKind::Server, "端口", FieldType::Text, "port", "70000", "端口 70000 不在 1–65535 之间"},
        {EntryKind::Server, "端口", FieldType::Text, "port", "0", "端口 0 不在 1–65535 之间"},
        {EntryKind::Server, "端口", FieldType::Text, "port", "+000", "端口 0 不在 1–65535 之间"},
        {EntryKind::Server, "端口", FieldType::Text, "port", "4294967295",
         "端口 4294967295 不在 1–65535 之间"},
        {EntryKind::Server, "端口", FieldType::Text, "port", "4294967296",
         "「端口」要的是数字，`4294967296` 不是"},
        {EntryKind::Server, "端口", FieldType::Text, "port", "22a", "「端口」要的是数字，`22a` 不是"},
        {EntryKind::Server, "端口", FieldType::Text, "port", "-22", "「端口」要的是数字，`-22` 不是"},
        {EntryKind::Server, "端口", FieldType::Text, "port", "+", "看起来是占位符，不是真的值"},
        {EntryKind::Email, "IMAP 端口", FieldType::Text, "imap_port", "x",
         "「IMAP 端口」要的是数字，`x` 不是"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key + " = " + c.value);
        EXPECT_EQ(validate(c.kind, c.label, c.type, c.key, c.value), c.want);
    }
}

// Runs whole pastes through the parser. A rejected value is expected twice, in the unplaced list
// and in the notes with its reason in brackets, while a second value for a field already filled
// shows up in the notes only.
TEST(PasteParse, Scenarios) {
    struct Case {
        std::string name;
        EntryKind kind;
        std::string text;
        // Of two title labels the last one counts: "名称: 招商" followed by "name: 张三" expects "张三".
        // With no title label filled, the first loose line fit for a title is taken, so "loose
        // one" is a title and "loose two" a note. Failing that, a field supplies the title by the
        // same rule as in EntryPayload::normalize.
        std::string title;
        // In key order, not paste order, because field_texts walks a sorted map: the typical login
        // lists password before username. Bool values appear as "true" or "false".
        Fields fields;
        // In paste order, with the key, the table's label and the value as typed, so "已兑换" stands
        // here while the field holds "true". A second body replaces the first in the fields, yet
        // both are listed here.
        std::vector<Placed> placed;
        std::vector<Unplaced> unplaced;
        // The order is fixed: notes given under a label, repeats of filled fields, loose lines,
        // rejected values. The row with "loose one" shows all four, and "n" comes first although
        // "备注: n" was pasted last. A repeat is rebuilt from its two halves, which turns "账号 = bob"
        // into "账号 : bob"; a rejected line keeps its own separator.
        std::string notes;
        // True in just those rows whose expected title is empty.
        bool needs_title;
        // The guess stays empty on a tie: "用户名" alone fits several kinds, "开户行" points to Bank.
        // Labels of one field count once, so "用户名" and "登录名" make one and lose to "开户行" and "卡号".
        // A label counts even if its value is missing or rejected, as "端口: 0" shows by pointing to
        // Server.
        std::optional<EntryKind> suggested;
        // Sorted in byte order and without repeats, so the ASCII tags stand before "家庭". The
        // default lets the rows without tags leave this out.
        std::vector<std::string> tags = {};
        std::optional<std::string> category = std::nullopt;
    };
    const std::string not_url = "`nas:5000` " + std::string(kNotUrl);
    // A note body takes the lines after its label, blank ones included, until a label that the
    // kind knows; "foo: bar" is unknown and stays in the body. Continued lines are trimmed and
    // blank lines at the end are dropped. Notes run on in the same way, but a second block is
    // added to the first instead of replacing it. Lines may end in CR LF, and a line holding only
    // U+3000 is blank.
    const std::vector<Case> cases = {
        {"empty text", EntryKind::Login, "", "", {}, {}, {}, "", true, std::nullopt},
        {"blank lines only", EntryKind::Note, " \n\r\n\u3000\n", "", {}, {}, {}, "", true, std::nullopt},
        {"worked login example",
         EntryKind::Login,
         "My Mail\n用户名：alice\n账号 = bob\n网址: nas:5000\n",
         "My Mail",
         {{"username", "alice"}},
         {{"username", "用户名", "alice"}},
         {{"网址: nas:5000", not_url}},
         "账号 : bob（这一格已经填过了）\n网址: nas:5000（" + not_url + "）",
         false,
         std::nullopt},
        {"typical login with crlf",
         EntryKind::Login,
         "GitHub\r\n用户名: octo\r\n密码: s3cret!\r\n网址: https://github.com\r\nTOTP: JBSWY3DP\r\n",
         "GitHub",
         {{"password", "s3cret!"},
          {"totp_secret", "JBSWY3DP"},
          {"urls", "https://github.com"},
          {"username", "octo"}},
         {{"username", "用户名", "octo"},
          {"password", "密码", "s3cret!"},
          {"urls", "网址", "https://github.com"},
          {"totp_secret", "TOTP 密钥", "JBSWY3DP"}},
         {},
         "",
         false,
         EntryKind::Login},
        {"an empty value and an empty title line",
         EntryKind::Login,
         "标题：\nHome NAS\n用户名：",
         "Home NAS",
         {},
         {},
         {{"用户名：", "右边是空的"}},
         "用户名：（右边是空的）",
         false,
         std::nullopt},
        {"placeholders and a notes value that is not checked",
         EntryKind::Login,
         "GitHub\n密码: ******\n备注: N/A",
         "GitHub",
         {},
         {},
         {{"密码: ******", "看起来是占位符，不是真的值"}},
         "N/A\n密码: ******（看起来是占位符，不是真的值）",
         false,
         std::nullopt},
        {"a secret is never the title",
         EntryKind::Login,
         "密码: **",
         "",
         {{"password", "**"}},
         {{"password", "密码", "**"}},
         {},
         "",
         true,
         std::nullopt},
        {"a label line pasted into a value; a url with a scheme",
         EntryKind::Login,
         "用户名: 密码: hunter2\n网址: ftp://a.b",
         "ftp://a.b",
         {{"urls", "ftp://a.b"}},
         {{"urls", "网址", "ftp://a.b"}},
         {{"用户名: 密码: hunter2", "这一行右边本身是一个「标签: 值」，多半是粘贴串行了"}},
         "用户名: 密码: hunter2（这一行右边本身是一个「标签: 值」，多半是粘贴串行了）",
         false,
         std::nullopt},
        {"port out of range",
         EntryKind::Server,
         "host: db.internal\nport: 70000",
         "db.internal",
         {{"host", "db.internal"}},
         {{"host", "主机 / IP", "db.internal"}},
         {{"port: 70000", "端口 70000 不在 1–65535 之间"}},
         "port: 70000（端口 70000 不在 1–65535 之间）",
         false,
         EntryKind::Server},
        {"port zero",
         EntryKind::Server,
         "端口: 0",
         "",
         {},
         {},
         {{"端口: 0", "端口 0 不在 1–65535 之间"}},
         "端口: 0（端口 0 不在 1–65535 之间）",
         true,
         EntryKind::Server},
        {"port with a plus sign is stored as typed",
         EntryKind::Server,
         "端口: +22",
         "+22",
         {{"port", "+22"}},
         {{"port", "端口", "+22"}},
         {},
         "",
         false,
         EntryKind::Server},
        {"port with leading zeros",
         EntryKind::Server,
         "主机: h\n端口: 0022",
         "h",
         {{"host", "h"}, {"port", "0022"}},
         {{"host", "主机 / IP", "h"}, {"port", "端口", "0022"}},
         {},
         "",
         false,
         EntryKind::Server},
        {"port that is not a number",
         EntryKind::Server,
         "主机: h\n端口: 22a\n端口: 99999999999",
         "h",
         {{"host", "h"}},
         {{"host", "主机 / IP", "h"}},
         {{"端口: 22a", "「端口」要的是数字，`22a` 不是"},
          {"端口: 99999999999", "「端口」要的是数字，`99999999999` 不是"}},
         "端口: 22a（「端口」要的是数字，`22a` 不是）\n端口: 99999999999（「端口」要的是数字，`99999999999` "
         "不是）",
         false,
         EntryKind::Server},
        {"imap port",
         EntryKind::Email,
         "邮箱: me@example.com\nIMAP 端口: x",
         "me@example.com",
         {{"address", "me@example.com"}},
         {{"address", "邮箱地址", "me@example.com"}},
         {{"IMAP 端口: x", "「IMAP 端口」要的是数字，`x` 不是"}},
         "IMAP 端口: x（「IMAP 端口」要的是数字，`x` 不是）",
         false,
         EntryKind::Email},
        {"cvv and the built-in name labels",
         EntryKind::Bank,
         "名称: 招商\nname: 张三\ncvv: 12a\n安全码: １２３",
         "张三",
         {},
         {},
         {{"cvv: 12a", "「安全码 CVV」通常是 3 或 4 位数字，`12a` 不像"},
          {"安全码: １２３", "「安全码 CVV」通常是 3 或 4 位数字，`１２３` 不像"}},
         "cvv: 12a（「安全码 CVV」通常是 3 或 4 位数字，`12a` 不像）\n"
         "安全码: １２３（「安全码 CVV」通常是 3 或 4 位数字，`１２３` 不像）",
         false,
         std::nullopt},
        {"yes/no words",
         EntryKind::Cdkey,
         "产品: Game\n是否已兑换: 已兑换\nredeemed: maybe",
         "Game",
         {{"product", "Game"}, {"redeemed", "true"}},
         {{"product", "产品 / 游戏", "Game"}, {"redeemed", "是否已兑换", "已兑换"}},
         {{"redeemed: maybe", "「是否已兑换」这一格只能填是/否，「maybe」认不出来"}},
         "redeemed: maybe（「是否已兑换」这一格只能填是/否，「maybe」认不出来）",
         false,
         EntryKind::Cdkey},
        {"yes/no words that read as no",
         EntryKind::Cdkey,
         "兑换状态: 有",
         "false",
         {{"redeemed", "false"}},
         {{"redeemed", "是否已兑换", "有"}},
         {},
         "",
         false,
         EntryKind::Cdkey},
        {"ok is a yes/no word but reads as no",
         EntryKind::Cdkey,
         "兑换码: ABCD-EFGH\nredeemed: OK",
         "false",
         {{"key", "ABCD-EFGH"}, {"redeemed", "false"}},
         {{"key", "CDKEY", "ABCD-EFGH"}, {"redeemed", "是否已兑换", "OK"}},
         {},
         "",
         false,
         EntryKind::Cdkey},
        {"mail addresses",
         EntryKind::Email,
         "邮箱: me@\n邮箱: m e@x.org\n备用邮箱: backup@host",
         "backup@host",
         {{"recovery_email", "backup@host"}},
         {{"recovery_email", "备用邮箱", "backup@host"}},
         {{"邮箱: me@", "`me@` 不像一个邮箱地址"}, {"邮箱: m e@x.org", "`m e@x.org` 不像一个邮箱地址"}},
         "邮箱: me@（`me@` 不像一个邮箱地址）\n邮箱: m e@x.org（`m e@x.org` 不像一个邮箱地址）",
         false,
         EntryKind::Email},
        {"a note body runs over lines until the next label",
         EntryKind::Note,
         "内容:\nline 1\n\nline 2\n标题: T",
         "T",
         {{"body", "line 1\n\nline 2"}},
         {{"body", "内容", "line 1\n\nline 2"}},
         {},
         "",
         false,
         EntryKind::Note},
        {"a continued body takes lines with unknown labels",
         EntryKind::Note,
         "正文: first\n  second  \nfoo: bar\n\n\n",
         "first",
         {{"body", "first\nsecond\nfoo: bar"}},
         {{"body", "内容", "first\nsecond\nfoo: bar"}},
         {},
         "",
         false,
         EntryKind::Note},
        {"a second body replaces the first, both are listed",
         EntryKind::Note,
         "内容: one\n内容: two",
         "two",
         {{"body", "two"}},
         {{"body", "内容", "one"}, {"body", "内容", "two"}},
         {},
         "",
         false,
         EntryKind::Note},
        {"two notes blocks are both kept",
         EntryKind::Note,
         "Todo\n备注: a\nb\n说明: c",
         "Todo",
         {},
         {},
         {},
         "a\nb\nc",
         false,
         std::nullopt},
        {"tags and category",
         EntryKind::Other,
         "标签: work, 家庭；travel / work\n分类: 私人\nX",
         "X",
         {},
         {},
         {},
         "",
         false,
         std::nullopt,
         {"travel", "work", "家庭"},
         "私人"},
        {"loose lines: too long, or split by two spaces",
         EntryKind::Other,
         std::string(61, 'a') + "\nMy  Site\nfoo: bar\nok title",
         "ok title",
         {},
         {},
         {},
         std::string(61, 'a') + "\nMy  Site\nfoo: bar",
         false,
         std::nullopt},
        {"other has no fields",
         EntryKind::Other,
         "用户名: bob\n密码: x\n标题: Box",
         "Box",
         {},
         {},
         {},
         "用户名: bob\n密码: x",
         false,
         std::nullopt},
        {"duplicate notes come before loose lines, unplaced values last",
         EntryKind::Login,
         "loose one\nuser: a\n用户名: b\nloose two\npassword: ***\n备注: n",
         "loose one",
         {{"username", "a"}},
         {{"username", "用户名", "a"}},
         {{"password: ***", "看起来是占位符，不是真的值"}},
         "n\n用户名: b（这一格已经填过了）\nloose two\npassword: ***（看起来是占位符，不是真的值）",
         false,
         std::nullopt},
        {"ill-formed UTF-8 passes through",
         EntryKind::Other,
         "\xff\xfe\n用户名: \xc3",
         "\xff\xfe",
         {},
         {},
         {},
         "用户名: \xc3",
         false,
         std::nullopt},
        {"a bank title from the candidates",
         EntryKind::Bank,
         "开户行: 工行\n户名: 张三",
         "工行",
         {{"account_name", "张三"}, {"bank_name", "工行"}},
         {{"bank_name", "开户行", "工行"}, {"account_name", "开户人", "张三"}},
         {},
         "",
         false,
         EntryKind::Bank},
        // The kind guess.
        {"one shared label is a tie",
         EntryKind::Other,
         "用户名: a",
         "",
         {},
         {},
         {},
         "用户名: a",
         true,
         std::nullopt},
        {"a label of one kind",
         EntryKind::Other,
         "开户行: x",
         "",
         {},
         {},
         {},
         "开户行: x",
         true,
         EntryKind::Bank},
        {"host and port",
         EntryKind::Other,
         "host: h\nport: 22",
         "",
         {},
         {},
         {},
         "host: h\nport: 22",
         true,
         EntryKind::Server},
        {"built-in labels never count",
         EntryKind::Other,
         "标题: x",
         "x",
         {},
         {},
         {},
         "",
         false,
         std::nullopt},
        {"a field named twice counts once",
         EntryKind::Other,
         "用户名: a\n登录名: b\n开户行: c\n卡号: d",
         "",
         {},
         {},
         {},
         "用户名: a\n登录名: b\n开户行: c\n卡号: d",
         true,
         EntryKind::Bank},
        {"a label without a value counts",
         EntryKind::Other,
         "开户行:",
         "",
         {},
         {},
         {},
         "开户行:",
         true,
         EntryKind::Bank},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // If the parse fails, parse_ok records it and returns an empty result, so the checks below
        // and the remaining rows still run.
        const PasteResult r = parse_ok(c.kind, c.text);
        // The kind asked for stays in force even when the guess names another: rows parsed as
        // Other that suggest Bank stay Other.
        EXPECT_EQ(r.payload.kind, c.kind);
        EXPECT_EQ(r.payload.uuid, "");
        EXPECT_EQ(r.payload.title, c.title);
        // field_texts flattens the typed values, so this comparison cannot tell a Secret from a
        // Text. The test below checks the type.
        EXPECT_EQ(field_texts(r.payload), c.fields);
        EXPECT_EQ(r.placed, c.placed);
        EXPECT_EQ(r.unplaced, c.unplaced);
        EXPECT_EQ(r.payload.notes, c.notes);
        EXPECT_EQ(r.needs_title, c.needs_title);
        EXPECT_EQ(r.suggested_kind, c.suggested);
        EXPECT_EQ(r.payload.tags, c.tags);
        EXPECT_EQ(r.payload.category, c.category);
        // The parser sets no times; both stay at zero.
        EXPECT_EQ(r.payload.created_at, 0);
        EXPECT_EQ(r.payload.updated_at, 0);
    }
}

// Outer spaces of a value go and inner ones stay, so the password is stored as "p w". Its Secret
// type comes from the password row of the Login table, not from the text.
TEST(PasteParse, KeepsTheGivenUuidAndTypesValuesByTheFieldTable) {
    const PasteResult r = parse_ok(EntryKind::Login, "用户名: bob\n密码:  p w ");
    EXPECT_EQ(r.payload.uuid, "");
    // Called directly because parse_ok passes an empty uuid and takes no other.
    const auto again = parse(EntryKind::Login, "u-1", "用户名: bob");
    // An ASSERT, since the next line dereferences the result.
    ASSERT_TRUE(again);
    EXPECT_EQ(again->payload.uuid, "u-1");
    // field returns null for a missing or empty value, so the test has to stop here before the
    // pointer is used.
    ASSERT_TRUE(r.payload.field("password"));
    EXPECT_EQ(r.payload.field("password")->kind(), FieldValue::Kind::Secret);
    EXPECT_EQ(r.payload.field("password")->as_text(), "p w");
}
}  // namespace
}  // namespace zuv::crypto::paste
