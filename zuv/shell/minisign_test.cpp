/*
 * Checks the minisign readers and verify against signatures made by the real tool and against
 * altered copies of them. The fixture makes two keys and one package for each test; the tests sign
 * the package, read the signature text back and verify it against the package's bytes. Altered
 * signatures come from with_line_bytes, which changes the decoded bytes of one line and encodes
 * them again, so the file keeps its form and the failure comes from the changed bytes. The failure
 * tests also compare part of the message, to show that the right check refused.
 */
#include "zuv/shell/minisign.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "zuv/shell/test_release.hpp"

namespace zuv::shell::minisign {
namespace {

using testing::base64;
using testing::read_file;
using testing::unbase64;

// A package signed by the minisign tool with a throwaway key, in both forms.
class MinisignTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::ProgramRun run;
        // A fatal failure in SetUp keeps the test body from running, so the tests may take both
        // keys as made. run keeps the tool's output for the failure message.
        key_ = testing::SigningKey::make(dir_.path(), "release", &run);
        ASSERT_TRUE(key_.ok()) << run.output;
        other_ = testing::SigningKey::make(dir_.path(), "other");
        ASSERT_TRUE(other_.ok());
        package_ = dir_.path() / "zuv-installer";
        // The script is 26 bytes long, so the package has 100026 bytes in all.
        std::string bytes = "#!/bin/sh\necho installing\n";
        bytes.append(100000, '\x7f');  // more than one chunk of anything
        testing::write_file(package_, bytes);
        public_key_ = *read_public_key_base64(key_.public_key());
    }

    // Reads the file afresh and returns a copy, so a test can flip bytes without touching the
    // package on disk. verify takes unsigned char, hence the conversion.
    std::vector<unsigned char> package() const {
        std::string bytes = read_file(package_);
        return {bytes.begin(), bytes.end()};
    }

    // Declared first and so destroyed last, after the keys that were made inside it.
    testing::ScratchDir dir_;
    testing::SigningKey key_;
    testing::SigningKey other_;
    std::filesystem::path package_;
    PublicKey public_key_;
};

TEST_F(MinisignTest, LegacyAndPrehashedSignaturesOfTheToolVerify) {
    // The flag given to sign is the opposite of the field the reader sets: legacy false must give
    // prehashed true.
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        std::string file = key_.sign(package_, "version:0.1.15", legacy);
        ASSERT_FALSE(file.empty());
        auto sig = read_signature(file);
        ASSERT_TRUE(sig) << sig.error();
        EXPECT_EQ(sig->prehashed, !legacy);
        EXPECT_EQ(sig->trusted_comment, "version:0.1.15");
        EXPECT_EQ(sig->key_id, public_key_.key_id);
        EXPECT_TRUE(verify(public_key_, *sig, package()));
        // The manifest carries the file as Base64.
        auto from_base64 = read_signature_base64(base64(file));
        ASSERT_TRUE(from_base64);
        EXPECT_TRUE(verify(public_key_, *from_base64, package()));
    }
}

TEST_F(MinisignTest, TheKeyIdReadsAsTheToolShowsIt) {
    // "untrusted comment: minisign public key 6733956A582479CB"
    std::string comment = read_file(key_.public_file());
    comment = comment.substr(0, comment.find('\n'));
    // The leading space makes the id match the whole last word of the line; without it, an id that
    // had lost its first digits would still pass.
    EXPECT_TRUE(comment.ends_with(" " + key_id_text(public_key_.key_id))) << comment;
}

// The cases differ in their high bytes, which come last. A final 0x07 loses its zero and leaves 15
// digits, 0x01 0x02 reads as 0x0201 and gives "201", and an id of zeros keeps a single digit.
TEST(MinisignKeyId, IsTheLittleEndianNumberInHexWithoutLeadingZeros) {
    struct Case {
        KeyId id;
        std::string text;
    };
    const Case cases[] = {
        {{0xCB, 0x79, 0x24, 0x58, 0x6A, 0x95, 0x33, 0x67}, "6733956A582479CB"},
        {{0xCB, 0x79, 0x24, 0x58, 0x6A, 0x95, 0x33, 0x07}, "733956A582479CB"},
        {{0x01, 0x02, 0, 0, 0, 0, 0, 0}, "201"},
        {{0, 0, 0, 0, 0, 0, 0, 0}, "0"},
    };
    for (const Case& c : cases) EXPECT_EQ(key_id_text(c.id), c.text);
}

// Rewrites the decoded bytes of line `index` of a signature file.
std::string with_line_bytes(const std::string& file, std::size_t index,
                            const std::function<void(std::string&)>& change) {
    // index counts from 0 and must name one of the Base64 lines, 1 or 3; the other two are
    // comments.
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < file.size()) {
        std::size_t end = file.find('\n', start);
        // Without a line feed end is npos, and the huge count makes substr take the rest of the
        // text.
        lines.push_back(file.substr(start, end - start));
        start = end == std::string::npos ? file.size() : end + 1;
    }
    std::string bytes = unbase64(lines[index]);
    change(bytes);
    lines[index] = base64(bytes);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// Each case spoils one thing and names the message of the check that must catch it, so a case
// refused for another reason fails the test.
TEST_F(MinisignTest, EveryTamperingFails) {
    const std::string good = key_.sign(package_, "version:0.1.15");
    ASSERT_FALSE(good.empty());
    const std::string by_other = other_.sign(package_, "version:0.1.15");
    ASSERT_FALSE(by_other.empty());

    struct Case {
        std::string name;
        std::string signature;
        bool flip_package;
        std::string expected;  // a part of the failure text
    };
    std::string comment_changed = good;
    // Base64 has no dots, so this text can be found only in a comment line. The new text has the
    // same length.
    comment_changed.replace(comment_changed.find("0.1.15"), 6, "0.1.16");
    const Case cases[] = {
        {"package byte", good, true, "签名和文件对不上"},
        {"signature byte", with_line_bytes(good, 1, [](std::string& b) { b[40] ^= 1; }), false,
         "签名和文件对不上"},
        {"prehashed read as legacy", with_line_bytes(good, 1, [](std::string& b) { b[1] = 'd'; }), false,
         "签名和文件对不上"},
        {"unknown algorithm", with_line_bytes(good, 1, [](std::string& b) { b[0] = 'X'; }), false,
         "不认识的签名算法 XD"},
        {"trusted comment", comment_changed, false, "全局签名对不上"},
        {"global signature", with_line_bytes(good, 3, [](std::string& b) { b[0] ^= 0x80; }), false,
         "全局签名对不上"},
        {"another key", by_other, false, "不是内置的更新公钥 " + key_id_text(public_key_.key_id)},
        {"another key under our id",
         with_line_bytes(by_other, 1,
                         [&](std::string& b) {
                             // Puts our key id over the other key's, so the id comparison passes
                             // and the signature check has to refuse.
                             b.replace(2, 8,
                                       std::string(public_key_.key_id.begin(), public_key_.key_id.end()));
                         }),
         false, "签名和文件对不上"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> data = package();
        // Flips a bit in the copy at index 50013, well inside the filler: 0x7f becomes 0x7e.
        if (c.flip_package) data[data.size() / 2] ^= 1;
        auto sig = read_signature(c.signature);
        // The unknown algorithm is refused while reading, the other cases only by verify, so the
        // message may come from either step.
        if (!sig) {
            EXPECT_NE(sig.error().find(c.expected), std::string::npos) << sig.error();
            continue;
        }
        auto result = verify(public_key_, *sig, data);
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().find(c.expected), std::string::npos) << result.error();
    }
}

TEST_F(MinisignTest, RefusesFilesThatAreNotMinisignFiles) {
    const std::string good = key_.sign(package_, "version:0.1.15");
    const std::string pub = read_file(key_.public_file());
    const std::string pub_line = pub.substr(pub.find('\n') + 1);

    // rfind is needed because "untrusted comment" also contains "trusted comment"; the last match
    // is the third line, and cutting there leaves two lines. "AAAA" is valid Base64 but only 3
    // bytes, far from the 74 required. pop_back leaves 63 of the 64 bytes of the global signature.
    const std::pair<std::string, std::string> signatures[] = {
        {"", "四行"},
        {good.substr(0, good.rfind("trusted comment")), "四行"},
        {"untrusted comment: x\nnot base64!\ntrusted comment: y\nAAAA\n", "Base64"},
        {"untrusted comment: x\nAAAA\ntrusted comment: y\nAAAA\n", "长度不对"},
        {with_line_bytes(good, 3, [](std::string& b) { b.pop_back(); }), "全局签名行的长度不对"},
        {"comment: x" + good.substr(good.find('\n')), "四行"},
    };
    for (const auto& [file, expected] : signatures) {
        auto sig = read_signature(file);
        ASSERT_FALSE(sig) << file;
        EXPECT_NE(sig.error().find(expected), std::string::npos) << sig.error();
    }

    // The 42 letters have the right length but begin with "EE" instead of "Ed". "RQ==" decodes to
    // a single byte, so the length check must refuse it before any field is copied.
    const std::pair<std::string, std::string> keys[] = {
        {pub_line, "两行"},  // the key line alone
        {"untrusted comment: k\n" + base64(std::string(42, 'E')), "不是 Ed25519 公钥"},
        {"untrusted comment: k\nRQ==\n", "不是 Ed25519 公钥"},
        {"untrusted comment: k\n%%%\n", "Base64"},
    };
    for (const auto& [file, expected] : keys) {
        auto key = read_public_key(file);
        ASSERT_FALSE(key) << file;
        EXPECT_NE(key.error().find(expected), std::string::npos) << key.error();
    }
    // Here the outer Base64 layer fails, before there are any lines to look at.
    EXPECT_FALSE(read_public_key_base64("not base64"));
    // Carriage returns before the line feeds are tolerated.
    std::string crlf;
    // Gives every line feed a carriage return, as in a file saved with Windows line ends. If one
    // stayed on the key line, the strict Base64 decoder would refuse it.
    for (char c : pub) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_TRUE(read_public_key(crlf));
}

}  // namespace
}  // namespace zuv::shell::minisign
