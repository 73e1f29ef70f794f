// These tests talk to the real Secret Service of the test session
// (scripts/test-session: a private D-Bus and an unlocked gnome-keyring).

#include "zuv/store/remember_keyring.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <string>
#include <string_view>

namespace zuv::store::remember::keyring {
namespace {

using crypto::as_bytes;
using crypto::Bytes;
using crypto::ByteView;

// Exactly 32 bytes long, like the replacements used further down, so a refusal there comes from
// the content of the entropy and not from its length.
constexpr std::string_view kEntropy = "entropy of these tests, 32 bytes";
constexpr std::string_view kPlaintext = R"({"login_name":"alice","password":"p","saved_at":1})";

std::string text_of(const crypto::SecretBytes& bytes) { return std::string(bytes.view()); }

TEST(KeyringBlob, OpensOnlyUnderTheSameKeyAndEntropy) {
    const UserKey key = UserKey::generate();
    const Bytes blob = seal_with(key, as_bytes(kPlaintext), as_bytes(kEntropy));

    // Key id, 24-byte nonce, ciphertext as long as the plaintext, 16-byte tag. For the 50 bytes of
    // kPlaintext that is 16 + 24 + 50 + 16 = 106.
    ASSERT_EQ(blob.size(), kKeyIdLen + 24 + kPlaintext.size() + 16);
    EXPECT_TRUE(std::equal(key.id.begin(), key.id.end(), blob.begin()));
    auto opened = open_with(key, blob, as_bytes(kEntropy));
    ASSERT_TRUE(opened);
    EXPECT_EQ(text_of(*opened), kPlaintext);

    // Without entropy it works the same way, and is another key.
    const Bytes plain = seal_with(key, as_bytes(kPlaintext), {});
    ASSERT_TRUE(open_with(key, plain, {}));
    EXPECT_EQ(open_with(key, plain, as_bytes(kEntropy)).error(), Fault::Refused);

    // With the right id but other secret bytes, the comparison of ids cannot tell the keys apart,
    // so the refusal has to come from the cipher. The freshly generated key below differs in its
    // id as well.
    UserKey same_id_other_bytes = UserKey::generate();
    same_id_other_bytes.id = key.id;
    EXPECT_EQ(open_with(UserKey::generate(), blob, as_bytes(kEntropy)).error(), Fault::Refused);
    EXPECT_EQ(open_with(same_id_other_bytes, blob, as_bytes(kEntropy)).error(), Fault::Refused);
    // The last letter differs in case, which is a single bit of the entropy.
    EXPECT_EQ(open_with(key, blob, as_bytes("entropy of these tests, 32 byteS")).error(), Fault::Refused);
}

TEST(KeyringBlob, AnyChangedByteOrTruncationIsRefused) {
    const UserKey key = UserKey::generate();
    const Bytes blob = seal_with(key, as_bytes(kPlaintext), as_bytes(kEntropy));

    struct Case {
        const char* where;
        std::size_t offset;
    };
    // One offset inside each part of the blob. With 106 bytes the nonce fills 16 to 39, the
    // ciphertext 40 to 89 and the tag 90 to 105, so the offsets 3, 21, 47 and 105 each hit the
    // part they name.
    const Case cases[] = {
        {"key id", 3},
        {"nonce", kKeyIdLen + 5},
        {"ciphertext", kKeyIdLen + 24 + 7},
        {"tag", blob.size() - 1},
    };
    for (const auto& c : cases) {
        Bytes changed = blob;
        changed[c.offset] ^= 0x01;
        EXPECT_EQ(open_with(key, changed, as_bytes(kEntropy)).error(), Fault::Refused) << c.where;
    }
    // The shortest possible blob is 16 + 24 + 16 = 56 bytes, for an empty plaintext. 0, 16 and 55
    // bytes fall below that, 55 by one byte; the last size is long enough to be tried but has lost
    // a byte of the tag.
    for (std::size_t size : {std::size_t{0}, kKeyIdLen, kKeyIdLen + 39, blob.size() - 1}) {
        const Bytes cut(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_EQ(open_with(key, cut, as_bytes(kEntropy)).error(), Fault::Refused) << size << " bytes";
    }
}

TEST(KeyringService, SealsAndOpensUnderTheUsersKey) {
    auto blob = seal(as_bytes(kPlaintext), as_bytes(kEntropy));
    ASSERT_TRUE(blob) << blob.error().error;
    // Same plaintext, entropy and user key as the first call, which has made the key if there was
    // none. What differs is the nonce, and with it the ciphertext and tag.
    auto again = seal(as_bytes(kPlaintext), as_bytes(kEntropy));
    ASSERT_TRUE(again);
    EXPECT_NE(*blob, *again);  // a fresh nonce each time

    auto opened = open(*blob, as_bytes(kEntropy));
    ASSERT_TRUE(opened) << opened.error().error;
    EXPECT_EQ(text_of(*opened), kPlaintext);
}

TEST(KeyringService, RefusesWhatTheUsersKeyCannotOpen) {
    auto mine = seal(as_bytes(kPlaintext), as_bytes(kEntropy));
    ASSERT_TRUE(mine);
    Bytes damaged = *mine;
    damaged.back() ^= 0x80;

    struct Case {
        const char* what;
        Bytes blob;
        std::string_view entropy;
    };
    // Each blob is refused for a different reason, yet the caller sees the same fault and message.
    // The 40 bytes of the last case hold the key id and the nonce, and nothing after them.
    const Case cases[] = {
        {"a key the keyring does not hold",
         seal_with(UserKey::generate(), as_bytes(kPlaintext), as_bytes(kEntropy)), kEntropy},
        {"other entropy", *mine, "other entropy, also of 32 bytes."},
        {"damage", damaged, kEntropy},
        {"too short for a key id and a seal", Bytes(mine->begin(), mine->begin() + 40), kEntropy},
    };
    for (const auto& c : cases) {
        auto opened = open(c.blob, as_bytes(c.entropy));
        ASSERT_FALSE(opened) << c.what;
        EXPECT_EQ(opened.error().fault, Fault::Refused) << c.what;
        EXPECT_EQ(opened.error().error.message(),
                  "数据不合法：解不开这份凭据（多半是换了系统账号、换了机器，或者登录密钥环没有解锁）")
            << c.what;
    }
}

// The key is an item of the user's keyring, under our schema, with a label
// that names the program, and its identifier heads every blob.
TEST(KeyringService, KeepsTheKeyAsAnItemOfTheUsersKeyring) {
    // Sealing first makes the key if the keyring has none yet, so this test does not depend on
    // another one having run before it.
    auto blob = seal(as_bytes(kPlaintext), {});
    ASSERT_TRUE(blob);
    const KeyId id = [&] {
        KeyId out{};
        std::copy_n(blob->begin(), kKeyIdLen, out.begin());
        return out;
    }();
    // Two digits for each of the 16 bytes and a final NUL, 33 in all. Each snprintf writes two
    // digits and a NUL, which the next round overwrites.
    char hex[kKeyIdLen * 2 + 1];
    for (std::size_t i = 0; i < kKeyIdLen; ++i) std::snprintf(hex + 2 * i, 3, "%02x", id[i]);

    // Written out here instead of being taken from the code under test, so a change to the schema
    // name or the attribute, which would orphan the keys already stored, fails this test.
    const SecretSchema schema = {
        "zuv.remember.UserKey",
        SECRET_SCHEMA_NONE,
        {{"key-id", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    ASSERT_NE(service, nullptr) << error->message;
    GHashTable* attributes = secret_attributes_build(&schema, "key-id", hex, nullptr);
    // SEARCH_ALL returns all matches instead of the first, which gives the count of one below its
    // meaning: no second item has this id. LOAD_SECRETS fetches the secret along with the item,
    // for secret_item_get_secret() to return.
    GList* items = secret_service_search_sync(
        service, &schema, attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &error);
    ASSERT_EQ(error, nullptr) << error->message;
    ASSERT_EQ(g_list_length(items), 1u);

    auto* item = SECRET_ITEM(items->data);
    gchar* label = secret_item_get_label(item);
    EXPECT_STREQ(label, "ZUV密库：记住密码所用的本机密钥");
    g_free(label);
    SecretValue* value = secret_item_get_secret(item);
    ASSERT_NE(value, nullptr);
    gsize length = 0;
    // The text belongs to `value`, so it is copied into a string before the value is released.
    const gchar* text = secret_value_get(value, &length);
    const std::string key_hex(text, length);
    // 32 key bytes as lower-case hex make 64 digits.
    EXPECT_THAT(key_hex, ::testing::MatchesRegex("[0-9a-f]{64}"));

    secret_value_unref(value);
    // Releases the items along with the list, so `item`, which only borrows from it, must not be
    // used after this.
    g_list_free_full(items, g_object_unref);
    g_hash_table_unref(attributes);
    g_object_unref(service);
}

}  // namespace
}  // namespace zuv::store::remember::keyring
