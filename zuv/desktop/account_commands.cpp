#include "zuv/desktop/account_commands.hpp"

#include <utility>

#include "zuv/client/account.hpp"
#include "zuv/crypto/kdf.hpp"
#include "zuv/crypto/recovery.hpp"
#include "zuv/desktop/startup.hpp"
#include "zuv/json/try.hpp"
#include "zuv/store/remember.hpp"

namespace zuv::desktop::commands {

namespace {

using client::AppState;
using client::CommandError;
using client::FlowResult;
using client::Session;
using client::StatusDto;
using client::VaultSession;

CommandError error_of(const store::StoreError& e) { return CommandError::from(e); }
CommandError error_of(const client::HttpError& e) { return CommandError::from(e); }

// The device identifier, under the store lock taken and released here.
Result<std::string> device_uuid(AppState& state) {
    ZUV_TRY_ASSIGN(auto store, state.store());
    ZUV_TRY_ASSIGN(auto uuid, store->device_uuid(), error_of);
    return uuid;
}

// Signing in, steps 1 to 5: the client, then the flow under the store lock
// with the device identifier read under that same lock.
template <class Flow>
Result<Session> sign_in(AppState& state, Flow&& flow) {
    ZUV_TRY_ASSIGN(auto backend, state.client());
    ZUV_TRY_ASSIGN(auto store, state.store());
    ZUV_TRY_ASSIGN(auto uuid, store->device_uuid(), error_of);
    return std::forward<Flow>(flow)(*backend, *store, uuid);
}

Result<StatusDto> install_and_report(AppState& state, Session session) {
    ZUV_TRY(state.set_session(std::move(session)));
    return build_status(state);
}

// The session's login name and key version, copied under the session lock.
struct SessionNames {
    std::string login_name;
    std::int64_t key_version = 0;
};

Result<SessionNames> session_names(AppState& state) {
    return state.with_session([](Session& s) { return SessionNames{s.login_name(), s.key_version()}; });
}

// The flow's copy of the session: the current address of the state, not the
// session's.
Result<VaultSession> vault_session(AppState& state, const SessionNames& names,
                                   const std::string& server_url) {
    return state.with_vault_key([&](const crypto::VaultKey& key) {
        return VaultSession{names.login_name, server_url, names.key_version, key.clone()};
    });
}

// After a re-wrap: the session takes the client's new token and the next key
// version. A session that went away meanwhile does not hide the flow's
// result, which holds the only copy of the new recovery code. Both are taken
// only from the server the session signed in to: a session bound to another
// address keeps its own token, since it sends it to that address alone, and
// with it the key version that its server holds.
void adopt_rewrap(AppState& state, const client::Backend& backend, std::int64_t key_version) {
    (void)state.with_session([&](Session& s) {
        auto token = backend.token();
        if (!token || backend.base_url() != s.server_url()) return;
        s.set_token(std::string(*token));
        s.set_key_version(key_version + 1);
    });
}

// After the master password of `login_name` changed: a password remembered
// here for that account takes the new one, sealed as before. One that cannot
// be given it (it no longer opens, or the new one cannot be saved) is deleted
// rather than left to fail at the next remembered sign-in. Another account's
// stays as it is.
void follow_remembered(std::string_view login_name, std::string_view new_password) {
    const auto dir = data_dir();
    if (!store::remember::exists(dir)) return;
    if (auto remembered = store::remember::load(dir)) {
        auto theirs = crypto::kdf::normalize_login_name(remembered->login_name);
        auto ours = crypto::kdf::normalize_login_name(login_name);
        if (!theirs || !ours || *theirs != *ours) return;
        if (store::remember::save(dir, remembered->login_name, new_password)) return;
    }
    store::remember::clear(dir);
}

// The password change and the recovery completion share their steps.
template <class Flow>
Result<client::PasswordChangeResult> rewrap(AppState& state, const SessionNames& names,
                                            const std::string& url, Flow&& flow) {
    ZUV_TRY_ASSIGN(auto uuid, device_uuid(state));
    ZUV_TRY_ASSIGN(auto backend, state.client());
    ZUV_TRY_ASSIGN(auto vault, vault_session(state, names, url));
    Result<client::PasswordChangeResult> result;
    {
        ZUV_TRY_ASSIGN(auto store, state.store());
        result = std::forward<Flow>(flow)(*backend, *store, vault, uuid);
    }
    if (result) adopt_rewrap(state, *backend, names.key_version);
    return result;
}

}  // namespace

std::string remembered_login_failed(std::string_view reason) {
    return "用记住的密码登录失败（" + std::string(reason) +
           "）—— 这台机器上记住的那一份已经删掉了，请手动输一次密码";
}

std::string cannot_remember(std::string_view reason) { return "记不住这次登录：" + std::string(reason); }

Result<StatusDto> build_status(AppState& state) {
    ZUV_TRY_ASSIGN(auto policy, state.poll_policy());
    StatusDto status;
    status.poll_interval_secs = policy.interval_secs();
    status.unlocked = state.is_unlocked();
    {
        ZUV_TRY_ASSIGN(auto store, state.store());
        store::Store& s = *store;
        ZUV_TRY_ASSIGN(auto meta, s.meta(), error_of);
        ZUV_TRY_ASSIGN(status.entries, s.live_count(), error_of);
        ZUV_TRY_ASSIGN(status.pending, s.dirty_count(), error_of);
        ZUV_TRY_ASSIGN(status.conflicts, s.conflict_count(), error_of);
        ZUV_TRY_ASSIGN(status.server_url, state.server_url());
        status.login_name = meta.login_name.value_or("");
        status.bound =
            meta.account_id.has_value() && meta.wrap_salt.has_value() && meta.key_commit.has_value();
        status.last_sync_at = meta.last_sync_at;
        status.self_test = switch_on(kSelfTestSwitch);
    }
    return status;
}

Result<StatusDto> status(AppState& state) { return build_status(state); }

Result<StatusDto> lock(AppState& state) {
    ZUV_TRY(state.lock());
    return build_status(state);
}

Result<StatusDto> set_server_url(AppState& state, std::string_view url) {
    ZUV_TRY(state.set_server_url(url));
    return build_status(state);
}

Result<StatusDto> set_poll_interval(AppState& state, std::uint64_t seconds) {
    ZUV_TRY(state.set_poll_interval(seconds));
    return build_status(state);
}

Result<StatusDto> register_(AppState& state, std::string_view login_name, std::string_view password,
                            std::string_view recovery_code) {
    ZUV_TRY_ASSIGN(
        auto session,
        sign_in(state, [&](client::Backend& backend, store::Store& store, const std::string& uuid) {
            return client::account::register_(backend, store, login_name, password, recovery_code, uuid);
        }));
    return install_and_report(state, std::move(session));
}

Result<StatusDto> login(AppState& state, std::string_view login_name, std::string_view password) {
    ZUV_TRY_ASSIGN(auto session, sign_in(state, [&](client::Backend& backend, store::Store& store,
                                                    const std::string& uuid) {
                       return client::account::login(backend, store, login_name, password, uuid);
                   }));
    return install_and_report(state, std::move(session));
}

Result<RememberedDto> remember_password(std::string_view login_name, std::string_view password) {
    const auto dir = data_dir();
    if (auto saved = store::remember::save(dir, login_name, password); !saved)
        return std::unexpected(CommandError(cannot_remember(saved.error().message())));
    auto read = store::remember::load(dir);
    if (!read) return std::unexpected(CommandError(std::string(kRememberedReadBackFailed)));
    return RememberedDto{std::move(read->login_name), read->saved_at};
}

Result<StatusDto> login_with_remembered(AppState& state) {
    const auto dir = data_dir();
    auto remembered = store::remember::load(dir);
    if (!remembered) return std::unexpected(CommandError(std::string(kNothingRemembered)));
    ZUV_TRY_ASSIGN(auto backend, state.client());
    FlowResult<Session> session = std::unexpected(CommandError(""));
    {
        ZUV_TRY_ASSIGN(auto store, state.store());
        ZUV_TRY_ASSIGN(auto uuid, store->device_uuid(), error_of);
        session = client::account::login(*backend, *store, remembered->login_name,
                                         remembered->password.expose(), uuid);
    }
    if (!session) {
        store::remember::clear(dir);
        return std::unexpected(CommandError(remembered_login_failed(session.error().message())));
    }
    return install_and_report(state, std::move(*session));
}

bool forget_password() {
    const auto dir = data_dir();
    const bool existed = store::remember::exists(dir);
    store::remember::clear(dir);
    return existed;
}

std::optional<RememberedDto> remembered_login() {
    auto remembered = store::remember::load(data_dir());
    if (!remembered) return std::nullopt;
    return RememberedDto{std::move(remembered->login_name), remembered->saved_at};
}

Result<client::PasswordChangeResult> change_password(AppState& state, std::string_view old_password,
                                                     std::string_view new_password) {
    ZUV_TRY_ASSIGN(auto url, state.server_url());
    ZUV_TRY_ASSIGN(auto names, session_names(state));
    auto changed = rewrap(state, names, url,
                          [&](client::Backend& backend, store::Store& store, const VaultSession& vault,
                              const std::string& uuid) {
                              return client::account::change_password(backend, store, vault, old_password,
                                                                      new_password, uuid);
                          });
    if (changed) follow_remembered(names.login_name, new_password);
    return changed;
}

Result<StatusDto> open_vault_with_recovery(AppState& state, std::string_view login_name,
                                           std::string_view recovery_code) {
    ZUV_TRY_ASSIGN(auto uuid, device_uuid(state));
    ZUV_TRY_ASSIGN(auto backend, state.client());
    FlowResult<client::account::RecoveryOpened> opened = std::unexpected(CommandError(""));
    {
        ZUV_TRY_ASSIGN(auto store, state.store());
        opened = client::account::open_with_recovery(*backend, *store, login_name, recovery_code, uuid);
    }
    if (!opened) return std::unexpected(std::move(opened.error()));
    Session session = Session::with_key_version(std::string(login_name), backend->base_url(),
                                                std::move(opened->vault_key), opened->key_version);
    session.set_recovery_token(std::move(opened->token));
    return install_and_report(state, std::move(session));
}

Result<client::PasswordChangeResult> complete_recovery(AppState& state, std::string_view new_password) {
    ZUV_TRY_ASSIGN(auto names, session_names(state));
    ZUV_TRY_ASSIGN(auto url, state.server_url());
    auto completed =
        rewrap(state, names, url,
               [&](client::Backend& backend, store::Store& store, const VaultSession& vault,
                   const std::string& uuid) {
                   return client::account::complete_recovery(backend, store, vault, new_password, uuid);
               });
    if (!completed) return completed;
    follow_remembered(names.login_name, new_password);
    // The session now holds a sign-in token and the vault is bound: the poll
    // thread, which found nothing to do for the recovery alone, runs the
    // first pass now rather than at the end of its wait.
    state.poll().wake();
    return completed;
}

Result<std::string> regenerate_recovery(AppState& state) {
    ZUV_TRY_ASSIGN(auto names, session_names(state));
    ZUV_TRY_ASSIGN(auto url, state.server_url());
    ZUV_TRY_ASSIGN(auto backend, state.client());
    ZUV_TRY_ASSIGN(auto vault, vault_session(state, names, url));
    return client::account::regenerate_recovery(*backend, vault);
}

std::string generate_recovery_code() { return crypto::RecoveryCode::generate().to_display(); }

Result<std::vector<DeviceDto>> devices(AppState& state) {
    ZUV_TRY_ASSIGN(auto backend, state.client());
    ZUV_TRY_ASSIGN(auto listed, backend->devices(), error_of);
    std::vector<DeviceDto> out;
    out.reserve(listed.size());
    for (const auto& d : listed) out.push_back(to_device(d));
    return out;
}

Result<void> revoke_device(AppState& state, std::int64_t device_id) {
    ZUV_TRY_ASSIGN(auto backend, state.client());
    ZUV_TRY(backend->revoke_device(device_id), error_of);
    return {};
}

std::string self_test_line(const nlohmann::json& report) {
    return "[selftest] " + report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void report_self_test(const nlohmann::json& report) { print_line(self_test_line(report)); }

Result<std::optional<client::FlowPlan>> flow_test_plan() {
    ZUV_TRY_ASSIGN(auto plan, client::FlowPlan::from_env(), CommandError);
    return plan;
}

}  // namespace zuv::desktop::commands
