/*
 * Turns a command name with JSON arguments into one of three answers: resolved with a reply,
 * rejected with an error record, or refused before the command ran. A static table pairs names
 * with handlers, and both entry points look commands up there. dispatch_command hands the
 * updater's commands to the shell's pool and runs the others in place through run_command, which
 * can also be called without a shell call. Handlers read their arguments, call the command and
 * write the reply; guards wipe the secret texts as the handler returns, so the reply has to be
 * complete by then.
 */
#include "zuv/desktop/dispatch.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <utility>

#include "zuv/desktop/account_commands.hpp"
#include "zuv/desktop/entry_commands.hpp"
#include "zuv/desktop/startup.hpp"
#include "zuv/desktop/update_commands.hpp"
#include "zuv/json/try.hpp"
#include "zuv/json/writer.hpp"

namespace zuv::desktop {

namespace {

using client::AppState;
using client::CommandError;
using shell::Args;
using shell::Refusal;

// The text must already be JSON, since it goes out as it stands: null, true and bare digits are
// complete replies.
Answer resolved(std::string json) { return {Answer::Kind::Resolve, std::move(json)}; }
// For a command that ran and failed; the error record travels as JSON.
Answer rejected(const CommandError& error) { return {Answer::Kind::Reject, error.to_json().dump()}; }
// For a call whose command did not run. The text is a plain message, not JSON.
Answer refused(const Refusal& refusal) { return {Answer::Kind::Refuse, refusal.text}; }

// A text as a JSON string; the writer wipes what it outgrows.
std::string json_text(std::string_view s) {
    json::Writer out;
    // Adds the quotes and escapes, which generated passwords need: a"b goes out as "a\"b".
    out.string(s);
    return out.take();
}

// A command's outcome: its reply written by `write`, or its error record.
template <class T, class Write>
Answer reply(const std::expected<T, CommandError>& result, Write&& write) {
    if (!result) return rejected(result.error());
    // A result without a value has nothing to hand on, so write is called with no argument. The
    // test has to be made at compile time, because write(*result) would not compile for void.
    if constexpr (std::is_void_v<T>) {
        return resolved(write());
    } else {
        return resolved(write(*result));
    }
}

std::string null_reply() { return "null"; }
std::string status_reply(const client::StatusDto& s) { return s.serialize(); }
// A template has no single address to pass as the writer, so the rows wrap this one and list_reply
// in a lambda.
std::string record_reply(const auto& r) { return r.serialize(); }
std::string list_reply(const auto& items) { return serialize_list(items); }

// Wipes a password or recovery code read from the arguments when the
// command is done with it. Such a text is read with ZUV_TRY_ASSIGN(auto&& ...),
// which names the read text itself rather than a copy moved out of it.
class Wiped {
public:
    // Keeps a reference, so the guard must be declared after the text: locals go in reverse order,
    // and the text is then still alive when it is wiped.
    explicit Wiped(std::string& text) : text_(text) {}
    // A copied guard could outlive the text it refers to.
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
    // Clears the buffer the text has at this moment, so the text must not be moved from or regrown
    // while guarded. Unlike a plain memset before destruction, sodium_memzero isn't optimised
    // away.
    ~Wiped() { sodium_memzero(text_.data(), text_.size()); }

private:
    std::string& text_;
};

// Wipes the texts of an entry's edit that may be secret, its title, notes
// and fields, when the command is done with it.
class WipedEdit {
public:
    // Looks at the edit when it is destroyed, not now, so it can be set up over an empty edit and
    // covers whatever was filled in later.
    explicit WipedEdit(commands::EntryEdit& edit) : edit_(edit) {}
    WipedEdit(const WipedEdit&) = delete;
    WipedEdit& operator=(const WipedEdit&) = delete;
    ~WipedEdit() {
        sodium_memzero(edit_.title.data(), edit_.title.size());
        if (edit_.notes) sodium_memzero(edit_.notes->data(), edit_.notes->size());
        // The values are wiped; the field names stay, as do the uuid, kind, category and tags.
        if (edit_.fields)
            for (auto& [key, value] : *edit_.fields) sodium_memzero(value.data(), value.size());
    }

private:
    commands::EntryEdit& edit_;
};

// The reply of a password change or a recovery: its new recovery code is
// wiped once the reply is written.
Answer code_reply(std::expected<client::PasswordChangeResult, CommandError> result) {
    // The reply has to be written first, since wiping the code before that would destroy what the
    // page is meant to receive.
    Answer answer = reply(result, [](const client::PasswordChangeResult& r) { return r.serialize(); });
    // A failed result holds no code, and reading one from it would be undefined.
    if (result) crypto::wipe(result->recovery_code);
    return answer;
}

Refusal no_state(std::string_view command) {
    return {"命令 " + std::string(command) + " 拿不到应用的共享状态"};
}

// Every command: its name, whether it receives the shared state, and how it
// runs. The handlers read their keys in order; the first that cannot be read
// is passed on as the call's refusal and the command does not run.
const std::array<Command, 33>& table() {
    using namespace commands;
    // kState makes run_command refuse a null state before the handler runs, which is why those
    // handlers may dereference s unchecked. Handlers marked kNoState can be given null and must
    // not use it.
    constexpr bool kState = true, kNoState = false;
    constexpr bool kSlow = true;
    // The array's size is part of the return type, so adding or removing a row means changing the
    // 33 in both places. The table is built on the first call and lives to the end of the program.
    static const std::array<Command, 33> rows = {{
        {"status", kState, [](const Args&, AppState* s) { return reply(status(*s), status_reply); }},
        {"lock", kState, [](const Args&, AppState* s) { return reply(commands::lock(*s), status_reply); }},
        {"set_server_url", kState,
         [](const Args& a, AppState* s) -> Outcome {
             // On an unreadable argument the macro returns the refusal from the lambda. Handlers
             // that use it therefore name Outcome as their return type, which holds either a
             // refusal or an answer.
             ZUV_TRY_ASSIGN(auto url, a.text("url"));
             return reply(set_server_url(*s, url), status_reply);
         }},
        {"register", kState,
         [](const Args& a, AppState* s) -> Outcome {
             ZUV_TRY_ASSIGN(auto name, a.text("loginName"));
             ZUV_TRY_ASSIGN(auto&& password, a.text("password"));
             Wiped p(password);
             // Read after the password is guarded: if recoveryCode is refused, the early return
             // still wipes the password.
             ZUV_TRY_ASSIGN(auto&& code, a.text("recoveryCode"));
             Wiped c(code);
             // The answer is complete before the guards run at the end of the scope.
             return reply(register_(*s, name, password, code), status_reply);
         },
         kSlow},
        {"login", kState,
         [](const Args& a, AppState* s) -> Outcome {
             ZUV_TRY_ASSIGN(auto name, a.text("loginName"));
             ZUV_TRY_ASSIGN(auto&& password, a.text("password"));
             Wiped p(password);
             return reply(login(*s, name, password), status_reply);
         },
         kSlow},
        {"remember_password", kNoState,
         [](const Args& a, AppState*) -> Outcome {
             ZUV_TRY_ASSIGN(auto name, a.text("loginName"));
             ZUV_TRY_ASSIGN(auto&& password, a.text("password"));
             Wiped p(password);
             return reply(remember_password(name, password), [](const auto& r) { return record_reply(r); });
         }},
        {"login_with_remembered", kState,
         [](const Args&, AppState* s) { return reply(login_with_remembered(*s), status_reply); }, kSlow},
        {"forget_password", kNoState,
         [](const Args&, AppState*) { return resolved(forget_password() ? "true" : "false"); }},
        {"remembered_login", kNoState,
         [](const Args&, AppState*) {
             // Nothing remembered is a normal result and is answered with null, not with an error.
             auto r = remembered_login();
             return resolved(r ? r->serialize() : "null");
         }},
        {"list_entries", kState,
         [](const Args& a, AppState* s) -> Outcome {
             ZUV_TRY_ASSIGN(auto keyword, a.optional_text("keyword"));
             ZUV_TRY_ASSIGN(auto kind, a.optional_text("kind"));
             ZUV_TRY_ASSIGN(auto deleted, a.optional_boolean("include_deleted"));
             return reply(list_entries(*s, keyword, kind, deleted),
                          [](const auto& l) { return list_reply(l); });
         }},
        {"get_entry", kState,
         [](const Args& a, AppState* s) -> Outcome {
             ZUV_TRY_ASSIGN(auto uuid, a.text("uuid"));
             return reply(get_entry(*s, uuid), [](const auto& d) { return record_reply(d); });
         }},
        {"save_entry", kState,
         [](const Args& a, AppState* s) -> Outcome {
             // Each value is read straight into the edit, whose title, notes
             // and fields are wiped however the call ends, an argument
             // refused after them included.
             EntryEdit edit;
             // Placed before the first read, so a refusal at tags, for example, still wipes the
             // title already stored.
             WipedEdit wiped(edit);
             ZUV_TRY_ASSIGN(edit.uuid, a.optional_text("uuid"));
             ZUV_TRY_ASSIGN(edit.kind, a.text("kind"));
             ZUV_TRY_ASSIGN(edit.title, a.text("title"));
             ZUV_TRY_ASSIGN(edit.category, a.optional_text("category"));
             ZUV_TRY_ASSIGN(edit.tags, a.optional_text_list("tags"));
             ZUV_TRY_ASSIGN(edit.notes, a.optional_text("notes"));
             ZUV_TRY_ASSIGN(edit.fields, a.optional_text_map("fields"));
             auto result = save_entry(*s, edit);
             return reply(result, [](const auto& d) { return record_reply(d); });
         }},
        {"delete_entry", kState,
         [](const Args& a, AppState* s) -> Outcome {
             ZUV_TRY_ASSIGN(auto uuid, a.text("uuid"));
             // null_reply takes no argument, which fits a command that succeeds without a value.
             return reply(delete_entry(*s, uuid), null_reply);
         }},
        {"sync_now", kState,
         [](const Args&, AppState* s) {
             return reply(sync_now(*s), [](const client::SyncReport& r) { return sync_event_payload(r); });
         },
         kSlow},
        {"rebuild_indexes", kState,
         [](const Args&, AppState* s) {
             // Decimal digits are already a valid JSON number, so no writer is needed.
             return reply(rebuild_indexes(*s), [](std::int64_t n) { return std::to_string(n); });
         }},
        {"set_poll_interval", kState,
         [](const Args& a, AppState* s) -> Outcome {
             ZUV_TRY_ASSIGN(auto seconds, a.u64("seconds"));
             return reply(set_poll_interval(*s, seconds), status_reply);
         }},
        {"change_password", kState,
         [](const Args& a, AppState* s) -> Outcome {
             ZUV_TRY_ASSIGN(auto&& old_password, a.text("old_password"));
             // Guards the old password before the new one is read, so a refused new_password
             // doesn't leave it behind.
             Wiped o(old_password);
             ZUV_TRY_ASSIGN(auto&& new_password, a.text("new_password"));
             Wiped n(new_password);
             return code_reply(change_password(*s, old_password, new_password));
         },
         kSlow},
        {"open_vault_with_recovery", kState,
         [](const Args& a, AppState* s) -> Outcome {
             // Keys are matched as spelt: this command reads login_name, while login and register
             // read loginName.
             ZUV_TRY_ASSIGN(auto name, a.text("login_name"));
             ZUV_TRY_ASSIGN(auto&& code, a.text("recovery_code"));
             Wiped c(code);
             return reply(open_vault_with_recovery(*s, name, code), status_reply);
         },
         kSlow},
        {"complete_recovery", kState,
         [](const Args& a, AppState* s) -> Outcome {
             ZUV_TRY_ASSIGN(auto&& new_password, a.text("new_password"));
             Wiped n(new_password);
             return code_reply(complete_recovery(*s, new_password));
         },
         kSlow},
        {"regenerate_recovery", kState,
         [](const Args&, AppState* s) {
             auto code = regenerate_recovery(*s);
             // The same order as in code_reply, for a result that is the bare code: write the
             // reply, then wipe, and wipe only when there is a code.
             Answer answer = reply(code, [](const std::string& c) { return json_text(c); });
             if (code) crypto::wipe(*code);
             return answer;
         },
         kSlow},
        {"devices", kState,
         [](const Args&, AppState* s) {
             return reply(devices(*s), [](const auto& l) { return list_reply(l); });
         },
         kSlow},
        {"revoke_device", kState,
         [](const Args& a, AppState* s) -> Outcome {
             ZUV_TRY_ASSIGN(auto id, a.i64("device_id"));
             return reply(revoke_device(*s, id), null_reply);
         },
         kSlow},
        {"conflicts", kState,
         [](const Args&, AppState* s) {
             return reply(conflicts(*s), [](const auto& l) { return list_reply(l); });
         }},
        {"resolve_conflict", kState,
         [](const Args& a, AppState* s) -> Outcome {
             ZUV_TRY_ASSIGN(auto uuid, a.text("uuid"));
             // Both arguments are read before the command is called, so a refused use_local leaves
             // the conflict untouched.
             ZUV_TRY_ASSIGN(auto use_local, a.boolean("use_local"));
             return reply(resolve_conflict(*s, uuid, use_local), null_reply);
         },
         kSlow},
        {"generate_recovery_code", kNoState,
         [](const Args&, AppState*) {
             std::string code = generate_recovery_code();
             // The guard fires after the return value is built, so the reply still carries the
             // code while this copy is cleared.
             Wiped c(code);
             return resolved(json_text(code));
         }},
        {"generate_password", kNoState,
         [](const Args& a, AppState*) -> Outcome {
             // The length is passed on as read, so a call without one is left to
             // generate_password.
             ZUV_TRY_ASSIGN(auto length, a.optional_u16("length"));
             std::string password = generate_password(length);
             Wiped p(password);
             return resolved(json_text(password));
         }},
        {"entry_kinds", kNoState,
         [](const Args&, AppState*) { return resolved(serialize_list(entry_kinds())); }},
        {"parse_paste", kNoState,
         [](const Args& a, AppState*) -> Outcome {
             ZUV_TRY_ASSIGN(auto kind, a.text("kind"));
             ZUV_TRY_ASSIGN(auto&& text, a.text("text"));
             // The pasted text can contain passwords, so the whole of it is treated as a secret.
             Wiped t(text);
             return reply(parse_paste(kind, text), [](const auto& p) { return record_reply(p); });
         }},
        {"parse_import", kNoState,
         [](const Args& a, AppState*) -> Outcome {
             ZUV_TRY_ASSIGN(auto kind, a.text("kind"));
             ZUV_TRY_ASSIGN(auto&& text, a.text("text"));
             Wiped t(text);
             return reply(parse_import(kind, text), [](const auto& l) { return list_reply(l); });
         }},
        {"report_self_test", kNoState,
         [](const Args& a, AppState*) -> Outcome {
             // Accepts a JSON value of no fixed type and passes it on as it came.
             ZUV_TRY_ASSIGN(auto report, a.any("report"));
             report_self_test(report);
             return resolved("null");
         }},
        {"flow_test_plan", kNoState,
         [](const Args&, AppState*) {
             // Three outcomes: an error is rejected, a missing plan resolves to null and a plan to
             // its JSON. Both arms of the choice must be strings, hence the explicit std::string.
             return reply(flow_test_plan(), [](const std::optional<client::FlowPlan>& plan) {
                 return plan ? plan->serialize() : std::string("null");
             });
         }},
        {"check_update", kNoState, Command::RunOnPool{check_update}},
        {"install_update", kNoState, Command::RunOnPool{install_update}},
    }};
    return rows;
}

// The pointer leads into the static table, so it stays valid for the rest of the program; null
// means an unknown name.
const Command* find(std::string_view name) {
    const auto& rows = table();
    auto it = std::ranges::find(rows, name, &Command::name);
    return it == rows.end() ? nullptr : &*it;
}

void send(shell::Call& call, const Answer& answer) {
    // Gives the call one answer, using the shell method that matches the kind.
    switch (answer.kind) {
        case Answer::Kind::Resolve:
            call.resolve(answer.text);
            break;
        case Answer::Kind::Reject:
            call.reject(answer.text);
            break;
        case Answer::Kind::Refuse:
            call.refuse(Refusal{answer.text});
            break;
    }
}

}  // namespace

std::span<const Command> command_table() { return table(); }

// Lists the rows marked kSlow. The two pool commands carry no such mark.
std::vector<std::string> slow_commands() {
    std::vector<std::string> names;
    for (const auto& command : table())
        if (command.slow) names.emplace_back(command.name);
    return names;
}

// Also true for the pool commands, for which run_command still returns nothing.
bool is_command(std::string_view name) { return find(name) != nullptr; }

std::optional<Answer> run_command(std::string_view name, const nlohmann::json& arguments, AppState* state) {
    const Command* command = find(name);
    // No value means that this function doesn't run the name, either because it is unknown or
    // because it belongs to the pool. That differs from a refusal, which is an answer to the
    // caller.
    if (command == nullptr || command->on_pool()) return std::nullopt;
    // Refused before anything copies or prints them (both recurse).
    if (shell::nests_deeper_than(arguments, shell::kMaxArgumentDepth))
        return refused(shell::too_deep_arguments(name));
    // Comes before the handler, which dereferences the state without a check.
    if (command->takes_state && state == nullptr) return refused(no_state(name));
    const Args args(name, arguments);
    // The pool variant was ruled out above, so this get can't throw.
    Outcome outcome = std::get<Command::Run>(command->run)(args, state);
    // The error side holds nothing but refusals; a command that failed arrives as a Reject answer
    // on the value side.
    if (!outcome) return refused(outcome.error());
    return std::move(*outcome);
}

// False leaves the call unanswered, so the caller still has to deal with it. True means it was
// answered or passed to the pool.
bool dispatch_command(shell::Call& call, const UpdaterSettings& updater) {
    const std::string name = call.command();
    const Command* command = find(name);
    if (command == nullptr) return false;
    if (const auto* run = std::get_if<Command::RunOnPool>(&command->run)) {
        // Taken before the call moves into the task, after which it can't be used here. The task
        // holds its own copy of the settings and the function, since it may run after this
        // function has returned.
        shell::Handle handle = call.handle();
        // A task the pool refuses is dropped with the call in it, and the
        // dropped call answers the page with the shell's own error.
        (void)handle.spawn([call = std::move(call), updater, run = *run]() mutable {
            const shell::Handle h = call.handle();
            // These functions get no page arguments, so the outcome is a reply or an error record,
            // with no refusal among them.
            auto result = run(updater, h);
            if (result)
                call.resolve(*result);
            else
                call.reject(result.error().to_json().dump());
        });
        // The task may still be waiting or running; its answer comes later.
        return true;
    }
    // The shared pointer keeps the state alive while the command runs. It may be null, which
    // run_command turns into a refusal for commands that need it.
    std::shared_ptr<AppState> state = call.state<AppState>();
    auto answer = run_command(name, call.arguments(), state.get());
    if (!answer) return false;
    send(call, *answer);
    return true;
}

}  // namespace zuv::desktop
