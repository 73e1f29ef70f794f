/*
 * Checks that secrets print as a byte count alone, that moved-from values hold nothing, and that a
 * buffer keeps its content while it grows and shrinks. The last test fixes the exact message texts
 * of CryptoError and two of its numeric kinds.
 */
#include "zuv/crypto/secret.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "zuv/crypto/error.hpp"

namespace zuv::crypto {
namespace {

TEST(Secret, PrintedFormShowsOnlyTheLength) {
    // The trailing space counts and must survive: seven characters and the space give 8 bytes.
    const auto s = Secret::from("hunter2 ");
    EXPECT_EQ(s.debug(), "Secret(<8 bytes>)");
    std::ostringstream os;
    os << s << " " << SecretBytes::copy_of(as_bytes("abc"));
    EXPECT_EQ(os.str(), "Secret(<8 bytes>) SecretBytes(<3 bytes>)");
    EXPECT_EQ(s.expose(), "hunter2 ");
    // Length is counted in bytes, not characters: two characters of three UTF-8 bytes each give 6.
    EXPECT_EQ(Secret::from("密码").debug(), "Secret(<6 bytes>)");

    // Also where a test framework prints a value it has no other form for.
    const SecretArray<4> key(std::array<std::uint8_t, 4>{0xde, 0xad, 0xbe, 0xef});
    EXPECT_EQ(::testing::PrintToString(key), "SecretArray(<4 bytes>)");
    EXPECT_EQ(::testing::PrintToString(SecretBytes::copy_of(as_bytes("abc"))), "SecretBytes(<3 bytes>)");
}

TEST(Secret, MovingLeavesTheSourceEmpty) {
    auto a = Secret::from("abc");
    auto b = std::move(a);
    EXPECT_EQ(b.expose(), "abc");
    EXPECT_TRUE(a.empty());  // NOLINT: inspecting the moved-from value is the point

    SecretArray<4> x(std::array<std::uint8_t, 4>{1, 2, 3, 4});
    SecretArray<4> y(std::move(x));
    EXPECT_EQ(y.bytes()[3], 4);
    // A fixed-size array cannot become empty, so its moved-from state is all zeros, equal to a
    // default-constructed one.
    EXPECT_TRUE(x == SecretArray<4>());  // NOLINT
}

TEST(SecretBytes, GrowAndTruncate) {
    SecretBytes s;
    std::string expected;
    // Ten pieces of 8 bytes and ninety of 9 make 890 bytes, so append() has to move to a larger
    // buffer several times on the way.
    for (int i = 0; i < 100; ++i) {
        const std::string piece = "piece " + std::to_string(i) + ";";
        s.append(as_bytes(piece));
        expected += piece;
    }
    EXPECT_EQ(s.view(), expected);
    s.truncate(5);
    EXPECT_EQ(s.view(), "piece");
    // A size beyond the current 5 bytes is ignored; truncate() never pads.
    s.truncate(10);
    EXPECT_EQ(s.view(), "piece");
}

TEST(CryptoError, DisplayTexts) {
    using K = CryptoError::Kind;
    EXPECT_EQ(CryptoError::kdf_params("Salt is too short").message(),
              "密钥派生参数不合法：Salt is too short");
    EXPECT_EQ(CryptoError(K::EmptyAccountName).message(), "账号名不能为空");
    EXPECT_EQ(CryptoError(K::CiphertextTooShort).message(), "密文长度不足，无法解析出 nonce");
    EXPECT_EQ(CryptoError(K::DecryptFailed).message(), "解密失败：密钥不对或数据已被篡改");
    EXPECT_EQ(CryptoError(K::RecoveryFormat).message(), "恢复码格式不正确");
    EXPECT_EQ(CryptoError(K::RecoveryChecksum).message(), "恢复码校验位对不上，请检查是否抄错");
    EXPECT_EQ(CryptoError(K::WrappedKeyInvalid).message(), "库密钥密文长度不正确");
    EXPECT_EQ(CryptoError::payload_invalid("载荷为空").to_string(), "条目载荷无法解析：载荷为空");
    // Checked at compile time: inserting or reordering kinds so that these two values shift stops
    // the build.
    static_assert(static_cast<int>(K::KdfParams) == 0 && static_cast<int>(K::PayloadInvalid) == 7);
}

}  // namespace
}  // namespace zuv::crypto
