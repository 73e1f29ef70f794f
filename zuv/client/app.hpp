// The one shared state of the running application: the server address, the
// one store, the session and the poll gate, each under its own lock, and the
// factory that makes a server backend on demand.
//
// The locks nest in one order only: the pass lock (held by a whole sync
// pass; a manual sync only tries it), then the session lock, then the store
// lock. The address lock and
// the poll-clock lock are innermost: held only to copy, replace, record or
// wait, never with another lock taken inside. A lock whose holder failed is
// broken for good; the operations answer "内部状态锁坏了".
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "zuv/client/account.hpp"
#include "zuv/client/command_error.hpp"
#include "zuv/client/http.hpp"
#include "zuv/client/poll.hpp"
#include "zuv/client/session.hpp"
#include "zuv/client/sync.hpp"
#include "zuv/json/try.hpp"
#include "zuv/store/store.hpp"
#include "zuv/store/sync.hpp"

namespace zuv::client {

inline constexpr std::string_view kLockBroken = "内部状态锁坏了";
inline constexpr std::string_view kLocked = "还没有解锁";
inline constexpr std::string_view kEmptyServerUrl = "服务端地址不能为空";
inline constexpr std::string_view kBadServerUrl = "服务端地址必须是 https（本地开发可以是 http://127.0.0.1）";

// The interval when the setting is absent or unreadable.
inline constexpr std::uint64_t kDefaultPollIntervalSecs = 20;

// The server-address rule: white space trimmed and every trailing "/"
// removed, then either "https://" with a host, or plain http to exactly
// 127.0.0.1 (nothing or a path after it, or ":" and a port of digits, then
// nothing, a path, a query or a fragment). Gives the address to store and
// use.
std::expected<std::string, CommandError> check_server_url(std::string_view text);

// The interval stored under "poll_interval_secs": after trimming, an
// optional "+" and decimal digits within the unsigned 64-bit range, else
// absent.
std::optional<std::uint64_t> parse_poll_interval(std::string_view text);

// The status record the commands answer with.
struct StatusDto {
    bool unlocked = false;
    std::string login_name{};
    bool bound = false;
    std::int64_t entries = 0;
    std::int64_t pending = 0;
    std::int64_t conflicts = 0;
    std::string server_url{};
    std::int64_t last_sync_at = 0;
    std::uint64_t poll_interval_secs = 0;
    bool self_test = false;

    // Compact JSON, keys in the order of the members.
    std::string serialize() const;
    friend bool operator==(const StatusDto&, const StatusDto&) = default;
};

using BackendBox = std::unique_ptr<Backend>;

// Makes a backend for a server address.
template <class F>
concept BackendFactory = requires(const F& factory, std::string_view server_url) {
    { factory.create(server_url) } -> std::same_as<std::expected<BackendBox, CommandError>>;
};

// The application's factory: a BackendClient for the address.
struct RealBackendFactory {
    std::expected<BackendBox, CommandError> create(std::string_view server_url) const;
};

namespace detail {
inline CommandError command_error_of(CommandError e) { return e; }
inline CommandError command_error_of(const store::StoreError& e) { return CommandError::from(e); }
inline CommandError command_error_of(const crypto::CryptoError& e) { return CommandError::from(e); }
inline CommandError command_error_of(const HttpError& e) { return CommandError::from(e); }

// What a function run under the state's locks gives, as a FlowResult: its
// value, its expected value (the error made a CommandError), or nothing.
template <class R>
struct flow_of {
    using type = FlowResult<R>;
};
template <>
struct flow_of<void> {
    using type = FlowResult<void>;
};
template <class T, class E>
struct flow_of<std::expected<T, E>> {
    using type = FlowResult<T>;
};

template <class R>
inline constexpr bool is_expected_v = false;
template <class T, class E>
inline constexpr bool is_expected_v<std::expected<T, E>> = true;

template <class F, class... Args>
using flow_result_of = typename flow_of<std::remove_cvref_t<std::invoke_result_t<F, Args...>>>::type;

template <class F, class... Args>
flow_result_of<F, Args...> run_as_flow(F&& f, Args&&... args) {
    using R = std::remove_cvref_t<std::invoke_result_t<F, Args...>>;
    if constexpr (std::is_void_v<R>) {
        std::forward<F>(f)(std::forward<Args>(args)...);
        return {};
    } else if constexpr (is_expected_v<R>) {
        using T = typename R::value_type;
        if constexpr (std::is_void_v<T>) {
            ZUV_TRY(std::forward<F>(f)(std::forward<Args>(args)...), command_error_of);
            return {};
        } else {
            ZUV_TRY_ASSIGN(T value, std::forward<F>(f)(std::forward<Args>(args)...), command_error_of);
            return value;
        }
    } else {
        return std::forward<F>(f)(std::forward<Args>(args)...);
    }
}
}  // namespace detail

// Everything of the shared state but the backend factory.
class AppCore {
public:
    AppCore(std::string server_url, store::Store store);
    AppCore(const AppCore&) = delete;
    AppCore& operator=(const AppCore&) = delete;

    FlowResult<std::string> server_url();
    // Checks the address (check_server_url), stores it under "server_url",
    // then adopts it. The session stays. A new address starts the poll clock
    // afresh (the failures counted against the old one do not hold the
    // passes back) and wakes the poll thread.
    FlowResult<void> set_server_url(std::string_view text);

    // The store, locked until the caller lets go of the result.
    FlowResult<store::sync::StoreLock::Lock> store();
    // The store's lock itself, for the sync engine's port.
    store::sync::StoreLock& store_lock() { return store_; }

    // Whether a session is present; false on a broken lock. Never call it
    // while holding the store lock.
    bool is_unlocked();
    // Replaces the session, then starts the poll clock afresh (the failures
    // of the session before do not hold back the new one's passes) and wakes
    // the poll thread.
    FlowResult<void> set_session(Session session);
    // Drops the session. Does not wake the poll thread.
    FlowResult<void> lock();

    // Runs `f(Session&)` under the session lock.
    template <class F>
    detail::flow_result_of<F, Session&> with_session(F&& f);
    // Runs `f(const VaultKey&)` with the session's vault key under its lock.
    template <class F>
    detail::flow_result_of<F, const crypto::VaultKey&> with_vault_key(F&& f);
    // Runs `f(const VaultKey&, Store&)` under the session lock and then the
    // store lock.
    template <class F>
    detail::flow_result_of<F, const crypto::VaultKey&, store::Store&> with_unlocked(F&& f);

    // The stored interval, clamped; 20 s when absent or unreadable.
    FlowResult<PollPolicy> poll_policy();
    // Stores the clamped interval, then wakes the poll thread.
    FlowResult<PollPolicy> set_poll_interval(std::uint64_t seconds);
    // A session that may sync (not one that only completes a recovery on
    // the current address), a bound vault and the clock's say-so.
    FlowResult<bool> poll_due();

    PollGate& poll() { return poll_; }

protected:
    // Hands the session's token (or none) to a new backend.
    FlowResult<BackendBox> with_session_token(BackendBox backend);
    // Taken first by every pass, so that two passes never overlap.
    using PassLock = store::Guarded<std::monostate>::Lock;
    FlowResult<PassLock> begin_pass();
    // The same without waiting: nothing while another pass holds it.
    FlowResult<std::optional<PassLock>> try_begin_pass();
    // The no-op report of a pass on a session that only completes a
    // recovery: nothing ran, nothing is recorded.
    static SyncReport pass_not_run();
    // The answer of a manual sync asked for while another pass runs: no
    // counts, no error, the outcome "running", nothing recorded. It is not a
    // pass that found nothing to do; the running pass reports through the
    // poll thread.
    static SyncReport pass_already_running();
    // Runs the pass over the backend, rebuilds the search texts after a pull,
    // names the changes the server refused as too large by their titles and
    // records the outcome on the poll gate (SyncReport::clock_outcome). No
    // pass runs for an address other than the session's server (the report
    // says so), nor on a session that only completes a recovery on this
    // address (a no-op report, nothing recorded).
    FlowResult<SyncReport> run_pass(Backend& backend);

private:
    // What the session lets a pass do with a backend for `server_url`.
    enum class PassUse : std::uint8_t { Run, RecoveryOnly, OtherServer };
    FlowResult<PassUse> pass_use(std::string_view server_url);
    // The report of a pass not run because the address is not the session's
    // server.
    FlowResult<SyncReport> not_signed_in_here(std::string_view server_url);

    store::Guarded<std::string> server_url_;
    store::sync::StoreLock store_;
    store::Guarded<std::optional<Session>> session_;
    PollGate poll_;
    store::Guarded<std::monostate> pass_;
};

template <BackendFactory Factory>
class BasicAppState : public AppCore {
public:
    BasicAppState(std::string server_url, store::Store store, Factory factory = {})
        : AppCore(std::move(server_url), std::move(store)), factory_(std::move(factory)) {}

    // A fresh backend for the current address, carrying the session's token
    // when the address is the session's own server (and none otherwise).
    FlowResult<BackendBox> client() {
        ZUV_TRY_ASSIGN(const std::string url, server_url());
        ZUV_TRY_ASSIGN(BackendBox backend, factory_.create(url));
        return with_session_token(std::move(backend));
    }

    // One pass with its follow-up, as a manual sync runs it on the main
    // thread. Never overlaps another pass and never waits for one: while a
    // pass runs it answers at once with the report "running" (zero counts,
    // no error, nothing recorded); the running pass reports through the poll
    // thread as always.
    FlowResult<SyncReport> sync_once() {
        ZUV_TRY_ASSIGN(const auto pass, try_begin_pass());
        if (!pass) return pass_already_running();
        return pass_with_client();
    }

    // The same for the poll thread, which waits for a running pass to end.
    FlowResult<SyncReport> sync_in_background() {
        ZUV_TRY_ASSIGN(const auto pass, begin_pass());
        return pass_with_client();
    }

    const Factory& factory() const { return factory_; }

private:
    FlowResult<SyncReport> pass_with_client() {
        ZUV_TRY_ASSIGN(BackendBox backend, client());
        return run_pass(*backend);
    }

    Factory factory_;
};

using AppState = BasicAppState<RealBackendFactory>;

// ---------------------------------------------------------------- templates

template <class F>
detail::flow_result_of<F, Session&> AppCore::with_session(F&& f) {
    using Result = detail::flow_result_of<F, Session&>;
    auto locked = session_.lock();
    if (!locked) return Result(std::unexpect, CommandError(std::string(kLockBroken)));
    std::optional<Session>& session = **locked;
    if (!session) return Result(std::unexpect, CommandError(std::string(kLocked)));
    return detail::run_as_flow(std::forward<F>(f), *session);
}

template <class F>
detail::flow_result_of<F, const crypto::VaultKey&> AppCore::with_vault_key(F&& f) {
    using Result = detail::flow_result_of<F, const crypto::VaultKey&>;
    auto locked = session_.lock();
    if (!locked) return Result(std::unexpect, CommandError(std::string(kLockBroken)));
    std::optional<Session>& session = **locked;
    if (!session) return Result(std::unexpect, CommandError(std::string(kLocked)));
    return detail::run_as_flow(std::forward<F>(f), session->vault_key());
}

template <class F>
detail::flow_result_of<F, const crypto::VaultKey&, store::Store&> AppCore::with_unlocked(F&& f) {
    using Result = detail::flow_result_of<F, const crypto::VaultKey&, store::Store&>;
    auto locked = session_.lock();
    if (!locked) return Result(std::unexpect, CommandError(std::string(kLockBroken)));
    std::optional<Session>& session = **locked;
    if (!session) return Result(std::unexpect, CommandError(std::string(kLocked)));
    auto store = store_.lock();
    if (!store) return Result(std::unexpect, CommandError(std::string(kLockBroken)));
    return detail::run_as_flow(std::forward<F>(f), session->vault_key(), **store);
}

extern template class BasicAppState<RealBackendFactory>;

}  // namespace zuv::client
