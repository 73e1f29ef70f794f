// Texts and payloads beyond the 32-bit lengths of ICU and zlib. The memory
// is mapped, never written but at its two ends, so a view of more than
// 4 GiB costs a few pages: every call below must either take the whole view
// or refuse it, never work on the part that fits in 32 bits.

#include <sys/mman.h>

#include <gtest/gtest.h>

#include <cstring>

#include "zuv/crypto/kdf.hpp"
#include "zuv/crypto/record.hpp"
#include "zuv/crypto/text.hpp"

namespace zuv::crypto {
namespace {

// 4 GiB and 64 bytes of zero bytes, with the given text at each end.
class HugeText {
public:
    static constexpr std::size_t kSize = (std::size_t{1} << 32) + 64;

    HugeText(std::string_view head, std::string_view tail) {
        void* p = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                         -1, 0);
        if (p == MAP_FAILED) return;
        data_ = static_cast<char*>(p);
        std::memcpy(data_, head.data(), head.size());
        std::memcpy(data_ + kSize - tail.size(), tail.data(), tail.size());
    }
    ~HugeText() {
        if (data_ != nullptr) ::munmap(data_, kSize);
    }
    HugeText(const HugeText&) = delete;
    HugeText& operator=(const HugeText&) = delete;

    bool mapped() const { return data_ != nullptr; }
    std::string_view view() const { return {data_, kSize}; }
    ByteView bytes() const { return {reinterpret_cast<const std::uint8_t*>(data_), kSize}; }

private:
    char* data_ = nullptr;
};

TEST(HugeSizes, TrimmingTakesTheWholeText) {
    const HugeText text(" \u3000x", "y\t ");
    ASSERT_TRUE(text.mapped());
    const std::string_view trimmed = text::trim(text.view());
    EXPECT_EQ(trimmed.size(), HugeText::kSize - 4 - 2);
    EXPECT_EQ(trimmed.front(), 'x');
    EXPECT_EQ(trimmed.back(), 'y');
    EXPECT_FALSE(text::is_blank(text.view()));
}

TEST(HugeSizes, LowerCasingRefusesWhatItCannotTakeWhole) {
    const HugeText text("ABC", "XYZ");
    ASSERT_TRUE(text.mapped());
    EXPECT_EQ(text::to_lower(text.view()), std::nullopt);
    const auto name = kdf::normalize_login_name(text.view());
    ASSERT_FALSE(name);
    EXPECT_EQ(name.error().kind(), CryptoError::Kind::PayloadInvalid);
    EXPECT_EQ(text::to_lower("ÄBC Σ"), "äbc σ");  // within the limit nothing changes
}

TEST(HugeSizes, ThePayloadCodecRefusesWhatZlibCannotTakeWhole) {
    const HugeText json("{\"", "\"}");
    ASSERT_TRUE(json.mapped());
    const auto compressed = record::detail::compress_text(json.view());
    ASSERT_FALSE(compressed) << "sealed " << compressed->size() << " bytes of more than 4 GiB";
    EXPECT_EQ(compressed.error(), CryptoError::payload_invalid("压缩失败：条目太大了"));

    const HugeText payload(std::string_view("\x01", 1), "");
    ASSERT_TRUE(payload.mapped());
    const auto inflated = record::detail::inflate_text(payload.bytes());
    ASSERT_FALSE(inflated);
    EXPECT_EQ(inflated.error(), CryptoError::payload_invalid("解压失败：载荷太大了"));
}

}  // namespace
}  // namespace zuv::crypto
