/*
 * Runs a Server inside the test process over a temporary release directory and requests files from
 * it with an HTTP client. The fixture lays out the files, a private file next to the directory,
 * and links that stay inside or lead out. The tests then check what is served, what must give 404,
 * and how the server behaves with a missing directory or with none.
 */
#include "zuv/server/updates.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>

#include "zuv/server/server.hpp"
#include "zuv/server/test_http.hpp"

namespace zuv::server {
namespace {

using test_http::TempDir;

// The temporary stream is closed at the end of the statement, so the file is complete when this
// returns. Binary mode keeps the bytes as given.
void write(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// A release directory beside a file that must stay private.
class UpdatesTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = dir_.path() / "releases";
        write(root_ / "linux/x86_64/latest.json", R"({"version":"0.1.15"})");
        // The length 7 is needed because the content has a NUL in the middle, where a plain C
        // string would end. The literal is split because the hex escape would otherwise take the E
        // of "ELF" as another digit.
        write(root_ / "packages/zuv-installer-0.1.15", std::string("\x7f"
                                                                   "ELF\0\1\2",
                                                                   7));
        write(root_ / "packages/zuv-installer-0.1.15.minisig", "untrusted comment: x\n");
        write(dir_.path() / "secret.txt", "private");
        // Three kinds of link: to a file inside, to a file outside, and to the parent directory,
        // through which the private file is reachable by name.
        std::filesystem::create_symlink(root_ / "linux/x86_64/latest.json", root_ / "current.json");
        std::filesystem::create_symlink(dir_.path() / "secret.txt", root_ / "escape.txt");
        std::filesystem::create_directory_symlink(dir_.path(), root_ / "up");

        Options options;
        options.port = 0;
        options.updates = root_;
        auto server = Server::open(options);
        // A fatal failure in SetUp keeps the test body from running, so the tests can use server_
        // without a check.
        ASSERT_TRUE(server) << server.error();
        server_ = std::move(*server);
        server_->start();
    }

    // Members are destroyed in reverse order, so the server goes before the directory that it
    // serves.
    TempDir dir_;
    std::filesystem::path root_;
    std::unique_ptr<Server> server_;
};

TEST_F(UpdatesTest, ServesTheFilesOfTheDirectoryReadOnly) {
    httplib::Client client("127.0.0.1", server_->port());
    struct Case {
        std::string path;
        std::string body;
        std::string type;
    };
    // The last case writes the underscore as %5F, so it is found only if the path is decoded
    // before it is resolved.
    const Case cases[] = {
        {"/updates/linux/x86_64/latest.json", R"({"version":"0.1.15"})", "application/json"},
        {"/updates/packages/zuv-installer-0.1.15",
         std::string("\x7f"
                     "ELF\0\1\2",
                     7),
         "application/octet-stream"},
        {"/updates/packages/zuv-installer-0.1.15.minisig", "untrusted comment: x\n",
         "text/plain; charset=utf-8"},
        {"/updates/current.json", R"({"version":"0.1.15"})", "application/json"},  // a link that stays inside
        {"/updates/linux/x86%5F64/latest.json", R"({"version":"0.1.15"})", "application/json"},
    };
    for (const Case& c : cases) {
        auto res = client.Get(c.path);
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(res->status, 200) << c.path;
        EXPECT_EQ(res->body, c.body) << c.path;
        EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << c.path;
    }
    auto head = client.Head("/updates/linux/x86_64/latest.json");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    // The body {"version":"0.1.15"} has 20 characters; HEAD must announce them without sending
    // them.
    EXPECT_EQ(head->get_header_value("Content-Length"), "20");
    EXPECT_TRUE(head->body.empty());
}

TEST_F(UpdatesTest, NothingOutsideTheDirectoryAndNoListing) {
    httplib::Client client("127.0.0.1", server_->port());
    // These paths fail at different steps of resolve(). "/updatesx/" lacks the prefix, the encoded
    // dots and slash decode to the same ".." segment as the plain ones, and "/updates/linux" is
    // inside but no regular file. "/updates/up/secret.txt" has only ordinary segments and is
    // refused after its link is followed, as "../secret.txt".
    const std::string paths[] = {
        "/updates/",
        "/updates/linux",
        "/updates/linux/",
        "/updates/missing.json",
        "/updates/../secret.txt",
        "/updates/linux/../../secret.txt",
        "/updates/%2e%2e/secret.txt",
        "/updates/..%2fsecret.txt",
        "/updates/./linux/x86_64/latest.json",
        "/updates//linux/x86_64/latest.json",
        "/updates/escape.txt",  // a link that leads out
        "/updates/up/secret.txt",
        "/updates/linux/x86_64/latest.json%00.txt",
        "/updatesx/linux/x86_64/latest.json",
    };
    for (const std::string& path : paths) {
        auto res = client.Get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 404) << path;
        // The body is checked as well as the status, so a 404 that still carried the private text
        // would fail.
        EXPECT_EQ(res->body.find("private"), std::string::npos) << path;
    }
    // Read-only: other methods reach only the vault API, which has no such path.
    auto put = client.Put("/updates/linux/x86_64/latest.json", "{}", "application/json");
    ASSERT_TRUE(put);
    EXPECT_EQ(put->status, 404);
    auto del = client.Delete("/updates/linux/x86_64/latest.json");
    ASSERT_TRUE(del);
    EXPECT_EQ(del->status, 404);
    // Read from disk after both requests, to show that neither PUT nor DELETE touched the file.
    std::ifstream kept(root_ / "linux/x86_64/latest.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), R"({"version":"0.1.15"})");
}

TEST(Updates, TheDirectoryMustExistAndIsServedOnlyWhenGiven) {
    TempDir dir;
    Options options;
    options.port = 0;
    options.updates = dir.path() / "missing";
    auto refused = Server::open(options);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ServerError::Kind::Usage);
    EXPECT_NE(refused.error().message().find("--updates"), std::string::npos);

    // The file does exist now, so the 404 below comes from leaving the option unset and not from a
    // missing file.
    write(dir.path() / "latest.json", "{}");
    options.updates.reset();
    auto server = Server::open(options);
    ASSERT_TRUE(server);
    (*server)->start();
    httplib::Client client("127.0.0.1", (*server)->port());
    auto res = client.Get("/updates/latest.json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
}

}  // namespace
}  // namespace zuv::server
