#include "zuv/store/remember_keyring.hpp"

#include <libsecret/secret.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zuv/crypto/aead.hpp"
#include "zuv/crypto/kdf.hpp"

namespace zuv::store::remember::keyring {

namespace {

constexpr std::string_view kSealText = "系统拒绝加密这份凭据（登录密钥环不可用）";
constexpr std::string_view kOpenText =
    "解不开这份凭据（多半是换了系统账号、换了机器，或者登录密钥环没有解锁）";

// HKDF info prefix of the sealing key; the caller's entropy follows it.
constexpr std::string_view kSealInfoLabel = "zuv.remember.seal-key.v1";
static_assert(kSealInfoLabel.size() == 24);

constexpr const char* kKeyIdAttribute = "key-id";
constexpr const char* kItemLabel = "ZUV密库：记住密码所用的本机密钥";
constexpr const char* kContentType = "text/plain";

const SecretSchema kSchema = {
    "zuv.remember.UserKey",
    SECRET_SCHEMA_NONE,
    {{kKeyIdAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

Failure seal_failure() { return {Fault::Unavailable, StoreError::invalid(std::string(kSealText))}; }
Failure open_failure(Fault fault) { return {fault, StoreError::invalid(std::string(kOpenText))}; }

// ---- GLib ownership ----

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using Ref = std::unique_ptr<T, ObjectUnref>;

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct TableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using TablePtr = std::unique_ptr<GHashTable, TableUnref>;

struct ValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// Takes over a list of object references.
std::vector<Ref<GObject>> take_list(GList* list) {
    std::vector<Ref<GObject>> out;
    for (GList* l = list; l != nullptr; l = l->next) out.emplace_back(G_OBJECT(l->data));
    g_list_free(list);
    return out;
}

// ---- A time limit on every keyring call ----
//
// A Secret Service that takes a call and never answers would keep the caller
// (the main thread) waiting for the bus's own limit of 25 seconds per call.
// Every call of one seal or open shares a cancellable that a watcher thread
// cancels once the limit has passed; a cancelled call fails, and the keyring
// counts as unreachable.

std::atomic<std::int64_t> g_call_limit_ms{kCallLimit.count()};

class CallDeadline {
public:
    CallDeadline() : cancellable_(g_cancellable_new()) {
        const std::chrono::milliseconds limit(g_call_limit_ms.load());
        watcher_ = std::thread([this, limit] {
            std::unique_lock lock(mutex_);
            if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) g_cancellable_cancel(cancellable_);
        });
    }
    ~CallDeadline() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        watcher_.join();
        g_object_unref(cancellable_);
    }
    CallDeadline(const CallDeadline&) = delete;
    CallDeadline& operator=(const CallDeadline&) = delete;

    GCancellable* cancellable() const { return cancellable_; }

private:
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread watcher_;
};

// ---- A Secret Service connection that refuses every prompt ----
//
// libsecret runs the prompts a service asks for through the class of the
// service object. Ours answers each with an error at once, so no operation
// can wait for the user or show a window.

struct NoPromptService {
    SecretService parent;
};
struct NoPromptServiceClass {
    SecretServiceClass parent_class;
};

void set_prompt_refused(GError** error) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "the keyring asked for a prompt");
}

GVariant* refuse_prompt_sync(SecretService*, SecretPrompt*, GCancellable*, const GVariantType*,
                             GError** error) {
    set_prompt_refused(error);
    return nullptr;
}

void refuse_prompt_async(SecretService* self, SecretPrompt*, const GVariantType*, GCancellable* cancellable,
                         GAsyncReadyCallback callback, gpointer user_data) {
    GTask* task = g_task_new(self, cancellable, callback, user_data);
    GError* error = nullptr;
    set_prompt_refused(&error);
    g_task_return_error(task, error);
    g_object_unref(task);
}

GVariant* refuse_prompt_finish(SecretService*, GAsyncResult* result, GError** error) {
    return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

void no_prompt_class_init(gpointer klass, gpointer) {
    auto* service_class = static_cast<SecretServiceClass*>(klass);
    service_class->prompt_sync = refuse_prompt_sync;
    service_class->prompt_async = refuse_prompt_async;
    service_class->prompt_finish = refuse_prompt_finish;
}

GType no_prompt_service_type() {
    static const GType type = g_type_register_static_simple(
        SECRET_TYPE_SERVICE, "ZuvNoPromptSecretService", sizeof(NoPromptServiceClass), no_prompt_class_init,
        sizeof(NoPromptService), nullptr, static_cast<GTypeFlags>(0));
    return type;
}

// A fresh connection with an open session (secrets travel encrypted).
std::optional<Ref<SecretService>> connect(GCancellable* cancellable) {
    GError* raw = nullptr;
    SecretService* service = secret_service_open_sync(no_prompt_service_type(), nullptr,
                                                      SECRET_SERVICE_OPEN_SESSION, cancellable, &raw);
    ErrorPtr error(raw);
    if (service == nullptr) return std::nullopt;
    return Ref<SecretService>(service);
}

// ---- Key items ----

std::string hex_of(const KeyId& id) {
    char text[kKeyIdLen * 2 + 1];
    sodium_bin2hex(text, sizeof text, id.data(), id.size());
    return text;
}

std::optional<KeyId> key_id_of(const char* hex) {
    if (hex == nullptr || std::string_view(hex).size() != kKeyIdLen * 2) return std::nullopt;
    KeyId id{};
    std::size_t written = 0;
    const char* end = nullptr;
    if (sodium_hex2bin(id.data(), id.size(), hex, kKeyIdLen * 2, nullptr, &written, &end) != 0 ||
        written != kKeyIdLen || *end != '\0') {
        return std::nullopt;
    }
    // Our own items use lower-case hex only; anything else is not ours.
    if (hex_of(id) != hex) return std::nullopt;
    return id;
}

// The secret of an item: the key in lower-case hex, as text, which every
// Secret Service keeps unchanged.
bool key_of(std::string_view hex, crypto::SecretArray<kUserKeyLen>& key) {
    std::size_t written = 0;
    const char* end = nullptr;
    return hex.size() == kUserKeyLen * 2 &&
           sodium_hex2bin(key.data(), kUserKeyLen, hex.data(), hex.size(), nullptr, &written, &end) == 0 &&
           written == kUserKeyLen && end == hex.data() + hex.size();
}

struct FoundKey {
    UserKey key;
    guint64 created = 0;
};

// What a search of our items showed.
struct Search {
    std::vector<FoundKey> keys;  // unlocked items holding a well-formed key
    bool locked = false;         // some item could not be read without unlocking
};

// Searches our items, all of them or the one of `id`, reading the secrets of
// unlocked items. Nothing is unlocked.
std::optional<Search> search(SecretService* service, const std::optional<KeyId>& id,
                             GCancellable* cancellable) {
    const std::string hex = id ? hex_of(*id) : std::string();
    TablePtr attributes(id ? secret_attributes_build(&kSchema, kKeyIdAttribute, hex.c_str(), nullptr)
                           : secret_attributes_build(&kSchema, nullptr));
    if (!attributes) return std::nullopt;

    GError* raw = nullptr;
    GList* list = secret_service_search_sync(
        service, &kSchema, attributes.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), cancellable, &raw);
    ErrorPtr error(raw);
    auto items = take_list(list);
    if (error) return std::nullopt;

    Search found;
    for (const auto& object : items) {
        auto* item = SECRET_ITEM(object.get());
        if (secret_item_get_locked(item)) {
            found.locked = true;
            continue;
        }
        ValuePtr value(secret_item_get_secret(item));
        if (!value) {  // unlocked, yet its secret did not come: treat as not readable now
            found.locked = true;
            continue;
        }
        TablePtr item_attributes(secret_item_get_attributes(item));
        const auto item_id =
            key_id_of(static_cast<const char*>(g_hash_table_lookup(item_attributes.get(), kKeyIdAttribute)));
        gsize length = 0;
        const gchar* secret_text = secret_value_get(value.get(), &length);
        FoundKey key;
        if (!item_id || secret_text == nullptr || !key_of({secret_text, length}, key.key.key))
            continue;  // not ours
        key.key.id = *item_id;
        key.created = secret_item_get_created(item);
        found.keys.push_back(std::move(key));
    }
    return found;
}

// Whether any collection of the service is locked (or cannot be listed).
bool any_collection_locked(SecretService* service, GCancellable* cancellable) {
    GError* raw = nullptr;
    const bool loaded = secret_service_load_collections_sync(service, cancellable, &raw);
    ErrorPtr error(raw);
    if (!loaded) return true;
    for (const auto& object : take_list(secret_service_get_collections(service))) {
        if (secret_collection_get_locked(SECRET_COLLECTION(object.get()))) return true;
    }
    return false;
}

// Makes a new key and stores it in the default collection, which must exist
// and be unlocked (making or unlocking one would need the user).
std::optional<UserKey> create_key(SecretService* service, GCancellable* cancellable) {
    GError* raw = nullptr;
    Ref<SecretCollection> collection(secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, &raw));
    ErrorPtr error(raw);
    if (!collection || secret_collection_get_locked(collection.get())) return std::nullopt;

    UserKey key = UserKey::generate();
    const std::string hex = hex_of(key.id);
    TablePtr attributes(secret_attributes_build(&kSchema, kKeyIdAttribute, hex.c_str(), nullptr));
    char secret[kUserKeyLen * 2 + 1];
    sodium_bin2hex(secret, sizeof secret, key.key.data(), kUserKeyLen);
    ValuePtr value(secret_value_new(secret, kUserKeyLen * 2, kContentType));  // copies into its own memory
    crypto::wipe(secret, sizeof secret);
    if (!attributes || !value) return std::nullopt;

    raw = nullptr;
    Ref<SecretItem> item(secret_item_create_sync(collection.get(), &kSchema, attributes.get(), kItemLabel,
                                                 value.get(), SECRET_ITEM_CREATE_NONE, cancellable, &raw));
    error.reset(raw);
    if (!item) return std::nullopt;
    return key;
}

std::optional<crypto::SecretArray<32>> sealing_key(const UserKey& key, crypto::ByteView entropy) {
    crypto::Bytes info(kSealInfoLabel.begin(), kSealInfoLabel.end());
    info.insert(info.end(), entropy.begin(), entropy.end());
    crypto::SecretArray<32> derived;
    if (!crypto::kdf::hkdf({}, key.key.bytes(), info, derived.bytes())) return std::nullopt;
    return derived;
}

}  // namespace

void testing::set_call_limit(std::chrono::milliseconds limit) { g_call_limit_ms.store(limit.count()); }

UserKey UserKey::generate() {
    UserKey key;
    crypto::fill_random(key.id);
    crypto::fill_random(key.key.bytes());
    return key;
}

crypto::Bytes seal_with(const UserKey& key, crypto::ByteView data, crypto::ByteView entropy) {
    auto derived = sealing_key(key, entropy);
    // HKDF to 32 bytes and XChaCha20-Poly1305 over a few kilobytes cannot fail.
    if (!derived) return {};
    auto sealed = crypto::aead::seal(derived->bytes(), data, key.id);
    if (!sealed) return {};
    crypto::Bytes blob(key.id.begin(), key.id.end());
    blob.insert(blob.end(), sealed->begin(), sealed->end());
    return blob;
}

std::expected<crypto::SecretBytes, Fault> open_with(const UserKey& key, crypto::ByteView blob,
                                                    crypto::ByteView entropy) {
    if (blob.size() < kKeyIdLen + crypto::aead::kOverhead ||
        !std::equal(key.id.begin(), key.id.end(), blob.begin())) {
        return std::unexpected(Fault::Refused);
    }
    auto derived = sealing_key(key, entropy);
    if (!derived) return std::unexpected(Fault::Refused);
    auto opened = crypto::aead::open(derived->bytes(), blob.subspan(kKeyIdLen), key.id);
    if (!opened) return std::unexpected(Fault::Refused);
    return std::move(*opened);
}

std::expected<crypto::Bytes, Failure> seal(crypto::ByteView data, crypto::ByteView entropy) {
    const CallDeadline deadline;
    auto service = connect(deadline.cancellable());
    if (!service) return std::unexpected(seal_failure());
    auto found = search(service->get(), std::nullopt, deadline.cancellable());
    if (!found) return std::unexpected(seal_failure());

    std::optional<UserKey> fresh;
    const UserKey* key = nullptr;
    if (!found->keys.empty()) {
        // Two processes may each have made a key on first use; blobs name their
        // key, so any one will do: take the oldest, for a stable choice.
        const auto oldest =
            std::min_element(found->keys.begin(), found->keys.end(), [](const auto& a, const auto& b) {
                return a.created != b.created ? a.created < b.created : a.key.id < b.key.id;
            });
        key = &oldest->key;
    } else if (found->locked) {
        // The user's key exists but is locked away: a second key would only
        // hide it.
        return std::unexpected(seal_failure());
    } else {
        fresh = create_key(service->get(), deadline.cancellable());
        if (!fresh) return std::unexpected(seal_failure());
        key = &*fresh;
    }

    crypto::Bytes blob = seal_with(*key, data, entropy);
    if (blob.empty()) return std::unexpected(seal_failure());
    return blob;
}

std::expected<crypto::SecretBytes, Failure> open(crypto::ByteView blob, crypto::ByteView entropy) {
    if (blob.size() < kKeyIdLen + crypto::aead::kOverhead)
        return std::unexpected(open_failure(Fault::Refused));
    KeyId id{};
    std::copy_n(blob.begin(), kKeyIdLen, id.begin());

    const CallDeadline deadline;
    auto service = connect(deadline.cancellable());
    if (!service) return std::unexpected(open_failure(Fault::Unavailable));
    auto found = search(service->get(), id, deadline.cancellable());
    if (!found) return std::unexpected(open_failure(Fault::Unavailable));

    for (const auto& candidate : found->keys) {
        if (auto opened = open_with(candidate.key, blob, entropy)) return std::move(*opened);
    }
    if (!found->keys.empty()) return std::unexpected(open_failure(Fault::Refused));
    // No readable item of that key. It is gone for good only if nothing is
    // hidden behind a lock.
    if (found->locked || any_collection_locked(service->get(), deadline.cancellable())) {
        return std::unexpected(open_failure(Fault::Unavailable));
    }
    return std::unexpected(open_failure(Fault::Refused));
}

}  // namespace zuv::store::remember::keyring
