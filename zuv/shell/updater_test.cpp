/*
 * Tests the updater against local HTTP servers, a key made for the test and small shell scripts
 * standing as installers. Each fixture test builds an Updater for version 0.1.14 and feeds it a
 * manifest, a package or a signature. Failures are checked by their kind and by a piece of the
 * Chinese sentence the user would read. The last tests start real processes, run an application
 * and stall transfers. Handlers and transfers run on other threads, so the tests share plain
 * variables with them only across a blocking call or a join, and use atomics elsewhere.
 */
#include "zuv/shell/updater.hpp"

#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <thread>

#include "zuv/shell/test_harness.hpp"
#include "zuv/shell/test_release.hpp"

namespace zuv::shell {
namespace {

using namespace std::chrono_literals;
using Kind = UpdateError::Kind;

// An HTTP server of the test on a free port of 127.0.0.1; its routes are
// fixed before it starts.
class LocalServer {
public:
    // With `server` given, that object is used and not owned: it must be declared before the
    // LocalServer so that it is still alive when the destructor stops it. The TLS test passes its
    // SSLServer this way; the others use the built-in plain server.
    explicit LocalServer(const std::function<void(httplib::Server&)>& routes,
                         httplib::Server* server = nullptr)
        : http_(server ? server : &own_) {
        routes(*http_);
        // The logger runs on the server's threads once a request has been handled, hence the
        // atomic counter. A connection that fails during the TLS handshake never becomes a request
        // and is not counted.
        http_->set_logger([this](const httplib::Request&, const httplib::Response&) { ++requests; });
        // Binding comes before the thread starts, so the port is already known when the
        // constructor returns and url() can be used at once.
        port_ = http_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { http_->listen_after_bind(); });
        auto deadline = std::chrono::steady_clock::now() + 10s;
        // Waits until the accept loop runs, since a stop() that came earlier might find nothing to
        // stop and leave the destructor's join waiting. The ten seconds keep a server that fails
        // to start from hanging the test here.
        while (!http_->is_running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
    }
    ~LocalServer() {
        // stop() makes listen_after_bind return, which lets the join finish. The join cannot be
        // left out: destroying a std::thread that is still joinable terminates the program.
        http_->stop();
        thread_.join();
    }

    // Uses the numeric address because the updater accepts plain http only on a loopback address
    // and refuses the name "localhost". `scheme` changes only the text; the server must really
    // speak TLS for "https" to work.
    std::string url(const std::string& path, const std::string& scheme = "http") const {
        return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
    }

    std::atomic<int> requests{0};

private:
    httplib::Server own_;
    httplib::Server* http_;
    int port_ = 0;
    std::thread thread_;
};

// A throwaway key, and packages signed with it.
class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::ProgramRun run;
        key_ = testing::SigningKey::make(dir_.path(), "release", &run);
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an
        // unusable key.
        ASSERT_TRUE(key_.ok()) << run.output;
    }

    UpdaterConfig config(const std::string& endpoint) const {
        UpdaterConfig c;
        c.endpoint = endpoint;
        c.public_key = key_.public_key();
        c.current_version = "0.1.14";
        // launch() makes its private directory under work_dir. Pointing it at the scratch
        // directory lets the tests find that directory, or see that none was left.
        c.work_dir = dir_.path();
        return c;
    }

    // `cap` becomes the package size limit. The endpoint must pass make()'s address rule even in
    // tests that never contact it, which is why those use an https address.
    Updater updater(const std::string& endpoint, std::uint64_t cap = kMaxPackageBytes) const {
        UpdaterConfig c = config(endpoint);
        c.max_package_bytes = cap;
        auto u = Updater::make(c);
        EXPECT_TRUE(u) << u.error().message();
        return std::move(*u);
    }

    // Writes `content` as a package and answers the Base64 of its signature.
    std::string signed_package(const std::string& name, const std::string& content,
                               const std::string& comment = "version:0.1.15", bool legacy = false) const {
        // The signer works on a file, while the tests hand the updater the bytes directly. Both
        // must come from the same `content`, or verification fails for a reason the test did not
        // intend.
        testing::write_file(dir_.path() / name, content);
        std::string sig = key_.sign(dir_.path() / name, comment, legacy);
        EXPECT_FALSE(sig.empty());
        return testing::base64(sig);
    }

    // Declared before key_, which is made inside this directory, so the directory is destroyed
    // after the key.
    testing::ScratchDir dir_;
    testing::SigningKey key_;
};

TEST_F(UpdaterTest, IsMadeOnlyFromUsableSettings) {
    struct Case {
        std::string endpoint;
        std::string key;
        std::string version;
        std::string expected;  // empty: made
    };
    const std::string key = key_.public_key();
    const Case cases[] = {
        {"https://updates.example.com/{{target}}/{{arch}}/latest.json", key, "0.1.14", ""},
        {"http://127.0.0.1:8787/updates/latest.json", key, "0.1.14", ""},
        {"http://127.1.2.3/latest.json", key, "0.1.14", ""},
        {"http://[::1]:8080/latest.json", key, "0.1.14", ""},
        {"", key, "0.1.14", "没有设置更新地址"},
        {"http://updates.example.com/latest.json", key, "0.1.14", "必须是 https"},
        {"http://localhost/latest.json", key, "0.1.14", "必须是 https"},
        {"http://128.0.0.1/latest.json", key, "0.1.14", "必须是 https"},
        {"ftp://127.0.0.1/latest.json", key, "0.1.14", "必须是 https"},
        {"latest.json", key, "0.1.14", "必须是 https"},
        {"https://updates.example.com/latest.json", "", "0.1.14", "没有内置更新公钥（ZUV_UPDATE_PUBKEY）"},
        {"https://updates.example.com/latest.json", "not base64", "0.1.14", "内置的更新公钥不能用"},
        {"https://updates.example.com/latest.json", testing::base64("untrusted comment: x\nRQ==\n"), "0.1.14",
         "内置的更新公钥不能用"},
        {"https://updates.example.com/latest.json", key, "0.1", "当前版本号“0.1”不是语义化版本"},
    };
    for (const Case& c : cases) {
        UpdaterConfig config;
        config.endpoint = c.endpoint;
        config.public_key = c.key;
        config.current_version = c.version;
        auto u = Updater::make(config);
        if (c.expected.empty()) {
            // The message is evaluated only if the expectation fails, because gtest's macros skip
            // the streamed part otherwise. That matters here: error() may not be called on an
            // expected that holds a value.
            EXPECT_TRUE(u) << c.endpoint << ": " << u.error().message();
            continue;
        }
        ASSERT_FALSE(u) << c.endpoint;
        EXPECT_EQ(u.error().kind(), Kind::Config);
        EXPECT_NE(u.error().message().find(c.expected), std::string::npos) << u.error().message();
    }

    // The platform is given explicitly, so the result does not depend on the machine running the
    // test. "{{arch}}" appears twice to show that every occurrence is filled in, not just the
    // first.
    auto u = Updater::make(config("https://u.example/updates/{{target}}/{{arch}}/{{arch}}.json"),
                           Platform{"linux", "aarch64"});
    ASSERT_TRUE(u);
    EXPECT_EQ(u->endpoint(), "https://u.example/updates/linux/aarch64/aarch64.json");
    EXPECT_EQ(u->current_version(), "0.1.14");
    EXPECT_EQ(Platform::host().target, "linux");
    EXPECT_FALSE(Platform::host().arch.empty());
}

// A manifest holding `count` distinct unknown keys besides its own (nearly
// 1 MiB, the fetch's bound, at 90,000), with `again` given a second time at
// the end when it is not empty.
std::string manifest_of_many_keys(int count, const std::string& again = "") {
    std::string body = R"({"version":"0.1.15","platforms":{})";
    // The entries are seven to eleven bytes long, from ,"k0":0 to ,"k89999":0. With 90,000 of them
    // the body comes to 978,925 bytes, just under the 1,048,576 of 1 MiB.
    for (int i = 0; i < count; ++i) body += ",\"k" + std::to_string(i) + "\":0";
    // The generated keys run from k0 to k(count-1), so "k20000" with a count of 40,000 repeats an
    // unknown key, and "version" repeats one the manifest itself needs.
    if (!again.empty()) body += ",\"" + again + "\":1";
    return body + "}";
}

TEST(Manifest, ReadsOursAndRefusesTheRest) {
    struct Case {
        std::string name;
        std::string body;
        std::string expected;  // empty: read
    };
    const std::string entry = R"({"url":"https://u.example/p","signature":"c2ln"})";
    // Reading judges only the form: a platform whose url is just "u" is accepted, since the
    // address rule is applied later, by check(). A null is taken as absent for notes and pub_date
    // but refused for version. A key given twice is refused at any level tried here, even an
    // unknown one, so the result never depends on which copy a parser would keep. The rows with
    // many keys would also make a slow duplicate search show.
    const Case cases[] = {
        {"valid",
         R"({"version":"0.1.15","notes":"修了同步","pub_date":"2025-01-31T12:00:00Z","platforms":{"linux-x86_64":)" +
             entry + "}}",
         ""},
        {"without notes or date", R"({"version":"0.1.15","platforms":{"linux-x86_64":)" + entry + "}}", ""},
        {"null notes", R"({"version":"0.1.15","notes":null,"pub_date":null,"platforms":{}})", ""},
        {"unknown keys",
         R"({"version":"0.1.15","extra":[1,{"a":2}],"platforms":{"x":{"url":"u","signature":"s","size":3}}})",
         ""},
        {"not JSON", "<html>404</html>", "更新清单不是合法的 JSON"},
        {"empty", "", "更新清单不是合法的 JSON"},
        {"cut short", R"({"version":"0.1.15",)", "更新清单不是合法的 JSON"},
        {"trailing", R"({"version":"0.1.15","platforms":{}} x)", "更新清单不是合法的 JSON"},
        {"not UTF-8", "{\"version\":\"0.1.15\xff\",\"platforms\":{}}", "不是 UTF-8"},
        {"array", R"(["0.1.15"])", "应当是一个 JSON 对象"},
        {"no version", R"({"platforms":{}})", "缺少 version"},
        {"no platforms", R"({"version":"0.1.15"})", "缺少 platforms"},
        {"bad version", R"({"version":"0.1","platforms":{}})", "版本号“0.1”不是语义化版本"},
        {"v prefix", R"({"version":"v0.1.15","platforms":{}})", "不是语义化版本"},
        {"number version", R"({"version":15,"platforms":{}})", "version 应当是文本"},
        {"null version", R"({"version":null,"platforms":{}})", "version 应当是文本"},
        {"number notes", R"({"version":"0.1.15","notes":1,"platforms":{}})", "notes 应当是文本"},
        {"platforms list", R"({"version":"0.1.15","platforms":[]})", "platforms 应当是一个对象"},
        {"platform text", R"({"version":"0.1.15","platforms":{"linux-x86_64":"x"}})",
         "platforms.linux-x86_64 应当是一个对象"},
        {"url number", R"({"version":"0.1.15","platforms":{"linux-x86_64":{"url":1,"signature":"s"}}})",
         "platforms.linux-x86_64.url 应当是文本"},
        {"no url", R"({"version":"0.1.15","platforms":{"linux-x86_64":{"signature":"s"}}})",
         "platforms.linux-x86_64 缺少 url"},
        {"no signature", R"({"version":"0.1.15","platforms":{"linux-x86_64":{"url":"u"}}})",
         "platforms.linux-x86_64 缺少 signature"},
        {"twice", R"({"version":"0.1.15","version":"9.0.0","platforms":{}})", "version 出现了两次"},
        {"platform twice",
         R"({"version":"0.1.15","platforms":{"a":{"url":"u","signature":"s"},"a":{"url":"v","signature":"s"}}})",
         "platforms.a 出现了两次"},
        {"many keys", manifest_of_many_keys(90000), ""},
        {"many keys, one twice", manifest_of_many_keys(40000, "k20000"), "k20000 出现了两次"},
        {"many keys, ours twice", manifest_of_many_keys(40000, "version"), "version 出现了两次"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = read_manifest(c.body);
        if (c.expected.empty()) {
            EXPECT_TRUE(m) << m.error();
            continue;
        }
        ASSERT_FALSE(m);
        EXPECT_NE(m.error().find(c.expected), std::string::npos) << m.error();
    }

    // Reads the first row again to check the values and not only the success, so the "valid" row
    // has to stay first in the table.
    auto m = read_manifest(cases[0].body);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->version, "0.1.15");
    EXPECT_EQ(m->notes, "修了同步");
    EXPECT_EQ(m->pub_date, "2025-01-31T12:00:00Z");
    ASSERT_EQ(m->platforms.size(), 1u);
    EXPECT_EQ(m->platforms[0].first, "linux-x86_64");
    EXPECT_EQ(m->platforms[0].second.url, "https://u.example/p");
    EXPECT_EQ(m->platforms[0].second.signature, "c2ln");
}

TEST_F(UpdaterTest, CheckOffersOnlyANewerReleaseForThisPlatform) {
    std::string manifest;
    // The handler reads `manifest` by reference on a server thread. The test changes it only
    // between calls of check(), which blocks until the answer is in, so the two never touch it at
    // the same time.
    LocalServer server([&](httplib::Server& s) {
        s.Get("/updates/linux/" + Platform::host().arch + "/latest.json",
              [&](const httplib::Request& req, httplib::Response& res) {
                  // These expectations run on the server's thread and still fail the test. The
                  // User-Agent carries the running version from the configuration, not the offered
                  // one.
                  EXPECT_EQ(req.get_header_value("Accept"), "application/json");
                  EXPECT_EQ(req.get_header_value("User-Agent"), "zuv-updater/0.1.14");
                  res.set_content(manifest, "application/json");
              });
    });
    // The route was registered under this machine's real architecture, so a placeholder left
    // unfilled would lead to a 404 and make check() fail.
    Updater u = updater(server.url("/updates/{{target}}/{{arch}}/latest.json"));
    const std::string pkg = "https://u.example/zuv-installer";

    struct Case {
        std::string version;
        bool offered;
    };
    // The rows follow semantic precedence. 1.0.0-rc.1 is a pre-release but still above 0.1.14;
    // 0.1.14+rebuilt differs only in build metadata, which does not count, so it equals the
    // running version; 0.1.14-rc.9 comes before 0.1.14 and is older.
    for (const Case& c : {Case{"0.1.15", true}, Case{"1.0.0-rc.1", true}, Case{"0.1.14", false},
                          Case{"0.1.14+rebuilt", false}, Case{"0.1.13", false}, Case{"0.1.14-rc.9", false}}) {
        manifest = testing::manifest_json(c.version, pkg, "c2ln", "说明");
        auto r = u.check();
        ASSERT_TRUE(r) << r.error().message();
        // Having nothing newer is a success holding an empty optional, not an error, so both
        // layers are checked: first the expected, then the optional inside it.
        ASSERT_EQ(r->has_value(), c.offered) << c.version;
        if (!c.offered) continue;
        EXPECT_EQ((*r)->version, c.version);
        EXPECT_EQ((*r)->current_version, "0.1.14");
        EXPECT_EQ((*r)->notes, "说明");
        EXPECT_EQ((*r)->url, pkg);
        EXPECT_EQ((*r)->signature, "c2ln");
    }

    manifest = testing::manifest_json("0.1.15", pkg, "c2ln");
    auto without_notes = u.check();
    ASSERT_TRUE(without_notes && *without_notes);
    EXPECT_EQ((*without_notes)->notes, "");

    struct Bad {
        std::string manifest;
        Kind kind;
        std::string expected;
    };
    // A release for another platform only is an error and not "no update". The second row shows
    // that the package's own address must meet the same rule as the endpoint, and that check()
    // already refuses it, before any download.
    const Bad bad[] = {
        {testing::manifest_json("0.1.15", pkg, "c2ln", std::nullopt, "windows-x86_64"), Kind::Manifest,
         "没有本机平台 " + Platform::host().key()},
        {testing::manifest_json("0.1.15", "http://u.example/zuv-installer", "c2ln"), Kind::Manifest,
         "必须是 https"},
        {"not json", Kind::Manifest, "更新清单不是合法的 JSON"},
        {testing::manifest_json("0.1.15.1", pkg, "c2ln"), Kind::Manifest, "不是语义化版本"},
    };
    for (const Bad& b : bad) {
        manifest = b.manifest;
        auto r = u.check();
        ASSERT_FALSE(r) << b.manifest;
        EXPECT_EQ(r.error().kind(), b.kind);
        EXPECT_NE(r.error().message().find(b.expected), std::string::npos) << r.error().message();
    }
}

TEST_F(UpdaterTest, CheckFailsWhenTheEndpointCannotBeReadOrReached) {
    LocalServer server([](httplib::Server& s) {
        // Two MiB is twice the bound on a manifest fetch. The body is only blanks, so the expected
        // TooLarge shows that the size is judged before the text is parsed.
        s.Get("/big.json", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(2 * 1024 * 1024, ' '), "application/json");
        });
    });
    auto missing = updater(server.url("/nothing.json")).check();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), Kind::Refused);
    EXPECT_NE(missing.error().message().find("HTTP 404"), std::string::npos) << missing.error().message();

    auto big = updater(server.url("/big.json")).check();
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind(), Kind::TooLarge);

    // A port that was free a moment ago and is closed now.
    std::string closed;
    {
        // Leaving the inner block destroys this server, which stops it and joins its thread. Only
        // its address is kept, for a connection that must be refused.
        LocalServer gone([](httplib::Server&) {});
        closed = gone.url("/latest.json");
    }
    auto unreachable = updater(closed).check();
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().kind(), Kind::Unreachable);
    EXPECT_NE(unreachable.error().message().find("连不上更新服务器（" + closed + "）"), std::string::npos)
        << unreachable.error().message();
}

TEST_F(UpdaterTest, AServerWhoseCertificateIsNotTrustedIsRefused) {
    const std::string dir = ZUV_LOOPBACK_CERT_DIR;
    httplib::SSLServer tls((dir + "/loopback-cert.pem").c_str(), (dir + "/loopback-key.pem").c_str());
    ASSERT_TRUE(tls.is_valid());
    // `tls` is declared first, so it outlives this LocalServer, which only points to it.
    LocalServer server(
        [](httplib::Server& s) {
            s.Get("/latest.json", [](const httplib::Request&, httplib::Response& res) {
                res.set_content("{}", "application/json");
            });
        },
        &tls);
    auto r = updater(server.url("/latest.json", "https")).check();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Unreachable);
    // A count of zero shows the client gave up during the handshake: it did not send its request
    // and then reject the answer. The failure is reported as Unreachable because no HTTP answer
    // was ever received.
    EXPECT_EQ(server.requests, 0);
}

TEST_F(UpdaterTest, DownloadCollectsThePackageWithinItsLimits) {
    const std::string content(300000, 'p');
    LocalServer server([&](httplib::Server& s) {
        s.Get("/pkg", [&](const httplib::Request& req, httplib::Response& res) {
            EXPECT_EQ(req.get_header_value("Accept"), "application/octet-stream");
            res.set_content(content, "application/octet-stream");
        });
        s.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/pkg"); });
        // Sizes above the limit: announced up front, or only while streaming.
        s.Get("/announced", [](const httplib::Request&, httplib::Response& res) {
            // A provider with a fixed length announces 5000 bytes in Content-Length, so the client
            // can refuse against its limit of 4096 before it has read the body.
            res.set_content_provider(5000, "application/octet-stream",
                                     [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                         std::string chunk(std::min<std::size_t>(length, 1000), 'x');
                                         return sink.write(chunk.data(), chunk.size()) && offset < 5000;
                                     });
        });
        s.Get("/streamed", [](const httplib::Request&, httplib::Response& res) {
            // A chunked answer carries no length, so only counting what arrives can catch it. In
            // pieces of 1000 bytes the limit of 4096 is passed with the fifth, long before the
            // 100,000 the server is ready to send.
            res.set_chunked_content_provider("application/octet-stream",
                                             [](std::size_t offset, httplib::DataSink& sink) {
                                                 if (offset >= 100000) {
                                                     sink.done();
                                                     return true;
                                                 }
                                                 std::string chunk(1000, 'x');
                                                 return sink.write(chunk.data(), chunk.size());
                                             });
        });
    });
    // The same server is used with two limits: 4096 bytes for the refusals, and the default for
    // the 300,000-byte package that must arrive whole.
    Updater u = updater(server.url("/latest.json"), 4096);
    Updater roomy = updater(server.url("/latest.json"));
    auto release = [&](const std::string& path) {
        return Release{"0.1.15", "0.1.14", "", "", server.url(path), "sig"};
    };

    std::size_t received = 0;
    std::optional<std::uint64_t> total;
    int done = 0;
    auto got = roomy.download(
        release("/pkg"),
        [&](std::size_t chunk, std::optional<std::uint64_t> expected) {
            // The chunk lengths are summed and must come to exactly the package's size, so a chunk
            // reported twice or left out would show. `total` keeps the last value given, here the
            // announced length.
            received += chunk;
            total = expected;
        },
        [&] { ++done; });
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(std::string(got->bytes.begin(), got->bytes.end()), content);
    EXPECT_EQ(got->version, "0.1.15");
    EXPECT_EQ(got->signature, "sig");
    EXPECT_EQ(received, content.size());
    EXPECT_EQ(total, content.size());
    EXPECT_EQ(done, 1);

    struct Bad {
        std::string path;
        Kind kind;
        std::string expected;
    };
    for (const Bad& b : {Bad{"/missing", Kind::Refused, "HTTP 404"},
                         Bad{"/moved", Kind::Refused, "HTTP 302"},  // plain http follows no redirect
                         Bad{"/announced", Kind::TooLarge, "更新包大于 4096 字节，超过了上限"},
                         Bad{"/streamed", Kind::TooLarge, "更新包大于 4096 字节，超过了上限"}}) {
        // Reset for each row because the counter is shared with the successful download above:
        // on_done must not run when a transfer fails. The empty chunk callback shows that progress
        // reporting is optional.
        done = 0;
        auto r = u.download(release(b.path), {}, [&] { ++done; });
        ASSERT_FALSE(r) << b.path;
        EXPECT_EQ(r.error().kind(), b.kind) << b.path;
        EXPECT_NE(r.error().message().find(b.expected), std::string::npos) << r.error().message();
        EXPECT_EQ(done, 0);
    }
}

TEST_F(UpdaterTest, VerifyTrustsOnlyAPackageSignedForTheOfferedVersion) {
    Updater u = updater("https://u.example/latest.json");
    const std::string content = "#!/bin/sh\nexit 0\n";
    auto package = [&](const std::string& version, const std::string& signature) {
        return Package{version, signature, std::vector<unsigned char>(content.begin(), content.end())};
    };

    struct Case {
        std::string comment;
        bool legacy;
        std::string expected;  // empty: verified
    };
    // The version field is found among others separated by tabs or blanks, and compared as a
    // whole: 0.1.15-rc.1 begins with 0.1.15 and is still refused. Two version fields are refused
    // even though the first one matches, so a comment cannot name several releases at once.
    const Case cases[] = {
        {"version:0.1.15", false, ""},
        {"version:0.1.15", true, ""},
        {"timestamp:1738324800\tversion:0.1.15\tfile:zuv-installer", false, ""},
        {"version:0.1.13", false, "更新包签的是版本 0.1.13，不是提供的版本 0.1.15"},
        {"version:0.1.15-rc.1", false, "不是提供的版本 0.1.15"},
        {"timestamp:1738324800\tfile:zuv-installer", false, "没有写版本"},
        {"version:0.1.15 version:0.1.16", false, "不止一个版本"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.comment);
        // The signature itself is valid in each row, being made afresh over the same content. What
        // decides the refused rows is the trusted comment alone.
        auto v = u.verify(package("0.1.15", signed_package("pkg", content, c.comment, c.legacy)));
        if (c.expected.empty()) {
            ASSERT_TRUE(v) << v.error().message();
            EXPECT_EQ(v->version(), "0.1.15");
            EXPECT_EQ(std::string(v->bytes().begin(), v->bytes().end()), content);
            continue;
        }
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error().kind(), Kind::Signature);
        EXPECT_NE(v.error().message().find(c.expected), std::string::npos) << v.error().message();
    }

    auto unreadable = u.verify(package("0.1.15", "c2ln"));
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().kind(), Kind::Signature);
    EXPECT_NE(unreadable.error().message().find("更新包的签名读不懂"), std::string::npos);

    std::string good = signed_package("pkg", content);
    Package tampered = package("0.1.15", good);
    // One extra newline would not change what the script does, but the signature covers the exact
    // bytes, so the package must be refused.
    tampered.bytes.push_back('\n');
    auto changed = u.verify(std::move(tampered));
    ASSERT_FALSE(changed);
    EXPECT_NE(changed.error().message().find("签名和文件对不上"), std::string::npos)
        << changed.error().message();
}

// The installer the tests release: it records how it was started.
std::string recording_installer(const std::filesystem::path& marker) {
    // The path is placed inside single quotes in the script, so it must not contain a single quote
    // itself.
    const std::string m = marker.string();
    // The order matters: the argument count is saved before `set --` replaces the arguments with
    // the fields of /proc/$$/stat, the sixth of which is the session. `$$` stays the script's own
    // pid inside $(…), so readlink sees the script's streams and not the substitution's pipe. The
    // record is written under a ".part" name and then renamed, so whoever waits for the marker
    // never reads half of it.
    return "#!/bin/sh\n"
           "args=$#\n"
           "stdin=$(readlink /proc/$$/fd/0)\n"
           "stdout=$(readlink /proc/$$/fd/1)\n"
           "set -- $(cat /proc/$$/stat)\n"
           "{ echo \"pid $$\"; echo \"session $6\"; echo \"cwd $(pwd)\";\n"
           "  echo \"stdin $stdin\"; echo \"stdout $stdout\"; echo \"args $args\"; } > '" +
           m + ".part' && mv '" + m + ".part' '" + m + "'\n";
}

bool wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Existence is tested before the deadline on each round, so the file is looked for at least
    // once even with a limit of zero. The steady clock keeps changes of the system time out of the
    // wait.
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST_F(UpdaterTest, LaunchStartsTheVerifiedInstallerDetachedFromAPrivateDirectory) {
    const std::filesystem::path marker = dir_.path() / "marker";
    const std::string content = recording_installer(marker);
    Updater u = updater("https://u.example/latest.json");
    auto verified = u.verify(Package{"0.1.15", signed_package("pkg", content),
                                     std::vector<unsigned char>(content.begin(), content.end())});
    ASSERT_TRUE(verified) << verified.error().message();

    auto launched = u.launch(*verified);
    ASSERT_TRUE(launched) << launched.error().message();
    ASSERT_TRUE(wait_for_file(marker));
    int status = -1;
    // waitpid answers this pid only for a child of the calling process that has not been reaped,
    // so the returned pid is the installer's own and launch() leaves collecting its exit status to
    // the caller.
    EXPECT_EQ(waitpid(launched->pid, &status, 0), launched->pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const std::filesystem::path program = launched->program;
    EXPECT_EQ(program.filename(), "zuv-installer-0.1.15");
    EXPECT_EQ(program.parent_path().parent_path(), dir_.path());
    EXPECT_TRUE(program.parent_path().filename().string().starts_with("zuv-update."));
    struct stat file {};
    struct stat folder {};
    ASSERT_EQ(stat(program.c_str(), &file), 0);
    ASSERT_EQ(stat(program.parent_path().c_str(), &folder), 0);
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky,
    // so the modes must be exactly 0700, whatever the umask of the test run.
    EXPECT_EQ(file.st_mode & 07777, 0700u);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    EXPECT_EQ(testing::read_file(program), content);

    const std::string record = testing::read_file(marker);
    const std::string pid = std::to_string(launched->pid);
    // The newline belongs to the searched text: without it, pid 123 would also be found in a
    // record that says 1234.
    EXPECT_NE(record.find("pid " + pid + "\n"), std::string::npos) << record;
    EXPECT_NE(record.find("session " + pid + "\n"), std::string::npos) << record;  // leads its own session
    EXPECT_NE(record.find("cwd " + program.parent_path().string() + "\n"), std::string::npos) << record;
    EXPECT_NE(record.find("stdin /dev/null\n"), std::string::npos) << record;
    EXPECT_NE(record.find("stdout /dev/null\n"), std::string::npos) << record;
    EXPECT_NE(record.find("args 0\n"), std::string::npos) << record;
}

TEST_F(UpdaterTest, AnInstallerThatCannotStartLeavesNothingBehind) {
    // Verified, but no program: the kernel refuses to run it.
    const std::string content = "neither a script nor a program\n";
    // The signature is good, so verify() accepts the content and the failure can only come from
    // launch(): the text has no "#!" line and is no executable format. The error of the exec must
    // find its way back to the caller as Kind::Install.
    Updater u = updater("https://u.example/latest.json");
    auto verified = u.verify(Package{"0.1.15", signed_package("pkg", content),
                                     std::vector<unsigned char>(content.begin(), content.end())});
    ASSERT_TRUE(verified);
    auto launched = u.launch(*verified);
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().kind(), Kind::Install);
    EXPECT_NE(launched.error().message().find("起不了安装程序"), std::string::npos)
        << launched.error().message();
    // The scratch directory also holds the signed package and other files of the test, so only
    // names with the updater's own prefix count as leftovers.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("zuv-update.")) << entry.path();
}

TEST_F(UpdaterTest, InstallEndsTheApplication) {
    const std::filesystem::path marker = dir_.path() / "marker";
    const std::string content = recording_installer(marker);
    Updater u = updater("https://u.example/latest.json");
    auto verified = u.verify(Package{"0.1.15", signed_package("pkg", content),
                                     std::vector<unsigned char>(content.begin(), content.end())});
    ASSERT_TRUE(verified);
    bool installed = false;
    testing::PageRun run = testing::run_page(testing::test_context(), {}, [&](Application& app) {
        // Called while the application is running, since install() ends it through the handle. The
        // result is kept outside the scenario to be checked once run_page has returned.
        installed = u.install(*verified, app.handle()).has_value();
    });
    EXPECT_TRUE(installed);
    EXPECT_EQ(run.exit_code, 0);  // the install's exit, not the scenario's end
    // The marker may appear only after the application has ended: the installer is a separate
    // process and has to survive it.
    EXPECT_TRUE(wait_for_file(marker));
}

// The start of a package's answer that never goes on past its first bytes.
const std::string kHalfSent = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'p');

TEST_F(UpdaterTest, AStalledTransferIsGivenUpOnceItsStopIsAsked) {
    struct Row {
        std::string what;
        std::string head;  // what the server sends before it stalls
        bool download;
        std::string message;
    };
    // The two rows stall at different points: the first before any byte of an answer, the second
    // in the middle of a body that announced 1,000,000 bytes and delivered 1000.
    const Row rows[] = {
        {"a manifest never answered", "", false, "应用正在退出，更新清单没有取完"},
        {"a package cut off after its first bytes", kHalfSent, true, "应用正在退出，更新包没有取完"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        testing::StalledServer server(row.head);
        ASSERT_TRUE(server.ok());
        std::atomic<bool> stop{false};
        UpdaterConfig c = config(server.url("/latest.json"));
        // The updater calls this on the transfer's thread while the test thread sets the flag,
        // hence the atomic. `stop` has to outlive the transfer and the second attempt below.
        c.stop = [&] { return stop.load(); };
        auto u = Updater::make(c);
        ASSERT_TRUE(u) << u.error().message();
        std::optional<UpdateError> failure;
        std::atomic<std::size_t> received = 0;
        // The transfer blocks until it is stopped, so it needs a thread of its own. `failure` is a
        // plain variable: it is written there and read here only after the join.
        std::thread transfer([&] {
            if (row.download) {
                auto got =
                    u->download(Release{"0.1.15", "0.1.14", "", "", server.url("/pkg"), "sig"},
                                [&](std::size_t chunk, std::optional<std::uint64_t>) { received += chunk; });
                if (!got) failure = got.error();
            } else {
                auto got = u->check();
                if (!got) failure = got.error();
            }
        });
        // Nothing but the stop can end it now: the server neither answers
        // nor closes, and the slow-transfer limit is a minute away.
        EXPECT_TRUE(server.wait_for_stalls(1));
        // The server has sent its first bytes; the stop comes once they
        // have arrived, so that what was received is known.
        const std::size_t expected = row.download ? 1000u : 0u;
        // The deadline keeps a lost byte from hanging the test; the count is compared after the
        // join, so a shortfall still fails it. For the manifest row the expected count is 0 and
        // the loop ends at once.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (received.load() < expected && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stop = true;
        transfer.join();
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->kind(), Kind::Stopped) << failure->message();
        // rfind with position 0 can match only at the start, so this tests for a prefix and leaves
        // the rest of the sentence free.
        EXPECT_EQ(failure->message().rfind(row.message, 0), 0u) << failure->message();
        EXPECT_EQ(received.load(), expected);

        // Asked for before it starts, a transfer does not connect at all.
        std::optional<UpdateError> again;
        // `stop` is still true here, so the second attempt must fail before connecting. The
        // server's count of stalled connections then stays at one, and waiting for a second has to
        // time out.
        if (row.download) {
            auto got = u->download(Release{"0.1.15", "0.1.14", "", "", server.url("/pkg"), "sig"});
            if (!got) again = got.error();
        } else {
            auto got = u->check();
            if (!got) again = got.error();
        }
        ASSERT_TRUE(again);
        EXPECT_EQ(again->kind(), Kind::Stopped);
        EXPECT_FALSE(server.wait_for_stalls(2, 200ms));
    }
}

// The window closed while a command on the worker pool downloads from a
// server that stalls: the application ends at once, its pool's wait for the
// running command included, because the download stops when the
// application ends.
TEST_F(UpdaterTest, ClosingTheWindowEndsTheApplicationWhileADownloadStalls) {
    testing::StalledServer server(kHalfSent);
    ASSERT_TRUE(server.ok());
    // Shared ownership, because the job on the worker pool writes these after the command's
    // handler has returned.
    auto outcome = std::make_shared<std::optional<UpdateError>>();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto download = [&](Call& call) {
        UpdaterConfig c = config(server.url("/latest.json"));
        // Ties the transfer to the application's life: the stop holds its own handle and answers
        // true once the application has ended.
        c.stop = [handle = call.handle()] { return handle.ended(); };
        auto u = Updater::make(c);
        ASSERT_TRUE(u) << u.error().message();
        // Taken before `call` is moved into the job, because the handle is still needed to spawn
        // that job.
        Handle handle = call.handle();
        auto spawned = handle.spawn([call = std::move(call), u = std::move(*u), url = server.url("/pkg"),
                                     outcome, finished]() mutable {
            auto got = u.download(Release{"0.1.15", "0.1.14", "", "", url, "sig"});
            // Written on a pool thread without a lock. The test reads it only after run_page has
            // returned and the pool has been joined.
            if (!got) *outcome = got.error();
            *finished = true;
            call.reject(R"({"message":"stopped"})");
        });
        ASSERT_TRUE(spawned) << spawned.error().message();
    };
    bool stalled = false, gone = false;
    testing::PageRun run =
        testing::run_page(testing::test_context(), {{"download", download}}, [&](Application&) {
            // The script does not wait for the command, which would block until the download ends.
            // The catch swallows the later rejection, so that it does not surface as an unhandled
            // one in the page.
            EXPECT_TRUE(
                testing::eval(R"(__zuvShell.invoke("download", {}).catch(() => {}); return null;)").ok());
            // The window may be closed only once the download is really stalled, or the test could
            // pass without a transfer to interrupt. The zero wait makes each look immediate and
            // leaves the pacing to wait_until.
            stalled = testing::wait_until([&] { return server.wait_for_stalls(1, 0ms); });
            (void)testing::eval("__zuvShell.window.current().close(); return 'asked';");
            gone = testing::wait_until([] { return testing::find_window() == nullptr; });
        });
    // run_page has returned: the application is gone and its pool joined.
    EXPECT_TRUE(stalled);
    EXPECT_TRUE(gone);
    EXPECT_EQ(run.exit_code, 0);  // closing the window ended the loop
    // Shows that the job ran to its end and was not abandoned; the kind checked below then tells
    // that the stop ended it, not a timeout or a broken connection.
    EXPECT_TRUE(*finished);
    ASSERT_TRUE(outcome->has_value());
    EXPECT_EQ((*outcome)->kind(), Kind::Stopped) << (*outcome)->message();
}

}  // namespace
}  // namespace zuv::shell
