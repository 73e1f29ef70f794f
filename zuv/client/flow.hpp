// The plan of a flow-test launch, read from its environment variables.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zuv::client {

// The role of one launch; its name is what ZUV_FLOW_ROLE holds.
class FlowRole {
public:
    enum Value : std::uint8_t {
        Code = 0,
        Seed = 1,
        Verify = 2,
        Edit = 3,
        Conflict = 4,
        ServerCopy = 5,
        Bulk = 6,
        Recover = 7,
        Change = 8,
    };

    constexpr FlowRole(Value value) : value_(value) {}  // NOLINT: a role reads as its value

    // Trims, lower-cases A to Z and matches the nine names exactly; anything
    // else gives the error text naming what was received.
    static std::expected<FlowRole, std::string> parse(std::string_view text);

    // "code", "seed", "verify", "edit", "conflict", "servercopy", "bulk",
    // "recover" or "change".
    std::string_view name() const;
    constexpr Value value() const { return value_; }
    friend constexpr bool operator==(FlowRole, FlowRole) = default;

private:
    Value value_;
};

// What the page's flow-test runner needs: ten texts, empty where the role
// has no use for one.
struct FlowPlan {
    std::string role{};
    std::string server_url{};
    std::string login_name{};
    std::string password{};
    std::string uuid{};
    std::string secret{};
    std::string secret_b{};
    std::string recovery_code{};
    std::string new_password{};
    std::string password_old{};

    // A variable's value, absent when it is not set.
    using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

    // No plan when ZUV_FLOWTEST is missing or blank; otherwise the plan of
    // the role in ZUV_FLOW_ROLE ("seed" when unset), or the text of the first
    // failure (an unknown role, a required variable missing or blank).
    static std::expected<std::optional<FlowPlan>, std::string> from_lookup(const Lookup& lookup);
    // The same over the process environment; a value that is not valid
    // UTF-8 counts as missing.
    static std::expected<std::optional<FlowPlan>, std::string> from_env();

    // One compact JSON object, the ten keys in member order, string values.
    std::string serialize() const;

    friend bool operator==(const FlowPlan&, const FlowPlan&) = default;
};

}  // namespace zuv::client
