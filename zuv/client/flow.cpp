/*
 * Turns a set of named text variables into a FlowPlan for one launch, and writes such a plan as
 * JSON. Data runs from a lookup function through the on switch, then the role, then that role's
 * table of required and optional slots, each mapped to a variable name and to a plan field. The
 * first failure ends the reading with an error text. A variable outside the role's table is not
 * looked up, so its field stays empty even if the variable is set. Reading the process environment
 * takes the same path with getenv behind the lookup.
 */
#include "zuv/client/flow.hpp"

#include <unicode/ustring.h>

#include <array>
#include <cstdlib>
#include <span>

#include "zuv/crypto/text.hpp"
#include "zuv/json/try.hpp"
#include "zuv/json/writer.hpp"

namespace zuv::client {
namespace {

// Indexed by FlowRole::Value in both directions, so the order must match the enumerators: "edit"
// at index 3 is FlowRole::Edit. A role added to one must go at the same place in the other.
constexpr std::array<std::string_view, 9> kRoleNames = {
    "code", "seed", "verify", "edit", "conflict", "servercopy", "bulk", "recover", "change",
};

// The members a variable fills.
enum class Slot { Server, Login, Password, Uuid, Secret, SecretB, Recovery, PasswordNew, PasswordOld };

struct Var {
    Slot slot;
    bool required;
};

constexpr Var req(Slot s) { return {s, true}; }
constexpr Var opt(Slot s) { return {s, false}; }

std::string_view variable_name(Slot slot) {
    switch (slot) {
        case Slot::Server:
            return "ZUV_FLOW_SERVER";
        case Slot::Login:
            return "ZUV_FLOW_LOGIN";
        case Slot::Password:
            return "ZUV_FLOW_PASSWORD";
        case Slot::Uuid:
            return "ZUV_FLOW_UUID";
        case Slot::Secret:
            return "ZUV_FLOW_SECRET";
        case Slot::SecretB:
            return "ZUV_FLOW_SECRET_B";
        case Slot::Recovery:
            return "ZUV_FLOW_RECOVERY";
        case Slot::PasswordNew:
            return "ZUV_FLOW_PASSWORD_NEW";
        case Slot::PasswordOld:
            return "ZUV_FLOW_PASSWORD_OLD";
    }
    return "";
}

// Returns a reference into the caller's plan, so assigning to the result sets the field.
std::string& member(FlowPlan& plan, Slot slot) {
    switch (slot) {
        case Slot::Server:
            return plan.server_url;
        case Slot::Login:
            return plan.login_name;
        case Slot::Password:
            return plan.password;
        case Slot::Uuid:
            return plan.uuid;
        case Slot::Secret:
            return plan.secret;
        case Slot::SecretB:
            return plan.secret_b;
        case Slot::Recovery:
            return plan.recovery_code;
        case Slot::PasswordNew:
            return plan.new_password;
        case Slot::PasswordOld:
            return plan.password_old;
    }
    // Reached only by a value outside the enumerators; a reference has to name some field.
    return plan.password_old;
}

// The variables of each role, in the order they are read.
std::span<const Var> variables_of(FlowRole role) {
    using enum Slot;
    // The tables are static because the returned span only points at them and has to outlive this
    // call. Their order decides which variable an error names when several are missing.
    static constexpr Var seed[] = {req(Server), req(Login), req(Password), req(Secret), opt(Recovery)};
    static constexpr Var verify[] = {req(Server), req(Login),   req(Password),
                                     req(Secret), opt(SecretB), req(Uuid)};
    static constexpr Var edit[] = {req(Server), req(Login),   req(Password),
                                   req(Secret), req(SecretB), req(Uuid)};
    static constexpr Var bulk[] = {req(Server), req(Login), req(Password), req(SecretB)};
    static constexpr Var recover[] = {req(Server),      req(Login),  req(Recovery), req(PasswordNew),
                                      opt(PasswordOld), req(Secret), req(Uuid)};
    static constexpr Var change[] = {req(Server),      req(Login),  req(Password),
                                     req(PasswordNew), req(Secret), req(Uuid)};
    switch (role.value()) {
        case FlowRole::Code:
            return {};
        case FlowRole::Seed:
            return seed;
        case FlowRole::Verify:
            return verify;
        case FlowRole::Edit:
        // These three need SecretB, while Verify reads the same slots in the same order but lets
        // it be empty.
        case FlowRole::Conflict:
        case FlowRole::ServerCopy:
            return edit;
        case FlowRole::Bulk:
            return bulk;
        case FlowRole::Recover:
            return recover;
        case FlowRole::Change:
            return change;
    }
    return {};
}

// Runs ICU's conversion with no output buffer, so only the status counts. Well-formed text reports
// an overflow, or a missing terminator when it is empty; malformed bytes give a different error
// and so false.
bool is_utf8(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
    return status == U_BUFFER_OVERFLOW_ERROR || status == U_STRING_NOT_TERMINATED_WARNING ||
           U_SUCCESS(status);
}

}  // namespace

std::expected<FlowRole, std::string> FlowRole::parse(std::string_view text) {
    std::string folded(crypto::text::trim(text));
    for (char& c : folded) {
        // Only ASCII letters change; the bytes of a multi-byte character lie outside A to Z and
        // pass through.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (std::size_t i = 0; i < kRoleNames.size(); ++i) {
        if (folded == kRoleNames[i]) return FlowRole(static_cast<Value>(i));
    }
    return std::unexpected(
        "ZUV_FLOW_ROLE 只能是 code / seed / verify / edit / conflict / servercopy / bulk / recover / "
        "change，拿到的是「" +
        folded + "」");
}

// Needs value_ to be 0 to 8, since the index is not checked.
std::string_view FlowRole::name() const { return kRoleNames[value_]; }

std::expected<std::optional<FlowPlan>, std::string> FlowPlan::from_lookup(const Lookup& lookup) {
    // The switch is tested first, so a bad role or a missing variable is no error while it is off.
    // Any non-blank text turns it on, even "0".
    auto on = lookup("ZUV_FLOWTEST");
    if (!on || crypto::text::is_blank(*on)) return std::optional<FlowPlan>{};

    auto role_text = lookup("ZUV_FLOW_ROLE");
    // Only an absent role falls back to "seed"; one that is set but blank goes to parse and is
    // refused.
    ZUV_TRY_ASSIGN(const FlowRole role, FlowRole::parse(role_text ? *role_text : std::string("seed")));

    FlowPlan plan;
    plan.role = std::string(role.name());
    for (const Var& var : variables_of(role)) {
        auto value = lookup(variable_name(var.slot));
        std::string trimmed = value ? std::string(crypto::text::trim(*value)) : std::string();
        // Absent and blank have both become the empty string here, so one test covers them; an
        // optional slot just stores the empty text.
        if (var.required && trimmed.empty()) {
            return std::unexpected("流程自检的任务书里少了 " + std::string(variable_name(var.slot)) +
                                   "（由 scripts/verify-flow 填）");
        }
        member(plan, var.slot) = std::move(trimmed);
    }
    return std::optional<FlowPlan>(std::move(plan));
}

std::expected<std::optional<FlowPlan>, std::string> FlowPlan::from_env() {
    return from_lookup([](std::string_view name) -> std::optional<std::string> {
        // getenv needs a terminated string, which a string_view does not promise; the temporary
        // lasts until the call returns.
        const char* value = std::getenv(std::string(name).c_str());
        // Bad bytes in a required variable therefore end in the missing-variable error, in
        // ZUV_FLOWTEST they leave the switch off, and in ZUV_FLOW_ROLE they select seed.
        if (value == nullptr || !is_utf8(value)) return std::nullopt;
        return std::string(value);
    });
}

// Empty fields are written too, so the set of keys does not depend on the role.
std::string FlowPlan::serialize() const {
    json::Writer out;
    out.begin_object();
    out.key("role").string(role);
    out.key("server_url").string(server_url);
    out.key("login_name").string(login_name);
    out.key("password").string(password);
    out.key("uuid").string(uuid);
    out.key("secret").string(secret);
    out.key("secret_b").string(secret_b);
    out.key("recovery_code").string(recovery_code);
    out.key("new_password").string(new_password);
    out.key("password_old").string(password_old);
    out.end_object();
    return out.take();
}

}  // namespace zuv::client
