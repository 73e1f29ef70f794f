/*
 * Turns one request into one JSON answer for accounts, sign-in, recovery, devices and versioned
 * records kept in a Database. Api::handle parses a POST body, takes the mutex, opens a transaction
 * and lets an Exchange pick the handler by path and method. Handlers that need a token call
 * authenticate before they look at the body; register, login, change-auth and redeem parse the
 * body first. A handler returns a Json document, which is committed and sent with 200, or a
 * Refusal, which is sent with its own status and nothing committed. Tokens, authentication hashes
 * and recovery proofs reach the database as digests.
 */
#include "zuv/server/api.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <expected>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include <sodium.h>

#include "zuv/server/body.hpp"
#include "zuv/server/credential.hpp"

namespace zuv::server {
namespace {

using body::in_quotes;

using body::Json;

// What a handler returns in place of a document. refused() turns it into the Answer: status
// becomes the HTTP status, and code and message become the members "error" and "message" beside
// those in more.
struct Refusal {
    int status;
    std::string code;
    std::string message;
    // Further members of the error document (the conflict list of a push).
    Json more = Json::object();
};

// The replace handler writes U+FFFD for bytes that are not UTF-8, where the library's default
// would throw, so a text with bad bytes still yields an answer. The indent of -1 keeps the
// document on one line.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

template <class T = Json>
using Outcome = std::expected<T, Refusal>;

Refusal internal(const ServerError& error) { return {500, "internal", "服务端内部错误：" + error.message()}; }
Refusal bad_request(std::string message) { return {400, "bad_request", std::move(message)}; }
Refusal not_found(std::string message) { return {404, "not_found", std::move(message)}; }

std::int64_t now_ms() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    // A clock set before 1970 gives 0 rather than a negative time.
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// Compared against when no account has the name, so that an unknown name
// costs the same as a wrong hash.
const credential::Digest& nothing_digest() {
    static const credential::Digest digest = credential::digest("");
    return digest;
}

// Whether a text holds a control byte (NUL included). No token or credential
// the server issues or the client sends holds one.
bool has_control_byte(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

// A credential the request sets (an authentication hash, a recovery proof).
// One with a control byte is refused here: every later use of it would be.
std::string new_credential(body::Fields& fields, std::string_view key) {
    // Looks for control bytes only while fields has no failure, so the first complaint is the one
    // reported. The text is returned even when refused, and callers digest it at once; they must
    // therefore check fields.failure() before they store anything made from it.
    std::string text = fields.text(key, true);
    if (!fields.failure() && has_control_byte(text))
        fields.refuse(in_quotes(fields.name(key)) + "里不能有控制字符");
    return text;
}

// Who made an authenticated call.
struct Caller {
    TokenGrant grant;
    // Kept so that logout can drop exactly the token the call was made with.
    credential::Digest token_digest;
};

enum class Access {
    Session,   // a signed-in device; a recovery token is refused
    Recovery,  // only a recovery token
    Any,
};

// Reads the nested device object through a second Fields whose names start with the outer one's.
// With no object the result is an empty DeviceFields, and the caller's own fields.failure() check
// decides whether that is a refusal.
DeviceFields read_device(body::Fields& fields) {
    DeviceFields device;
    const Json* object = fields.object("device");
    if (!object) return device;
    body::Fields inner(*object, fields.name("device"));
    device.uuid = inner.text("deviceUuid", true);
    device.name = inner.text("deviceName");
    device.platform = inner.text("platform");
    device.app_version = inner.text("appVersion");
    // Copies the inner failure outward, so that callers need to check only the outer fields.
    if (inner.failure()) fields.refuse(*inner.failure());
    return device;
}

// The one wire form of a stored record, used both for the rows of a pull and for the server's copy
// in a push conflict, so a client can read the two alike.
Json record_json(const StoredRecord& r) {
    return Json{{"recordUuid", r.uuid},      {"kind", r.kind},
                {"payload", r.payload},      {"version", r.version},
                {"updatedAt", r.updated_at}, {"deleted", r.deleted},
                {"serverSeq", r.server_seq}};
}

// A request body parsed before the request takes the database lock.
using ParsedBody = std::expected<Json, std::string>;

// The requests whose body is read before anything else (no token is checked
// first): a body that does not parse is refused without the database.
bool reads_body_first(const Request& request) {
    if (request.method != "POST") return false;
    // These are the paths whose handlers call parse_body as their first step. A new handler of
    // that kind belongs here too; without it a malformed body is still refused, but only after
    // waiting for the lock and opening a transaction. Handlers that authenticate first must stay
    // out, or a bad body would be reported before a bad token.
    for (std::string_view path : {"/v1/register", "/v1/login", "/v1/change-auth", "/v1/recovery/redeem"}) {
        if (request.path == path) return true;
    }
    return false;
}

// The strict standard Base64 of the payloads the client reads back: the
// RFC 4648 alphabet, padding required and canonical, nothing else.
bool is_standard_base64(std::string_view text) {
    if (text.size() % 4 != 0) return false;
    // Every four characters decode to at most three bytes, and the extra three keep the buffer
    // from being empty: 8 characters get 9 bytes for at most 6 decoded ones. An empty text passes
    // and counts as a valid payload.
    std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    // The first null means that no characters are skipped, so a line break fails. The last one,
    // for the end pointer, makes the decoder fail unless it has consumed the whole text.
    return sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                             sodium_base64_VARIANT_ORIGINAL) == 0;
}

// One request against the database, inside the caller's transaction.
class Exchange {
public:
    // The time is read once here, so everything one request writes, and the serverTime it reports,
    // carries the same moment. The references must outlive the Exchange; handle keeps all three on
    // its side for that long.
    Exchange(Database& db, const Request& request, std::optional<ParsedBody>& parsed)
        : db_(db), request_(request), parsed_(parsed), now_(now_ms()) {}

    // Looks for the path first and the method second. known_path remembers a path that matched
    // with another method, so GET /v1/login answers 405 while a path found nowhere answers 404.
    Outcome<> dispatch() {
        const std::string_view path = request_.path;
        const std::string_view method = request_.method;
        struct Route {
            std::string_view method;
            std::string_view path;
            Outcome<> (Exchange::*handler)();
        };
        static constexpr Route routes[] = {
            {"POST", "/v1/register", &Exchange::register_account},
            {"POST", "/v1/login", &Exchange::login},
            {"POST", "/v1/change-auth", &Exchange::change_auth},
            {"GET", "/v1/recovery/code", &Exchange::recovery_salt},
            {"POST", "/v1/recovery", &Exchange::put_recovery},
            {"POST", "/v1/recovery/redeem", &Exchange::redeem_recovery},
            {"POST", "/v1/complete-recovery", &Exchange::complete_recovery},
            {"GET", "/v1/devices", &Exchange::devices},
            {"POST", "/v1/logout", &Exchange::logout},
            {"POST", "/v1/records/pull", &Exchange::pull},
            {"POST", "/v1/records/push", &Exchange::push},
            {"GET", "/v1/state", &Exchange::state},
        };
        bool known_path = false;
        for (const Route& route : routes) {
            if (route.path != path) continue;
            known_path = true;
            if (route.method == method) return (this->*route.handler)();
        }
        constexpr std::string_view device_prefix = "/v1/devices/";
        // Device paths carry an id and cannot stand in the table. /v1/devices without the final
        // slash does not match here and is served by the table alone.
        if (path.starts_with(device_prefix)) {
            known_path = true;
            if (method == "DELETE") return revoke_device(path.substr(device_prefix.size()));
        }
        if (known_path)
            return std::unexpected(Refusal{405, "method_not_allowed", "这个地址不接受这种请求方法"});
        return std::unexpected(not_found("没有这个接口"));
    }

private:
    // --- shared steps ---------------------------------------------------------

    Outcome<Json> parse_body() {
        if (!parsed_) {
            auto parsed = body::parse_object(request_.body);
            if (!parsed) return std::unexpected(bad_request(std::move(parsed.error())));
            return std::move(*parsed);
        }
        // A parse error kept by handle comes out only here. Handlers that authenticate first have
        // done so by now, so a request with both a bad token and a bad body gets 401, not 400.
        if (!*parsed_) return std::unexpected(bad_request(parsed_->error()));
        return std::move(**parsed_);  // each request reads its body once
    }

    // Checks run from cheap to costly: header form, control bytes, the token's digest in the
    // database, then its scope. A missing or unknown token gives 401, which tells the client to
    // sign in; a known token of the wrong scope gives 403, since it is valid but not for this
    // call.
    Outcome<Caller> authenticate(Access access) {
        constexpr std::string_view scheme = "Bearer ";
        const std::string_view header = request_.authorization;
        if (!header.starts_with(scheme) || header.size() == scheme.size()) {
            return std::unexpected(Refusal{401, "unauthorized", "缺少登录令牌，请先登录"});
        }
        const std::string_view token = header.substr(scheme.size());
        if (has_control_byte(token))
            return std::unexpected(Refusal{401, "unauthorized", "登录令牌无效或已经失效，请重新登录"});
        const credential::Digest digest = credential::digest(token);
        auto grant = db_.token(digest);
        if (!grant) return std::unexpected(internal(grant.error()));
        if (!*grant)
            return std::unexpected(Refusal{401, "unauthorized", "登录令牌无效或已经失效，请重新登录"});
        if (access == Access::Session && (*grant)->scope == TokenScope::Recovery) {
            return std::unexpected(Refusal{403, "forbidden", "恢复令牌只能用来设置新密码"});
        }
        if (access == Access::Recovery && (*grant)->scope != TokenScope::Recovery) {
            return std::unexpected(Refusal{403, "forbidden", "完成恢复需要用恢复码换来的令牌"});
        }
        // Comes after the scope checks, so that only an accepted call touches the device.
        if (auto touched = db_.touch_device((*grant)->device_id, now_); !touched) {
            return std::unexpected(internal(touched.error()));
        }
        return Caller{**grant, digest};
    }

    // Loads the account behind an accepted token, for handlers that need its current sequence
    // number or key version. A grant whose account is no longer found is answered like a dead
    // token, with 401.
    Outcome<Account> caller_account(const Caller& caller) {
        auto account = db_.account(caller.grant.account_id);
        if (!account) return std::unexpected(internal(account.error()));
        if (!*account)
            return std::unexpected(Refusal{401, "unauthorized", "登录令牌无效或已经失效，请重新登录"});
        return std::move(**account);
    }

    // The account whose name and authentication hash are given, or 401 for a
    // wrong hash and an unknown name alike.
    Outcome<Account> check_credentials(const std::string& login_name, const std::string& auth_hash) {
        auto account = db_.account_by_name(login_name);
        if (!account) return std::unexpected(internal(account.error()));
        const credential::Digest given = credential::digest(auth_hash);
        // The comparison runs whether or not the account exists, with the same digest work before
        // it. Its result alone therefore does not prove an account: the test below must keep
        // asking for *account as well, or a match with nothing_digest would reach the dereference
        // of an empty result.
        const bool matches =
            credential::same(given, *account ? (*account)->keys.auth_digest : nothing_digest());
        // A hash with a control byte gets the same 401 as a wrong one here, while new_credential
        // answers 400 for a credential that is being set.
        if (!*account || !matches || has_control_byte(auth_hash)) {
            return std::unexpected(Refusal{401, "bad_credentials", "账号名或密码不正确"});
        }
        return std::move(**account);
    }

    // Registers or refreshes the calling device and issues it a token. A
    // revoked device is admitted again: the caller has just shown the
    // account's password or recovery code, and the device identifier is the
    // device's own choice, so refusing it would stop only the owner.
    Outcome<std::pair<std::int64_t, std::string>> admit_device(std::int64_t account_id,
                                                               const DeviceFields& device, TokenScope scope) {
        // The device row comes first because the grant stores its id.
        auto device_id = db_.upsert_device(account_id, device, now_);
        if (!device_id) return std::unexpected(internal(device_id.error()));
        std::string token = credential::new_token();
        // Only the token's digest is stored. The text itself exists in the returned pair and goes
        // into the answer, so a client that loses it has to sign in again.
        if (auto added =
                db_.add_token(credential::digest(token), TokenGrant{account_id, *device_id, scope}, now_);
            !added) {
            return std::unexpected(internal(added.error()));
        }
        return std::pair{*device_id, std::move(token)};
    }

    // The shared end of register and login: admits the device with a Session token and returns it
    // with the account's stored key fields. It loads the account by id itself, so both callers get
    // their answer from the stored row.
    Outcome<> auth_response(std::int64_t account_id, const DeviceFields& device) {
        auto account = db_.account(account_id);
        if (!account) return std::unexpected(internal(account.error()));
        // A server error and not a 401: the caller got this id from the same transaction just
        // before, so a missing row is no fault of the client.
        if (!*account) return std::unexpected(internal(ServerError::database("账号不见了")));
        auto admitted = admit_device(account_id, device, TokenScope::Session);
        if (!admitted) return std::unexpected(admitted.error());
        const Account& a = **account;
        return Json{{"token", admitted->second},     {"accountId", a.id},
                    {"deviceId", admitted->first},   {"keyVersion", a.key_version},
                    {"wrapSalt", a.keys.wrap_salt},  {"keyCommit", a.keys.key_commit},
                    {"commitTag", a.keys.commit_tag}};
    }

    // New key material from a password change or a recovery completion.
    static KeyMaterial read_new_keys(body::Fields& fields) {
        // Does not look at fields.failure() itself. Both callers do so before they pass the result
        // to rekey, so half-read keys never replace stored ones.
        KeyMaterial keys;
        keys.auth_digest = credential::digest(new_credential(fields, "newAuthHash"));
        keys.kdf_salt = fields.text("newKdfSalt");
        keys.wrap_salt = fields.text("newWrapSalt");
        keys.key_commit = fields.text("newKeyCommit");
        keys.commit_tag = fields.text("newCommitTag");
        return keys;
    }

    // Stores the new key material, raises the key version and ends every
    // session of the account: the next sign-in needs the new password.
    Outcome<> rekey(std::int64_t account_id, const KeyMaterial& keys) {
        // Both writes belong to the request's transaction. If dropping the tokens fails, the
        // refusal leaves the commit undone, and the account keeps its old keys together with its
        // old sessions.
        auto version = db_.replace_keys(account_id, keys);
        if (!version) return std::unexpected(internal(version.error()));
        if (auto dropped = db_.drop_account_tokens(account_id); !dropped)
            return std::unexpected(internal(dropped.error()));
        return Json{{"keyVersion", *version}};
    }

    // --- accounts -------------------------------------------------------------

    Outcome<> register_account() {
        auto object = parse_body();
        if (!object) return std::unexpected(object.error());
        body::Fields fields(*object);
        const std::string login_name = fields.text("loginName", true);
        KeyMaterial keys;
        keys.auth_digest = credential::digest(new_credential(fields, "authHash"));
        keys.kdf_salt = fields.text("kdfSalt");
        keys.wrap_salt = fields.text("wrapSalt");
        keys.key_commit = fields.text("keyCommit");
        keys.commit_tag = fields.text("commitTag");
        fields.text("platform");
        const DeviceFields device = read_device(fields);
        if (fields.failure()) return std::unexpected(bad_request(*fields.failure()));

        // An empty result means that the name is taken, which is the client's 409; an error is the
        // database's own failure and becomes a 500.
        auto created = db_.create_account(login_name, keys, now_);
        if (!created) return std::unexpected(internal(created.error()));
        if (!*created) return std::unexpected(Refusal{409, "account_exists", "这个账号名已经被注册了"});
        return auth_response(**created, device);
    }

    Outcome<> login() {
        auto object = parse_body();
        if (!object) return std::unexpected(object.error());
        body::Fields fields(*object);
        const std::string login_name = fields.text("loginName", true);
        const std::string auth_hash = fields.text("authHash", true);
        const DeviceFields device = read_device(fields);
        if (fields.failure()) return std::unexpected(bad_request(*fields.failure()));

        // The old hash is checked in the same way as in change_auth, and only then is a device
        // admitted, so a failed sign-in registers none.
        auto account = check_credentials(login_name, auth_hash);
        if (!account) return std::unexpected(account.error());
        return auth_response(account->id, device);
    }

    Outcome<> change_auth() {
        auto object = parse_body();
        if (!object) return std::unexpected(object.error());
        body::Fields fields(*object);
        const std::string login_name = fields.text("loginName", true);
        const std::string auth_hash = fields.text("authHash", true);
        const KeyMaterial keys = read_new_keys(fields);
        if (fields.failure()) return std::unexpected(bad_request(*fields.failure()));

        // The account is proved by name and current hash, not by a token. A device without a
        // session can thus change the password, and afterwards must sign in again like all the
        // others, as rekey drops the account's tokens.
        auto account = check_credentials(login_name, auth_hash);
        if (!account) return std::unexpected(account.error());
        return rekey(account->id, keys);
    }

    Outcome<> logout() {
        // Any scope may sign out, so a recovery token can be given up without completing the
        // recovery.
        auto caller = authenticate(Access::Any);
        if (!caller) return std::unexpected(caller.error());
        if (auto dropped = db_.drop_token(caller->token_digest); !dropped) {
            return std::unexpected(internal(dropped.error()));
        }
        return Json::object();
    }

    // --- recovery -------------------------------------------------------------

    Outcome<> recovery_salt() {
        // Serves two uses without a token. With no login name it hands out a fresh salt and does
        // not query the database; with one it returns the salt stored in that account's envelope.
        if (!request_.login_name) return Json{{"recSalt", credential::fresh_salt()}};
        // Built once and returned for both an unknown name and an account without an envelope, so
        // the two answers are the same.
        Refusal none = not_found("这个账号没有设置恢复码");
        auto account = db_.account_by_name(*request_.login_name);
        if (!account) return std::unexpected(internal(account.error()));
        if (!*account) return std::unexpected(none);
        auto envelope = db_.envelope((*account)->id);
        if (!envelope) return std::unexpected(internal(envelope.error()));
        if (!*envelope) return std::unexpected(none);
        return Json{{"recSalt", (*envelope)->rec_salt}};
    }

    Outcome<> put_recovery() {
        auto caller = authenticate(Access::Session);
        if (!caller) return std::unexpected(caller.error());
        auto object = parse_body();
        if (!object) return std::unexpected(object.error());
        body::Fields fields(*object);
        Envelope envelope;
        // Only the digest of the proof is kept; redeem_recovery later digests what it is given and
        // compares the two.
        envelope.proof_digest = credential::digest(new_credential(fields, "proof"));
        envelope.rec_salt = fields.text("recSalt", true);
        envelope.rec_commit = fields.text("recCommit", true);
        if (fields.failure()) return std::unexpected(bad_request(*fields.failure()));

        auto account = caller_account(*caller);
        if (!account) return std::unexpected(account.error());
        // The envelope is sealed at the key version the client holds; the server
        // files it under the account's current one and says which, so that a
        // client that is behind learns of it.
        envelope.key_version = account->key_version;
        if (auto put = db_.put_envelope(account->id, envelope); !put)
            return std::unexpected(internal(put.error()));
        return Json{{"keyVersion", envelope.key_version}};
    }

    Outcome<> redeem_recovery() {
        auto object = parse_body();
        if (!object) return std::unexpected(object.error());
        body::Fields fields(*object);
        const std::string login_name = fields.text("loginName", true);
        const std::string proof = fields.text("proof", true);
        const DeviceFields device = read_device(fields);
        if (fields.failure()) return std::unexpected(bad_request(*fields.failure()));

        auto account = db_.account_by_name(login_name);
        if (!account) return std::unexpected(internal(account.error()));
        // Stays empty both for an unknown name and for an account without an envelope. The two
        // then take one path: compare with nothing_digest, then the same 401 as for a wrong proof.
        std::optional<Envelope> envelope;
        if (*account) {
            auto stored = db_.envelope((*account)->id);
            if (!stored) return std::unexpected(internal(stored.error()));
            envelope = std::move(*stored);
        }
        const bool matches =
            credential::same(credential::digest(proof), envelope ? envelope->proof_digest : nothing_digest());
        if (!envelope || !matches || has_control_byte(proof)) {
            return std::unexpected(Refusal{401, "invalid_proof", "恢复码不对，或者这个账号没有设置恢复码"});
        }
        // The account can be dereferenced here because envelope is filled only when it was found.
        // The token has Recovery scope, so authenticate accepts it for complete-recovery and
        // logout and answers 403 elsewhere.
        auto admitted = admit_device((*account)->id, device, TokenScope::Recovery);
        if (!admitted) return std::unexpected(admitted.error());
        // keyVersion is the one the envelope was filed under, taken from the envelope and not from
        // the account.
        return Json{{"recSalt", envelope->rec_salt},
                    {"recCommit", envelope->rec_commit},
                    {"keyVersion", envelope->key_version},
                    {"token", admitted->second}};
    }

    Outcome<> complete_recovery() {
        // The recovery token stands in for the old password, which this request does not carry.
        // The account comes from the token's grant, so the body cannot name another one.
        auto caller = authenticate(Access::Recovery);
        if (!caller) return std::unexpected(caller.error());
        auto object = parse_body();
        if (!object) return std::unexpected(object.error());
        body::Fields fields(*object);
        const KeyMaterial keys = read_new_keys(fields);
        if (fields.failure()) return std::unexpected(bad_request(*fields.failure()));
        // The recovery token is spent with the rest: the client signs in with
        // the new password next.
        return rekey(caller->grant.account_id, keys);
    }

    // --- devices --------------------------------------------------------------

    Outcome<> devices() {
        auto caller = authenticate(Access::Session);
        if (!caller) return std::unexpected(caller.error());
        auto listed = db_.devices(caller->grant.account_id);
        if (!listed) return std::unexpected(internal(listed.error()));
        // Starts as an array, so that an account with no rows would answer [] and not null.
        Json out = Json::array();
        for (const Device& d : *listed) {
            out.push_back(Json{{"deviceId", d.id},
                               {"deviceName", d.name},
                               {"platform", d.platform},
                               {"lastSeenAt", d.last_seen_at},
                               {"revoked", d.revoked},
                               {"current", d.id == caller->grant.device_id}});
        }
        return out;
    }

    Outcome<> revoke_device(std::string_view id_text) {
        auto caller = authenticate(Access::Session);
        if (!caller) return std::unexpected(caller.error());
        std::int64_t device_id = 0;
        const char* first = id_text.data();
        const char* last = first + id_text.size();
        // Reads a plain decimal number and must use up the whole text: "12x" stops at the x, so
        // end differs from last, and a number too large for 64 bits sets ec. Both get the same 404
        // as an id the account does not have.
        const auto [end, ec] = std::from_chars(first, last, device_id);
        Refusal none = not_found("这个账号下没有这台设备");
        if (id_text.empty() || ec != std::errc() || end != last) return std::unexpected(none);
        auto revoked = db_.revoke_device(caller->grant.account_id, device_id);
        if (!revoked) return std::unexpected(internal(revoked.error()));
        if (!*revoked) return std::unexpected(none);
        // Must follow a revoke that reported success. The revoke is given the account's id, but
        // this call only the device's, so run first it could end the sessions of a device in
        // another account.
        if (auto dropped = db_.drop_device_tokens(device_id); !dropped)
            return std::unexpected(internal(dropped.error()));
        return Json{{"deviceId", device_id}, {"revoked", true}};
    }

    // --- records --------------------------------------------------------------

    Outcome<> state() {
        auto caller = authenticate(Access::Session);
        if (!caller) return std::unexpected(caller.error());
        auto account = caller_account(*caller);
        if (!account) return std::unexpected(account.error());
        auto live = db_.live_records(account->id);
        if (!live) return std::unexpected(internal(live.error()));
        // serverSeq is the number a finished pull hands out as nextSince, so a client can compare
        // the two to learn whether there is something new.
        return Json{{"serverSeq", account->seq}, {"serverTime", now_}, {"liveRecords", *live}};
    }

    Outcome<> pull() {
        auto caller = authenticate(Access::Session);
        if (!caller) return std::unexpected(caller.error());
        auto object = parse_body();
        if (!object) return std::unexpected(object.error());
        body::Fields fields(*object);
        const std::int64_t since = fields.integer("since");
        const std::int64_t limit = fields.integer("limit");
        // Checked only when both numbers were read, so a missing field keeps its own message. The
        // lower bound matters below: with at least one row per page, rows->back() has a row to
        // return whenever there are more.
        if (!fields.failure() && (limit < 1 || limit > std::numeric_limits<std::uint32_t>::max())) {
            fields.refuse("「limit」应当在 1 到 4294967295 之间");
        }
        if (fields.failure()) return std::unexpected(bad_request(*fields.failure()));

        auto account = caller_account(*caller);
        if (!account) return std::unexpected(account.error());
        // A limit above kMaxPage is cut down silently; the client sees this from hasMore.
        const std::int64_t page = std::min(limit, Api::kMaxPage);
        // Asks for one row beyond the page to learn whether more follow, without a second query.
        // With a page of 2 and rows numbered 5, 8 and 9, the 9 is cut off, hasMore is true and
        // nextSince is 8, so the next pull starts with the 9 again. This needs the rows in
        // ascending order of server_seq.
        auto rows = db_.records_after(account->id, since, page + 1);
        if (!rows) return std::unexpected(internal(rows.error()));
        const bool has_more = static_cast<std::int64_t>(rows->size()) > page;
        if (has_more) rows->resize(static_cast<std::size_t>(page));
        // The last page hands out the account's sequence number itself, which is
        // what state answers while nothing changes.
        const std::int64_t next_since = has_more ? rows->back().server_seq : account->seq;
        Json records = Json::array();
        for (const StoredRecord& r : *rows) records.push_back(record_json(r));
        return Json{{"records", std::move(records)},
                    {"hasMore", has_more},
                    {"nextSince", next_since},
                    {"serverSeq", account->seq}};
    }

    // Works in three passes: read and check each change, compare them all with the stored
    // versions, then write. No write happens before the last pass, so a bad element or a conflict
    // is found while nothing has changed.
    Outcome<> push() {
        auto caller = authenticate(Access::Session);
        if (!caller) return std::unexpected(caller.error());
        auto object = parse_body();
        if (!object) return std::unexpected(object.error());
        body::Fields fields(*object);
        const Json* listed = fields.array("changes");
        // Has to come before the loop, which dereferences listed.
        if (fields.failure()) return std::unexpected(bad_request(*fields.failure()));

        struct Change {
            StoredRecord record;
            std::int64_t base_version;
        };
        std::vector<Change> changes;
        std::set<std::string> seen;
        for (std::size_t i = 0; i < listed->size(); ++i) {
            // Puts the index into each message, so the client learns which element was refused,
            // for example changes[2].
            const std::string where = "changes[" + std::to_string(i) + "]";
            const Json& element = (*listed)[i];
            if (!element.is_object()) return std::unexpected(bad_request(in_quotes(where) + "应当是对象"));
            body::Fields change(element, where);
            Change c;
            c.record.uuid = change.text("recordUuid", true);
            c.record.kind = change.text("kind", true);
            c.record.payload = change.text("payload");
            c.base_version = change.integer("baseVersion");
            c.record.updated_at = change.integer("updatedAt");
            c.record.deleted = change.flag("deleted");
            // What is stored here is served to every device of the account:
            // a payload no client can read would stop every pass of it.
            if (!change.failure() && !is_standard_base64(c.record.payload))
                change.refuse(in_quotes(change.name("payload")) + "应当是标准的 Base64（带填充）");
            if (!change.failure() && c.record.updated_at < 0)
                change.refuse(in_quotes(change.name("updatedAt")) + "不能是负数");
            if (!change.failure() && c.base_version < 0)
                change.refuse(in_quotes(change.name("baseVersion")) + "不能是负数");
            if (change.failure()) return std::unexpected(bad_request(*change.failure()));
            // Two changes to one record would both be compared with the same stored version, and
            // both be written as that version plus one, the later over the earlier. The batch is
            // therefore refused.
            if (!seen.insert(c.record.uuid).second) {
                return std::unexpected(
                    bad_request(in_quotes(change.name("recordUuid")) + "在这一批里出现了不止一次"));
            }
            changes.push_back(std::move(c));
        }

        auto account = caller_account(*caller);
        if (!account) return std::unexpected(account.error());

        // All or nothing: every change must be made against the stored version.
        Json conflicts = Json::array();
        std::vector<std::int64_t> stored_versions;
        for (const Change& c : changes) {
            auto stored = db_.record(account->id, c.record.uuid);
            if (!stored) return std::unexpected(internal(stored.error()));
            // A record that is not stored counts as version 0, so a new one must be pushed with
            // baseVersion 0 and is written as version 1.
            const std::int64_t version = *stored ? (*stored)->version : 0;
            stored_versions.push_back(version);
            // Any difference is a conflict, also a base ahead of the store. With version 4 stored,
            // a base of 3 is refused and a base of 4 is written as 5. With nothing stored, a base
            // of 2 conflicts and "server" is null.
            if (version != c.base_version) {
                conflicts.push_back(Json{{"recordUuid", c.record.uuid},
                                         {"server", *stored ? record_json(**stored) : Json(nullptr)}});
            }
        }
        // Reached after the whole batch was compared, so the client gets every conflict in one
        // answer, each with the server's copy to merge against.
        if (!conflicts.empty()) {
            std::string message =
                std::to_string(conflicts.size()) + " 条记录在服务器上已经有了更新的版本，这一批都没有写入";
            return std::unexpected(
                Refusal{409, "conflict", std::move(message),
                        Json{{"conflicts", std::move(conflicts)}, {"serverSeq", account->seq}}});
        }

        std::int64_t seq = account->seq;
        Json applied = Json::array();
        for (std::size_t i = 0; i < changes.size(); ++i) {
            StoredRecord& r = changes[i].record;
            // stored_versions has one entry for each change in the same order, as the loop above
            // pushes one before it looks for a conflict.
            r.version = stored_versions[i] + 1;
            // Each record gets its own number, in the order of the batch: from 40, two changes
            // take 41 and 42. Pull pages by these numbers, so sharing one between two records
            // could lose the second at a page's end.
            r.server_seq = ++seq;
            if (auto written = db_.write_record(account->id, r); !written) {
                return std::unexpected(internal(written.error()));
            }
            applied.push_back(Json{{"recordUuid", r.uuid}, {"version", r.version}});
        }
        // Stores the last number given out. Without it the next push would hand out the same
        // numbers again, and pull would report an old nextSince. An empty batch sets the number
        // the account already had.
        if (auto set = db_.set_seq(account->id, seq); !set) return std::unexpected(internal(set.error()));
        return Json{{"applied", std::move(applied)}, {"conflicts", Json::array()}, {"serverSeq", seq}};
    }

    Database& db_;
    const Request& request_;
    std::optional<ParsedBody>& parsed_;
    const std::int64_t now_;
};

}  // namespace

// Builds the same two members that refused() writes, for answers made without a Refusal, such as
// the one after an exception in handle.
std::string error_document(std::string_view code, std::string_view message) {
    return dump(Json{{"error", code}, {"message", message}});
}

namespace {

Answer refused(const Refusal& r) {
    Json document = r.more;
    // Set after more is copied, so these two win over members of the same name there.
    document["error"] = r.code;
    document["message"] = r.message;
    return {r.status, dump(document)};
}

}  // namespace

Api::Api(Database db) : db_(std::move(db)) {}

// Runs a request from body to answer. Requests take turns on the mutex from begin to commit, so a
// handler can read a version or sequence number and write the next one without another request of
// this Api coming between.
Answer Api::handle(const Request& request) {
    try {
        // The body is parsed before the lock is taken: a large one holds up
        // no other request.
        std::optional<ParsedBody> parsed;
        // A failed parse is not refused yet unless the path reads its body first; otherwise
        // parse_body reports it later, after the token check.
        if (request.method == "POST") parsed = body::parse_object(request.body);
        if (parsed && !*parsed && reads_body_first(request)) return refused(bad_request(parsed->error()));

        std::lock_guard lock(mutex_);
        // Declared after the lock and so destroyed before it: an uncommitted transaction ends
        // while the mutex is still held.
        auto tx = db_.begin();
        if (!tx) {
            return refused(internal(tx.error()));
        }
        Exchange exchange(db_, request, parsed);
        auto outcome = exchange.dispatch();
        // A refusal also undoes the touch_device of authenticate, so a push answered with 409
        // leaves nothing behind.
        if (!outcome) {
            // Dropping the transaction rolls back whatever the request began.
            return refused(outcome.error());
        }
        // Comes before the answer is built, so a client sees 200 only for work that has been
        // committed.
        if (auto committed = tx->commit(); !committed) {
            return refused(internal(committed.error()));
        }
        return {200, dump(*outcome)};
    } catch (const std::exception&) {
        // The exception's own text is left out of the answer. By now the transaction and the lock
        // have been released as the stack unwound.
        return {500, error_document("internal", "服务端内部错误")};
    }
}

}  // namespace zuv::server
