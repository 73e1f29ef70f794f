/*
 * Turns a login name with a password or a recovery code into an opened vault key, and keeps the
 * server's wrap and the store's binding in step. A flow normalizes the name, derives keys, seals
 * or opens the vault key locally, and passes the backend the auth hash or a recovery proof instead
 * of the password or code. ZUV_TRY returns at the first error, so the order of the steps decides
 * what has already happened when a flow fails. The store is written after the server has accepted
 * the flow's main request. The flows share one piece of state, the process-wide work level.
 */
#include "zuv/client/account.hpp"

#include <atomic>
#include <utility>

#include "zuv/crypto/secret.hpp"
#include "zuv/crypto/verify.hpp"
#include "zuv/json/try.hpp"

namespace zuv::client::account {
namespace {

// Atomic, so a flow that reads the level on one thread does not race with a test that sets it on
// another. It is read anew for each derivation, so a change in the middle of a flow reaches the
// later derivations alone.
std::atomic<crypto::KdfWork::Level> g_work_level{crypto::KdfWork::Standard};

// One overload for each error type a step can return, so the same name can be given to ZUV_TRY
// whether the step is crypto, store or HTTP.
CommandError to_error(const crypto::CryptoError& e) { return CommandError::from(e); }
CommandError to_error(const store::StoreError& e) { return CommandError::from(e); }
CommandError to_error(const HttpError& e) { return CommandError::from(e); }
// Passes the error through unchanged: a flow that calls another flow, such as prepare_recovery or
// upload_recovery, hands on its text as it is.
CommandError to_error(CommandError e) { return e; }

CommandError fail(std::string text) { return CommandError(std::move(text)); }

// Counts the bytes that start a UTF-8 character, so "密码密码" counts 4 although it takes 12 bytes.
// The text is not validated: in malformed input a stray continuation byte adds nothing.
std::size_t scalar_count(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char c : text) {
        // The mask keeps the top two bits, and continuation bytes have 10 there. The character 密
        // is E5 AF 86: E5 gives C0 and is counted, AF and 86 give 80 and are skipped.
        if ((c & 0xC0) != 0x80) ++count;
    }
    return count;
}

// The keys of a password for a canonical name, the password copied into a
// wiped buffer for the derivation.
std::expected<crypto::DerivedKeys, crypto::CryptoError> keys_of(std::string_view name,
                                                                std::string_view password) {
    crypto::Secret secret = crypto::Secret::from(password);
    // The name goes into the derivation along with the password, so callers normalize it first;
    // another spelling would give other keys for the same password.
    return crypto::kdf::derive(name, secret.expose(), work_level());
}

// The Base64 text of the auth key signs the account in: it is kept in a
// wiped buffer, and the one plain copy the encoding made is wiped.
crypto::Secret auth_hash(const crypto::DerivedKeys& keys) {
    std::string text = crypto::kdf::base64_encode(keys.auth_key());
    // Must come before the wipe below, which clears the text it is made from.
    crypto::Secret hash = crypto::Secret::from(text);
    crypto::wipe(text);
    return hash;
}

// Wipes a text (a token of an answer) when the scope ends, however it ends;
// a text moved away before then is empty by that time.
class WipeOnExit {
public:
    // Keeps a reference, so the text must outlive this object. Declaring the guard after the
    // answer that owns the text ensures that, since locals are destroyed in reverse order.
    explicit WipeOnExit(std::string& text) : text_(text) {}
    ~WipeOnExit() { crypto::wipe(text_); }
    // A copy would wipe the same text when its own scope ends, possibly while the first scope
    // still uses it.
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    std::string& text_;
};

// The salt comes from the name alone, with no server call, so each device works out the same one
// for an account.
std::expected<std::string, crypto::CryptoError> salt_text(std::string_view name) {
    auto salt = crypto::kdf::account_salt(name);
    if (!salt) return std::unexpected(salt.error());
    return crypto::kdf::base64_encode(*salt);
}

// Depends on both the password's keys and the vault key, so a change of either makes a stored
// verifier stop matching. That is why the password flows write a new one even though the vault key
// stays.
std::string verifier_text(const crypto::DerivedKeys& keys, const crypto::VaultKey& vault_key) {
    auto verifier = crypto::verify::compute_from(keys, vault_key);
    std::string text = crypto::kdf::base64_encode(verifier);
    crypto::wipe(verifier.data(), verifier.size());
    return text;
}

// Takes the wrap, the ids and the version from the server's answer and not from what was sent.
// change_password builds its binding by hand instead, because relogin returns no answer.
store::AccountBinding binding_from(std::string_view server_url, std::string_view name,
                                   const AuthResponse& answer) {
    return store::AccountBinding{.server_url = std::string(server_url),
                                 .login_name = std::string(name),
                                 .wrap_salt = answer.wrap_salt,
                                 .key_commit = answer.key_commit,
                                 .commit_tag = answer.commit_tag,
                                 .account_id = answer.account_id,
                                 .device_id = answer.device_id,
                                 .key_version = answer.key_version};
}

// All three must be present: a store that holds just a device id or a verifier still counts as
// unbound.
bool is_bound(const store::Meta& meta) { return meta.account_id && meta.wrap_salt && meta.key_commit; }

// The store is bound to this very account, and the server's wrap is newer
// than the one stored here.
bool rewrapped_elsewhere(const store::Meta& meta, std::string_view name, const AuthResponse& answer) {
    // The comparison is strict. With version 1 stored, an answer at 2 passes; with 2 stored, an
    // answer at 2 or 1 does not, and the verifier's verdict stands. A missing login name or
    // account id compares unequal and so refuses too.
    return is_bound(meta) && meta.login_name == name && meta.account_id == answer.account_id &&
           answer.key_version > meta.key_version;
}

// The new password's length check of the change and the recovery completion.
FlowResult<void> check_new_password_length(std::string_view new_password) {
    // Compares characters and not bytes: "密码密码" is 12 bytes but 4 characters and is refused, while
    // exactly 8 characters pass.
    if (scalar_count(new_password) < kMinPasswordChars)
        return std::unexpected(fail(std::string(kPasswordTooShort)));
    return {};
}

}  // namespace

std::string version_mismatch_after_change(std::int64_t reported, std::int64_t expected) {
    return "服务端报的密钥材料版本（" + std::to_string(reported) + "）和本地刚写上去的（" +
           std::to_string(expected) + "）对不上。密码已经改了，但本地状态需要重新同步一次。";
}

std::string version_mismatch_after_recovery(std::int64_t reported, std::int64_t expected) {
    return "服务端报的密钥材料版本（" + std::to_string(reported) + "）和本地刚写上去的（" +
           std::to_string(expected) + "）对不上。密码已经改了，请用新密码重新登录一次。";
}

std::string recovery_version_mismatch(std::int64_t stored, std::int64_t sealed) {
    return "服务端记下的密钥材料版本（" + std::to_string(stored) + "）和这次封进恢复码的版本（" +
           std::to_string(sealed) +
           "）对不上，新恢复码不会生效。这个账号的密钥材料多半在别的设备上改过了 —— "
           "请重新同步（或重新登录）之后再生成一次恢复码。";
}

std::string vault_of_other_account(std::string_view stored, std::string_view asked) {
    return "这台设备上的库属于「" + std::string(stored) + "」，不是「" + std::string(asked) +
           "」。如果你确定要用「" + std::string(asked) + "」这个账号的库，请先导出备份，再清空本地数据。";
}

std::string already_bound(std::optional<std::string_view> stored_login) {
    // is_bound does not ask for a login name, so a bound store may have none; the text then speaks
    // of an account without naming it.
    std::string owner = stored_login ? "「" + std::string(*stored_login) + "」" : std::string("一个账号");
    return "这台设备上的库已经绑定了" + owner +
           "，不能再用它注册新账号。如果你确定要注册新账号，请先导出备份，再清空本地数据。";
}

// Rebuilds the work value from the stored level at each call, so a new level needs no other step
// to take effect.
crypto::KdfWork work_level() { return crypto::KdfWork(g_work_level.load()); }

void testing::set_work_level(crypto::KdfWork work) { g_work_level.store(work.level()); }

FlowResult<PreparedRecovery> prepare_recovery(Backend& backend, std::string_view login_name,
                                              const crypto::VaultKey& vault_key, std::int64_t key_version,
                                              std::optional<crypto::RecoveryCode> code) {
    // Asks with no name, as the account may not exist yet. open_with_recovery passes the name
    // instead, to get the salt its proof is made from.
    ZUV_TRY_ASSIGN(std::string salt, backend.recovery_salt(std::nullopt), to_error);
    // Registration passes the code the user already has; the other flows pass none and hand the
    // generated code back at their end.
    crypto::RecoveryCode chosen = code ? std::move(*code) : crypto::RecoveryCode::generate();
    // Sealing happens locally and stores nothing on the server, so flows can call this before
    // their irreversible request. The key version is sealed in and must be the one the server will
    // hold when the envelope is uploaded.
    ZUV_TRY_ASSIGN(
        auto envelope,
        crypto::recovery::seal_recovery(login_name, chosen, salt, vault_key, work_level(), key_version),
        to_error);
    // The code is moved out here, after seal_recovery has used it; the caller needs it to show to
    // the user.
    return PreparedRecovery{.code = std::move(chosen), .envelope = std::move(envelope)};
}

FlowResult<void> upload_recovery(Backend& backend, const crypto::RecoveryEnvelope& envelope) {
    // The key version is not sent. The server answers with the one it has recorded, which gives
    // the comparison below its second, independent value.
    ZUV_TRY_ASSIGN(std::int64_t stored,
                   backend.put_recovery(envelope.proof, envelope.rec_salt, envelope.rec_commit), to_error);
    // A code is later opened at the version the server reports, so the two must agree. Sealed at 2
    // while the server says 3 is refused here, though the server has already answered the upload
    // by then.
    if (stored != envelope.key_version) {
        return std::unexpected(fail(recovery_version_mismatch(stored, envelope.key_version)));
    }
    return {};
}

// Takes derived keys and not a password, which saves change_password a second run of the costly
// derivation.
FlowResult<void> relogin(Backend& backend, std::string_view login_name, const crypto::DerivedKeys& keys,
                         std::int64_t expected_key_version, std::string_view device_uuid) {
    ZUV_TRY_ASSIGN(std::string name, crypto::kdf::normalize_login_name(login_name), to_error);
    ZUV_TRY_ASSIGN(AuthResponse answer,
                   backend.login(name, auth_hash(keys).expose(), DeviceInfo::local(std::string(device_uuid))),
                   to_error);
    const WipeOnExit wipe_token(answer.token);  // the backend keeps its own copy
    // Checked after the sign-in, so on a mismatch the backend already holds the new token while
    // the caller gets an error.
    if (answer.key_version != expected_key_version) {
        return std::unexpected(fail(version_mismatch_after_change(answer.key_version, expected_key_version)));
    }
    return {};
}

FlowResult<std::string> relogin_after_password_change(Backend& backend, std::string_view login_name,
                                                      std::string_view password,
                                                      std::string_view device_uuid) {
    ZUV_TRY_ASSIGN(std::string name, crypto::kdf::normalize_login_name(login_name), to_error);
    ZUV_TRY_ASSIGN(auto keys, keys_of(name, password), to_error);
    ZUV_TRY_ASSIGN(AuthResponse answer,
                   backend.login(name, auth_hash(keys).expose(), DeviceInfo::local(std::string(device_uuid))),
                   to_error);
    // A member of a local is not moved by a plain return, so the move is spelled out. No wipe
    // guard is set here, as the token is the result.
    return std::move(answer.token);
}

// Order matters: the wrap is opened before the verifier is checked, because the verifier needs the
// vault key, and the store is not touched until both steps pass. A failure up to that point leaves
// the store as it was.
FlowResult<Session> login(Backend& backend, store::Store& store, std::string_view login_name,
                          std::string_view password, std::string_view device_uuid) {
    ZUV_TRY_ASSIGN(std::string name, crypto::kdf::normalize_login_name(login_name), to_error);
    ZUV_TRY_ASSIGN(auto keys, keys_of(name, password), to_error);
    ZUV_TRY_ASSIGN(AuthResponse answer,
                   backend.login(name, auth_hash(keys).expose(), DeviceInfo::local(std::string(device_uuid))),
                   to_error);
    // Covers the error returns below. On success the token is moved into the session first, so the
    // guard finds nothing to clear.
    const WipeOnExit wipe_token(answer.token);
    crypto::KeyCommit commit{.wrap_salt = answer.wrap_salt,
                             .key_commit = answer.key_commit,
                             .commit_tag = answer.commit_tag,
                             .key_version = answer.key_version};
    // A password that does not fit the wrap fails here with the decryption error, before the
    // verifier is read, so the user sees a different text from the one for another vault.
    ZUV_TRY_ASSIGN(auto vault_key, crypto::keys::open_vault_key(name, commit, keys, answer.key_version),
                   to_error);

    ZUV_TRY_ASSIGN(auto stored_verifier, store.get_meta("master_verifier"), to_error);
    // With no verifier stored there is nothing to compare against, so this sign-in sets the one
    // that later sign-ins must match.
    bool write_verifier = !stored_verifier;
    if (stored_verifier) {
        ZUV_TRY_ASSIGN(auto verifier, crypto::kdf::base64_decode(*stored_verifier), to_error);
        if (!crypto::verify::matches_from(verifier, keys, vault_key)) {
            // The verifier is keyed by the password it was made with. When the
            // password was changed on another device (or through a recovery),
            // the same account answers with a newer wrap that this password
            // opens: the vault is the same, only the verifier is stale.
            ZUV_TRY_ASSIGN(store::Meta meta, store.meta(), to_error);
            if (!rewrapped_elsewhere(meta, name, answer)) {
                return std::unexpected(fail(std::string(kWrongPasswordOrVault)));
            }
            // The old verifier would refuse the new password at the next sign-in, so it is
            // replaced along with the binding.
            write_verifier = true;
        }
    }
    // Written on each successful sign-in, so the stored wrap and version follow the server even
    // when the verifier is kept.
    ZUV_TRY(store.save_account(binding_from(backend.base_url(), name, answer)), to_error);
    if (write_verifier) ZUV_TRY(store.set_meta("master_verifier", verifier_text(keys, vault_key)), to_error);

    // The vault key is moved away here, so the verifier above has to be computed first.
    Session session =
        Session::with_key_version(name, backend.base_url(), std::move(vault_key), answer.key_version);
    session.set_token(std::move(answer.token));
    return session;
}

FlowResult<Session> register_(Backend& backend, store::Store& store, std::string_view login_name,
                              std::string_view password, std::string_view recovery_code,
                              std::string_view device_uuid) {
    ZUV_TRY_ASSIGN(std::string name, crypto::kdf::normalize_login_name(login_name), to_error);
    // A bound vault's entries are sealed under its own key; registering over
    // it would push them to another account.
    ZUV_TRY_ASSIGN(store::Meta meta, store.meta(), to_error);
    // Comes before the key derivation and the server calls, so a refusal costs nothing and creates
    // no account.
    if (is_bound(meta)) {
        auto stored = meta.login_name ? std::optional<std::string_view>(*meta.login_name) : std::nullopt;
        return std::unexpected(fail(already_bound(stored)));
    }
    ZUV_TRY_ASSIGN(auto keys, keys_of(name, password), to_error);
    crypto::VaultKey vault_key = crypto::VaultKey::generate();
    // The version is 1 here, in the recovery envelope and in the session. The three must agree, as
    // the version is part of what opens a wrap or an envelope.
    ZUV_TRY_ASSIGN(crypto::KeyCommit commit, crypto::keys::commit_vault_key(name, vault_key, keys, 1),
                   to_error);
    // Parsed before prepare_recovery makes the first server call, so a mistyped code is refused
    // without any traffic.
    ZUV_TRY_ASSIGN(auto code, crypto::recovery::parse_code(recovery_code), to_error);
    ZUV_TRY_ASSIGN(PreparedRecovery prepared, prepare_recovery(backend, name, vault_key, 1, std::move(code)),
                   to_error);

    ZUV_TRY_ASSIGN(std::string salt, salt_text(name), to_error);
    // Named and not a temporary, so the exposed text lives as long as the fields below, whether or
    // not they copy it.
    const crypto::Secret hash = auth_hash(keys);
    DeviceInfo device = DeviceInfo::local(std::string(device_uuid));
    RegisterFields fields{.login_name = name,
                          .kdf_salt = salt,
                          .auth_hash = hash.expose(),
                          .wrap_salt = commit.wrap_salt,
                          .key_commit = commit.key_commit,
                          .commit_tag = commit.commit_tag,
                          .platform = device.platform};
    // From here on the account exists on the server. A later failure returns an error without
    // undoing that.
    ZUV_TRY_ASSIGN(AuthResponse answer, backend.register_(fields, device), to_error);
    const WipeOnExit wipe_token(answer.token);
    // Uploaded before the store is bound: if the server does not confirm the envelope, the device
    // stays unbound and no session is returned for an account whose recovery code may not work.
    ZUV_TRY(upload_recovery(backend, prepared.envelope), to_error);
    ZUV_TRY(store.save_account(binding_from(backend.base_url(), name, answer)), to_error);
    ZUV_TRY(store.set_meta("master_verifier", verifier_text(keys, vault_key)), to_error);

    // Moves the vault key, so it must follow the verifier write, which still reads it.
    Session session = Session::with_key_version(name, backend.base_url(), std::move(vault_key), 1);
    session.set_token(std::move(answer.token));
    return session;
}

FlowResult<PasswordChangeResult> change_password(Backend& backend, store::Store& store,
                                                 const VaultSession& vault, std::string_view current_password,
                                                 std::string_view new_password,
                                                 std::string_view device_uuid) {
    // Tested before the length, so a short password equal to the current one gets the text about
    // being the same.
    if (new_password == current_password) return std::unexpected(fail(std::string(kSamePassword)));
    ZUV_TRY(check_new_password_length(new_password), to_error);

    ZUV_TRY_ASSIGN(std::string name, crypto::kdf::normalize_login_name(vault.login_name), to_error);
    ZUV_TRY_ASSIGN(store::Meta meta, store.meta(), to_error);
    ZUV_TRY_ASSIGN(auto current_keys, keys_of(name, current_password), to_error);
    // Without a stored verifier there is nothing local to compare with, and the flow goes on; the
    // current password's hash still goes out with change_auth.
    if (meta.master_verifier) {
        ZUV_TRY_ASSIGN(auto verifier, crypto::kdf::base64_decode(*meta.master_verifier), to_error);
        crypto::KeyCommit stored{.wrap_salt = meta.wrap_salt.value_or(""),
                                 .key_commit = meta.key_commit.value_or(""),
                                 .commit_tag = meta.commit_tag.value_or(""),
                                 .key_version = meta.key_version};
        // The current password can fail in two ways: it does not open the stored wrap, which gives
        // the decryption error, or it opens it but the verifier does not match, which gives
        // kWrongCurrentPassword. Both come before any server call.
        ZUV_TRY_ASSIGN(auto stored_key,
                       crypto::keys::open_vault_key(name, stored, current_keys, meta.key_version), to_error);
        if (!crypto::verify::matches_from(verifier, current_keys, stored_key)) {
            return std::unexpected(fail(std::string(kWrongCurrentPassword)));
        }
    }

    ZUV_TRY_ASSIGN(auto new_keys, keys_of(name, new_password), to_error);
    // Counted from the session's version and not the store's: a session at 4 gives 5. This one
    // number goes into the wrap, the envelope, the check after sign-in and the binding.
    const std::int64_t new_version = vault.key_version + 1;
    ZUV_TRY_ASSIGN(crypto::KeyCommit commit,
                   crypto::keys::commit_vault_key(name, vault.vault_key, new_keys, new_version), to_error);
    // Done before the password changes, so a failure to get a salt or to seal the envelope leaves
    // the account as it was.
    ZUV_TRY_ASSIGN(PreparedRecovery prepared,
                   prepare_recovery(backend, name, vault.vault_key, new_version, std::nullopt), to_error);

    ZUV_TRY_ASSIGN(std::string salt, salt_text(name), to_error);
    const crypto::Secret current_hash = auth_hash(current_keys);
    const crypto::Secret new_hash = auth_hash(new_keys);
    ChangeAuthFields fields{.login_name = name,
                            .auth_hash = current_hash.expose(),
                            .new_auth_hash = new_hash.expose(),
                            .new_kdf_salt = salt,
                            .new_wrap_salt = commit.wrap_salt,
                            .new_key_commit = commit.key_commit,
                            .new_commit_tag = commit.commit_tag};
    // The point of no return: before it an error means the old password still holds, after it the
    // server has the new one.
    ZUV_TRY(backend.change_auth(fields), to_error);
    // Gets a token under the new password, which the recovery upload uses, and confirms the
    // version before the store is touched. On a mismatch the store keeps the old binding.
    ZUV_TRY(relogin(backend, name, new_keys, new_version, device_uuid), to_error);

    // The server now holds the new password: this device must open with it
    // from here on, whatever happens to the recovery upload. The verifier
    // goes first, so that a failure between the two writes still leaves a
    // device that signs in with the new password.
    ZUV_TRY(store.set_meta("master_verifier", verifier_text(new_keys, vault.vault_key)), to_error);
    // The wrap is the one made above, and the ids are carried over from the stored metadata, since
    // relogin hands back no answer to take them from.
    ZUV_TRY(store.save_account(store::AccountBinding{.server_url = backend.base_url(),
                                                     .login_name = name,
                                                     .wrap_salt = commit.wrap_salt,
                                                     .key_commit = commit.key_commit,
                                                     .commit_tag = commit.commit_tag,
                                                     .account_id = meta.account_id.value_or(0),
                                                     .device_id = meta.device_id.value_or(0),
                                                     .key_version = new_version}),
            to_error);
    // If this fails, the flow returns an error and the new code is not handed out, but the
    // password change and the local writes stand.
    ZUV_TRY(upload_recovery(backend, prepared.envelope), to_error);

    // The vault key stays the same, so every payload stays as it is.
    ZUV_TRY_ASSIGN(std::int64_t rekeyed, store.rekey_payloads([](std::span<const std::uint8_t>) {
        return store::StoreResult<std::optional<store::Bytes>>(std::nullopt);
    }),
                   to_error);
    return PasswordChangeResult{.recovery_code = prepared.code.to_display(),
                                .rekeyed_records = static_cast<std::uint64_t>(rekeyed)};
}

FlowResult<RecoveryOpened> open_with_recovery(Backend& backend, store::Store& store,
                                              std::string_view login_name, std::string_view recovery_code,
                                              std::string_view device_uuid) {
    ZUV_TRY_ASSIGN(std::string name, crypto::kdf::normalize_login_name(login_name), to_error);
    ZUV_TRY_ASSIGN(auto code, crypto::recovery::parse_code(recovery_code), to_error);
    // Checked before the server redeems the code, so a refusal spends nothing.
    ZUV_TRY_ASSIGN(store::Meta meta, store.meta(), to_error);
    // Unlike registration, this accepts a store bound to the same name, as well as an unbound one,
    // which is the case of a new device.
    if (meta.account_id && meta.wrap_salt && meta.key_commit && meta.login_name && *meta.login_name != name) {
        return std::unexpected(fail(vault_of_other_account(*meta.login_name, name)));
    }

    ZUV_TRY_ASSIGN(std::string salt, backend.recovery_salt(std::string_view(name)), to_error);
    // The server gets a proof derived from the code and the salt, and not the code itself. The
    // salt must be the one the code was sealed with, or the proof will not match.
    ZUV_TRY_ASSIGN(std::string proof, crypto::recovery::prove_recovery(code, salt, work_level()), to_error);
    ZUV_TRY_ASSIGN(RedeemedRecovery redeemed,
                   backend.redeem_recovery(name, proof, DeviceInfo::local(std::string(device_uuid))),
                   to_error);
    const WipeOnExit wipe_token(redeemed.token);
    crypto::RecoveryEnvelope envelope{.rec_salt = redeemed.rec_salt,
                                      .rec_commit = redeemed.rec_commit,
                                      .proof = redeemed.proof,
                                      .key_version = redeemed.key_version};
    // Opened locally with the code, so a wrong code fails here even if the server has accepted the
    // proof.
    ZUV_TRY_ASSIGN(auto vault_key,
                   crypto::recovery::open_recovery(name, code, envelope, work_level(), redeemed.key_version),
                   to_error);
    // The token is moved into the result before the guard runs. The backend is not given it, so
    // the caller must set it on the backend used for complete_recovery.
    return RecoveryOpened{.vault_key = std::move(vault_key),
                          .key_version = redeemed.key_version,
                          .token = std::move(redeemed.token)};
}

FlowResult<PasswordChangeResult> complete_recovery(Backend& backend, store::Store& store,
                                                   const VaultSession& vault, std::string_view new_password,
                                                   std::string_view device_uuid) {
    // Only the length is checked: there is no current password here to compare with.
    ZUV_TRY(check_new_password_length(new_password), to_error);
    ZUV_TRY_ASSIGN(std::string name, crypto::kdf::normalize_login_name(vault.login_name), to_error);
    const std::int64_t new_version = vault.key_version + 1;
    ZUV_TRY_ASSIGN(auto new_keys, keys_of(name, new_password), to_error);
    ZUV_TRY_ASSIGN(crypto::KeyCommit commit,
                   crypto::keys::commit_vault_key(name, vault.vault_key, new_keys, new_version), to_error);
    ZUV_TRY_ASSIGN(PreparedRecovery prepared,
                   prepare_recovery(backend, name, vault.vault_key, new_version, std::nullopt), to_error);

    ZUV_TRY_ASSIGN(std::string salt, salt_text(name), to_error);
    const crypto::Secret new_hash = auth_hash(new_keys);
    // Carries no login name and no current hash: the recovery token held by the backend stands in
    // for both.
    CompleteRecoveryFields fields{.new_auth_hash = new_hash.expose(),
                                  .new_kdf_salt = salt,
                                  .new_wrap_salt = commit.wrap_salt,
                                  .new_key_commit = commit.key_commit,
                                  .new_commit_tag = commit.commit_tag};
    ZUV_TRY(backend.complete_recovery(fields), to_error);
    // Reuses the hash derived above. It calls login directly and not relogin because the binding
    // needs the answer's account and device ids, which a new device does not have in its store.
    ZUV_TRY_ASSIGN(AuthResponse answer,
                   backend.login(name, new_hash.expose(), DeviceInfo::local(std::string(device_uuid))),
                   to_error);
    const WipeOnExit wipe_token(answer.token);  // the backend keeps its own copy
    // Opened at 2, the account must now report 3; an answer of 4 is refused before the store is
    // written.
    if (answer.key_version != new_version) {
        return std::unexpected(fail(version_mismatch_after_recovery(answer.key_version, new_version)));
    }

    // As in the password change: the new password opens this device before
    // the recovery upload is tried.
    ZUV_TRY(store.set_meta("master_verifier", verifier_text(new_keys, vault.vault_key)), to_error);
    ZUV_TRY(store.save_account(binding_from(backend.base_url(), name, answer)), to_error);
    ZUV_TRY(upload_recovery(backend, prepared.envelope), to_error);
    // The vault key is unchanged and no pass over the payloads is made, hence the fixed 0.
    return PasswordChangeResult{.recovery_code = prepared.code.to_display(), .rekeyed_records = 0};
}

FlowResult<std::string> regenerate_recovery(Backend& backend, const VaultSession& vault) {
    ZUV_TRY_ASSIGN(std::string name, crypto::kdf::normalize_login_name(vault.login_name), to_error);
    // Sealed at the session's version, with no step to the next, as the password stays. If another
    // device has raised the version meanwhile, the upload below reports the mismatch.
    ZUV_TRY_ASSIGN(PreparedRecovery prepared,
                   prepare_recovery(backend, name, vault.vault_key, vault.key_version, std::nullopt),
                   to_error);
    ZUV_TRY(upload_recovery(backend, prepared.envelope), to_error);
    // Reached only after the server has confirmed the envelope, so the user is not shown a code
    // that was refused.
    return prepared.code.to_display();
}

}  // namespace zuv::client::account
