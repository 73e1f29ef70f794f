/*
 * Pins the exact text a command error shows after conversion from store, crypto and HTTP errors,
 * and the JSON made from it.
 */
#include "zuv/client/command_error.hpp"

#include <gtest/gtest.h>

namespace zuv::client {
namespace {

TEST(CommandError, KeepsTheDisplayTextOfEveryLowerError) {
    struct Case {
        CommandError error;
        std::string message;
    };
    // The framing comes from the lower error: `refused(401, "unauthorized", …)` already builds the
    // whole sentence, and `from` passes it on. The last row is constructed directly and gains no
    // prefix.
    const std::vector<Case> cases = {
        {CommandError::from(store::StoreError::not_found("abc")), "本地库里没有这条记录：abc"},
        {CommandError::from(crypto::CryptoError(crypto::CryptoError::Kind::DecryptFailed)),
         "解密失败：密钥不对或数据已被篡改"},
        {CommandError::from(HttpError::unreachable("还没有登录")), "连不上服务器：还没有登录"},
        {CommandError::from(HttpError::refused(401, "unauthorized", "密码不对")),
         "服务器返回 401（unauthorized）：密码不对"},
        {CommandError::from(HttpError::unreadable("error decoding response body")),
         "服务器的回答看不懂：error decoding response body"},
        {CommandError("内部状态锁坏了"), "内部状态锁坏了"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(c.error.to_string(), c.message);
    }
}

TEST(CommandError, ItsJsonFormIsOneMessageKey) {
    EXPECT_EQ(CommandError::from(store::StoreError::not_found("abc")).to_json().dump(),
              R"({"message":"本地库里没有这条记录：abc"})");
    // The quotes and the newline must come out escaped; inside the raw string, \n is a backslash
    // and an n.
    EXPECT_EQ(CommandError("say \"no\"\n").to_json().dump(), R"({"message":"say \"no\"\n"})");
    EXPECT_EQ(CommandError("").to_json().dump(), R"({"message":""})");
}

}  // namespace
}  // namespace zuv::client
