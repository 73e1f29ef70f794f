#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

// Reading request bodies. Every body the server accepts is one JSON object;
// anything else is refused before a handler looks at it, with a sentence that
// goes into the 400 error document.
namespace zuv::server::body {

using Json = nlohmann::json;

// The most values (objects, arrays, strings, numbers, true, false and null,
// the body's own object included) one body may hold. The largest body a
// client sends is a push of 200 changes, some 1,400 values; the bound leaves
// seventy times that, and keeps what one body can make a worker build to a
// few MiB (8 MiB of "{}," would be 2.8 million values).
inline constexpr std::size_t kMaxValues = 100'000;

// A member's name as the refusals show it: in corner brackets, 「name」.
std::string in_quotes(std::string_view name);

// Parses a whole body as one JSON object, in time linear in its length.
// Refused: text that is not JSON (invalid UTF-8 inside strings included),
// any value but an object, a key given twice in one object, nesting deeper
// than 32 levels and more than kMaxValues values.
std::expected<Json, std::string> parse_object(std::string_view text);

// Typed access to the members of one object. Unknown members are ignored.
// The first missing or ill-typed member is remembered (failure()); after it
// every reader answers an empty value, so a handler reads all its fields
// and checks once.
class Fields {
public:
    // `where` names the object in messages ("changes[2]"); empty for the body.
    explicit Fields(const Json& object, std::string where = {});

    // A JSON string; with `nonempty`, the empty string is refused too.
    std::string text(std::string_view key, bool nonempty = false);
    // A JSON number without fraction or exponent that fits a signed 64-bit integer.
    std::int64_t integer(std::string_view key);
    // true or false.
    bool flag(std::string_view key);
    // A JSON object, or nullptr after a failure.
    const Json* object(std::string_view key);
    // A JSON array, or nullptr after a failure.
    const Json* array(std::string_view key);

    // Records a refusal found by the caller itself (a value out of range).
    void refuse(std::string message);
    const std::optional<std::string>& failure() const { return failure_; }
    // The name of a member in messages: the key, prefixed with `where`.
    std::string name(std::string_view key) const;

private:
    enum class Type { Text, Integer, Flag, Object, Array };
    const Json* member(std::string_view key, Type type);

    const Json& object_;
    std::string where_;
    std::optional<std::string> failure_;
};

}  // namespace zuv::server::body
