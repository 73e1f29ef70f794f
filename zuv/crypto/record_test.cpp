/*
 * Tests the in-memory side of a payload, without encoding or keys. The kind's field table runs
 * through it: set_field uses it to choose a value's form, normalize to decide which fields may
 * serve as a title, and search_blob to choose and order the searchable fields. Several tests write
 * to the fields map directly, which bypasses that typing and allows forms the table would not
 * give. Others cover the yes-word parser, the value type, the accessors, wiping and the associated
 * data string.
 */
#include "zuv/crypto/record.hpp"

#include <gtest/gtest.h>

#include <set>

namespace zuv::crypto {
namespace {

// Sets just the uuid and kind; the title stays empty, so a test that expects normalize to succeed
// must give a title or a field that can supply one.
EntryPayload payload_of(EntryKind kind, std::string uuid = "0f8c2b6e-4c1a-4d2e-9b7a-3e5f6a7b8c9d") {
    EntryPayload p;
    p.uuid = std::move(uuid);
    p.kind = kind;
    return p;
}

TEST(EntryKind, NamesTablesAndParse) {
    // Listed in the order of EntryKind::ALL, since the loop pairs the two by index. The second
    // number is the row count of the kind's table.
    const std::vector<std::pair<std::string_view, std::size_t>> expected = {
        {"login", 4},   {"bank", 11}, {"server", 10}, {"game", 9}, {"email", 8},
        {"website", 5}, {"cdkey", 7}, {"note", 1},    {"other", 0}};
    std::size_t rows = 0;
    for (std::size_t i = 0; i < EntryKind::ALL.size(); ++i) {
        const EntryKind k = EntryKind::ALL[i];
        // The enum's numeric values must match positions in ALL, so inserting or reordering a kind
        // has to be done in both.
        EXPECT_EQ(static_cast<std::size_t>(k.value()), i);
        EXPECT_EQ(k.as_str(), expected[i].first);
        EXPECT_EQ(k.fields().size(), expected[i].second) << k;
        EXPECT_EQ(EntryKind::parse(k.as_str()), k);
        rows += k.fields().size();
        std::set<std::string_view> keys;
        for (const auto& row : k.fields()) {
            // A repeated key within one kind would make a lookup by key ambiguous; the same key
            // may appear in several kinds.
            EXPECT_TRUE(keys.insert(row.key).second) << k << " " << row.key;
            EXPECT_FALSE(row.label.empty());
            if (row.ty == FieldType::Secret) {
                // This rule keeps passwords out of the search text, because search_blob goes by
                // the row's searchable flag.
                EXPECT_FALSE(row.searchable) << row.key;
            }
        }
    }
    // The sum of the counts above: 4 + 11 + 10 + 9 + 8 + 5 + 7 + 1 + 0.
    EXPECT_EQ(rows, 55u);

    for (std::string_view other : {"Bank", " bank", "bank ", "", "unknown", "BANK"}) {
        // parse reports no failure: a name that is not an exact match, in case and spacing too,
        // becomes Login. Callers that must notice an unknown kind cannot rely on it; the payload
        // decoder refuses such names instead.
        EXPECT_EQ(EntryKind::parse(other), EntryKind::Login) << other;
    }
    EXPECT_EQ(EntryKind::parse("bank"), EntryKind::Bank);

    // A few rows read whole.
    const auto& bank3 = EntryKind(EntryKind::Bank).fields()[2];
    EXPECT_EQ(bank3.key, "account_no");
    EXPECT_EQ(bank3.label, "银行账号");
    EXPECT_EQ(bank3.ty, FieldType::Secret);
    const auto& cdkey4 = EntryKind(EntryKind::Cdkey).fields()[3];
    EXPECT_EQ(cdkey4.key, "redeemed");
    EXPECT_EQ(cdkey4.ty, FieldType::Bool);
    EXPECT_EQ(EntryKind(EntryKind::Game).fields()[8].label, "绑定信息（密保等）");
    EXPECT_EQ(EntryKind(EntryKind::Note).fields()[0].ty, FieldType::Multiline);

    EXPECT_EQ(EntryKind(EntryKind::Login).title_candidates().size(), 3u);
    EXPECT_EQ(EntryKind(EntryKind::Website).title_candidates()[1], "urls");
    // A kind without candidates can still get a title, from the fallback over its fields that
    // normalize uses.
    EXPECT_TRUE(EntryKind(EntryKind::Other).title_candidates().empty());
    EXPECT_EQ(as_str(FieldType::Multiline), "multiline");
    EXPECT_EQ(as_str(FieldType::Bool), "bool");
}

TEST(ParseBool, YesWordsAndEverythingElse) {
    for (std::string_view yes :
         {"1", "y", "Y", "yes", "  YES  ", "true", "True", "是", "已兑换", "已使用", "\u3000是\n"}) {
        // Surrounding white space is ignored, including the ideographic space U+3000, and so is
        // letter case.
        EXPECT_TRUE(record::parse_bool(yes)) << yes;
    }
    for (std::string_view no : {"ok", "有", "已绑定", "no", "0", "", "  ", "yes!", "t", "否"}) {
        // Anything that is not a yes word gives false, with no error. The whole text must match,
        // so "yes!" and "t" are not enough.
        EXPECT_FALSE(record::parse_bool(no)) << no;
    }
}

TEST(FieldValue, TextBlankAndWipe) {
    // as_text returns the stored text untrimmed, and gives the plain text of a secret too, so its
    // result must be handled as sensitively as the value.
    EXPECT_EQ(FieldValue::text(" a ").as_text(), " a ");
    EXPECT_EQ(FieldValue::secret("s").as_text(), "s");
    EXPECT_EQ(FieldValue::boolean(true).as_text(), "true");
    EXPECT_EQ(FieldValue::boolean(false).as_text(), "false");
    EXPECT_EQ(FieldValue::empty().as_text(), "");

    EXPECT_TRUE(FieldValue::empty().is_empty());
    // White space alone counts as empty although as_text would still return it.
    EXPECT_TRUE(FieldValue::text(" \u3000\n").is_empty());
    EXPECT_TRUE(FieldValue::secret("").is_empty());
    // False is an answer, not a missing value; treating it as empty would make normalize drop it.
    EXPECT_FALSE(FieldValue::boolean(false).is_empty());
    EXPECT_FALSE(FieldValue::text(" x").is_empty());

    auto s = FieldValue::secret("hunter2");
    s.zeroize_in_place();
    // Wiping keeps the form: a secret becomes an empty secret, not FieldValue::empty(), and a
    // boolean stays as it was.
    EXPECT_EQ(s, FieldValue::secret(""));
    auto b = FieldValue::boolean(true);
    b.zeroize_in_place();
    EXPECT_EQ(b, FieldValue::boolean(true));

    std::ostringstream os;
    // Streaming a secret prints only its length in bytes, 7 for "hunter2", so a failed expectation
    // or a log line does not reveal it. Plain text is printed in full.
    os << FieldValue::secret("hunter2") << " " << FieldValue::text("a") << " " << FieldValue::empty();
    EXPECT_EQ(os.str(), "secret(<7 bytes>) text(\"a\") empty");
}

TEST(SetField, TypedByTheKindsTable) {
    auto p = payload_of(EntryKind::Cdkey);
    // The row for "redeemed" is a Bool, so the text goes through the yes words and is stored as
    // true.
    p.set_field("redeemed", "已兑换");
    // Spaces around a value are stored as given; trimming is left to normalize.
    p.set_field("key", "  AAAA-BBBB  ");
    p.set_field("product", "Game X");
    // A blank input is stored as an empty value under its key, so the key remains until normalize
    // removes it.
    p.set_field("platform", "   ");
    // A key outside the table is accepted and stored as plain text.
    p.set_field("custom", "v");
    EXPECT_EQ(p.fields.at("redeemed"), FieldValue::boolean(true));
    EXPECT_EQ(p.fields.at("key"), FieldValue::secret("  AAAA-BBBB  "));
    EXPECT_EQ(p.fields.at("product"), FieldValue::text("Game X"));
    EXPECT_EQ(p.fields.at("platform"), FieldValue::empty());
    EXPECT_EQ(p.fields.at("custom"), FieldValue::text("v"));

    p.set_field("redeemed", "ok");  // not a yes word here
    EXPECT_EQ(p.fields.at("redeemed"), FieldValue::boolean(false));
    // The earlier secret is replaced by the empty value, not by an empty secret.
    p.set_field("key", "");
    EXPECT_EQ(p.fields.at("key"), FieldValue::empty());

    auto n = payload_of(EntryKind::Note);
    n.set_field("body", " line one\nline two ");
    EXPECT_EQ(n.fields.at("body"), FieldValue::text(" line one\nline two "));

    auto o = payload_of(EntryKind::Other);
    // Other has no rows, so nothing marks this key as secret or boolean: the password is stored as
    // plain text, and "yes" below stays text.
    o.set_field("password", "x");
    o.set_field("redeemed", "yes");
    EXPECT_EQ(o.fields.at("password"), FieldValue::text("x"));
    EXPECT_EQ(o.fields.at("redeemed"), FieldValue::text("yes"));
    o.set_field("password", "\t");
    EXPECT_EQ(o.fields.at("password"), FieldValue::empty());

    // Keys match byte for byte.
    auto l = payload_of(EntryKind::Login);
    // With a capital P the key misses the table's "password" row, so the value becomes plain text
    // and loses the secret form.
    l.set_field("Password", "x");
    EXPECT_EQ(l.fields.at("Password"), FieldValue::text("x"));
}

TEST(Normalize, TidiesTitleNotesTagsAndFields) {
    auto p = payload_of(EntryKind::Login);
    p.title = "  Mail\u3000";
    p.notes = "\n notes \n";
    // Trimming gives b, a, "", b, A, "", a. Blanks are dropped, the rest sorted by byte and
    // duplicates removed, leaving A, a, b. Upper case sorts first, and tags that differ only in
    // case both stay.
    p.tags = {" b", "a", "", "b", "A", "  ", "a"};
    p.category = "  kept as is ";
    p.fields["username"] = FieldValue::text("  bob  ");
    p.fields["password"] = FieldValue::secret(" pw ");
    // This field, totp_secret and extra are all empty in the sense of is_empty and get removed,
    // whereas the false flag is kept.
    p.fields["urls"] = FieldValue::text("   ");
    p.fields["totp_secret"] = FieldValue::empty();
    p.fields["flag"] = FieldValue::boolean(false);
    p.fields["extra"] = FieldValue::secret("");
    ASSERT_TRUE(p.normalize());
    EXPECT_EQ(p.title, "Mail");
    EXPECT_EQ(p.notes, "notes");
    EXPECT_EQ(p.tags, (std::vector<std::string>{"A", "a", "b"}));
    EXPECT_EQ(p.category, "  kept as is ");
    // Declared with std::less<> to have the same type as the payload's own map, which the
    // comparison below needs.
    const std::map<std::string, FieldValue, std::less<>> fields = {
        {"flag", FieldValue::boolean(false)},
        {"password", FieldValue::secret("pw")},
        {"username", FieldValue::text("bob")},
    };
    EXPECT_EQ(p.fields, fields);
}

// Each row: a payload with an empty title and its fields; the title it gets,
// or nullptr for the no-title error.
TEST(Normalize, DerivedTitles) {
    struct Case {
        const char* what;
        EntryKind kind;
        std::vector<std::pair<std::string, FieldValue>> fields;
        const char* title;
    };
    // The kind's candidates are tried in order first, then the remaining fields by key, skipping
    // keys whose table row is Secret. The row decides and not the value's form: a secret value
    // under a text row, or under a key with no row, can become the title. The title is the first
    // non-blank line, trimmed, so " \n  two words \r\nthird line" gives "two words".
    const std::vector<Case> cases = {
        {"note body: blank first line, CRLF",
         EntryKind::Note,
         {{"body", FieldValue::text(" \n  two words \r\nthird line")}},
         "two words"},
        {"login: username is the only candidate present",
         EntryKind::Login,
         {{"username", FieldValue::text("bob")}, {"password", FieldValue::secret("pw")}},
         "bob"},
        {"login: url (outside its table) comes first",
         EntryKind::Login,
         {{"url", FieldValue::text("https://a.example")}, {"username", FieldValue::text("bob")}},
         "https://a.example"},
        {"login: blank candidate passed over",
         EntryKind::Login,
         {{"urls", FieldValue::text("   ")}, {"username", FieldValue::text("bob")}},
         "bob"},
        {"login: first line of urls",
         EntryKind::Login,
         {{"urls", FieldValue::text("a.example\nb.example")}},
         "a.example"},
        {"bank: candidates in order",
         EntryKind::Bank,
         {{"account_name", FieldValue::text("Zhang")}, {"bank_name", FieldValue::text("ICBC")}},
         "ICBC"},
        {"cdkey: bool gives its text",
         EntryKind::Cdkey,
         {{"key", FieldValue::secret("AAAA")}, {"redeemed", FieldValue::boolean(true)}},
         "true"},
        {"cdkey: candidate that is a bool",
         EntryKind::Cdkey,
         {{"product", FieldValue::boolean(false)}},
         "false"},
        {"server: fallback in key order, not table order",
         EntryKind::Server,
         {{"protocol", FieldValue::text("ssh")}, {"port", FieldValue::text("22")}},
         "22"},
        {"server: fallback passes over secret rows",
         EntryKind::Server,
         {{"passphrase", FieldValue::secret("aaa")}, {"username", FieldValue::text("root")}},
         "root"},
        {"server: multiline row is no secret",
         EntryKind::Server,
         {{"private_key", FieldValue::text("-----BEGIN KEY-----\nabc")}},
         "-----BEGIN KEY-----"},
        {"game: secret value under a text row's key",
         EntryKind::Game,
         {{"email", FieldValue::secret("g@example.com")}},
         "g@example.com"},
        {"login: key outside the table", EntryKind::Login, {{"zzz", FieldValue::text("outside")}}, "outside"},
        {"other: a secret value", EntryKind::Other, {{"pin", FieldValue::secret(" 1234 ")}}, "1234"},
        {"login: only a password", EntryKind::Login, {{"password", FieldValue::secret("pw")}}, nullptr},
        {"note: blank body", EntryKind::Note, {{"body", FieldValue::text(" \r\n ")}}, nullptr},
        {"other: nothing", EntryKind::Other, {}, nullptr},
        {"bank: only secrets and empties",
         EntryKind::Bank,
         {{"cvv", FieldValue::secret("123")},
          {"pin", FieldValue::secret("9")},
          {"branch", FieldValue::empty()}},
         nullptr},
    };
    for (const auto& c : cases) {
        auto p = payload_of(c.kind);
        // Blank but not empty, so the title must be trimmed before it is judged missing; a failed
        // row then leaves it as "".
        p.title = "  ";
        for (const auto& [k, v] : c.fields) p.fields[k] = v;
        auto r = p.normalize();
        if (c.title == nullptr) {
            // An ASSERT, since error() is read next and a success would have none.
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error().message(), "条目载荷无法解析：标题为空，而且没有任何可以当作名字的字段")
                << c.what;
            EXPECT_EQ(p.title, "") << c.what;
        } else {
            ASSERT_TRUE(r) << c.what;
            EXPECT_EQ(p.title, c.title) << c.what;
        }
    }
}

TEST(Normalize, TidyingStaysWhenNoTitleIsFound) {
    auto p = payload_of(EntryKind::Login);
    p.notes = " n ";
    p.tags = {" t "};
    p.fields["password"] = FieldValue::secret(" pw ");
    p.fields["urls"] = FieldValue::text(" ");
    // Failure does not undo the tidying: the payload stays changed, so a caller that needs the
    // original must keep a copy.
    ASSERT_FALSE(p.normalize());
    EXPECT_EQ(p.notes, "n");
    EXPECT_EQ(p.tags, std::vector<std::string>{"t"});
    // The blank urls field is gone and just the password remains, whose row is Secret and so
    // offers no title.
    EXPECT_EQ(p.fields.size(), 1u);
    EXPECT_EQ(p.fields.at("password"), FieldValue::secret("pw"));
}

TEST(SearchBlob, PiecesOrderAndLowerCase) {
    struct Case {
        const char* what;
        EntryPayload payload;
        std::string blob;
    };
    // The pieces are title, notes, tags, category and then the searchable fields in table order,
    // joined by newlines. Blank pieces are left out together with their newline, so an empty
    // payload gives an empty text.
    std::vector<Case> cases;
    {
        auto p = payload_of(EntryKind::Login);
        p.title = "Mail";
        p.tags = {"Work"};
        p.fields["username"] = FieldValue::text("Bob");
        p.fields["password"] = FieldValue::secret("Secret1");
        cases.push_back({"title, tag, field; the password never enters", p, "mail\nwork\nbob"});
    }
    {
        auto p = payload_of(EntryKind::Server);
        p.title = "Box";
        p.notes = "Rack 4";
        p.category = "Infra";
        // Tags keep their stored order, b before a, because search_blob does not sort; only the
        // blank one is skipped.
        p.tags = {"b", "  ", "a"};
        p.fields["username"] = FieldValue::text("Root");
        p.fields["host"] = FieldValue::text("10.0.0.1");
        p.fields["private_key"] = FieldValue::text("KEY");  // not searchable
        p.fields["port"] = FieldValue::text("  ");          // blank
        p.fields["custom"] = FieldValue::text("outside");   // outside the table
        // The row's flag decides here, not the value's form, so a secret stored under a searchable
        // key does enter the search text.
        p.fields["protocol"] = FieldValue::secret("SSH");   // searchable row, stored as secret
        cases.push_back({"table order, not key order", p, "box\nrack 4\nb\na\ninfra\n10.0.0.1\nssh\nroot"});
    }
    {
        auto p = payload_of(EntryKind::Other);
        // Lower-casing follows the full Unicode rules: the last Σ of a word becomes ς and not σ,
        // and İ becomes an i followed by U+0307, so the result can have more characters than the
        // input.
        p.title = "ΟΔΟΣ İ";
        p.fields["anything"] = FieldValue::text("hidden");
        cases.push_back({"other: no fields; full Unicode lower case", p, "οδος i\u0307"});
    }
    {
        auto p = payload_of(EntryKind::Cdkey);
        p.title = " Padded ";
        p.fields["platform"] = FieldValue::text(" Steam ");
        p.fields["redeemed"] = FieldValue::boolean(true);  // not searchable
        cases.push_back({"pieces are not trimmed", p, " padded \n steam "});
    }
    cases.push_back({"nothing at all", payload_of(EntryKind::Note), ""});
    for (const auto& c : cases) EXPECT_EQ(c.payload.search_blob(), c.blob) << c.what;
}

TEST(Accessors, FieldTextSecretBool) {
    auto p = payload_of(EntryKind::Cdkey);
    p.fields["key"] = FieldValue::secret("AAAA");
    p.fields["product"] = FieldValue::text("  ");
    p.fields["redeemed"] = FieldValue::boolean(false);
    p.fields["platform"] = FieldValue::empty();

    ASSERT_NE(p.field("key"), nullptr);
    EXPECT_EQ(*p.field("key"), FieldValue::secret("AAAA"));
    // field gives null for a blank or empty value just as for a missing key, so callers cannot
    // tell the two apart. A stored false is still returned.
    EXPECT_EQ(p.field("product"), nullptr);
    EXPECT_EQ(p.field("platform"), nullptr);
    EXPECT_EQ(p.field("missing"), nullptr);
    ASSERT_NE(p.field("redeemed"), nullptr);

    // text also returns the content of a secret, so calling it instead of secret gives no
    // protection.
    EXPECT_EQ(p.text("key"), "AAAA");
    EXPECT_EQ(p.text("redeemed"), "false");
    EXPECT_EQ(p.text("product"), std::nullopt);
    EXPECT_EQ(p.secret("key"), "AAAA");
    // The boolean has a text form, yet secret does not offer it.
    EXPECT_EQ(p.secret("redeemed"), std::nullopt);
    EXPECT_EQ(p.secret("platform"), std::nullopt);
    EXPECT_FALSE(p.bool_field("redeemed"));
    p.fields["redeemed"] = FieldValue::boolean(true);
    EXPECT_TRUE(p.bool_field("redeemed"));
    // False stands for a stored false, a value of another form and a missing key alike.
    EXPECT_FALSE(p.bool_field("key"));
    EXPECT_FALSE(p.bool_field("missing"));
}

TEST(ZeroizeSecrets, WipesTextsKeepsShape) {
    auto p = payload_of(EntryKind::Cdkey);
    p.title = "Title";
    p.notes = "Notes";
    p.tags = {"t1", "t2"};
    p.category = "cat";
    p.created_at = 5;
    p.updated_at = 6;
    p.fields["key"] = FieldValue::secret("AAAA");
    p.fields["product"] = FieldValue::text("P");
    p.fields["redeemed"] = FieldValue::boolean(true);
    p.fields["platform"] = FieldValue::empty();
    p.zeroize_secrets();

    EXPECT_EQ(p.title, "");
    EXPECT_EQ(p.notes, "");
    // Each tag is emptied but the list keeps its length, so the number of tags remains visible
    // after the wipe.
    EXPECT_EQ(p.tags, (std::vector<std::string>{"", ""}));
    // The category is not wiped, so its text stays readable in a tombstone, along with the times,
    // field keys and booleans.
    EXPECT_EQ(p.category, "cat");
    EXPECT_EQ(p.uuid, "0f8c2b6e-4c1a-4d2e-9b7a-3e5f6a7b8c9d");
    EXPECT_EQ(p.kind, EntryKind::Cdkey);
    EXPECT_EQ(p.created_at, 5);
    EXPECT_EQ(p.updated_at, 6);
    const std::map<std::string, FieldValue, std::less<>> fields = {
        {"key", FieldValue::secret("")},
        {"platform", FieldValue::empty()},
        {"product", FieldValue::text("")},
        {"redeemed", FieldValue::boolean(true)},
    };
    EXPECT_EQ(p.fields, fields);
}

TEST(Aad, LabelUuidColonKind) {
    // This string is authenticated with each blob, so changing the label, the separators or a
    // kind's name would make blobs sealed earlier fail to open.
    EXPECT_EQ(EntryPayload::aad("u-1", EntryKind::Note), "zuv/record/v1:u-1:note");
    EXPECT_EQ(payload_of(EntryKind::Cdkey, "x").own_aad(), "zuv/record/v1:x:cdkey");
}

}  // namespace
}  // namespace zuv::crypto
