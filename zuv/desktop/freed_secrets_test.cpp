// The commands that answer with a secret (an entry's password, a password
// made up, a recovery code) leave no copy of it behind, through the
// dispatcher, in heap memory given back unwiped: not in the reply records,
// not in the JSON writer's outgrown buffers, not in the answer's text once
// it is gone. A secret the command makes up is known only from its answer,
// so those watches keep what was given back and search it afterwards.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "zuv/client/account.hpp"
#include "zuv/client/http.hpp"
#include "zuv/crypto/freed_memory_watch.hpp"
#include "zuv/desktop/test_support.hpp"
#include "zuv/server/test_server.hpp"
#include "zuv/shell/test_release.hpp"
#include "zuv/shell/updater.hpp"

namespace zuv::desktop {
namespace {

using crypto::testing::FreedMemoryWatch;
using nlohmann::json;

// The text of a reply that is one JSON string without escapes.
std::string_view unquoted(std::string_view reply) {
    EXPECT_TRUE(reply.size() >= 2 && reply.front() == '"' && reply.back() == '"') << reply;
    return reply.size() >= 2 ? reply.substr(1, reply.size() - 2) : reply;
}

// The recovery code in a password change's reply {"recovery_code":"…",…}.
std::string_view code_in(std::string_view reply) {
    constexpr std::string_view key = R"({"recovery_code":")";
    EXPECT_TRUE(reply.starts_with(key)) << reply;
    const std::size_t end = reply.find('"', key.size());
    return end == std::string_view::npos ? reply : reply.substr(key.size(), end - key.size());
}

class FreedSecrets : public testing::DesktopTest {
protected:
    // Runs a command that must succeed under a watch that keeps what is
    // given back; `secret` picks the secret out of its answer.
    template <class Pick>
    void expect_no_copy_of_what_it_answers(std::string_view command, const json& args, Pick secret) {
        SCOPED_TRACE(std::string(command));
        Answer answer;
        FreedMemoryWatch watch(FreedMemoryWatch::Keep{});
        answer = run(command, args);
        watch.stop();
        ASSERT_EQ(answer.kind, Answer::Kind::Resolve) << answer.text;
        const std::string_view text = secret(std::string_view(answer.text));
        ASSERT_GE(text.size(), 16u) << answer.text;
        EXPECT_EQ(watch.stop({text}), 0);
    }
};

TEST_F(FreedSecrets, SaveAndGetEntryLeaveNoCopyOfThePassword) {
    unlock();
    const std::string password = "a password longer than a string's own buffer 7f3e";
    const std::string short_password = "short-9x";  // held inside the string itself
    const json saving = {{"kind", "login"},
                         {"title", "bank"},
                         {"notes", "some notes that are long enough to need the heap"},
                         {"fields",
                          {{"username", "alice@example.com"},
                           {"password", password},
                           {"urls", "https://bank.example.com/sign-in/with/a/long/address"}}}};
    Answer saved;
    {
        FreedMemoryWatch watch({password});
        saved = run("save_entry", saving);
        EXPECT_EQ(watch.stop(), 0) << "save_entry";
    }
    ASSERT_EQ(saved.kind, Answer::Kind::Resolve) << saved.text;
    ASSERT_NE(saved.text.find(password), std::string::npos);
    const std::string uuid = json::parse(saved.text)["uuid"];

    Answer got;
    {
        FreedMemoryWatch watch({password});
        got = run("get_entry", {{"uuid", uuid}});
        EXPECT_EQ(watch.stop(), 0) << "get_entry";
    }
    ASSERT_EQ(got.kind, Answer::Kind::Resolve) << got.text;
    EXPECT_NE(got.text.find(password), std::string::npos);

    // A short password lives inside the records themselves, in the
    // vector's buffer of the entry's fields.
    json edit = saving;
    edit["uuid"] = uuid;
    edit["fields"]["password"] = short_password;
    ASSERT_EQ(run("save_entry", edit).kind, Answer::Kind::Resolve);
    {
        const std::string quoted = "\"" + short_password + "\"";
        FreedMemoryWatch watch({quoted});
        got = run("get_entry", {{"uuid", uuid}});
        EXPECT_EQ(watch.stop(), 0) << "get_entry, short password";
    }
    EXPECT_NE(got.text.find(short_password), std::string::npos);
}

TEST_F(FreedSecrets, ASaveRefusedPartWayLeavesNoCopyOfWhatItRead) {
    unlock();
    const std::string password = "a password longer than a string's own buffer 7f3e";
    const std::string title = "a title longer than a string's own buffer 51c9";
    const std::string notes = "notes longer than a string's own buffer, 0d2a";
    // The fields are read in the order of their names: the password before
    // the member that is no text.
    const json saving = {{"kind", "login"},
                         {"title", title},
                         {"notes", notes},
                         {"fields", {{"password", password}, {"username", "alice"}, {"zz", 1}}}};
    Answer refused;
    {
        FreedMemoryWatch watch({password, title, notes});
        refused = run("save_entry", saving);
        EXPECT_EQ(watch.stop(), 0);
    }
    EXPECT_EQ(refused.kind, Answer::Kind::Refuse) << refused.text;
    EXPECT_NE(refused.text.find("fields"), std::string::npos) << refused.text;
}

TEST_F(FreedSecrets, PastingAndImportingLeaveNoCopyOfThePastedPassword) {
    struct Case {
        const char* command;
        const char* kind;
        std::string text;
        // The pasted password, when not `password`.
        std::string pasted = {};
        // A copy of part of it that is looked for as well.
        std::string part = {};
    };
    // Every length from 6 to 100: a short password is held inside its
    // string, a long one in a buffer of its own, and the texts made around
    // it (lines, reasons, notes) outgrow their buffers at different lengths.
    // A short string moved out of a buffer leaves all but its first byte
    // behind, so the password's tail is looked for too.
    const std::string characters =
        "q7Rk2mVx9LpT4wZs8NcY3hJf6BdG1aXe5KuQ0rMv-Wn_Ht7Ly2Pg9Sb4Dz8Fk3Jcq7Rk2mVx9LpT4wZs8NcY3hJf6BdG1aXe5Ku";
    // Passwords that are looked up as labels in part (the part before a
    // colon) or whole (looking for a stand-in such as "N/A"): of characters
    // that stay as they are in a label's lower-cased form, so that the form
    // is looked for as it stands.
    const std::string lower =
        "q7rk2mvx9lpt4wzs8ncy3hjf6bdg1axe5kuq0rmvwnht7ly2pg9sb4dz8fk3jcq7rk2mvx9lpt4wzs8ncy3hjf6";
    for (std::size_t length = 6; length <= characters.size(); ++length) {
        const std::string password = characters.substr(0, length);
        const std::string snippet = "GitHub 工作账号\n用户名：octocat\n密码：" + password +
                                    "\n网址：https://github.com/login\n备注：第一行\n第二行\n";
        const std::string head = lower.substr(0, std::min(length, lower.size()));
        const std::string with_colon = head + ":x9";
        // "İ" becomes two characters in lower case, so the form outgrows
        // the text it is made from.
        const std::string with_dotted_i = head + "İ";
        const Case cases[] = {
            {"parse_paste", "login", snippet},
            {"parse_paste", "note", snippet},  // recognised as a login all the same
            {"parse_import", "login", snippet + "\n\n" + snippet},
            // Not a port: the line and its reason, which quotes the value, are
            // unplaced and go to the notes.
            {"parse_paste", "server", "生产库\n主机：db.example.com\n用户名：root\n端口：" + password + "\n"},
            // Two lines unplaced, the first short enough to be held inside its string.
            {"parse_paste", "server", "生产库\nport:" + password + "\n端口：x22\n"},
            {"parse_import", "login", "pwd:" + password + "\n\n" + snippet},
            {"parse_import", "login",
             "标题,用户名,网址,密码\nGitHub,octocat,https://github.com/login," + password +
                 "\nMail,alice,https://mail.example.com,another-one-7\n"},
            // A second value for the field goes to the notes.
            {"parse_paste", "login", "GitHub\n用户名：octocat\n密码：first-one-7\n密码：" + password + "\n"},
            // A column of no field, and two columns of one field.
            {"parse_import", "login",
             "标题,用户名,密码,旧的,口令\nGitHub,octocat," + password + "," + password + ",first-one-7\n"},
            // A later body replaces the first one.
            {"parse_paste", "note", "内容：" + password + "\n内容：第二篇\n备注：" + password + "\n"},
            // A body and notes of several lines; the title is the body's first.
            {"parse_paste", "note",
             "内容：服务器笔记\n" + password + "\n\n第三行 " + password + "\n备注：" + password + "\n" +
                 password + "\n"},
            // A password with a colon: its value, and a line of its own,
            // whose part before the colon is looked up as a label.
            {"parse_paste", "login", "GitHub\n用户名：octocat\n密码：" + with_colon + "\n", with_colon, head},
            {"parse_paste", "note", "服务器笔记\n内容：第一行\n" + with_colon + "\n", with_colon, head},
            {"parse_import", "login", "pwd:" + with_colon + "\n\n" + snippet, with_colon, head},
            {"parse_import", "login", "标题,用户名,密码\nGitHub,octocat," + with_colon + "\n", with_colon,
             head},
            {"parse_paste", "login", "GitHub\n用户名：octocat\n密码：" + with_dotted_i + "\n", with_dotted_i,
             head},
            {"parse_import", "login", "标题,用户名,密码\nGitHub,octocat," + with_dotted_i + "\n",
             with_dotted_i, head},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.command) + " " + c.kind + ": " + c.text);
            const std::string& pasted = c.pasted.empty() ? password : c.pasted;
            const std::string tail = pasted.substr(1);
            const json args = {{"kind", c.kind}, {"text", c.text}};
            Answer answer;
            {
                FreedMemoryWatch watch({pasted, tail, c.part});
                answer = run(c.command, args);
                EXPECT_EQ(watch.stop(), 0);
            }
            ASSERT_EQ(answer.kind, Answer::Kind::Resolve) << answer.text;
            EXPECT_NE(answer.text.find(pasted), std::string::npos) << answer.text;
        }
    }
}

TEST_F(FreedSecrets, AMadeUpPasswordAndRecoveryCodeLeaveNoCopy) {
    expect_no_copy_of_what_it_answers("generate_password", {{"length", 64}}, unquoted);
    expect_no_copy_of_what_it_answers("generate_password", json::object(), unquoted);
    expect_no_copy_of_what_it_answers("generate_recovery_code", json::object(), unquoted);
}

TEST_F(FreedSecrets, TheRecoveryCommandsLeaveNoCopyOfTheCode) {
    client::account::testing::set_work_level(crypto::KdfWork::TestOnly);
    auto server = server::TestServer::start();
    ASSERT_TRUE(server) << server.error();
    ASSERT_TRUE(state_->set_server_url(server->base_url()));
    const json code = ok("generate_recovery_code");
    ok("register", {{"loginName", "alice"}, {"password", "pw-alice-1"}, {"recoveryCode", code}});

    expect_no_copy_of_what_it_answers("regenerate_recovery", json::object(), unquoted);
    expect_no_copy_of_what_it_answers(
        "change_password", {{"old_password", "pw-alice-1"}, {"new_password", "pw-alice-2"}}, code_in);

    // Opening with the code the last change answered, then completing.
    const std::string current = run("regenerate_recovery").text;
    const std::string typed(unquoted(current));
    ok("lock");
    const json opening = {{"login_name", "alice"}, {"recovery_code", typed}};
    {
        FreedMemoryWatch watch({typed});
        Answer opened = run("open_vault_with_recovery", opening);
        EXPECT_EQ(opened.kind, Answer::Kind::Resolve) << opened.text;
        EXPECT_EQ(watch.stop(), 0) << "open_vault_with_recovery";
    }
    expect_no_copy_of_what_it_answers("complete_recovery", {{"new_password", "pw-alice-3"}}, code_in);
}

// libcurl takes an allocator from its first initialisation only. The updater,
// used before any call of the client (its check of a closed loopback port),
// starts libcurl with the allocator that wipes all the same, and the client's
// initialisation that follows reports the same libcurl. (ctest runs each test
// in a process of its own, so nothing of this program started libcurl before.)
TEST(LibcurlAllocator, TheUpdaterUsedFirstStartsLibcurlWithTheAllocatorThatWipes) {
    std::string key = "Ed";
    key.append(8 + 32, '\x5a');
    shell::UpdaterConfig config;
    config.endpoint = "http://127.0.0.1:9/latest.json";
    config.public_key = shell::testing::base64("untrusted comment: k\n" + shell::testing::base64(key) + "\n");
    config.current_version = "0.1.14";
    auto updater = shell::Updater::make(config);
    ASSERT_TRUE(updater) << updater.error().message();
    auto checked = updater->check();
    ASSERT_FALSE(checked);
    ASSERT_TRUE(client::init_http());

    const std::string held = "what-libcurl-held-in-a-buffer-of-its-own-41c7";
    FreedMemoryWatch watch({held});
    char* copy = curl_easy_escape(nullptr, held.c_str(), static_cast<int>(held.size()));
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(std::string_view(copy), held);
    curl_free(copy);
    EXPECT_EQ(watch.stop(), 0);
}

}  // namespace
}  // namespace zuv::desktop
