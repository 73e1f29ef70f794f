/*
 * Drives the real server in-process over loopback and checks its life cycle: binding, starting,
 * stopping, restarting on the same data, and serving TLS. A test builds an Options value, hands it
 * to Server::open and either inspects the returned error or starts the server and talks to it with
 * an HTTP client. Opening binds the port, so the port is known, and a client may connect, before
 * serving has begun. Nothing is shared between tests but the certificate and key paths; ports are
 * picked by the system and directories are temporary.
 */
#include "zuv/server/server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "zuv/server/test_http.hpp"

namespace zuv::server {
namespace {

using test_http::device;
using test_http::Json;
using test_http::Reply;

// The same certificate is given to the server and, as the trusted CA, to the HTTPS client, so it
// has to verify against itself and be valid for 127.0.0.1.
const std::filesystem::path kCert = std::filesystem::path(ZUV_TEST_DATA_DIR) / "loopback-cert.pem";
const std::filesystem::path kKey = std::filesystem::path(ZUV_TEST_DATA_DIR) / "loopback-key.pem";

// Port 0 makes the system pick a free port, so tests running side by side don't collide; the real
// number comes from port() after open.
Options on_free_port(std::string data = ":memory:") {
    Options options;
    options.port = 0;
    options.data = std::move(data);
    return options;
}

std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The local address of the socket listening on `port`, as /proc/net/tcp
// writes it (hexadecimal, 0100007F for 127.0.0.1); empty when none listens.
std::string listening_address(std::uint16_t port) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    // The first line holds column titles, not a socket.
    std::getline(tcp, line);
    char wanted[8];
    // The table writes ports as four upper-case hex digits: 8787 becomes ":2253". With the colon
    // and the closing NUL that is 6 of the 8 bytes.
    std::snprintf(wanted, sizeof wanted, ":%04X", static_cast<unsigned>(port));
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // State 0A is LISTEN, which keeps out connections that merely use the same port. The colon
        // in the suffix ties the match to the port field, so "0100007F:2253" matches ":2253" and
        // is cut down to "0100007F".
        if (state == "0A" && local.ends_with(wanted)) return local.substr(0, local.find(':'));
    }
    return {};
}

TEST(ServerTest, ListensOnLoopbackOnly) {
    auto server = Server::open(on_free_port());
    ASSERT_TRUE(server) << server.error();
    ASSERT_GT((*server)->port(), 0);
    // No start() is needed here: the socket already listens once open has returned.
    EXPECT_EQ(listening_address((*server)->port()), "0100007F");
    EXPECT_EQ((*server)->base_url(), "http://127.0.0.1:" + std::to_string((*server)->port()));
}

TEST(ServerTest, ATakenPortIsAFailureNamingIt) {
    auto first = Server::open(on_free_port());
    ASSERT_TRUE(first);
    Options same = on_free_port();
    // The first server is never started; holding the bound socket is enough to make the second
    // bind fail.
    same.port = (*first)->port();
    auto second = Server::open(same);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), ServerError::Kind::Bind);
    // Only the prefix is compared, because the system's own reason follows the last colon.
    EXPECT_TRUE(
        second.error().message().starts_with("监听不了 127.0.0.1:" + std::to_string(same.port) + "："))
        << second.error();
}

TEST(ServerTest, StopsWhetherOrNotServingHasBegun) {
    auto never = Server::open(on_free_port());
    ASSERT_TRUE(never);
    (*never)->stop();
    (*never)->start();  // returns at once: already stopped
    (*never)->stop();

    auto serving = Server::open(on_free_port());
    ASSERT_TRUE(serving);
    (*serving)->start();
    // Connecting right after start() doesn't race with the serving thread: the socket has listened
    // since open, so an early connection waits in its backlog.
    test_http::Client client((*serving)->port());
    EXPECT_EQ(client.get("/v1/state").status, 401);
    (*serving)->stop();
    (*serving)->stop();
    // Status 0 means no answer at all. stop() returns only after serving has ended, so this needs
    // no delay or retry.
    EXPECT_EQ(client.get("/v1/state").status, 0);
}

TEST(ServerTest, KeepsItsDataAcrossRestartsAndNoSecretInTheClear) {
    test_http::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    // Neither level exists yet, so open has to create both.
    const std::filesystem::path data = dir.path() / "nested" / "data";
    // Secrets a client sends or receives; none may appear in any file.
    const std::string auth = "AUTH-HASH-d3b07384d113edec49eaa6238ad5ff00";
    const std::string new_auth = "NEW-AUTH-HASH-c157a79031e1c40f85931829bc5fc552";
    const std::string proof = "RECOVERY-PROOF-9a0364b9e99bb480dd25e1f0284c8555";
    // Tokens join this list as they are issued. The login token must stay the last one added,
    // since the restart check below uses secrets.back().
    std::vector<std::string> secrets = {auth, new_auth, proof};

    {
        // This scope ends the first server's life before the files are scanned again and a second
        // server opens the same directory.
        auto server = Server::open(on_free_port(data.string()));
        ASSERT_TRUE(server) << server.error();
        (*server)->start();
        test_http::Client client((*server)->port());
        Reply reg = client.post("/v1/register", Json{{"loginName", "alice"},
                                                     {"authHash", auth},
                                                     {"kdfSalt", "c2FsdA=="},
                                                     {"wrapSalt", "c2FsdA=="},
                                                     {"keyCommit", "Y29tbWl0"},
                                                     {"commitTag", "dGFn"},
                                                     {"platform", "linux"},
                                                     {"device", device("dev-a")}});
        ASSERT_EQ(reg.status, 200) << reg.text;
        const std::string token = reg.body["token"];
        secrets.push_back(token);
        ASSERT_EQ(client
                      .post("/v1/recovery",
                            Json{{"proof", proof}, {"recSalt", "c2FsdA=="}, {"recCommit", "ZW52"}}, token)
                      .status,
                  200);
        // Redeeming sends no token: the login name and the proof stored just above stand in for
        // it, and the token it returns authorises the next step.
        Reply redeemed =
            client.post("/v1/recovery/redeem",
                        Json{{"loginName", "alice"}, {"proof", proof}, {"device", device("dev-a")}});
        ASSERT_EQ(redeemed.status, 200) << redeemed.text;
        secrets.push_back(redeemed.body["token"]);
        ASSERT_EQ(client
                      .post("/v1/complete-recovery",
                            Json{{"newAuthHash", new_auth},
                                 {"newKdfSalt", "c2FsdA=="},
                                 {"newWrapSalt", "c2FsdA=="},
                                 {"newKeyCommit", "Y29tbWl0Mg=="},
                                 {"newCommitTag", "dGFnMg=="}},
                            redeemed.body["token"])
                      .status,
                  200);
        // From here on the new hash is the one that logs in, as the recovery has replaced the
        // registered one.
        Reply login = client.post(
            "/v1/login", Json{{"loginName", "alice"}, {"authHash", new_auth}, {"device", device("dev-a")}});
        ASSERT_EQ(login.status, 200);
        secrets.push_back(login.body["token"]);
        ASSERT_EQ(client
                      .post("/v1/records/push",
                            Json{{"changes", Json::array({Json{{"recordUuid", "r1"},
                                                               {"kind", "note"},
                                                               {"payload", "c2VhbGVk"},
                                                               {"baseVersion", 0},
                                                               {"updatedAt", 5},
                                                               {"deleted", false}}})}},
                            login.body["token"])
                      .status,
                  200);

        // Read while the server still runs too: the write-ahead log holds the latest pages.
        for (const auto& entry : std::filesystem::directory_iterator(data)) {
            const std::string bytes = file_bytes(entry.path());
            for (const std::string& secret : secrets) {
                EXPECT_EQ(bytes.find(secret), std::string::npos) << entry.path() << " holds " << secret;
            }
        }
    }
    // Shutting down can move data between the files, so what stays on disk is searched once more.
    for (const auto& entry : std::filesystem::directory_iterator(data)) {
        const std::string bytes = file_bytes(entry.path());
        for (const std::string& secret : secrets)
            EXPECT_EQ(bytes.find(secret), std::string::npos) << entry.path();
    }
    // Shows that the data really went to this directory, so the scans had a database to look at.
    ASSERT_TRUE(std::filesystem::exists(data / "zuv-server.db"));

    auto again = Server::open(on_free_port(data.string()));
    ASSERT_TRUE(again) << again.error();
    (*again)->start();
    test_http::Client client((*again)->port());
    EXPECT_EQ(client.get("/v1/state", secrets.back()).status, 200);  // tokens survive a restart
    Reply login = client.post(
        "/v1/login", Json{{"loginName", "alice"}, {"authHash", new_auth}, {"device", device("dev-a")}});
    ASSERT_EQ(login.status, 200);
    // Registration and one completed recovery give version 2, which must have been stored to be
    // seen here.
    EXPECT_EQ(login.body["keyVersion"], 2);
    Reply pulled = client.post("/v1/records/pull", Json{{"since", 0}, {"limit", 10}}, login.body["token"]);
    ASSERT_EQ(pulled.body["records"].size(), 1u);
    EXPECT_EQ(pulled.body["records"][0]["payload"], "c2VhbGVk");
    // One record was pushed before the restart, so reading from 0 returns that one and moves the
    // position to 1.
    EXPECT_EQ(pulled.body["nextSince"], 1);
}

TEST(ServerTest, ADataDirectoryThatCannotBeMadeIsAFailure) {
    test_http::TempDir dir;
    const std::filesystem::path file = dir.path() / "plain-file";
    std::ofstream(file) << "x";
    // A directory can't be created beneath a regular file, whatever rights the test runs with.
    auto server = Server::open(on_free_port((file / "data").string()));
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().kind(), ServerError::Kind::DataDir);
}

TEST(ServerTest, ServesHttpsWithTheGivenCertificate) {
    Options options = on_free_port();
    options.tls_cert = kCert;
    options.tls_key = kKey;
    auto server = Server::open(options);
    ASSERT_TRUE(server) << server.error();
    (*server)->start();
    EXPECT_TRUE((*server)->base_url().starts_with("https://127.0.0.1:"));

    httplib::SSLClient secure("127.0.0.1", (*server)->port());
    secure.set_ca_cert_path(kCert.c_str());
    secure.enable_server_certificate_verification(true);
    auto answer = secure.Get("/v1/state");
    // The result is empty when the handshake or the certificate check fails, so this also proves
    // the verification passed.
    ASSERT_TRUE(answer) << httplib::to_string(answer.error());
    EXPECT_EQ(answer->status, 401);
    EXPECT_EQ(Json::parse(answer->body)["error"], "unauthorized");

    httplib::Client plain("127.0.0.1", (*server)->port());
    // Bounds the wait to five seconds should the TLS side stay silent on plain HTTP.
    plain.set_read_timeout(5);
    EXPECT_FALSE(plain.Get("/v1/state"));
}

TEST(ServerTest, UnusableTlsFilesAreAFailure) {
    test_http::TempDir dir;
    struct Case {
        std::optional<std::filesystem::path> cert;
        std::optional<std::filesystem::path> key;
        ServerError::Kind kind;
    };
    // The rows stop at different checks in open. A missing file fails the file test; the
    // certificate given twice passes that and fails when the pair is loaded; a certificate without
    // a key is refused first, before the database is opened, hence Usage rather than Tls.
    const Case cases[] = {
        {kCert, dir.path() / "missing.pem", ServerError::Kind::Tls},
        {dir.path() / "missing.pem", kKey, ServerError::Kind::Tls},
        {kCert, kCert, ServerError::Kind::Tls},  // a certificate is no private key
        {kCert, std::nullopt, ServerError::Kind::Usage},
    };
    for (const Case& c : cases) {
        Options options = on_free_port();
        options.tls_cert = c.cert;
        options.tls_key = c.key;
        auto server = Server::open(options);
        ASSERT_FALSE(server);
        EXPECT_EQ(server.error().kind(), c.kind) << server.error();
    }
}

}  // namespace
}  // namespace zuv::server
