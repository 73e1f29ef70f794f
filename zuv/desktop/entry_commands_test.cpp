// The entry commands through the dispatcher, on a real store with an
// unlocked session.
#include "zuv/desktop/entry_commands.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "zuv/crypto/record.hpp"
#include "zuv/desktop/test_support.hpp"

namespace zuv::desktop {
namespace {

using nlohmann::json;

// Each test gets its own fixture object with the session already unlocked; a test about the locked
// vault has to lock it itself.
class Entries : public testing::DesktopTest {
protected:
    void SetUp() override {
        // The base set-up runs first, because unlock works on the state it prepares.
        DesktopTest::SetUp();
        unlock();
    }

    json save(json args) { return ok("save_entry", args); }

    // The field rows of a detail as key -> value.
    static std::map<std::string, std::string> values(const json& detail) {
        // Rows are keyed by field name, so a missing row and a blank one look the same through
        // operator[]; tests that care check the size or the payload.
        std::map<std::string, std::string> out;
        for (const auto& f : detail["fields"]) out[f["key"]] = f["value"];
        return out;
    }

    // The entry's payload as stored in its queued change.
    crypto::EntryPayload queued_payload(const std::string& uuid) {
        // The key is cloned out of the session because it is used in a second callback, after
        // with_vault_key has returned.
        auto key = state_->with_vault_key([](const crypto::VaultKey& k) { return k.clone(); });
        return with_store([&](store::Store& s) {
            auto change = *s.pending_change(uuid);
            EXPECT_TRUE(change);
            // Opening under the change's own kind also checks that the kind stored beside the
            // payload is the one it was sealed with.
            auto payload = crypto::record::open_payload(*key, change->payload_blob, uuid,
                                                        crypto::EntryKind::parse(change->kind));
            EXPECT_TRUE(payload) << payload.error();
            return *payload;
        });
    }
};

TEST_F(Entries, ANewEntryIsQueuedUnderAFreshUuidAndListedAsDirty) {
    // Taken before the save as a lower bound: the entry's time cannot be compared with an exact
    // value.
    const std::int64_t before = store::sync::now();
    json d = save({{"kind", "login"}, {"title", "  Gmail  "}, {"fields", {{"username", "alice"}}}});
    const std::string uuid = d["uuid"];
    // The fixed 4 and the [89ab] class match the version and variant bits that new_uuid forces;
    // the other digits are random.
    EXPECT_TRUE(std::regex_match(
        uuid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << uuid;
    EXPECT_EQ(d["title"], "Gmail");
    // Both are 0 because the entry exists only as a queued change, which has no server version
    // yet.
    EXPECT_EQ((std::tuple{d["version"], d["created_at"]}), (std::tuple{json(0), json(0)}));
    EXPECT_GE(d["updated_at"].get<std::int64_t>(), before);

    json list = ok("list_entries");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["uuid"], uuid);
    EXPECT_EQ(list[0]["sync_state"], "dirty");
    EXPECT_EQ(list[0]["title"], "gmail");  // the list shows the lower-case search text
    EXPECT_EQ(list[0]["updated_at"], d["updated_at"]);

    json got = ok("get_entry", {{"uuid", uuid}});
    EXPECT_EQ(got["title"], "Gmail");
    EXPECT_EQ((std::tuple{got["version"], got["created_at"], got["updated_at"]}),
              (std::tuple{json(0), json(0), d["updated_at"]}));
}

TEST_F(Entries, AGivenIdentifierIsUsedAsGivenAndAnyOtherKindNameIsLogin) {
    // These names differ from "login" by case, by a leading space or altogether, and each is still
    // stored as "login".
    for (const std::string kind : {"Login", "LOGIN", "foo", " login"}) {
        json d = save({{"uuid", "not a uuid " + kind}, {"kind", kind}, {"title", "t"}});
        EXPECT_EQ(d["uuid"], "not a uuid " + kind);
        EXPECT_EQ(d["kind"], "login") << kind;
    }
    // The filter compares with the stored name exactly: "login" finds all four entries, whereas
    // "Login", accepted when saving, finds none.
    EXPECT_EQ(ok("list_entries", {{"kind", "login"}}).size(), 4u);
    EXPECT_EQ(ok("list_entries", {{"kind", "Login"}}).size(), 0u);
}

TEST_F(Entries, AKindSwitchOpensTheStoredKindAndKeepsUnsentFieldsInside) {
    json first =
        save({{"kind", "login"}, {"title", "box"}, {"fields", {{"username", "root"}, {"password", "pw"}}}});
    const std::string uuid = first["uuid"];
    // This save sends only host, so username and password can reach the reply only if the stored
    // payload was opened, which has to happen as a login although a server is requested.
    json second =
        save({{"uuid", uuid}, {"kind", "server"}, {"title", "box"}, {"fields", {{"host", "10.0.0.1"}}}});
    EXPECT_EQ(second["kind"], "server");
    auto shown = values(second);
    // The reply lists the rows of the new kind whether or not they hold a value, so ten rows
    // appear although only three were filled.
    EXPECT_EQ(shown.size(), 10u);  // the rows of the new kind
    EXPECT_EQ(shown["host"], "10.0.0.1");
    EXPECT_EQ(shown["username"], "root");  // a key both kinds have
    EXPECT_EQ(shown["password"], "pw");

    // Fields of the old kind that were not sent stay in the payload.
    save({{"uuid", uuid}, {"kind", "game"}, {"title", "box"}});
    // The reply shows the rows of the current kind, so the kept host has to be looked for in the
    // opened payload.
    crypto::EntryPayload payload = queued_payload(uuid);
    EXPECT_EQ(payload.kind, crypto::EntryKind::Game);
    EXPECT_EQ(payload.text("host"), "10.0.0.1");
    // The kind beside the payload must follow the switch too, since the next call reads it to open
    // the payload.
    EXPECT_EQ(with_store([&](store::Store& s) { return (*s.pending_change(uuid))->kind; }), "game");
}

TEST_F(Entries, TruthFieldsReadTheBoolWords) {
    // " YES " shows that case and outer spaces are ignored. "ok" and "有" sound affirmative but are
    // not among the accepted words, so they read as false.
    for (const auto& [word, expected] : std::vector<std::pair<std::string, std::string>>{{"是", "true"},
                                                                                         {"yes", "true"},
                                                                                         {"1", "true"},
                                                                                         {"已使用", "true"},
                                                                                         {" YES ", "true"},
                                                                                         {"否", "false"},
                                                                                         {"no", "false"},
                                                                                         {"ok", "false"},
                                                                                         {"有", "false"}}) {
        json d = save({{"kind", "cdkey"}, {"title", "key"}, {"fields", {{"redeemed", word}}}});
        EXPECT_EQ(values(d)["redeemed"], expected) << word;
    }
}

TEST_F(Entries, BlankFieldsAndCategoriesAreRemovedAndUnsentFieldsStay) {
    // The tags are sent out of order, with spaces and a duplicate, and come back as a and b;
    // custom is a key that the login kind has no row for.
    json d = save({{"kind", "login"},
                   {"title", "t"},
                   {"category", "工作"},
                   {"tags", {"b", " a ", "b"}},
                   {"notes", "n"},
                   {"fields", {{"username", "u"}, {"urls", "https://x"}, {"custom", "c"}}}});
    const std::string uuid = d["uuid"];
    EXPECT_EQ(d["category"], "工作");
    EXPECT_EQ(d["tags"], json({"a", "b"}));

    // Two ways to clear a category: null here stands for leaving the key out of the call, and the
    // spaces for sending a blank one.
    for (const json& category : {json(nullptr), json("   ")}) {
        json args = {{"uuid", uuid}, {"kind", "login"}, {"title", "t"}, {"fields", {{"username", "  "}}}};
        if (!category.is_null()) args["category"] = category;
        json again = save(args);
        EXPECT_EQ(again["category"], nullptr);
        // Tags and notes were not sent, so they are emptied, while urls, an unsent field, keeps
        // its value.
        EXPECT_EQ(again["tags"], json::array());
        EXPECT_EQ(again["notes"], "");
        EXPECT_EQ(values(again)["username"], "");
        EXPECT_EQ(values(again)["urls"], "https://x");
    }
    crypto::EntryPayload payload = queued_payload(uuid);
    // The reply shows "" for a removed field and for an empty one alike; only the payload tells
    // that username is really gone.
    EXPECT_FALSE(payload.fields.contains("username"));
    EXPECT_EQ(payload.text("custom"), "c");  // a key outside the table, kept as text
}

TEST_F(Entries, AnEntryWithoutAnyTitleIsRefusedAndNothingIsQueued) {
    // The password is the only value sent and cannot serve as a name, because a name ends up in
    // the readable search text.
    EXPECT_EQ(
        failure("save_entry", {{"kind", "login"}, {"title", "  "}, {"fields", {{"password", "secret"}}}}),
        "条目载荷无法解析：标题为空，而且没有任何可以当作名字的字段");
    // The refusal comes before the change is staged, so the outbox stays empty.
    EXPECT_EQ(queued(), 0);
    // A field that can serve as a name gives the title.
    EXPECT_EQ(save({{"kind", "login"}, {"title", ""}, {"fields", {{"username", "bob"}}}})["title"], "bob");
}

TEST_F(Entries, ADeletionIsAWipedTombstoneThatKeepsItsSearchText) {
    json d = save({{"kind", "login"},
                   {"title", "Bank Login"},
                   {"tags", {"x"}},
                   {"fields", {{"password", "pw"}, {"username", "me"}}}});
    const std::string uuid = d["uuid"];
    EXPECT_EQ(ok("delete_entry", {{"uuid", uuid}}), nullptr);

    EXPECT_EQ(ok("list_entries").size(), 0u);
    json with_deleted = ok("list_entries", {{"include_deleted", true}});
    // The queued save is now a deletion, so the entry is hidden by default and appears only when
    // deleted entries are asked for.
    ASSERT_EQ(with_deleted.size(), 1u);
    EXPECT_EQ(with_deleted[0]["deleted"], true);
    // This title comes from the search text that was copied before the wipe; the payload itself no
    // longer has one, as the next call shows.
    EXPECT_EQ(with_deleted[0]["title"], "bank login");

    json tombstone = ok("get_entry", {{"uuid", uuid}});
    EXPECT_EQ(tombstone["title"], "");
    // The wipe empties each string but keeps the list's length, so the single tag "x" becomes one
    // empty tag.
    EXPECT_EQ(tombstone["tags"], json({""}));
    for (const auto& [key, value] : values(tombstone)) EXPECT_EQ(value, "") << key;
    // Save and deletion share one place in the queue: the later change replaces the earlier one
    // for the same uuid.
    EXPECT_EQ(queued(), 1);

    // Saving again brings it back.
    save({{"uuid", uuid}, {"kind", "login"}, {"title", "back"}});
    EXPECT_EQ(ok("list_entries").size(), 1u);

    EXPECT_EQ(failure("delete_entry", {{"uuid", "nobody"}}), "没有这条记录");
    EXPECT_EQ(failure("get_entry", {{"uuid", "nobody"}}), "没有这条记录");
}

TEST_F(Entries, ASecondSaveBuildsOnTheQueuedChange) {
    json d = save({{"kind", "note"}, {"title", "n"}, {"fields", {{"body", "one"}}}});
    // The body is left out on purpose: it survives only if this save starts from the queued
    // change, the only copy there is.
    save({{"uuid", d["uuid"]}, {"kind", "note"}, {"title", "n2"}});
    EXPECT_EQ(values(ok("get_entry", {{"uuid", d["uuid"]}}))["body"], "one");
    EXPECT_EQ(queued(), 1);
}

TEST_F(Entries, AStoredRecordAnswersItsVersionAndTimes) {
    // A record as a pass leaves it: sealed under the session's key, synced.
    crypto::EntryPayload p;
    p.uuid = "u-synced";
    p.kind = crypto::EntryKind::Email;
    p.title = "Mail";
    // The record has to be sealed under the session's own key, or get_entry could not open it.
    auto key = *state_->with_vault_key([](const crypto::VaultKey& k) { return k.clone(); });
    auto sealed = crypto::record::seal_payload(key, p);
    ASSERT_TRUE(sealed);
    with_store([&](store::Store& s) {
        // Version 7 and time 1234 are arbitrary but distinct, so a mix-up of the two would show in
        // the reply.
        return s.apply_remote({"u-synced", "email", *sealed, "mail", 7, 1234, false});
    });
    json got = ok("get_entry", {{"uuid", "u-synced"}});
    // The stored record gives one time, 1234, which answers for both creation and update.
    EXPECT_EQ((std::tuple{got["version"], got["created_at"], got["updated_at"]}),
              (std::tuple{json(7), json(1234), json(1234)}));
    EXPECT_EQ(ok("list_entries")[0]["sync_state"], "synced");
}

TEST_F(Entries, TheLockedVaultOpensNothingButListsAndParses) {
    save({{"kind", "login"}, {"title", "t"}});
    ASSERT_TRUE(state_->lock());
    for (const char* command :
         {"get_entry", "save_entry", "delete_entry", "rebuild_indexes", "resolve_conflict"}) {
        // One set of arguments serves all five commands, since keys a command does not know are
        // ignored. Each call is therefore readable and gets as far as the lock check, which also
        // comes before the lookup of the unknown uuid "x".
        json args = {{"uuid", "x"}, {"kind", "login"}, {"title", "t"}, {"use_local", true}};
        EXPECT_EQ(failure(command, args), "还没有解锁") << command;
    }
    // The list is served from the search text, so the entry saved before locking still appears.
    EXPECT_EQ(ok("list_entries").size(), 1u);
    EXPECT_EQ(ok("conflicts"), json::array());
    EXPECT_EQ(ok("parse_paste", {{"kind", "login"}, {"text", "用户名: a"}})["kind"], "login");
    EXPECT_TRUE(ok("parse_import", {{"kind", "login"}, {"text", "用户名: a"}}).is_array());
    EXPECT_EQ(ok("generate_password").get<std::string>().size(), 20u);
    // A pass that cannot run still resolves; the page has to read the error field to learn of it.
    json report = ok("sync_now");
    EXPECT_NE(report["error"], "");  // the failure of the pass is in the report
}

// Each parsing command takes a text up to its bound, counted in bytes, and
// refuses one byte more with a text that names the bound.
TEST_F(Entries, TheParsersTakeTextsUpToTheirBound) {
    struct Case {
        const char* command;
        std::size_t bytes;
        std::string refusal;  // empty: answered
    };
    const std::string paste_refusal = "粘贴的文字太长了：一次最多识别 1 MiB，请只粘贴这一条记录的内容";
    const std::string import_refusal = "要导入的文字太长了：一次最多导入 2 MiB，请分成几份，一份一份导入";
    // The rows sit exactly at each bound and one byte above it. The paste row at the import bound
    // would be answered if the two limits were exchanged.
    for (const Case& c : {Case{"parse_paste", 1, ""}, Case{"parse_paste", commands::kMaxPasteTextBytes, ""},
                          Case{"parse_paste", commands::kMaxPasteTextBytes + 1, paste_refusal},
                          Case{"parse_paste", commands::kMaxImportTextBytes, paste_refusal},
                          Case{"parse_import", commands::kMaxImportTextBytes, ""},
                          Case{"parse_import", commands::kMaxImportTextBytes + 1, import_refusal}}) {
        SCOPED_TRACE(std::string(c.command) + " " + std::to_string(c.bytes));
        std::string text = "user: alice\npassword: pw-1\n\n";
        // The resize makes the length exact: it cuts the text to "u" for the 1-byte row and pads
        // the others with x. ASCII keeps bytes and characters equal.
        text.resize(c.bytes, 'x');
        const json args = {{"kind", "login"}, {"text", text}};
        if (c.refusal.empty()) {
            const json reply = ok(c.command, args);
            // The command is a const char*, so one side is made a std::string to compare the text
            // and not the pointers.
            EXPECT_TRUE(c.command == std::string("parse_paste") ? reply.is_object() : reply.is_array());
        } else {
            EXPECT_EQ(failure(c.command, args), c.refusal);
        }
    }
}

// Lengths are held between 8 and 128. Null stands for leaving the key out, which gives the default
// of 20, and 65535 is the largest value the argument can hold.
TEST_F(Entries, PasswordLengthsAreClampedAndUseTheUrlSafeAlphabet) {
    for (const auto& [length, expected] : std::vector<std::pair<json, std::size_t>>{
             {nullptr, 20}, {0, 8}, {5, 8}, {8, 8}, {128, 128}, {500, 128}, {65535, 128}}) {
        json args = json::object();
        if (!length.is_null()) args["length"] = length;
        std::string password = ok("generate_password", args);
        EXPECT_EQ(password.size(), expected) << length;
        EXPECT_TRUE(std::regex_match(password, std::regex("[A-Za-z0-9_-]*"))) << password;
    }
}

TEST_F(Entries, ConflictsAreListedAndSettledWithTheirSearchTextRebuilt) {
    auto key = *state_->with_vault_key([](const crypto::VaultKey& k) { return k.clone(); });
    // The payload carries the uuid it will be opened under, and the three titles differ so that
    // each assertion shows which copy was used.
    const auto sealed = [&](std::string title) {
        crypto::EntryPayload p;
        p.uuid = "u-c";
        p.kind = crypto::EntryKind::Login;
        p.title = std::move(title);
        return *crypto::record::seal_payload(key, p);
    };
    with_store([&](store::Store& s) {
        // This record at version 3 is the copy both sides started from; the conflict then adds a
        // local edit and server version 9, neither of them deleted.
        EXPECT_TRUE(s.apply_remote({"u-c", "login", sealed("Mine"), "mine", 3, 100, false}));
        return s.mark_conflict(
            "u-c", {sealed("Mine Local"), "login", sealed("Theirs"), "login", 9, 200, false, false});
    });
    json listed = ok("conflicts");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["uuid"], "u-c");
    // The title is the record's search text, not that of the local edit, "Mine Local".
    EXPECT_EQ(listed[0]["title"], "mine");
    EXPECT_EQ(listed[0]["server_version"], 9);

    EXPECT_EQ(ok("resolve_conflict", {{"uuid", "u-c"}, {"use_local", false}}), nullptr);
    EXPECT_EQ(ok("conflicts"), json::array());
    json list = ok("list_entries");
    ASSERT_EQ(list.size(), 1u);
    // No call above passed "theirs" as search text, so it can only come from opening the server's
    // payload and rebuilding the index after settling.
    EXPECT_EQ((std::tuple{list[0]["title"], list[0]["sync_state"]}),
              (std::tuple{json("theirs"), json("synced")}));

    EXPECT_EQ(failure("resolve_conflict", {{"uuid", "u-none"}, {"use_local", true}}),
              "本地库里没有这条记录：u-none");
    EXPECT_EQ(ok("rebuild_indexes"), 0);  // every record has its search text
}

}  // namespace
}  // namespace zuv::desktop
