/*
 * Turns the JSON arguments of one page call into C++ values, or into a Refusal whose text the page
 * gets. Each reader starts at `lookup`, settles the absent and null cases, checks the JSON type
 * and only then converts, because `get` would throw on some wrong types and quietly convert
 * others. `missing` and `wrong` word the refusals of those readers, while the free functions word
 * the ones that concern a whole call. The readers change nothing, so they may run in any order and
 * repeatedly, as long as the JSON that Args refers to stays alive.
 */
#include "zuv/shell/args.hpp"

#include <string.h>

#include <limits>
#include <utility>
#include <vector>

namespace zuv::shell {

namespace {

// What `wrong` puts straight after "要的是". The texts that start with a Latin letter, a digit or a
// sign carry their own leading space, which sets them off from the Chinese before them.
constexpr std::string_view kText = "文本";
constexpr std::string_view kTextList = "每一项都是文本的数组";
constexpr std::string_view kTextMap = "每个值都是文本的对象";
constexpr std::string_view kBool = " true 或 false";
constexpr std::string_view kU64 = " 0 到 18446744073709551615 之间的整数";
constexpr std::string_view kI64 = " -9223372036854775808 到 9223372036854775807 之间的整数";
constexpr std::string_view kU16 = " 0 到 65535 之间的整数";

// The texts of a map read before a refusal may be secrets (an entry's
// fields): wiped before they are dropped.
void wipe(std::string& text) { explicit_bzero(text.data(), text.size()); }

}  // namespace

Refusal unknown_command(std::string_view command) {
    // The brackets keep an empty name or a trailing space visible.
    return {"找不到命令「" + std::string(command) + "」，这次调用的参数没有交给任何命令"};
}

Refusal unreadable_arguments(std::string_view command) {
    // Starts with "的" so that it can follow either subject below, the bare call or the named
    // command.
    constexpr std::string_view why = "的参数读不出来：里面有落单的 UTF-16 代理项，不是合法的 Unicode 文本";
    if (command.empty()) return {"这次调用" + std::string(why)};
    return {"命令 " + std::string(command) + " " + std::string(why)};
}

Refusal too_deep_arguments(std::string_view command) {
    // Built from the constant, so the text follows the limit: with 64 it ends in "超过 64 层".
    const std::string why = "的参数嵌套太深：超过 " + std::to_string(kMaxArgumentDepth) + " 层";
    if (command.empty()) return {"这次调用" + why};
    return {"命令 " + std::string(command) + " " + why};
}

bool nests_deeper_than(const nlohmann::json& value, std::size_t levels) {
    // Each entry is a value still to visit and the number of containers around it. The pointers
    // lead into `value`, which must not change meanwhile.
    std::vector<std::pair<const nlohmann::json*, std::size_t>> open{{&value, 0}};
    while (!open.empty()) {
        // A copy, not a reference: the entry is gone after `pop_back`, and `emplace_back` may move
        // the storage.
        auto [v, above] = open.back();
        open.pop_back();
        if (!v->is_structured()) continue;
        // This container is itself one level. For `{"a":[1]}` and `levels` 1, the object gives 1
        // and passes, then the array gives 2 and ends the search. With `levels` 0 even `[]` is too
        // deep.
        if (above + 1 > levels) return true;
        for (const auto& child : *v) open.emplace_back(&child, above + 1);
    }
    return false;
}

const nlohmann::json* Args::lookup(std::string_view key) const {
    if (!value_.is_object()) return nullptr;
    auto it = value_.find(key);
    // Points into the caller's JSON, so readers copy out of it.
    return it == value_.end() ? nullptr : &*it;
}

Refusal Args::missing(std::string_view key) const {
    return {"命令 " + command_ + " 缺少参数 " + std::string(key)};
}

Refusal Args::wrong(std::string_view key, std::string_view wanted) const {
    return {"命令 " + command_ + " 的参数 " + std::string(key) + " 不对：要的是" + std::string(wanted)};
}

Args::Read<std::string> Args::text(std::string_view key) const {
    const auto* v = lookup(key);
    // Null counts as missing here, so the refusal says the key is missing and not that its value
    // is of the wrong kind.
    if (!v || v->is_null()) return std::unexpected(missing(key));
    if (!v->is_string()) return std::unexpected(wrong(key, kText));
    return v->get<std::string>();
}

Args::Read<std::optional<std::string>> Args::optional_text(std::string_view key) const {
    const auto* v = lookup(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) return std::unexpected(wrong(key, kText));
    return v->get<std::string>();
}

Args::Read<std::optional<std::vector<std::string>>> Args::optional_text_list(std::string_view key) const {
    const auto* v = lookup(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_array()) return std::unexpected(wrong(key, kTextList));
    std::vector<std::string> out;
    out.reserve(v->size());
    for (const auto& item : *v) {
        // One wrong item refuses the whole list, with the same text as a value that is no array.
        // An empty array is a value of its own, distinct from the `nullopt` for absent or null.
        if (!item.is_string()) return std::unexpected(wrong(key, kTextList));
        out.push_back(item.get<std::string>());
    }
    return out;
}

Args::Read<std::optional<std::map<std::string, std::string>>> Args::optional_text_map(
    std::string_view key) const {
    const auto* v = lookup(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_object()) return std::unexpected(wrong(key, kTextMap));
    std::map<std::string, std::string> out;
    for (const auto& [k, item] : v->items()) {
        if (!item.is_string()) {
            // With `{"a":"x","b":1}`, "x" is already copied when "b" turns out to be a number, so
            // that copy is wiped before `out` goes. On success the texts pass to the caller
            // unwiped.
            for (auto& [name, text] : out) wipe(text);
            return std::unexpected(wrong(key, kTextMap));
        }
        out.emplace(k, item.get<std::string>());
    }
    return out;
}

Args::Read<bool> Args::boolean(std::string_view key) const {
    const auto* v = lookup(key);
    if (!v || v->is_null()) return std::unexpected(missing(key));
    // No conversion: 1 and "yes" are refused rather than taken as true.
    if (!v->is_boolean()) return std::unexpected(wrong(key, kBool));
    return v->get<bool>();
}

Args::Read<std::optional<bool>> Args::optional_boolean(std::string_view key) const {
    const auto* v = lookup(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_boolean()) return std::unexpected(wrong(key, kBool));
    return v->get<bool>();
}

// Whole numbers only: the parser keeps a number written with a fraction or
// an exponent, or one beyond 64 bits, as a floating-point value.
Args::Read<std::uint64_t> Args::u64(std::string_view key) const {
    const auto* v = lookup(key);
    if (!v || v->is_null()) return std::unexpected(missing(key));
    // The parser stores a whole number without a minus sign as unsigned. The signed branch below
    // takes non-negative values that were stored as signed, as when code builds the JSON from an
    // `int`.
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return std::unexpected(wrong(key, kU64));
}

Args::Read<std::int64_t> Args::i64(std::string_view key) const {
    const auto* v = lookup(key);
    if (!v || v->is_null()) return std::unexpected(missing(key));
    // Must come before the signed test, since `is_number_integer` is true for unsigned values too:
    // 9223372036854775808 would pass there and wrap to a negative number.
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected(wrong(key, kI64));
        return static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    return std::unexpected(wrong(key, kI64));
}

Args::Read<std::optional<std::uint16_t>> Args::optional_u16(std::string_view key) const {
    const auto* v = lookup(key);
    if (!v || v->is_null()) return std::nullopt;
    // Compared at full width before narrowing; a bare cast would turn 70000 into 4464.
    if (v->is_number_unsigned() && v->get<std::uint64_t>() <= 65535)
        return static_cast<std::uint16_t>(v->get<std::uint64_t>());
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0 && v->get<std::int64_t>() <= 65535)
        return static_cast<std::uint16_t>(v->get<std::int64_t>());
    return std::unexpected(wrong(key, kU16));
}

Args::Read<nlohmann::json> Args::any(std::string_view key) const {
    const auto* v = lookup(key);
    // Only absence is refused, so a key holding null gives a JSON null.
    if (!v) return std::unexpected(missing(key));
    return *v;
}

}  // namespace zuv::shell
