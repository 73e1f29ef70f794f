// What the page sends (a password in a command's arguments) and what a
// command answers (an entry's password) leave no copy behind in heap memory
// given back unwiped: not while a message is read, whether it is taken,
// refused or dropped, and not while an answer is checked before it goes to
// the page. The watch looks only at blocks the watching thread gives back.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>

#include "zuv/crypto/freed_memory_watch.hpp"
#include "zuv/shell/protocol.hpp"
#include "zuv/shell/test_harness.hpp"

namespace zuv::shell {
namespace {

using crypto::testing::FreedMemoryWatch;

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

// Longer than any buffer a string starts with, so that a copy made while
// reading it grows; a block holding either half holds part of it.
const std::string kPassword = "a password much longer than a string's own buffer, 7f3e9b21c4d85a06e7";
const std::string_view kHead = std::string_view(kPassword).substr(0, 24);
const std::string_view kTail = std::string_view(kPassword).substr(kPassword.size() - 24);

TEST(FreedSecrets, ReadingAMessageLeavesNoCopyOfItsArguments) {
    const std::string head =
        R"({"t":"0123456789abcdef0123456789abcdef","d":"doc","k":"invoke","cmd":"save_entry",)";
    const std::string args = R"("args":{"title":"bank","fields":{"password":")" + kPassword + R"(","n":1}})";
    // The password with `inside` in its middle, after its head: a string
    // refused there has been read up to it.
    const auto spoilt = [](std::string_view inside) {
        return R"("args":{"fields":{"password":")" + kPassword.substr(0, 35) + std::string(inside) +
               kPassword.substr(35) + R"("}})";
    };
    struct Case {
        const char* what;
        std::string text;
        bool taken;
    };
    const Case cases[] = {
        {"taken", head + args + "}", true},
        {"last in the message", head + R"("x":1,)" + args + "}", true},
        {"unreadable", head + R"("y":"\ud800",)" + args + "}", true},
        {"too deep", head + R"("deep":)" + std::string(70, '[') + std::string(70, ']') + "," + args + "}",
         true},
        {"another token",
         R"({"t":"0123456789abcdef0123456789abcdee","d":"doc","k":"invoke","cmd":"x",)" + args + "}", false},
        {"cut short", head + args, false},
        {"cut short and unreadable", head + R"("y":"\ud800",)" + args, false},
        // A lone surrogate in the password itself (what the page writes for
        // an emoji pair cut in half), an escape that is none, a byte that is
        // no UTF-8.
        {"a surrogate inside the secret", head + spoilt(R"(\ud83d)") + "}", true},
        {"a bad escape inside the secret", head + spoilt(R"(\q)") + "}", false},
        {"ill-formed UTF-8 inside the secret", head + spoilt("\xff") + "}", false},
        // The last value counts; the first is wiped when it is replaced.
        {"a key given twice",
         head + R"("args":{"fields":{"password":")" + kPassword + R"(","password":"x"}}})", true},
        {"arguments given twice", head + args + R"(,"args":{}})", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FreedMemoryWatch watch({kHead, kTail});
        {
            std::optional<Message> message = parse_message(c.text, kToken);
            ASSERT_EQ(message.has_value(), c.taken);
            // As the shell does once a call is done with its arguments.
            if (message) wipe_strings(message->args);
        }
        EXPECT_EQ(watch.stop(), 0);
    }
}

TEST(FreedSecrets, CheckingAnAnswerLeavesNoCopyOfIt) {
    // Characters beyond U+FFFF after the password, each written as a pair of
    // escapes: an envelope reserved for fewer bytes outgrows its buffer
    // once the password is in it.
    const std::string reply = R"({"uuid":"u-1","fields":[{"key":"password","value":")" + kPassword +
                              R"("},{"key":"notes","value":"😀𝄞🀄😀"}]})";
    const std::string error = R"({"message":")" + kPassword + R"("})";
    const std::string broken = reply + ",{";
    std::map<std::string, int> found;
    // The answer is checked where it is given: on a thread of the command's
    // own, so that only the check and the hand-over are watched.
    const auto answering = [&found](std::string name, std::function<void(Call&)> answer) {
        return [&found, name, answer](Call& call) {
            std::thread([&found, name, answer, call = std::move(call)]() mutable {
                FreedMemoryWatch watch({kHead, kTail});
                answer(call);
                found[name] = watch.stop();
            }).join();
        };
    };
    testing::Outcome got;
    testing::run_page(testing::test_context(),
                      {{"reveal", answering("reveal", [&](Call& c) { c.resolve(reply); })},
                       {"refuse", answering("refuse", [&](Call& c) { c.reject(error); })},
                       {"broken", answering("broken", [&](Call& c) { c.resolve(broken); })}},
                      [&](Application&) {
                          got = testing::eval(R"(const out = [];
                              for (const cmd of ["reveal", "refuse", "broken"]) {
                                try { out.push(await __zuvShell.invoke(cmd, {})); }
                                catch (e) { out.push(e); }
                              }
                              return out;)");
                      });
    ASSERT_TRUE(got.ok()) << got.failure;
    EXPECT_EQ((*got.value)[0], nlohmann::json::parse(reply));
    EXPECT_EQ((*got.value)[1], nlohmann::json::parse(error));
    EXPECT_EQ((*got.value)[2], "命令 broken 的回答不是合法的 JSON");
    EXPECT_EQ(found, (std::map<std::string, int>{{"broken", 0}, {"refuse", 0}, {"reveal", 0}}));
}

}  // namespace
}  // namespace zuv::shell
