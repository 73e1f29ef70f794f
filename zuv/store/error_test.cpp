/*
 * Compares kind and full sentence for a table of errors, then reads carried fields back through
 * their accessors, including the code, which the sentence leaves out.
 */
#include "zuv/store/error.hpp"

#include <gtest/gtest.h>

namespace zuv::store {
namespace {

TEST(StoreErrorTest, DisplayTexts) {
    struct Case {
        StoreError error;
        StoreError::Kind kind;
        std::string text;
    };
    // The expected crypto text is built from this object's own message(), so rewording it in the
    // crypto library does not break this test.
    const crypto::CryptoError kDecryptFailed(crypto::CryptoError::Kind::DecryptFailed);
    const Case cases[] = {
        {StoreError::database("database is locked", 5), StoreError::Kind::Database,
         "本地库出错：database is locked"},
        {StoreError::json(json::Error{"expected value", 1, 1}), StoreError::Kind::Json,
         "本地库里的 JSON 字段无法解析：expected value at line 1 column 1"},
        {StoreError::crypto(kDecryptFailed), StoreError::Kind::Crypto,
         "解密失败：" + kDecryptFailed.message()},
        {StoreError::schema_too_new(2, 1), StoreError::Kind::SchemaTooNew,
         "本地库的版本（2）比这个客户端认识的（1）更新，请升级客户端"},
        {StoreError::not_found("abc"), StoreError::Kind::NotFound, "本地库里没有这条记录：abc"},
        {StoreError::invalid("schema_version 不是数字：abc"), StoreError::Kind::Invalid,
         "数据不合法：schema_version 不是数字：abc"},
        {StoreError::lock_poisoned(), StoreError::Kind::LockPoisoned,
         "本地库的内部锁坏了（有线程在持锁时 panic）"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.message(), c.text);
    }
    // The accessors point into a temporary error, which lives until the end of the full
    // expression, so each pointer must be used within its own check. The last check shows that an
    // error of another kind gives null instead of an empty crypto error.
    EXPECT_EQ(StoreError::database("x", 5).code(), 5);
    EXPECT_EQ(StoreError::schema_too_new(-3, 1).found_version(), -3);
    EXPECT_EQ(*StoreError::crypto(kDecryptFailed).crypto_error(), kDecryptFailed);
    EXPECT_EQ(StoreError::json(json::Error{"x", 2, 3}).json_error()->line, 2u);
    EXPECT_EQ(StoreError::invalid("x").crypto_error(), nullptr);
}

}  // namespace
}  // namespace zuv::store
