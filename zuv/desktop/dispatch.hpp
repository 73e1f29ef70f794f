// The command dispatcher: the one door from the page to the program. It
// knows the 33 commands, reads each one's arguments by exact key and kind in
// a fixed order (the first that cannot be read refuses the call and nothing
// runs), runs the command and answers its reply's JSON text or the error
// record {"message": text}. The two update commands run on the shell's
// worker pool; every other command runs on the calling thread. The
// dispatcher itself prints, logs and keeps nothing.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "zuv/client/app.hpp"
#include "zuv/desktop/context.hpp"
#include "zuv/desktop/replies.hpp"
#include "zuv/shell/application.hpp"

namespace zuv::desktop {

// How a call is answered.
struct Answer {
    enum class Kind {
        Resolve,  // `text` is the reply's JSON text
        Reject,   // `text` is the error record's JSON text
        Refuse,   // `text` is the shell's plain refusal
    };
    Kind kind = Kind::Resolve;
    WipedText text;  // a reply may carry a password or a recovery code

    friend bool operator==(const Answer&, const Answer&) = default;
};

// What a command that runs where it is called comes to: its answer, or the
// shell's refusal of the first argument that could not be read (the command
// did not run).
using Outcome = std::expected<Answer, shell::Refusal>;

// One row of the command table.
struct Command {
    // Reads the arguments in their order and runs the command on the calling
    // thread; `state` is never null when the row takes the state.
    using Run = std::function<Outcome(const shell::Args&, client::AppState*)>;
    // Runs an update command, on the shell's worker pool, to its reply's
    // JSON text.
    using RunOnPool = std::expected<std::string, client::CommandError> (*)(const UpdaterSettings&,
                                                                           const shell::Handle&);

    std::string_view name;
    bool takes_state = false;  // receives the shared state, read before any key
    std::variant<Run, RunOnPool> run;
    // Holds the main thread long (it derives a key or asks the server): the
    // shell lets the window draw before it runs (shell::Builder::slow_commands).
    bool slow = false;

    bool on_pool() const { return std::holds_alternative<RunOnPool>(run); }
};

// The 33 commands, each once. Run them through run_command and
// dispatch_command, which refuse what a handler must not see.
std::span<const Command> command_table();

// The names of the commands that hold the main thread long, for
// shell::Builder::slow_commands.
std::vector<std::string> slow_commands();

// Whether `name` is one of the 33 commands (whole, exact, case-sensitive).
bool is_command(std::string_view name);

// Runs one of the 31 commands that run where they are called; nothing when
// `name` is not one of them. `state` is the shared state the shell manages.
// Arguments nested deeper than shell::kMaxArgumentDepth are refused before
// any is read.
std::optional<Answer> run_command(std::string_view name, const nlohmann::json& arguments,
                                  client::AppState* state);

// The shell's command handler: true when the name is one of the 33 commands
// (the call is then answered, for the update commands possibly later).
bool dispatch_command(shell::Call& call, const UpdaterSettings& updater);

}  // namespace zuv::desktop
