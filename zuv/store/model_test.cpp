/*
 * Pins the exact texts of the model: sync states survive a round trip, digests match known SHA-256
 * values, and changes serialize to one fixed JSON string.
 */
#include "zuv/store/model.hpp"

#include <gtest/gtest.h>

namespace zuv::store {
namespace {

TEST(SyncStateTest, ParseIsExactAndEverythingElseIsDirty) {
    struct Case {
        const char* text;
        SyncState state;
    };
    // One capital letter or trailing space already misses, so parse must neither fold case nor
    // trim.
    const Case cases[] = {{"synced", SyncState::Synced}, {"conflict", SyncState::Conflict},
                          {"dirty", SyncState::Dirty},   {"Synced", SyncState::Dirty},
                          {"", SyncState::Dirty},        {"synced ", SyncState::Dirty}};
    for (const auto& c : cases) EXPECT_EQ(SyncState::parse(c.text), c.state) << c.text;
    for (auto state : {SyncState::Synced, SyncState::Dirty, SyncState::Conflict}) {
        EXPECT_EQ(SyncState::parse(SyncState(state).as_str()), state);
    }
}

TEST(ContentHashTest, Sha256AsLowerCaseHex) {
    EXPECT_EQ(content_hash({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const Bytes abc{'a', 'b', 'c'};
    EXPECT_EQ(content_hash(abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(RecordChange, WritesSortedCompactKeysWithMinimalEscapes) {
    RecordChange c{"u\"1\\", "no\x01te", "QUJD\n", -7, 1700000000000, true};
    // Raw literals: the \n here is a backslash and an n, while the payload above holds a real
    // newline.
    const std::string expected = R"({"baseVersion":-7,"deleted":true,"kind":"no\u0001te","payload":"QUJD\n",)"
                                 R"("recordUuid":"u\"1\\","updatedAt":1700000000000})";
    EXPECT_EQ(c.serialize().dump(), expected);
    EXPECT_EQ(RecordChange::serialize_list({c, c}).dump(), "[" + expected + "," + expected + "]");
    EXPECT_EQ(RecordChange::serialize_list({}).dump(), "[]");
}

}  // namespace
}  // namespace zuv::store
