/*
 * Checks what a session holds, what its printed form hides, and that the copy for flows and the
 * JSON result carry the right values. No server or store is involved; keys are built from a
 * repeated byte, so expected keys can be made again for comparison.
 */
#include "zuv/client/session.hpp"

#include <gtest/gtest.h>

#include <array>
#include <sstream>

namespace zuv::client {
namespace {

crypto::VaultKey key_of(std::uint8_t byte) {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(byte);
    return crypto::VaultKey::from_bytes(bytes);
}

TEST(Session, StartsWithoutATokenAndKeepsWhatItWasGiven) {
    auto session = Session::with_key_version("alice", "https://vault.example", key_of(7), 3);
    EXPECT_EQ(session.login_name(), "alice");
    EXPECT_EQ(session.server_url(), "https://vault.example");
    EXPECT_EQ(session.key_version(), 3);
    EXPECT_EQ(session.vault_key(), key_of(7));
    EXPECT_EQ(session.token(), std::nullopt);
    session.set_token("t1");
    // Setting a token twice without clearing covers replacement: the second value wins.
    session.set_token("t2");
    EXPECT_EQ(session.token(), "t2");
    session.clear_token();
    EXPECT_EQ(session.token(), std::nullopt);
}

TEST(Session, DebugTextShowsNeitherKeyNorToken) {
    // The quote in the name shows that the text is escaped: a"b is printed as a\"b.
    auto session = Session::with_key_version("a\"b", "http://127.0.0.1:8787", key_of(0xAB), 1);
    EXPECT_EQ(
        session.debug(),
        R"(Session { login_name: "a\"b", server_url: "http://127.0.0.1:8787", vault_key: <redacted>, token: None })");
    session.set_token("secret-token-value");
    std::ostringstream printed;
    printed << session;
    EXPECT_EQ(
        printed.str(),
        R"(Session { login_name: "a\"b", server_url: "http://127.0.0.1:8787", vault_key: <redacted>, token: Some("<set>") })");
    EXPECT_EQ(printed.str().find("secret-token-value"), std::string::npos);
}

TEST(VaultSession, IsACopyOfTheSession) {
    auto session = Session::with_key_version("alice", "https://vault.example", key_of(9), 4);
    auto copy = VaultSession::of(session);
    EXPECT_EQ(copy.login_name, "alice");
    EXPECT_EQ(copy.server_url, "https://vault.example");
    EXPECT_EQ(copy.key_version, 4);
    EXPECT_EQ(copy.vault_key, key_of(9));
    // The original key is compared again after copying, which would fail if of() had moved the key
    // out of the session instead of cloning it.
    EXPECT_EQ(session.vault_key(), key_of(9));
}

TEST(PasswordChangeResult, JsonKeysInOrder) {
    PasswordChangeResult result{.recovery_code = "ZU-AAAA", .rekeyed_records = 0};
    EXPECT_EQ(result.serialize(), R"({"recovery_code":"ZU-AAAA","rekeyed_records":0})");
}

}  // namespace
}  // namespace zuv::client
