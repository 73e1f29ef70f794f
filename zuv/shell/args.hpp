// Reading a command's arguments by key and kind, and the shell's refusals.
//
// The page sends one JSON value of arguments per call. Each argument is read
// by exact key; a required key that is absent or null (except for `any`), or
// any key whose value has the wrong JSON type, range or sign, is refused with
// the shell's plain-text refusal naming the command and the key. Arguments
// that are not an object read as if every key were absent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zuv::shell {

// A refusal by the shell: the call never reached a command. The page
// receives `text` as a plain JSON string.
struct Refusal {
    std::string text;
    bool operator==(const Refusal&) const = default;
};

// The refusal of a name that is no command.
Refusal unknown_command(std::string_view command);

// The refusal of a call whose arguments are no Unicode text (a lone UTF-16
// surrogate); `command` is empty for a call that names none.
Refusal unreadable_arguments(std::string_view command);

// How deep the arguments of one call may nest: a scalar is no level, `[]`,
// `{}` and `{"a":1}` are one, `{"a":[1]}` two. The page's own calls go four
// levels deep at most (a flow report's steps); the bound keeps every copy,
// print and wipe of arguments, some of which recurse, far from the end of
// the stack.
inline constexpr std::size_t kMaxArgumentDepth = 64;

// The refusal of a call whose arguments nest deeper than kMaxArgumentDepth.
Refusal too_deep_arguments(std::string_view command);

// Whether `value` nests deeper than `levels` (measured without recursion).
bool nests_deeper_than(const nlohmann::json& value, std::size_t levels);

class Args {
public:
    Args(std::string_view command, const nlohmann::json& value) : command_(command), value_(value) {}

    template <class T>
    using Read = std::expected<T, Refusal>;

    Read<std::string> text(std::string_view key) const;
    Read<std::optional<std::string>> optional_text(std::string_view key) const;
    Read<std::optional<std::vector<std::string>>> optional_text_list(std::string_view key) const;
    Read<std::optional<std::map<std::string, std::string>>> optional_text_map(std::string_view key) const;
    Read<bool> boolean(std::string_view key) const;
    Read<std::optional<bool>> optional_boolean(std::string_view key) const;
    Read<std::uint64_t> u64(std::string_view key) const;
    Read<std::int64_t> i64(std::string_view key) const;
    Read<std::optional<std::uint16_t>> optional_u16(std::string_view key) const;
    // Any JSON value; null is a value here, only an absent key is refused.
    Read<nlohmann::json> any(std::string_view key) const;

private:
    // The value under `key`; nullptr when the key is absent or the arguments
    // are not an object.
    const nlohmann::json* lookup(std::string_view key) const;
    Refusal missing(std::string_view key) const;
    Refusal wrong(std::string_view key, std::string_view wanted) const;

    std::string command_;
    const nlohmann::json& value_;
};

}  // namespace zuv::shell
