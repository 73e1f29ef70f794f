// The JSON form of every reply record, byte for byte, and the mappings that
// fill them.
#include "zuv/desktop/replies.hpp"

#include <gtest/gtest.h>

#include "zuv/client/app.hpp"
#include "zuv/client/flow.hpp"
#include "zuv/client/session.hpp"
#include "zuv/client/sync.hpp"
#include "zuv/desktop/account_commands.hpp"
#include "zuv/store/test_util.hpp"

namespace zuv::desktop {
namespace {

using crypto::EntryKind;
using crypto::EntryPayload;
using crypto::FieldValue;

// Each record is built positionally and compared as one whole string, so a reordered struct
// member, a renamed, added or moved key, or an omitted null fails here.
TEST(ReplyRecords, EachWritesItsKeysInOrderWithNulls) {
    EntrySummary summary{"u-1", "Login", "登录口令", "gmail", "dirty", false, 1700};
    EXPECT_EQ(summary.serialize(),
              R"({"uuid":"u-1","kind":"Login","kind_label":"登录口令","title":"gmail","sync_state":"dirty",)"
              R"("deleted":false,"updated_at":1700})");

    // The absent category must be written as null, not left out. The closing 0, 5, 0 are
    // created_at, updated_at and version, and a zero is written as a plain number.
    EntryDetail detail{
        "u-2", "note", "备忘", std::nullopt, {"a", "b"}, "n", {{"body", "内容", "multiline", "x", false}},
        0,     5,      0};
    EXPECT_EQ(detail.serialize(),
              R"({"uuid":"u-2","kind":"note","title":"备忘","category":null,"tags":["a","b"],"notes":"n",)"
              R"("fields":[{"key":"body","label":"内容","ty":"multiline","value":"x","secret":false}],)"
              R"("created_at":0,"updated_at":5,"version":0})");

    // Absent and empty are kept apart: category and suggested_kind hold nullopt and become null,
    // while title and notes are empty strings and stay "". The pairs in fields form a JSON object
    // keyed by field, whereas placed and unplaced are arrays of objects.
    PastePreviewDto preview{"bank",
                            "login",
                            "",
                            std::nullopt,
                            {},
                            "",
                            {{"card_no", "6222"}},
                            {{"card_no", "卡号", true}},
                            {{"随便一行", "认不出来"}},
                            true,
                            std::nullopt};
    EXPECT_EQ(
        preview.serialize(),
        R"({"kind":"bank","switched_from":"login","title":"","category":null,"tags":[],"notes":"",)"
        R"("fields":{"card_no":"6222"},"placed":[{"key":"card_no","label":"卡号","secret":true}],)"
        R"("unplaced":[{"line":"随便一行","reason":"认不出来"}],"needs_title":true,"suggested_kind":null})");

    EXPECT_EQ((RememberedDto{"alice", 42}).serialize(), R"({"login_name":"alice","saved_at":42})");
    EXPECT_EQ((UpdateDto{false, "", "0.1.14", ""}).serialize(),
              R"({"available":false,"version":"","current_version":"0.1.14","notes":""})");
    EXPECT_EQ(serialize_list(std::vector<DeviceDto>{{7, "笔记本", "linux", -1, true, false}}),
              R"([{"device_id":7,"device_name":"笔记本","platform":"linux","last_seen_at":-1,"revoked":true,)"
              R"("current":false}])");
    EXPECT_EQ(serialize_list(std::vector<ConflictDto>{{"u-3", "u-3", 9, true, 11}}),
              R"([{"uuid":"u-3","title":"u-3","server_version":9,"server_deleted":true,"detected_at":11}])");
    // An empty list is still an array, so a reader can loop over it without testing for null.
    EXPECT_EQ(serialize_list(std::vector<ConflictDto>{}), "[]");
}

TEST(ReplyRecords, TheClientRecordsKeepTheirForm) {
    client::StatusDto status{false, "", false, 0, 0, 0, "https://vault.example", 0, 20, true};
    EXPECT_EQ(
        status.serialize(),
        R"({"unlocked":false,"login_name":"","bound":false,"entries":0,"pending":0,"conflicts":0,)"
        R"("server_url":"https://vault.example","last_sync_at":0,"poll_interval_secs":20,"self_test":true})");
    EXPECT_EQ((client::PasswordChangeResult{"ZU-X", 0}).serialize(),
              R"({"recovery_code":"ZU-X","rekeyed_records":0})");
    // The outcome is an enum here but a lower-case word in the JSON, and an empty error is written
    // as "" rather than null.
    client::SyncReport report{3, 2, 1, false, 99, "", 1700, client::PollOutcome::Conflict};
    EXPECT_EQ(report.serialize(),
              R"({"pulled":3,"pushed":2,"conflicts":1,"noop":false,"cursor":99,"error":"","at":1700,)"
              R"("outcome":"conflict"})");
    client::FlowPlan plan{"seed", "http://127.0.0.1:1", "a", "p", "", "", "", "", "", ""};
    EXPECT_EQ(plan.serialize(),
              R"({"role":"seed","server_url":"http://127.0.0.1:1","login_name":"a","password":"p","uuid":"",)"
              R"("secret":"","secret_b":"","recovery_code":"","new_password":"","password_old":""})");
}

TEST(ReplyRecords, TheSelfTestLineSortsKeysByBytesAndKeepsUtf8) {
    auto report =
        nlohmann::json::parse(R"({"stage":"case","ok":true,"Zeta":[{"b":1,"a":"中文"}],"_x":null})");
    EXPECT_EQ(commands::self_test_line(report),
              R"([selftest] {"Zeta":[{"a":"中文","b":1}],"_x":null,"ok":true,"stage":"case"})");
    EXPECT_EQ(commands::self_test_line(nullptr), "[selftest] null");
}

// Each field sets a value against its row in a different way: the kinds disagree in both
// directions, one value is blank and one key has no row. The redeemed field is left unset on
// purpose, for the tests of a missing value.
EntryPayload cdkey_entry() {
    EntryPayload p;
    p.uuid = "u-9";
    p.kind = EntryKind::Cdkey;
    p.title = "Steam Key";
    p.fields.emplace("key", FieldValue::text("AAAA-BBBB"));  // stored as text under a secret row
    p.fields.emplace("product", FieldValue::text("   "));
    p.fields.emplace("platform", FieldValue::secret("pc"));  // a secret value under a text row
    p.fields.emplace("not_in_table", FieldValue::text("hidden"));
    return p;
}

TEST(ToDetail, ListsEveryRowOfTheKindAndOnlyThose) {
    EntryPayload p = cdkey_entry();
    EntryDetail d = commands::to_detail(p, 4, 10, 20);
    // The count follows the kind's table, not the map: four fields are stored, yet every row must
    // appear. It is an ASSERT because the later checks look rows up and index into the list.
    ASSERT_EQ(d.fields.size(), EntryKind(EntryKind::Cdkey).fields().size());
    EXPECT_EQ(d.category, std::nullopt);
    EXPECT_EQ((std::tuple{d.version, d.created_at, d.updated_at}), (std::tuple{4, 10, 20}));
    // Looks a row up by key, so these checks don't depend on row order. A missing key records a
    // failure and returns an empty FieldDto, which lets the remaining checks run.
    const auto row = [&](std::string_view key) {
        for (const auto& f : d.fields)
            if (f.key == key) return f;
        ADD_FAILURE() << "no row " << key;
        return FieldDto{};
    };
    EXPECT_EQ(row("key").value, "AAAA-BBBB");
    EXPECT_TRUE(row("key").secret);       // by its row's type
    EXPECT_EQ(row("product").value, "");  // blank reads as nothing
    EXPECT_FALSE(row("product").secret);
    EXPECT_TRUE(row("platform").secret);   // by its value's kind
    EXPECT_EQ(row("redeemed").value, "");  // never set
    EXPECT_FALSE(row("redeemed").secret);
    for (const auto& f : d.fields) EXPECT_NE(f.key, "not_in_table");

    // A stored false must read "false", unlike the "" of a field never set. Index 3 relies on
    // redeemed being the fourth row of the Cdkey table, so reordering that table breaks this line.
    p.fields["redeemed"] = FieldValue::boolean(false);
    EXPECT_EQ(commands::to_detail(p, 0, 0, 0).fields[3].value, "false");

    // The payload still holds all its fields, but the new kind has no rows, so nothing is listed.
    p.kind = EntryKind::Other;
    EXPECT_TRUE(commands::to_detail(p, 0, 0, 0).fields.empty());
}

TEST(ToPreview, NamesTheSwitchAndMarksSecretsByTheResultKind) {
    crypto::paste::PasteResult result;
    result.payload.kind = EntryKind::Bank;
    result.payload.category = "卡";
    result.payload.fields.emplace("card_no", FieldValue::secret("6222 0000"));
    result.payload.fields.emplace("branch", FieldValue::text(" "));
    result.payload.fields.emplace("extra", FieldValue::text("x"));
    result.placed = {{"card_no", "卡号", "6222 0000"}, {"nickname", "昵称", "v"}};
    result.suggested_kind = EntryKind::Bank;

    // The second argument is the kind the paste was started with. It differs from the payload's
    // bank, so switched_from names login; when both are bank, at the end of the test, it stays
    // nullopt.
    PastePreviewDto switched = commands::to_preview(result, EntryKind::Login);
    EXPECT_EQ(switched.kind, "bank");
    EXPECT_EQ(switched.switched_from, "login");
    EXPECT_EQ(switched.category, "卡");
    // The whole map is compared, so this also proves that the blank branch and the extra field
    // were dropped.
    EXPECT_EQ(switched.fields, (std::map<std::string, WipedText>{{"card_no", "6222 0000"}}));
    ASSERT_EQ(switched.placed.size(), 2u);
    EXPECT_TRUE(switched.placed[0].secret);
    EXPECT_FALSE(switched.placed[1].secret);  // no such row
    EXPECT_EQ(switched.suggested_kind, "bank");

    EXPECT_EQ(commands::to_preview(result, EntryKind::Bank).switched_from, std::nullopt);
}

TEST(Summaries, TakeTheFirstLineOfTheSearchTextAndTheStoredKind) {
    // The awkward rows: "\r\n" must lose its \r too, and "\nsecond" gives an empty title instead
    // of moving on to the next line. "Bank" with a capital matches no kind, so its label falls
    // back to login's while the stored spelling is passed through unchanged.
    struct Row {
        std::string kind, search_text, title, label;
    } rows[] = {
        {"login", "gmail\nalice@example.com", "gmail", "登录口令"},
        {"bank", "工资卡\r\n招商", "工资卡", "银行信息"},
        {"Bank", "one line", "one line", "登录口令"},
        {"note", "", "", "安全笔记"},
        {"other", "\nsecond", "", "其他"},
    };
    for (const auto& r : rows) {
        // A fresh record for each row, because to_summary is handed it by move.
        store::LocalRecord record;
        record.record_uuid = "u";
        record.kind = r.kind;
        record.search_text = r.search_text;
        record.sync_state = store::SyncState::Conflict;
        EntrySummary s = commands::to_summary(std::move(record));
        EXPECT_EQ(s.title, r.title) << r.search_text;
        EXPECT_EQ(s.kind, r.kind);
        EXPECT_EQ(s.kind_label, r.label) << r.kind;
        EXPECT_EQ(s.sync_state, "conflict");
    }
}

TEST(Conflicts, AreTitledFromTheStoredRowElseByTheirUuid) {
    auto store = store::Store::open_in_memory();
    ASSERT_TRUE(store);
    store::RemoteRecord titled{"u-titled", "login", {1, 2, 3}, "我的邮箱\nmail", 1, 5, false};
    store::RemoteRecord untitled{"u-untitled", "login", {1, 2, 3}, "", 1, 5, false};
    ASSERT_TRUE(store->apply_remote(titled));
    ASSERT_TRUE(store->apply_remote(untitled));
    // These values differ from those in the stored rows, so the checks below show that they come
    // from the conflict record and that the store supplies just the title.
    store::ConflictRecord c;
    c.server_version = 3;
    c.server_deleted = true;
    c.detected_at = 77;
    // Three cases: a row with search text, a row whose text is empty, and no row at all. The last
    // two both fall back to the uuid.
    for (auto [uuid, title] :
         {std::pair{"u-titled", "我的邮箱"}, {"u-untitled", "u-untitled"}, {"u-none", "u-none"}}) {
        c.record_uuid = uuid;
        ConflictDto dto = commands::to_conflict(c, *store);
        EXPECT_EQ(dto.title, title);
        EXPECT_EQ((std::tuple{dto.uuid, dto.server_version, dto.server_deleted, dto.detected_at}),
                  (std::tuple{std::string(uuid), 3, true, 77}));
    }
}

TEST(EntryKinds, AreTheNineKindsInCatalogueOrder) {
    auto kinds = commands::entry_kinds();
    std::vector<std::pair<std::string, std::size_t>> seen;
    // Name and row count are gathered first, so one comparison covers order, names and sizes.
    // Adding a row to a kind means raising its count here.
    for (const auto& k : kinds) seen.emplace_back(k.value, k.fields.size());
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::size_t>>{{"login", 4},
                                                                      {"bank", 11},
                                                                      {"server", 10},
                                                                      {"game", 9},
                                                                      {"email", 8},
                                                                      {"website", 5},
                                                                      {"cdkey", 7},
                                                                      {"note", 1},
                                                                      {"other", 0}}));
    json::Writer out;
    kinds.front().serialize(out);
    // Rows keep their catalogue order, and both secret rows of login are marked not searchable.
    EXPECT_EQ(out.str(), R"({"value":"login","label":"登录口令","fields":[)"
                         R"({"key":"username","label":"用户名","ty":"text","searchable":true},)"
                         R"({"key":"password","label":"密码","ty":"secret","searchable":false},)"
                         R"({"key":"urls","label":"网址","ty":"multiline","searchable":true},)"
                         R"({"key":"totp_secret","label":"TOTP 密钥","ty":"secret","searchable":false}]})");
    EXPECT_EQ(kinds.back().label, "其他");
    EXPECT_EQ(serialize_list(kinds), serialize_list(commands::entry_kinds()));
}

}  // namespace
}  // namespace zuv::desktop
