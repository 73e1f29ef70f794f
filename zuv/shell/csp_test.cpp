// The page under the content security policy, as the web view loads it.
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "zuv/shell/test_harness.hpp"

namespace zuv::shell {
namespace {

using namespace testing;

// Computes a file's hash source straight from the disk, apart from the embedding step, so the two
// can be compared. A file that cannot be opened reads as empty and gives the digest of no bytes,
// which shows up as a mismatch.
std::string sha256_source_of_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    // SHA-256 gives 32 bytes, which Base64 turns into 44 characters; EVP_EncodeBlock adds a
    // terminating NUL, so 45 of the 64 bytes are written and the resize to its return value cuts
    // the rest.
    std::string b64(64, '\0');
    b64.resize(static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(length))));
    return "'sha256-" + b64 + "'";
}

TEST(Policy, EmbeddedScriptsRunInlineAndForeignScriptsDoNot) {
    Outcome seen;
    run_page(test_context(), {}, [&](Application&) {
        seen = eval(R"(return {
            first: window.firstRan === true,
            second: window.secondRan === true,
            inline: window.inlineRan === true,
            violations: window.violations,
            policy: (await fetch("/index.html")).headers.get("Content-Security-Policy"),
        };)");
    });
    ASSERT_TRUE(seen.ok()) << seen;
    const auto& v = *seen.value;
    EXPECT_TRUE(v["first"].get<bool>());
    EXPECT_TRUE(v["second"].get<bool>());
    EXPECT_FALSE(v["inline"].get<bool>());
    // Violations are searched rather than indexed, so neither their order nor extra entries
    // matter. A blocked inline script is reported as the word "inline", a blocked foreign one by
    // its address, hence the prefix match.
    bool inline_blocked = false, foreign_blocked = false;
    for (const auto& violation : v["violations"]) {
        std::string blocked = violation["blocked"].get<std::string>();
        if (blocked == "inline") inline_blocked = true;
        if (blocked.starts_with("http://127.0.0.1:9")) foreign_blocked = true;
    }
    EXPECT_TRUE(inline_blocked) << v["violations"].dump();
    EXPECT_TRUE(foreign_blocked) << v["violations"].dump();
    // The digests of the page's scripts, in key order, join script-src.
    const auto& digests = test_pages().script_digests;
    // Must stop the test on failure, since the three digests are indexed below.
    ASSERT_EQ(digests.size(), 3u);
    EXPECT_EQ(
        v["policy"].get<std::string>(),
        "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; script-src 'self' " +
            std::string(digests[0]) + " " + std::string(digests[1]) + " " + std::string(digests[2]) +
            "; connect-src 'self'");
}

// Compares three digests of each file: the embedded one, one taken from the source file and one
// the page computes over what it fetched.
TEST(Policy, ServedBytesMatchTheirDigests) {
    Outcome served;
    run_page(test_context(), {}, [&](Application&) {
        served = eval(R"(const out = {};
            for (const path of ["/first.js", "/frame.js", "/second.js", "/index.html", "/frame.html"])
              out[path] = await window.sha256(path);
            return out;)");
    });
    ASSERT_TRUE(served.ok()) << served;
    // The loop follows the embedded set while the script above has its own list of paths, so a new
    // page file must be added there too or its lookup finds no string.
    for (const PageFile& file : test_pages().files) {
        std::string key(file.key);
        SCOPED_TRACE(key);
        // Built from the source file, and what the page receives.
        EXPECT_EQ(std::string(file.digest), sha256_source_of_file(ZUV_TEST_DATA_DIR "/page" + key));
        EXPECT_EQ((*served.value)[key].get<std::string>(), std::string(file.digest));
    }
}

// What of the web engine lies under this test process's data and cache
// directories (its own, set by the harness): the paths named after the
// application or the engine.
std::vector<std::string> engine_files() {
    // Both variables must be set, as a path cannot be built from null. With the error code, a
    // missing directory ends the walk without throwing and counts as having no files.
    std::vector<std::string> out;
    for (const char* variable : {"XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
        const std::filesystem::path root = std::getenv(variable);
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            const std::string path = it->path().string();
            // The whole path is searched, root included, so a root directory with either name in
            // it would make every entry match.
            if (path.find(test_context().identity.identifier) != std::string::npos ||
                path.find("webkit") != std::string::npos)
                out.push_back(path);
        }
    }
    return out;
}

TEST(Storage, ThePageLeavesNothingOfItsOwnOrTheEnginesOnDisk) {
    bool ephemeral = false;
    Outcome stored;
    run_page(test_context(), {}, [&](Application&) {
        ephemeral = webkit_web_view_is_ephemeral(find_view());
        // Storage the page could use is kept in memory only.
        stored = eval(R"(localStorage.setItem("k", "v"); sessionStorage.setItem("k", "v");
            return localStorage.getItem("k");)");
    });
    EXPECT_TRUE(ephemeral);
    EXPECT_TRUE(stored.ok()) << stored;
    // Scanned only after run_page has returned; comparing with an empty list makes a failure print
    // the stray paths.
    EXPECT_EQ(engine_files(), std::vector<std::string>());
}

TEST(Policy, AnyOtherPathIsNotFound) {
    Outcome statuses;
    run_page(test_context(), {}, [&](Application&) {
        // Five near misses, then the one real key, which the checks below expect last. They show
        // that keys are matched exactly: no index for "/", no case folding, no trailing slash and
        // no ".br" name for the compressed form.
        statuses = eval(R"(const out = [];
            for (const path of ["/missing.js", "/", "/INDEX.HTML", "/index.html/", "/first.js.br", "/index.html"]) {
              const r = await fetch(path);
              out.push([path, r.status, r.headers.get("Content-Type")]);
            }
            return out;)");
    });
    ASSERT_TRUE(statuses.ok()) << statuses;
    const auto& v = *statuses.value;
    ASSERT_EQ(v.size(), 6u);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(v[i][1].get<int>(), 404) << v[i].dump();
    EXPECT_EQ(v[5][1].get<int>(), 200);
    EXPECT_EQ(v[5][2].get<std::string>(), "text/html; charset=utf-8");
}

}  // namespace
}  // namespace zuv::shell
