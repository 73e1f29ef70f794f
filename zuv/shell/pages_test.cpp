/*
 * Checks the policy rewriting on literal strings, and the unpacking and serving on a generated
 * page set whose source files are read back from the test data directory. The generated set covers
 * the good path and the misses; a hand-made set with undecodable bytes covers the failure path.
 * Expected headers are compared in order, so the tests also pin the sequence in which serve()
 * lists them.
 */
#include "zuv/shell/pages.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "zuv_shell_testpage.hpp"

namespace zuv::shell {
namespace {

using testing::test_pages;

// The key brings its own leading slash, so it is joined to the directory as it is. Binary mode
// keeps line endings untouched for the byte comparison. A file that cannot be opened reads as an
// empty string.
std::string read_source(std::string_view key) {
    std::ifstream in(std::string(ZUV_TEST_DATA_DIR "/page") + std::string(key), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PagePolicy, DigestsJoinTheScriptSourceDirectiveOnly) {
    const std::string_view digests[] = {"'sha256-A='", "'sha256-B='"};
    // No files are needed, since page_policy() reads only the digests.
    PageSet pages{{}, digests};
    struct Case {
        const char* policy;
        const char* served;
    } cases[] = {
        {"default-src 'self'; script-src 'self'; connect-src 'self'",
         "default-src 'self'; script-src 'self' 'sha256-A=' 'sha256-B='; connect-src 'self'"},
        {"default-src 'self'; script-src 'self'",
         "default-src 'self'; script-src 'self' 'sha256-A=' 'sha256-B='"},
        {"script-src 'self'  ; img-src data:", "script-src 'self' 'sha256-A=' 'sha256-B='  ; img-src data:"},
        // Not the script-src directive: left alone.
        {"default-src 'self'; script-src-elem 'self'", "default-src 'self'; script-src-elem 'self'"},
        {"default-src 'self'", "default-src 'self'"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(page_policy(c.policy, pages), c.served) << c.policy;
}

TEST(PageFiles, EachFileUnpacksToItsSourceAndItsDigest) {
    const PageSet& pages = test_pages();
    ASSERT_EQ(pages.files.size(), 5u);
    std::vector<std::string_view> keys;
    for (const PageFile& file : pages.files) {
        keys.push_back(file.key);
        auto bytes = unpack(file);
        // Stops the test here on failure, because the next line dereferences the result.
        ASSERT_TRUE(bytes) << file.key;
        EXPECT_EQ(*bytes, read_source(file.key)) << file.key;
        EXPECT_LT(file.compressed.size(), file.size) << file.key;
    }
    // Keys are in byte order: "/frame.html" comes before "/frame.js" because 'h' sorts before 'j'.
    EXPECT_EQ(keys, (std::vector<std::string_view>{"/first.js", "/frame.html", "/frame.js", "/index.html",
                                                   "/second.js"}));
    // The scripts' digests, by key.
    ASSERT_EQ(pages.script_digests.size(), 3u);
    EXPECT_EQ(pages.script_digests[0], pages.find("/first.js")->digest);
    EXPECT_EQ(pages.script_digests[1], pages.find("/frame.js")->digest);
    EXPECT_EQ(pages.script_digests[2], pages.find("/second.js")->digest);
}

TEST(PageFiles, ServedWithTheWholeHeaderSet) {
    const PageSet& pages = test_pages();
    // The policy is passed without going through page_policy(), so the header must equal this text
    // with no digests added.
    Served page = serve(pages, "default-src 'self'", "/second.js");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, read_source("/second.js"));
    EXPECT_EQ(page.headers, (std::vector<std::pair<std::string, std::string>>{
                                {"Content-Type", "text/javascript; charset=utf-8"},
                                {"Content-Security-Policy", "default-src 'self'"},
                                {"X-Content-Type-Options", "nosniff"},
                            }));
    EXPECT_EQ(serve(pages, "p", "/index.html").headers[0].second, "text/html; charset=utf-8");
}

TEST(PageFiles, OtherPathsAreNotFound) {
    // Each path misses because keys are matched whole: "/" has no default page, case is not
    // folded, a query is not cut off and ".." is not resolved.
    for (const char* path :
         {"", "/", "/missing.js", "/INDEX.HTML", "index.html", "/index.html?x", "/../index.html"}) {
        Served s = serve(test_pages(), "default-src 'self'", path);
        EXPECT_EQ(s.status, 404) << path;
        EXPECT_TRUE(s.body.empty()) << path;
        // A miss carries the same three headers as a hit, the policy among them.
        EXPECT_EQ(s.headers.size(), 3u) << path;
    }
}

TEST(PageFiles, ABrokenFileIsAnErrorNotGarbage) {
    static const std::uint8_t junk[] = {0xff, 0x00, 0x13, 0x37};
    // Claims 10 unpacked bytes for 4 bytes of junk. The PageFile only views the array, which
    // therefore has to outlive it.
    const PageFile files[] = {{"/x.js", "text/javascript; charset=utf-8", junk, 10, "'sha256-x='"}};
    PageSet pages{files, {}};
    auto bytes = unpack(files[0]);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().kind(), ShellError::Kind::BadPage);
    Served s = serve(pages, "p", "/x.js");
    EXPECT_EQ(s.status, 500);
    EXPECT_TRUE(s.body.empty());
}

}  // namespace
}  // namespace zuv::shell
