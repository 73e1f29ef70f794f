#include "zuv/store/model.hpp"

#include <gtest/gtest.h>

namespace zuv::store {
namespace {

TEST(SyncStateTest, ParseIsExactAndEverythingElseIsDirty) {
  struct Case {
    const char* text;
    SyncState state;
  };
  const Case cases[] = {{"synced", SyncState::Synced}, {"conflict", SyncState::Conflict}, {"dirty", SyncState::Dirty},
                        {"Synced", SyncState::Dirty},  {"", SyncState::Dirty},           {"synced ", SyncState::Dirty}};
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

}  // namespace
}  // namespace zuv::store
