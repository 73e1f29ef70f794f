/*
 * Starts real server programs through TestServer and talks to them over HTTP and HTTPS. The tests
 * follow a program from start to exit code, restart one on the same data directory, check a TLS
 * connection, and look at the errors that start() gives when no port arrives.
 */
#include "zuv/server/test_server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include "zuv/server/test_http.hpp"

namespace zuv::server {
namespace {

using test_http::device;
using test_http::Json;
using test_http::Reply;

// The login in the restart test repeats the login name, the authHash "auth" and the device used
// here, so they must stay in step.
Json registration(const std::string& name) {
    return Json{{"loginName", name}, {"authHash", "auth"}, {"kdfSalt", "s"},      {"wrapSalt", "s"},
                {"keyCommit", "k"},  {"commitTag", "t"},   {"platform", "linux"}, {"device", device("dev")}};
}

TEST(TestServerTest, StartsTheProgramOnAFreePortAndEndsItCleanly) {
    auto first = TestServer::start();
    ASSERT_TRUE(first) << first.error();
    auto second = TestServer::start();
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(first->port(), second->port());
    EXPECT_EQ(first->base_url(), "http://127.0.0.1:" + std::to_string(first->port()));

    test_http::Client client(first->port());
    Reply refused = client.get("/v1/state");
    EXPECT_EQ(refused.status, 401);
    EXPECT_TRUE(refused.is_error_document("unauthorized"));
    EXPECT_EQ(client.post("/v1/register", registration("alice")).status, 200);
    // The other program keeps its own accounts.
    EXPECT_EQ(test_http::Client(second->port()).post("/v1/register", registration("alice")).status, 200);

    // A clean exit also means the sanitizers found nothing in the program.
    EXPECT_EQ(first->stop(), 0);
    // The first stop() set the pid to -1, so this one returns without signalling.
    EXPECT_EQ(first->stop(), -1);
    EXPECT_EQ(client.get("/v1/state").status, 0);

    TestServer moved = std::move(*second);
    // The expected still holds a TestServer, but the move left it with pid -1; the program now
    // belongs to moved.
    EXPECT_EQ(second->stop(), -1);
    EXPECT_EQ(moved.stop(), 0);
}

TEST(TestServerTest, TheProgramKeepsItsDataDirectoryAcrossRuns) {
    test_http::TempDir dir;
    TestServerOptions options;
    options.data = (dir.path() / "data").string();
    {
        // The inner scope matters: the destructor waits for the first program to end before the
        // second one opens the same directory.
        auto server = TestServer::start(options);
        ASSERT_TRUE(server) << server.error();
        EXPECT_EQ(test_http::Client(server->port()).post("/v1/register", registration("alice")).status, 200);
    }
    auto server = TestServer::start(options);
    ASSERT_TRUE(server) << server.error();
    // Nothing registers alice with this second program, so a 200 means that the account came from
    // the directory.
    Reply login =
        test_http::Client(server->port())
            .post("/v1/login", Json{{"loginName", "alice"}, {"authHash", "auth"}, {"device", device("dev")}});
    EXPECT_EQ(login.status, 200) << login.text;
}

TEST(TestServerTest, TheProgramServesHttps) {
    TestServerOptions options;
    options.tls_cert = std::filesystem::path(ZUV_TEST_DATA_DIR) / "loopback-cert.pem";
    options.tls_key = std::filesystem::path(ZUV_TEST_DATA_DIR) / "loopback-key.pem";
    auto server = TestServer::start(options);
    ASSERT_TRUE(server) << server.error();
    EXPECT_EQ(server->base_url(), "https://127.0.0.1:" + std::to_string(server->port()));
    httplib::SSLClient secure("127.0.0.1", server->port());
    // The server's certificate serves as its own trust anchor, so the verification passes without
    // the system's store.
    secure.set_ca_cert_path(options.tls_cert->c_str());
    secure.enable_server_certificate_verification(true);
    auto answer = secure.Get("/v1/recovery/code");
    ASSERT_TRUE(answer) << httplib::to_string(answer.error());
    EXPECT_EQ(answer->status, 200);
    EXPECT_TRUE(Json::parse(answer->body)["recSalt"].is_string());
}

TEST(TestServerTest, AProgramThatCannotServeIsReportedWithItsExitStatus) {
    TestServerOptions bad_args;
    bad_args.data = "";
    auto refused = TestServer::start(bad_args);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ServerError::Kind::Program);
    // The number comes from end_child(), which start() calls when it gets no port. Status 2 is
    // expected for arguments the program refuses, status 1 below for a certificate it cannot load.
    EXPECT_NE(refused.error().message().find("退出状态 2"), std::string::npos) << refused.error();

    TestServerOptions no_key;
    no_key.tls_cert = std::filesystem::path(ZUV_TEST_DATA_DIR) / "missing.pem";
    no_key.tls_key = no_key.tls_cert;
    auto failed = TestServer::start(no_key);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find("退出状态 1"), std::string::npos) << failed.error();

    TestServerOptions missing;
    // Where posix_spawn itself reports the missing file there is no child, and the message has the
    // system's error text instead of an exit status, so only the kind is checked.
    missing.program = "/nonexistent/zuv-server";
    auto absent = TestServer::start(missing);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().kind(), ServerError::Kind::Program);
}

}  // namespace
}  // namespace zuv::server
