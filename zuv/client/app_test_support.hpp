/*
 * Lets a test steer an application state from outside: it queues fake backends, builds matching
 * keys, sessions and sealed records, and reads back what was stored. A test usually installs a
 * session, calls `bind()`, adds backends and then runs a pass. The pieces fit because they share
 * defaults: the same address, the login name "alice" and key version 1 appear in the session, the
 * binding and the fixture's state.
 */
#pragma once

// The scripted backend factory, payload helpers and state fixture shared by
// the application state tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zuv/client/app.hpp"
#include "zuv/client/fake_backend.hpp"
#include "zuv/crypto/record.hpp"

namespace zuv::client::testing {

namespace dto = store::sync::dto;

// Hands out the backends the test prepared, in order, each for the address
// it was prepared for; any other address gets a fresh unscripted backend.
struct ScriptedFactory {
    // `create` and `add` both take the mutex, so backends can be queued while the state asks for
    // one from another thread.
    struct Script {
        std::mutex mutex;
        std::deque<std::unique_ptr<FakeBackend>> ready;
        std::vector<std::string> asked_for;
        std::optional<CommandError> failure;
    };
    // Copying the factory copies this pointer and not the script, so a copy sees backends queued
    // later through the original.
    std::shared_ptr<Script> script = std::make_shared<Script>();

    std::expected<BackendBox, CommandError> create(std::string_view server_url) const {
        std::lock_guard lock(script->mutex);
        // The address is logged before the failure check, so a refused request is recorded too.
        script->asked_for.emplace_back(server_url);
        if (script->failure) return std::unexpected(*script->failure);
        // Just the front of the queue is looked at. A backend prepared for address A therefore
        // stays there while B is asked for, and holds back those queued behind it.
        if (script->ready.empty() || script->ready.front()->base_url() != server_url)
            return BackendBox(std::make_unique<FakeBackend>(std::string(server_url)));
        BackendBox next = std::move(script->ready.front());
        script->ready.pop_front();
        return next;
    }
    // The reference points to the heap object, so it survives changes to the queue and the move
    // out in `create`. It ends when whoever took the backend destroys it.
    FakeBackend& add(std::string base_url = "https://vault.example") {
        std::lock_guard lock(script->mutex);
        script->ready.push_back(std::make_unique<FakeBackend>(std::move(base_url)));
        return *script->ready.back();
    }
};

using TestState = BasicAppState<ScriptedFactory>;

inline crypto::VaultKey key_of(std::uint8_t byte) {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(byte);
    return crypto::VaultKey::from_bytes(bytes);
}

// The key is cloned, so the caller keeps its own. Passing `std::nullopt` gives a signed-in session
// without a token.
inline Session session_for(const crypto::VaultKey& key, std::optional<std::string> token = "tok") {
    auto session = Session::with_key_version("alice", "https://vault.example", key.clone(), 1);
    if (token) session.set_token(*token);
    return session;
}

inline crypto::EntryPayload entry(std::string uuid, std::string title) {
    crypto::EntryPayload payload;
    payload.uuid = std::move(uuid);
    payload.kind = crypto::EntryKind::Login;
    payload.title = std::move(title);
    payload.notes = "some notes";
    return payload;
}

// The sealed bytes are base64 text here, as the server sends them, while `patch_for` keeps them
// raw for the store. The time is 1000 against 2000 there, so a local patch is the newer of the two
// unless a test changes it.
inline dto::ServerRecord server_record(const crypto::VaultKey& key, const crypto::EntryPayload& payload,
                                       std::int64_t version, std::int64_t seq) {
    auto sealed = *crypto::record::seal_payload(key, payload);
    return dto::ServerRecord{.record_uuid = payload.uuid,
                             .kind = "login",
                             .payload = store::sync::encode_base64(sealed),
                             .version = version,
                             .updated_at = 1000,
                             .deleted = false,
                             .server_seq = seq};
}

inline store::RecordPatch patch_for(const crypto::VaultKey& key, const crypto::EntryPayload& payload) {
    return store::RecordPatch{.updated_at = 2000,
                              .record_uuid = payload.uuid,
                              .kind = "login",
                              .payload = *crypto::record::seal_payload(key, payload),
                              .search_text = payload.search_blob(),
                              .deleted = false};
}

class AppStateTest : public ::testing::Test {
protected:
    // A new in-memory store for each test keeps accounts and broken locks from leaking into the
    // next one.
    void SetUp() override {
        state_.emplace("https://vault.example", std::move(*store::Store::open_in_memory()), factory_);
    }

    TestState& state() { return *state_; }
    // The guard from `store()` is a temporary, released at the end of this statement, and the meta
    // is returned by value, so the caller holds no lock afterwards.
    store::Meta meta() { return *(*state().store())->meta(); }
    void bind() {
        // This guard keeps the store locked until `bind()` returns.
        auto store = state().store();
        ASSERT_TRUE((*store)->save_account(store::AccountBinding{.server_url = "https://vault.example",
                                                                 .login_name = "alice",
                                                                 .wrap_salt = "ws",
                                                                 .key_commit = "kc",
                                                                 .commit_tag = "ct",
                                                                 .account_id = 7,
                                                                 .device_id = 3,
                                                                 .key_version = 1}));
    }
    void set_meta(std::string_view key, std::string_view value) {
        ASSERT_TRUE((*state().store())->set_meta(key, value));
    }

    ScriptedFactory factory_;
    std::optional<TestState> state_;
    crypto::VaultKey key_ = key_of(0x5A);
};

}  // namespace zuv::client::testing
