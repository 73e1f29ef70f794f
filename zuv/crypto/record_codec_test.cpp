/*
 * Checks the payload codec from the outside and then the sealing built on it. One helper builds
 * version byte plus raw DEFLATE directly with zlib and feeds the decoder, and another inflates the
 * encoder's output so that the exact JSON can be compared; neither relies on the codec under test.
 * The decoder tests go from defaults through JSON refusals to faults in the version byte and
 * stream, where exact messages are part of what is pinned. The fixture then adds a key and covers
 * the associated data, the comparison of inner uuid and kind with the caller's, and tombstones.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include "zuv/crypto/aead.hpp"
#include "zuv/crypto/record.hpp"

namespace zuv::crypto {
namespace {

// The version byte and a raw DEFLATE stream of `text`, as another encoder
// might write it.
Bytes payload_bytes(std::string_view text, int level = 9) {
    z_stream s{};
    // Negative window bits select raw DEFLATE, with no zlib header or checksum; 15 gives the
    // largest window, 32 KB.
    EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound is asked after deflateInit2 so that it reflects these settings. Its room lets
    // the single Z_FINISH call below end the stream; the extra byte is for the version.
    Bytes out(1 + deflateBound(&s, text.size()));
    out[0] = 1;
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    s.avail_in = static_cast<uInt>(text.size());
    s.next_out = out.data() + 1;
    s.avail_out = static_cast<uInt>(out.size() - 1);
    EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    // total_out counts the compressed bytes alone, so the version byte is added back.
    out.resize(1 + s.total_out);
    deflateEnd(&s);
    return out;
}

// Takes the stream without its version byte, which callers cut off with subspan(1).
std::string inflate_raw(ByteView stream) {
    z_stream s{};
    EXPECT_EQ(inflateInit2(&s, -15), Z_OK);
    // Output is limited to 65536 bytes. A longer text would not reach Z_STREAM_END in one call and
    // would fail the expectation below, so larger payloads are checked through decode_payload
    // instead.
    std::string out(1 << 16, '\0');
    s.next_in = const_cast<Bytef*>(stream.data());
    s.avail_in = static_cast<uInt>(stream.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
    out.resize(s.total_out);
    inflateEnd(&s);
    return out;
}

// Covers all four value forms, JSON escapes, a control character, non-ASCII text and a negative
// time, so one round trip exercises many encoder branches. The login kind matters too: a later
// test spells it out in the associated data.
EntryPayload sample() {
    EntryPayload p;
    p.uuid = "6f1c0a52-93c4-4b7e-8d2a-1b0e5c9f7a31";
    p.kind = EntryKind::Login;
    p.title = "Mail \"quoted\" \\ 邮箱";
    p.category = "工作";
    p.tags = {"a", "b\tc"};
    p.notes = "line 1\nline 2\u0001";
    p.fields["username"] = FieldValue::text("bob");
    p.fields["password"] = FieldValue::secret("p@ss");
    p.fields["flag"] = FieldValue::boolean(true);
    p.fields["gone"] = FieldValue::empty();
    p.created_at = 1700000000000;
    p.updated_at = -1;
    return p;
}

TEST(EncodePayload, VersionByteAndCompactJson) {
    const auto bytes = record::encode_payload(sample()).value();
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.data()[0], 1);
    // The fields come out in key order, flag, gone, password, username, and not in the order
    // sample() inserts them. An empty value is the bare string "empty", while the other forms are
    // objects with one key.
    EXPECT_EQ(
        inflate_raw(bytes.span().subspan(1)),
        R"({"uuid":"6f1c0a52-93c4-4b7e-8d2a-1b0e5c9f7a31","kind":"login","title":"Mail \"quoted\" \\ 邮箱",)"
        R"("category":"工作","tags":["a","b\tc"],"notes":"line 1\nline 2\u0001",)"
        R"("fields":{"flag":{"bool":true},"gone":"empty","password":{"secret":"p@ss"},"username":{"text":"bob"}},)"
        R"("created_at":1700000000000,"updated_at":-1})");

    // Members left unset are still written: the category as null, the lists and texts empty, the
    // times as 0.
    EntryPayload bare;
    bare.uuid = "u";
    bare.kind = EntryKind::Note;
    EXPECT_EQ(inflate_raw(record::encode_payload(bare)->span().subspan(1)),
              R"({"uuid":"u","kind":"note","title":"","category":null,"tags":[],"notes":"","fields":{},)"
              R"("created_at":0,"updated_at":0})");
}

TEST(EncodePayload, RoundTripsEveryKind) {
    for (EntryKind kind : EntryKind::ALL) {
        auto p = sample();
        p.kind = kind;
        // An absent category goes out as null and has to come back absent, not as an empty text.
        p.category.reset();
        const auto bytes = record::encode_payload(p).value();
        EXPECT_EQ(record::decode_payload(bytes.span()).value(), p) << kind;
    }
    // Compression pays off on a long repetitive text.
    auto p = sample();
    // 5000 equal characters must shrink to below 600 bytes for the whole payload, which fails if
    // the encoder merely stores its input.
    p.notes = std::string(5000, 'x');
    EXPECT_LT(record::encode_payload(p)->size(), 600u);
    EXPECT_EQ(record::decode_payload(record::encode_payload(p)->span()).value(), p);
    // Small and large texts alike (the compressor's window follows the size).
    for (std::size_t n : {0u, 1u, 600u, 40000u, 300000u}) {
        std::string notes;
        // The multiplication scatters the numbers so that the text does not collapse like the run
        // of x above: it begins "0 427799 855598 ". For n = 0 the loop does not run, and 300000
        // goes well past DEFLATE's 32 KB window.
        for (std::size_t i = 0; notes.size() < n; ++i)
            notes += std::to_string(i * 2654435761u % 1000003) + " ";
        // The loop can overshoot by part of a number, so the text is cut to exactly n. It is plain
        // ASCII, so no cut can split a character.
        p.notes = notes.substr(0, n);
        EXPECT_EQ(record::decode_payload(record::encode_payload(p)->span()).value(), p) << n;
    }
}

TEST(EncodePayload, RefusesTextThatIsNotUtf8) {
    auto p = sample();
    // The byte 0xff cannot occur in UTF-8. The space after it also ends the hex escape, which
    // would otherwise take in the b of "byte".
    p.notes = "bad \xff byte";
    auto r = record::encode_payload(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "条目载荷无法解析：序列化失败：`notes` is not valid UTF-8");
    p = sample();
    // The error names the member `fields` and not the key "k", so a caller cannot tell from it
    // which field was bad.
    p.fields["k"] = FieldValue::secret("\xed\xa0\x80");  // an encoded surrogate
    EXPECT_EQ(record::encode_payload(p).error().detail(), "序列化失败：`fields` is not valid UTF-8");
    // Sealing passes the encoder's failure on and yields no blob.
    EXPECT_FALSE(record::seal_payload(VaultKey::generate(), p));
}

TEST(DecodePayload, Defaults) {
    // Keys in any order, unknown keys skipped, absent members defaulted.
    const auto p = record::decode_payload(
                       payload_bytes(R"({"kind":"bank","extra":{"deep":[1,{"x":null}]},"uuid":"u1"})"))
                       .value();
    // Only uuid and kind are set here; equality with the decoded payload shows that the other
    // seven members take the same defaults as a new EntryPayload.
    EntryPayload expected;
    expected.uuid = "u1";
    expected.kind = EntryKind::Bank;
    EXPECT_EQ(p, expected);

    // Another encoder's stream, with bytes after its end, reads the same.
    Bytes other =
        payload_bytes(R"( {"uuid":"u","kind":"other","tags":["t"],"created_at":-9223372036854775808} )", 1);
    // Decoding stops at the end of the DEFLATE stream, so these two bytes are ignored. Text after
    // the JSON value inside the stream is another matter and is refused in the table further down.
    other.push_back(0xde);
    other.push_back(0xad);
    const auto q = record::decode_payload(other).value();
    EXPECT_EQ(q.tags, std::vector<std::string>{"t"});
    // The lowest 64-bit value must be read exactly; a reader that parsed the digits as a positive
    // number before negating would overflow, as 9223372036854775808 does not fit.
    EXPECT_EQ(q.created_at, INT64_MIN);

    // The positional form of the nine members.
    const auto r =
        record::decode_payload(payload_bytes(R"(["u","note","T",null,[],"n",{"body":{"text":"b"}},1,2])"))
            .value();
    // Position decides the member: the third item is the title, the seventh the fields and the
    // ninth updated_at, so the last two items, 1 and 2, must not be swapped.
    EXPECT_EQ(r.title, "T");
    EXPECT_EQ(r.fields.at("body"), FieldValue::text("b"));
    EXPECT_EQ(r.updated_at, 2);
}

// Each row: the JSON inside the payload and the reason the reader gives.
TEST(DecodePayload, StrictReaderRefusals) {
    struct Case {
        const char* what;
        std::string json;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"empty object", "{}", "missing field `uuid` at line 1 column 2"},
        {"no kind", R"({"uuid":"u"})", "missing field `kind` at line 1 column 12"},
        {"duplicate key", R"({"uuid":"u","kind":"note","title":"a","title":"b"})",
         "duplicate field `title` at line 1 column 45"},
        {"duplicate field key", R"({"uuid":"u","kind":"note","fields":{"body":"empty","body":"empty"}})",
         "duplicate field `body` at line 1 column 57"},
        {"time 1.0", R"({"uuid":"u","kind":"note","created_at":1.0})",
         "invalid type: floating point `1.0`, expected i64 at line 1 column 42"},
        {"time 1e3", R"({"uuid":"u","kind":"note","updated_at":1e3})",
         "invalid type: floating point `1000.0`, expected i64 at line 1 column 42"},
        {"time as text", R"({"uuid":"u","kind":"note","updated_at":"5"})",
         "invalid type: string \"5\", expected i64 at line 1 column 42"},
        {"time beyond 64 bits", R"({"uuid":"u","kind":"note","updated_at":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 58"},
        {"capitalised kind", R"({"uuid":"u","kind":"Login"})",
         "unknown variant `Login`, expected one of `login`, `bank`, `server`, `game`, `email`, `website`, "
         "`cdkey`, "
         "`note`, `other` at line 1 column 26"},
        {"kind as object", R"({"uuid":"u","kind":{"note":null}})",
         "invalid type: map, expected a string at line 1 column 19"},
        {"trailing garbage", R"({"uuid":"u","kind":"note"}x)", "trailing characters at line 1 column 27"},
        {"second object", R"({"uuid":"u","kind":"note"} {})", "trailing characters at line 1 column 28"},
        {"bare text", R"({"uuid":"u","kind":"note","fields":{"body":"text"}})",
         "invalid type: unit variant, expected newtype variant at line 1 column 49"},
        {"bare bool", R"({"uuid":"u","kind":"note","fields":{"body":"bool"}})",
         "invalid type: unit variant, expected newtype variant at line 1 column 49"},
        {"unknown bare form", R"({"uuid":"u","kind":"note","fields":{"body":"none"}})",
         "unknown variant `none`, expected one of `text`, `secret`, `bool`, `empty` at line 1 column 49"},
        {"empty as object", R"({"uuid":"u","kind":"note","fields":{"body":{"empty":null}}})",
         "invalid type: newtype variant, expected unit variant at line 1 column 51"},
        {"unknown form", R"({"uuid":"u","kind":"note","fields":{"body":{"number":1}}})",
         "unknown variant `number`, expected one of `text`, `secret`, `bool`, `empty` at line 1 column 52"},
        {"two forms", R"({"uuid":"u","kind":"note","fields":{"body":{"text":"a","secret":"b"}}})",
         "expected a map with a single key at line 1 column 63"},
        {"no form", R"({"uuid":"u","kind":"note","fields":{"body":{}}})",
         "expected a map with a single key at line 1 column 45"},
        {"text that is a number", R"({"uuid":"u","kind":"note","fields":{"body":{"text":1}}})",
         "invalid type: integer `1`, expected a string at line 1 column 52"},
        {"bool that is text", R"({"uuid":"u","kind":"note","fields":{"body":{"bool":"yes"}}})",
         "invalid type: string \"yes\", expected a boolean at line 1 column 56"},
        {"value that is null", R"({"uuid":"u","kind":"note","fields":{"body":null}})",
         "invalid type: null, expected enum FieldValue at line 1 column 47"},
        {"title null", R"({"uuid":"u","kind":"note","title":null})",
         "invalid type: null, expected a string at line 1 column 38"},
        {"tags not a list", R"({"uuid":"u","kind":"note","tags":"a"})",
         "invalid type: string \"a\", expected a sequence at line 1 column 36"},
        {"not an object", R"("payload")",
         "invalid type: string \"payload\", expected struct EntryPayload at line 1 column 9"},
        {"eight members", R"(["u","note","T",null,[],"n",{},1])",
         "invalid length 8, expected struct EntryPayload with 9 elements at line 1 column 33"},
        {"truncated JSON", R"({"uuid":"u","kind":"no)", "EOF while parsing a string at line 1 column 22"},
        {"second line", "{\"uuid\":\"u\",\n\"kind\":\"note\",\n\"created_at\":2.5}",
         "invalid type: floating point `2.5`, expected i64 at line 3 column 16"},
    };
    for (const auto& c : cases) {
        // The version and stream are valid in each row, so the refusal can only come from reading
        // the JSON.
        auto r = record::decode_payload(payload_bytes(c.json));
        // An ASSERT, because a row that decoded by mistake would have no error for the next lines
        // to read.
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind(), CryptoError::Kind::PayloadInvalid);
        EXPECT_EQ(r.error().detail(), "解析失败：" + c.reason) << c.what;
    }
}

TEST(DecodePayload, EnvelopeRefusals) {
    // No bytes at all has its own message, distinct from a version byte with no stream after it,
    // which is tested below as a stream cut short.
    EXPECT_EQ(record::decode_payload({}).error().message(), "条目载荷无法解析：载荷为空");
    Bytes v2 = payload_bytes("{}");
    // The stream behind the byte stays valid, so only the version can cause the refusal. Both 2
    // and 0 are refused: the check accepts exactly 1, not a range.
    v2[0] = 2;
    EXPECT_EQ(record::decode_payload(v2).error().message(),
              "条目载荷无法解析：未知的载荷版本 2（这个客户端只认识 1）");
    v2[0] = 0;
    EXPECT_EQ(record::decode_payload(v2).error().detail(), "未知的载荷版本 0（这个客户端只认识 1）");

    // A valid stream of an empty object: the JSON reader names the missing uuid.
    EXPECT_EQ(record::decode_payload(payload_bytes("{}")).error().detail(),
              "解析失败：missing field `uuid` at line 1 column 2");

    // A stream cut short, or no stream at all.
    const Bytes whole = payload_bytes(R"({"uuid":"u","kind":"note","notes":"some text to compress"})");
    // Keeping 1 leaves the version byte alone and whole.size() - 1 drops just the final byte. Both
    // must be reported as a cut stream, so partial output is not handed on to the JSON reader.
    for (std::size_t keep : {std::size_t{1}, std::size_t{2}, whole.size() / 2, whole.size() - 1}) {
        const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(keep));
        auto r = record::decode_payload(cut);
        ASSERT_FALSE(r) << keep;
        EXPECT_EQ(r.error().detail(), "解压失败：unexpected end of the compressed stream") << keep;
    }
    // Not DEFLATE at all (a reserved block type).
    EXPECT_EQ(record::decode_payload(Bytes{1, 0xff, 0xff}).error().detail(), "解压失败：invalid block type");
    // A stored block that is not JSON.
    // A stored block of two bytes that are not UTF-8 JSON.
    EXPECT_EQ(record::decode_payload(Bytes{1, 0x01, 0x02, 0x00, 0xfd, 0xff, 0xff, 0xfe}).error().detail(),
              "解析失败：expected value at line 1 column 1");
}

// GoogleTest builds a new fixture for each test, so each one gets its own key, while the members
// stay const within a test.
class SealTest : public ::testing::Test {
protected:
    const VaultKey key = VaultKey::generate();
    const EntryPayload payload = sample();
};

TEST_F(SealTest, SealOpenRoundTrip) {
    const auto a = record::seal_payload(key, payload).value();
    const auto b = record::seal_payload(key, payload).value();
    // Sealing the same payload twice must give different blobs, so blobs cannot be compared to
    // find out whether two entries are equal.
    EXPECT_NE(a, b);
    EXPECT_EQ(record::open_payload(key, a, payload.uuid, payload.kind).value(), payload);
    EXPECT_EQ(record::open_payload(key, b, payload.uuid, payload.kind).value(), payload);

    // The blob is the encoded payload sealed with the payload's own associated data.
    const auto plain =
        aead::open(key.bytes(), a, as_bytes("zuv/record/v1:" + payload.uuid + ":login")).value();
    EXPECT_EQ(record::decode_payload(plain.span()).value(), payload);
}

TEST_F(SealTest, OpenRefusals) {
    const auto blob = record::seal_payload(key, payload).value();
    using K = CryptoError::Kind;
    // At 39 bytes the blob is refused for its length, with a kind of its own rather than
    // DecryptFailed.
    EXPECT_EQ(record::open_payload(key, Bytes(39, 0), payload.uuid, payload.kind).error().kind(),
              K::CiphertextTooShort);
    // The uuid and kind passed in become part of the associated data, so a blob moved to another
    // entry fails authentication. The caller sees the same DecryptFailed as for a wrong key or a
    // changed byte, and cannot tell these apart by kind.
    EXPECT_EQ(record::open_payload(key, blob, "other-uuid", payload.kind).error().kind(), K::DecryptFailed);
    EXPECT_EQ(record::open_payload(key, blob, payload.uuid, EntryKind::Bank).error().kind(),
              K::DecryptFailed);
    EXPECT_EQ(record::open_payload(VaultKey::generate(), blob, payload.uuid, payload.kind).error().kind(),
              K::DecryptFailed);
    auto changed = blob;
    // One flipped bit is enough to fail authentication.
    changed[30] ^= 1;
    EXPECT_EQ(record::open_payload(key, changed, payload.uuid, payload.kind).error().kind(),
              K::DecryptFailed);

    // Sealed with the columns' associated data, but naming another uuid or kind inside.
    auto seal_as = [&](const EntryPayload& inside, std::string_view uuid, EntryKind kind) {
        const auto plain = record::encode_payload(inside).value();
        // The associated data comes from the arguments and not from `inside`. Decryption then
        // succeeds, and the later comparison of the inner uuid and kind is what must refuse.
        return aead::seal(key.bytes(), plain.span(), as_bytes(EntryPayload::aad(uuid, kind))).value();
    };
    auto other_uuid = payload;
    other_uuid.uuid = "someone-else";
    EXPECT_EQ(
        record::open_payload(key, seal_as(other_uuid, payload.uuid, payload.kind), payload.uuid, payload.kind)
            .error()
            .message(),
        "条目载荷无法解析：载荷里的 uuid 与索引列不一致");
    auto other_kind = payload;
    other_kind.kind = EntryKind::Website;
    EXPECT_EQ(
        record::open_payload(key, seal_as(other_kind, payload.uuid, payload.kind), payload.uuid, payload.kind)
            .error()
            .message(),
        "条目载荷无法解析：载荷里的类型与索引列不一致");
    // Both differ: the uuid is reported.
    auto both = other_kind;
    // This starts from other_kind, so the kind already differs; changing the uuid as well fixes
    // the order of the two checks.
    both.uuid = "x";
    EXPECT_EQ(record::open_payload(key, seal_as(both, payload.uuid, payload.kind), payload.uuid, payload.kind)
                  .error()
                  .detail(),
              "载荷里的 uuid 与索引列不一致");
    // Sealed bytes that are not a payload.
    const auto junk = aead::seal(key.bytes(), as_bytes("junk"), as_bytes(payload.own_aad())).value();
    EXPECT_EQ(record::open_payload(key, junk, payload.uuid, payload.kind).error().detail(),
              "未知的载荷版本 106（这个客户端只认识 1）");
}

// Deleting: the search text is taken first, then the wiped payload is sealed
// as the tombstone.
TEST_F(SealTest, TombstoneKeepsShapeOnly) {
    auto p = payload;
    const std::string search = p.search_blob();
    // The uuid and kind survive the wipe, so the tombstone still opens with the same arguments as
    // the live entry. The title does not, which is why search_blob has to run before this line.
    p.zeroize_secrets();
    const auto tomb = record::seal_payload(key, p).value();
    const auto opened = record::open_payload(key, tomb, p.uuid, p.kind).value();
    // An empty title is accepted by sealing and opening; requiring a title is left to normalize.
    EXPECT_EQ(opened.title, "");
    EXPECT_EQ(opened.fields.at("password"), FieldValue::secret(""));
    EXPECT_EQ(opened.fields.at("flag"), FieldValue::boolean(true));
    // The title is the first piece of the search text and contains no newline, so cutting at the
    // first one isolates it, in lower case.
    EXPECT_EQ(search.substr(0, search.find('\n')), "mail \"quoted\" \\ 邮箱");
}

}  // namespace
}  // namespace zuv::crypto
