/*
 * Carries the operations of the shared state that do not depend on the backend factory, together
 * with the rules for server addresses and poll intervals. Settings are checked, written to the
 * store and only then adopted in memory or announced to the poll gate. A sync pass goes through
 * run_pass, which asks pass_use whether the session fits the backend's address, runs the engine,
 * repairs search texts, names oversized changes and records the outcome. Most methods hold a lock
 * just for an inner block, because the next step takes another lock or wakes the poll thread.
 */
#include "zuv/client/app.hpp"

#include <limits>

#include "zuv/crypto/record.hpp"
#include "zuv/crypto/text.hpp"
#include "zuv/json/try.hpp"
#include "zuv/json/writer.hpp"

namespace zuv::client {
namespace {

CommandError broken() { return CommandError(std::string(kLockBroken)); }

// How the user knows a queued change: its title, else its identifier.
std::string title_of(const crypto::VaultKey& key, store::Store& store, const std::string& uuid) {
    // A store failure and a change no longer queued are treated alike: the identifier is good
    // enough for a message, so naming never fails.
    auto queued = store.pending_change(uuid);
    if (!queued || !*queued) return uuid;
    auto payload = crypto::record::open_payload(key, (*queued)->payload_blob, uuid,
                                                crypto::EntryKind::parse((*queued)->kind));
    if (!payload) return uuid;
    // The title is copied out first, as the opened payload has its secrets wiped before the
    // function returns.
    std::string title = payload->title.empty() ? uuid : payload->title;
    payload->zeroize_secrets();
    return title;
}

// True for empty text as well, so callers decide about emptiness themselves: an interval needs a
// digit, a port does not.
bool all_digits(std::string_view text) {
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// The authority of an address: from `rest` up to the first "/", "?" or "#".
std::string_view authority_of(std::string_view rest) { return rest.substr(0, rest.find_first_of("/?#")); }

bool https_with_host(std::string_view address) {
    constexpr std::string_view prefix = "https://";
    if (!address.starts_with(prefix)) return false;
    std::string_view host = authority_of(address.substr(prefix.size()));
    if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    // The last colon starts a port only when no "]" follows it. "[::1]" is therefore kept whole,
    // while "[::1]:8443" loses its port.
    if (auto colon = host.rfind(':');
        colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
        host = host.substr(0, colon);
    }
    return !host.empty();
}

// "http://127.0.0.1" followed by nothing or a path, or by ":", a port of
// digits (possibly none), then nothing, a path, a query or a fragment.
bool local_development(std::string_view address) {
    constexpr std::string_view prefix = "http://127.0.0.1";
    if (!address.starts_with(prefix)) return false;
    std::string_view rest = address.substr(prefix.size());
    if (!rest.starts_with(':')) return rest.empty() || rest.starts_with('/');
    std::string_view port = authority_of(rest.substr(1));
    // The order matters: at most five digits keep std::stoul within range, and the empty port is
    // accepted before std::stoul, which throws on empty text. 65535 passes, 65536 does not.
    return port.size() <= 5 && all_digits(port) && (port.empty() || std::stoul(std::string(port)) <= 65535);
}

}  // namespace

std::expected<std::string, CommandError> check_server_url(std::string_view text) {
    std::string_view address = crypto::text::trim(text);
    while (!address.empty() && address.back() == '/') address.remove_suffix(1);
    if (address.empty()) return std::unexpected(CommandError(std::string(kEmptyServerUrl)));
    if (!https_with_host(address) && !local_development(address)) {
        return std::unexpected(CommandError(std::string(kBadServerUrl)));
    }
    return std::string(address);
}

std::optional<std::uint64_t> parse_poll_interval(std::string_view text) {
    std::string_view digits = crypto::text::trim(text);
    // Only one sign is dropped: "+20" gives 20, "++20" fails on the second plus, and "+" alone
    // leaves nothing and is absent.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || !all_digits(digits)) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        // Both builtins return true on overflow. For 18446744073709551616 the product
        // 18446744073709551610 still fits and adding 6 overflows, so the result is absent and not
        // wrapped to 0.
        if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, c - '0', &value)) {
            return std::nullopt;
        }
    }
    return value;
}

std::string StatusDto::serialize() const {
    json::Writer out;
    out.begin_object();
    out.key("unlocked").boolean(unlocked);
    out.key("login_name").string(login_name);
    out.key("bound").boolean(bound);
    out.key("entries").integer(entries);
    out.key("pending").integer(pending);
    out.key("conflicts").integer(conflicts);
    out.key("server_url").string(server_url);
    out.key("last_sync_at").integer(last_sync_at);
    // Unlike the other numbers here the interval is unsigned 64-bit, so its decimal digits are
    // handed over as text and not through integer().
    out.key("poll_interval_secs").raw(std::to_string(poll_interval_secs));
    out.key("self_test").boolean(self_test);
    out.end_object();
    return out.take();
}

std::expected<BackendBox, CommandError> RealBackendFactory::create(std::string_view server_url) const {
    ZUV_TRY_ASSIGN(auto client, BackendClient::create(server_url), CommandError::from);
    return std::make_unique<BackendClient>(std::move(client));
}

// The address is taken as given, since check_server_url runs only in set_server_url. Pass it in
// checked form: later comparisons with it are exact.
AppCore::AppCore(std::string server_url, store::Store store)
    : server_url_(std::move(server_url)), store_(std::move(store)) {}

FlowResult<std::string> AppCore::server_url() {
    auto locked = server_url_.lock();
    if (!locked) return std::unexpected(broken());
    // Returns a copy made under the lock, so the caller may go on to take other locks.
    return **locked;
}

FlowResult<void> AppCore::set_server_url(std::string_view text) {
    ZUV_TRY_ASSIGN(std::string address, check_server_url(text));
    {
        auto store = store_.lock();
        if (!store) return std::unexpected(broken());
        // Written before the address in memory changes, so a failed write leaves the running
        // application on its old address. The block then frees the store lock before the address
        // lock is taken.
        ZUV_TRY((*store)->set_meta("server_url", address), CommandError::from);
    }
    bool changed = false;
    {
        auto locked = server_url_.lock();
        if (!locked) return std::unexpected(broken());
        // Compared before the move, which leaves address unspecified. Saving the same address
        // again does not restart the poll clock.
        changed = **locked != address;
        **locked = std::move(address);
    }
    if (changed) poll_.reset();
    return {};
}

FlowResult<store::sync::StoreLock::Lock> AppCore::store() {
    auto locked = store_.lock();
    if (!locked) return std::unexpected(broken());
    return std::move(*locked);
}

bool AppCore::is_unlocked() {
    auto locked = session_.lock();
    return locked && (*locked)->has_value();
}

FlowResult<void> AppCore::set_session(Session session) {
    {
        auto locked = session_.lock();
        if (!locked) return std::unexpected(broken());
        **locked = std::move(session);
    }
    // Outside the block on purpose: the woken poll thread goes to poll_due, which needs the
    // session lock.
    poll_.reset();
    return {};
}

FlowResult<void> AppCore::lock() {
    auto locked = session_.lock();
    if (!locked) return std::unexpected(broken());
    (*locked)->reset();
    return {};
}

// Takes the store lock itself, so the caller must not hold it. A store that cannot be read is an
// error; only an absent or unreadable value gives the default.
FlowResult<PollPolicy> AppCore::poll_policy() {
    auto store = store_.lock();
    if (!store) return std::unexpected(broken());
    ZUV_TRY_ASSIGN(const auto stored, (*store)->get_meta("poll_interval_secs"), CommandError::from);
    std::optional<std::uint64_t> seconds = stored ? parse_poll_interval(*stored) : std::nullopt;
    return PollPolicy(seconds.value_or(kDefaultPollIntervalSecs));
}

FlowResult<PollPolicy> AppCore::set_poll_interval(std::uint64_t seconds) {
    PollPolicy policy(seconds);
    {
        auto store = store_.lock();
        if (!store) return std::unexpected(broken());
        // Stores what the policy made of the number, not the argument, so the setting and the
        // returned policy agree.
        ZUV_TRY((*store)->set_meta("poll_interval_secs", std::to_string(policy.interval_secs())),
                CommandError::from);
    }
    poll_.wake();
    return policy;
}

FlowResult<bool> AppCore::poll_due() {
    // Copied before the session lock is taken, which keeps the address lock innermost. A broken
    // address or session lock answers false here, whereas a broken store lock is an error.
    auto url = server_url();
    if (!url) return false;
    {
        // A session that only completes a recovery waits for its completion,
        // unless it was opened on another server: then the passes say so.
        auto locked = session_.lock();
        if (!locked || !(*locked)->has_value()) return false;
        const Session& session = ***locked;
        if (session.recovery_only() && session.server_url() == *url) return false;
    }
    store::Meta meta;
    {
        // The block must end before poll_policy below, which locks the store again.
        auto store = store_.lock();
        if (!store) return std::unexpected(broken());
        ZUV_TRY_ASSIGN(meta, (*store)->meta(), CommandError::from);
    }
    // Any one of the three missing means the vault is not bound, and no pass is due.
    if (!meta.account_id || !meta.wrap_salt || !meta.key_commit) return false;
    ZUV_TRY_ASSIGN(const PollPolicy policy, poll_policy());
    return poll_.due(policy.interval_secs());
}

FlowResult<BackendBox> AppCore::with_session_token(BackendBox backend) {
    auto locked = session_.lock();
    if (!locked) return std::unexpected(broken());
    const std::optional<Session>& session = **locked;
    // The token goes only to the server that issued it: after a change of
    // address the session stays, but calls to the new server are not signed
    // in until the user signs in there.
    const bool same_server = session && session->server_url() == backend->base_url();
    // same_server is false without a session, so the short circuit keeps session from being
    // dereferenced when empty. The token is set in either case, to none if it does not belong to
    // this server.
    backend->set_token(same_server && session->token() ? session->token() : std::nullopt);
    return backend;
}

FlowResult<AppCore::PassLock> AppCore::begin_pass() {
    auto pass = pass_.lock();
    if (!pass) return std::unexpected(broken());
    return std::move(*pass);
}

FlowResult<std::optional<AppCore::PassLock>> AppCore::try_begin_pass() {
    // Asked first, because an empty answer from try_lock is taken by sync_once to mean that
    // another pass is running.
    if (pass_.is_broken()) return std::unexpected(broken());
    return pass_.try_lock();
}

SyncReport AppCore::pass_not_run() {
    SyncReport report;
    report.noop = true;
    report.at = store::sync::now();
    report.outcome = PollOutcome::Noop;
    return report;
}

SyncReport AppCore::pass_already_running() {
    SyncReport report;
    report.at = store::sync::now();
    report.outcome = PollOutcome::Running;
    return report;
}

// Exact string comparison decides which server is meant. The address tested is the backend's own,
// as the configured one may have changed since the backend was made.
FlowResult<AppCore::PassUse> AppCore::pass_use(std::string_view server_url) {
    auto locked = session_.lock();
    if (!locked) return std::unexpected(broken());
    const std::optional<Session>& session = **locked;
    // No session does not stop the pass: it runs with a backend that client() gave no token.
    if (!session) return PassUse::Run;
    // A recovery opened on another server cannot be completed here either:
    // the pass says, as for any session, that a sign-in is needed here.
    if (session->server_url() != server_url) return PassUse::OtherServer;
    if (session->recovery_only()) return PassUse::RecoveryOnly;
    return PassUse::Run;
}

FlowResult<SyncReport> AppCore::not_signed_in_here(std::string_view server_url) {
    SyncReport report;
    report.at = store::sync::now();
    report.error = sync::not_signed_in_at(server_url);
    report.outcome = PollOutcome::Unauthorized;
    {
        auto store = store_.lock();
        if (!store) return std::unexpected(CommandError::from(store::StoreError::lock_poisoned()));
        // No pass runs, but the conflicts already in the store are still counted, so the report
        // does not show them as gone.
        ZUV_TRY_ASSIGN(const auto conflicts, (*store)->conflict_count(), CommandError::from);
        report.conflicts = static_cast<std::uint64_t>(conflicts);
    }
    // Recorded on the poll gate, unlike a recovery-only pass, and only after the store lock is
    // free. If the count fails, nothing is recorded.
    poll_.record(report.outcome);
    return report;
}

FlowResult<SyncReport> AppCore::run_pass(Backend& backend) {
    ZUV_TRY_ASSIGN(const PassUse use, pass_use(backend.base_url()));
    if (use == PassUse::RecoveryOnly) return pass_not_run();
    if (use == PassUse::OtherServer) return not_signed_in_here(backend.base_url());

    // The engine gets the lock object, not a locked store, so no store lock may be held on entry.
    // A failed pass returns at once, without follow-up and without a recorded outcome.
    auto report = sync::sync_once(backend, store_);
    if (!report) return report;
    if (report->pulled > 0) {
        // Pulled records arrive without a search text; a locked vault or a
        // broken lock leaves them for a later rebuild.
        (void)with_unlocked([](const crypto::VaultKey& key, store::Store& store) {
            return sync::rebuild_indexes(key, store);
        });
    }
    if (!report->too_large.empty()) {
        std::vector<std::string> names;
        // Titles need the vault key, so this fails while the vault is locked; the report then
        // keeps the error the engine gave it.
        auto named = with_unlocked([&](const crypto::VaultKey& key, store::Store& store) {
            for (const auto& uuid : report->too_large) names.push_back(title_of(key, store, uuid));
        });
        if (named) report->error = sync::too_large_left_queued(names);
    }
    poll_.record(report->clock_outcome());
    return report;
}

// Pairs with the extern template declaration in the header: the members for the real factory are
// instantiated here, while other factories are instantiated where they are used.
template class BasicAppState<RealBackendFactory>;

}  // namespace zuv::client
