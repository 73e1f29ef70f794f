// Secrets must not outlive the operations that handle them in heap memory
// given back unwiped: the recovery code's texts, key texts and payload JSON.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "zuv/crypto/freed_memory_watch.hpp"
#include "zuv/crypto/record.hpp"
#include "zuv/crypto/recovery.hpp"

namespace zuv::crypto {
namespace {

using testing::FreedMemoryWatch;

RecoveryCode sample_code() {
    std::array<std::uint8_t, 20> bytes;
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 53 + 7);
    return RecoveryCode::from_bytes(bytes);
}

TEST(FreedMemory, TheWatchSeesAGrowingString) {
    const std::string needle = "a secret of some length";
    FreedMemoryWatch watch({needle});
    {
        std::string grown = "x";
        for (int i = 0; i < 8; ++i) grown += needle;
        wipe(grown);
    }
    EXPECT_GT(watch.stop(), 0);
}

TEST(FreedMemory, RecoveryCodeTextsAreWiped) {
    const RecoveryCode code = sample_code();
    const std::string chars = recovery::base32_encode(code.bytes());
    const std::string leading = chars.substr(0, 16);
    const std::string first_groups = chars.substr(0, 4) + "-" + chars.substr(4, 4);  // as rendered
    const std::string salt = "AAECAwQFBgcICQoLDA0ODw==";

    {
        std::string display;
        FreedMemoryWatch watch({leading, first_groups});
        display = code.to_display();
        EXPECT_EQ(watch.stop(), 0) << "display form";
        ASSERT_EQ(display.size(), 47u);
    }
    {
        const std::string display = code.to_display();
        FreedMemoryWatch watch({leading, first_groups});
        EXPECT_TRUE(recovery::parse_code(display));
        EXPECT_EQ(watch.stop(), 0) << "parsing";
    }
    {
        FreedMemoryWatch watch({leading, first_groups});
        EXPECT_TRUE(recovery::prove_recovery(code, salt, KdfWork::TestOnly));
        EXPECT_EQ(watch.stop(), 0) << "recovery key";
    }
}

TEST(FreedMemory, PayloadSecretsAreWipedWhenSealingAndOpening) {
    const std::string password = "correct-horse-battery-staple-4471";
    const std::string notes = "the safe's combination is 31-17-42-08";
    EntryPayload p;
    p.uuid = "5d7e1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b";
    p.kind = EntryKind::Login;
    p.title = "Bank \"main\"\t\x01";  // escaped in the JSON
    p.notes = notes;
    p.tags = {"a", "b\\c"};
    p.set_field("username", "someone@example.com");
    p.set_field("password", password);
    p.set_field("urls", "https://bank.example.com");
    const VaultKey key = VaultKey::generate();

    Bytes blob;
    {
        FreedMemoryWatch watch({password, notes});
        auto sealed = record::seal_payload(key, p);
        ASSERT_TRUE(sealed);
        blob = std::move(*sealed);
        EXPECT_EQ(watch.stop(), 0) << "sealing";
    }
    {
        FreedMemoryWatch watch({password, notes});
        auto opened = record::open_payload(key, blob, p.uuid, p.kind);
        ASSERT_TRUE(opened);
        EXPECT_EQ(watch.stop(), 0) << "opening";
        EXPECT_EQ(*opened, p);
    }
}

TEST(FreedMemory, EscapedSecretsAreNotLeftBehindWhenOpening) {
    // A quote or backslash in a secret is escaped in the JSON; decoding it
    // must not grow the string through copies that are then freed.
    const std::string decoded_prefix = "a password prefix longer than any small-string buffer";
    const std::string password = decoded_prefix + "\"and\\the-rest";
    EntryPayload p;
    p.uuid = "9f0e1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b";
    p.kind = EntryKind::Login;
    p.title = "escapes";
    p.set_field("password", password);
    const VaultKey key = VaultKey::generate();
    auto sealed = record::seal_payload(key, p);
    ASSERT_TRUE(sealed);

    FreedMemoryWatch watch({decoded_prefix});
    auto opened = record::open_payload(key, *sealed, p.uuid, p.kind);
    ASSERT_TRUE(opened);
    EXPECT_EQ(watch.stop(), 0);
    EXPECT_EQ(*opened, p);
}

}  // namespace
}  // namespace zuv::crypto
