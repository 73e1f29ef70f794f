// A scripted Backend for the client's tests: every call is logged with its
// arguments, and answered with the next reply the test queued for that
// operation (an unscripted call fails with Unreachable "unscripted <name>").
// The token follows the real client's rules: sign-in and registration adopt
// the answer's token, a completed recovery drops it.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zuv/client/http.hpp"
#include "zuv/store/sync.hpp"

namespace zuv::client::testing {

// Arguments are kept as text, numbers included, so a test can compare them without a type for each
// operation.
struct Call {
    std::string name;
    std::vector<std::string> args;
};

// An operation first logs itself, then takes the front of its answer queue, and a successful
// answer may change the token. Queues are separate, so answers must be in order within one
// operation but not across operations.
class FakeBackend : public Backend {
public:
    explicit FakeBackend(std::string base_url = "https://vault.example") : base_url_(std::move(base_url)) {}

    // ---- the script
    std::deque<HttpResult<AuthResponse>> register_answers;
    std::deque<HttpResult<AuthResponse>> login_answers;
    std::deque<HttpResult<std::string>> salt_answers;
    std::deque<HttpResult<std::int64_t>> put_recovery_answers;
    std::deque<HttpResult<RedeemedRecovery>> redeem_answers;
    std::deque<HttpResult<void>> change_auth_answers;
    std::deque<HttpResult<void>> complete_recovery_answers;
    std::deque<HttpResult<std::vector<DeviceView>>> devices_answers;
    std::deque<HttpResult<void>> revoke_answers;
    // These three operations report `SyncResult`, so an unscripted call here fails as a sync
    // network error and not as an `HttpError`.
    std::deque<store::sync::SyncResult<store::sync::dto::PullResponse>> pull_answers;
    std::deque<store::sync::SyncResult<store::sync::dto::PushResponse>> push_answers;
    std::deque<store::sync::SyncResult<store::sync::dto::StateResponse>> state_answers;

    // Runs at the start of every call with its name (a test may block here).
    std::function<void(std::string_view name)> on_call;

    // ---- what happened
    std::vector<Call> calls;
    // Holds the full changes of each push, because the call log keeps just their number.
    std::vector<std::vector<store::RecordChange>> pushed;

    std::vector<std::string> call_names() const {
        std::vector<std::string> names;
        for (const auto& call : calls) names.push_back(call.name);
        return names;
    }
    // Searches from the newest call back and gives nullptr when the name was never logged. The
    // pointer goes into `calls`, so a later call may invalidate it.
    const Call* last(std::string_view name) const {
        for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
            if (it->name == name) return &*it;
        }
        return nullptr;
    }

    // ---- Backend
    const std::string& base_url() const override { return base_url_; }
    void set_token(std::optional<std::string> token) override { token_ = std::move(token); }
    // The view points into `token_`, so it must not be kept past a call that replaces or drops the
    // token.
    std::optional<std::string_view> token() const override {
        if (!token_) return std::nullopt;
        return std::string_view(*token_);
    }

    HttpResult<AuthResponse> register_(const RegisterFields& f, const DeviceInfo& device) override {
        // Of the device just the uuid is logged, as the last argument.
        log("register", {std::string(f.login_name), std::string(f.kdf_salt), std::string(f.auth_hash),
                         std::string(f.wrap_salt), std::string(f.key_commit), std::string(f.commit_tag),
                         std::string(f.platform), device.device_uuid});
        auto answer = next(register_answers, "register");
        // The token changes on success alone; a failed registration leaves the earlier one in
        // place.
        if (answer) token_ = answer->token;
        return answer;
    }
    HttpResult<AuthResponse> login(std::string_view login_name, std::string_view auth_hash,
                                   const DeviceInfo& device) override {
        log("login", {std::string(login_name), std::string(auth_hash), device.device_uuid});
        auto answer = next(login_answers, "login");
        if (answer) token_ = answer->token;
        return answer;
    }
    HttpResult<std::string> recovery_salt(std::optional<std::string_view> login_name) override {
        log("recovery_salt", {login_name ? std::string(*login_name) : std::string("<none>")});
        return next(salt_answers, "recovery_salt");
    }
    HttpResult<std::int64_t> put_recovery(std::string_view proof, std::string_view rec_salt,
                                          std::string_view rec_commit) override {
        // The token is logged as the last argument, so a test can check which session the call was
        // made under.
        log("put_recovery",
            {std::string(proof), std::string(rec_salt), std::string(rec_commit), token_or_none()});
        return next(put_recovery_answers, "put_recovery");
    }
    HttpResult<RedeemedRecovery> redeem_recovery(std::string_view login_name, std::string_view proof,
                                                 const DeviceInfo& device) override {
        log("redeem_recovery", {std::string(login_name), std::string(proof), device.device_uuid});
        auto answer = next(redeem_answers, "redeem_recovery");
        // The caller's proof replaces whatever the scripted answer held, so a test can queue an
        // answer without knowing the proof in advance.
        if (answer) answer->proof = std::string(proof);
        return answer;
    }
    HttpResult<void> change_auth(const ChangeAuthFields& f) override {
        log("change_auth", {std::string(f.login_name), std::string(f.auth_hash), std::string(f.new_auth_hash),
                            std::string(f.new_kdf_salt), std::string(f.new_wrap_salt),
                            std::string(f.new_key_commit), std::string(f.new_commit_tag)});
        return next(change_auth_answers, "change_auth");
    }
    HttpResult<void> complete_recovery(const CompleteRecoveryFields& f) override {
        // Logging comes before the token is dropped, so the record shows the token the call was
        // made with.
        log("complete_recovery",
            {std::string(f.new_auth_hash), std::string(f.new_kdf_salt), std::string(f.new_wrap_salt),
             std::string(f.new_key_commit), std::string(f.new_commit_tag), token_or_none()});
        auto answer = next(complete_recovery_answers, "complete_recovery");
        // A failed completion keeps the token, so the call can be repeated under the same session.
        if (answer) token_.reset();
        return answer;
    }
    HttpResult<std::vector<DeviceView>> devices() override {
        log("devices", {});
        return next(devices_answers, "devices");
    }
    HttpResult<void> revoke_device(std::int64_t device_id) override {
        log("revoke_device", {std::to_string(device_id)});
        return next(revoke_answers, "revoke_device");
    }

    store::sync::SyncResult<store::sync::dto::PullResponse> pull(std::int64_t since,
                                                                 std::uint32_t limit) override {
        log("pull", {std::to_string(since), std::to_string(limit)});
        return next_sync(pull_answers, "pull");
    }
    store::sync::SyncResult<store::sync::dto::PushResponse> push(
        const std::vector<store::RecordChange>& changes) override {
        log("push", {std::to_string(changes.size())});
        // The changes are stored before an answer is taken, so a push that fails, even an
        // unscripted one, still shows what was sent.
        pushed.push_back(changes);
        return next_sync(push_answers, "push");
    }
    store::sync::SyncResult<store::sync::dto::StateResponse> state() override {
        log("state", {});
        return next_sync(state_answers, "state");
    }

private:
    void log(std::string name, std::vector<std::string> args) {
        // The hook runs before the call is recorded, so a call blocked in it does not appear in
        // `calls` yet. It must also come before the next line, which moves `name` away.
        if (on_call) on_call(name);
        calls.push_back({std::move(name), std::move(args)});
    }
    std::string token_or_none() const { return token_ ? *token_ : std::string("<none>"); }

    // Takes the front answer, failures included, and removes it, so each queued answer serves one
    // call. With two logins queued, the third fails with "unscripted login".
    template <class T>
    static HttpResult<T> next(std::deque<HttpResult<T>>& answers, std::string_view name) {
        if (answers.empty())
            return std::unexpected(HttpError::unreachable("unscripted " + std::string(name)));
        auto answer = std::move(answers.front());
        answers.pop_front();
        return answer;
    }
    // Works like `next`, but its own failure is a `SyncError`, the error type that the sync
    // operations return.
    template <class T>
    static store::sync::SyncResult<T> next_sync(std::deque<store::sync::SyncResult<T>>& answers,
                                                std::string_view name) {
        if (answers.empty())
            return std::unexpected(store::sync::SyncError::network("unscripted " + std::string(name)));
        auto answer = std::move(answers.front());
        answers.pop_front();
        return answer;
    }

    std::string base_url_;
    // Empty until a test sets it or a sign-in or registration succeeds.
    std::optional<std::string> token_;
};

}  // namespace zuv::client::testing
