#include "zuv/server/body.hpp"

#include <limits>
#include <set>
#include <utility>
#include <vector>

namespace zuv::server::body {
namespace {

constexpr int kMaxDepth = 32;

struct DuplicateKey {
    std::string key;
};
struct TooDeep {};

std::string in_quotes(std::string_view name) { return "「" + std::string(name) + "」"; }

}  // namespace

std::expected<Json, std::string> parse_object(std::string_view text) {
    // The keys seen so far in each object that is still open.
    std::vector<std::set<std::string>> open;
    const Json::parser_callback_t watch = [&open](int depth, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
                if (depth >= kMaxDepth) throw TooDeep{};
                open.emplace_back();
                break;
            case Json::parse_event_t::array_start:
                if (depth >= kMaxDepth) throw TooDeep{};
                break;
            case Json::parse_event_t::object_end:
                if (!open.empty()) open.pop_back();
                break;
            case Json::parse_event_t::key:
                if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second) {
                    throw DuplicateKey{parsed.get<std::string>()};
                }
                break;
            default:
                break;
        }
        return true;
    };

    Json value;
    try {
        value = Json::parse(text.begin(), text.end(), watch);
    } catch (const Json::exception&) {
        return std::unexpected("请求体不是合法的 JSON");
    } catch (const DuplicateKey& duplicate) {
        return std::unexpected("请求体里的键" + in_quotes(duplicate.key) + "出现了不止一次");
    } catch (const TooDeep&) {
        return std::unexpected(std::string("请求体嵌套太深"));
    }
    if (!value.is_object()) return std::unexpected(std::string("请求体必须是一个 JSON 对象"));
    return value;
}

Fields::Fields(const Json& object, std::string where) : object_(object), where_(std::move(where)) {}

std::string Fields::name(std::string_view key) const {
    return where_.empty() ? std::string(key) : where_ + "." + std::string(key);
}

void Fields::refuse(std::string message) {
    if (!failure_) failure_ = std::move(message);
}

const Json* Fields::member(std::string_view key, Type type) {
    if (failure_) return nullptr;
    const auto found = object_.find(key);
    if (found == object_.end()) {
        refuse("请求体缺少" + in_quotes(name(key)));
        return nullptr;
    }
    const Json& value = *found;
    bool fits = false;
    const char* expected = "";
    switch (type) {
        case Type::Text:
            fits = value.is_string();
            expected = "字符串";
            break;
        case Type::Integer:
            // nlohmann keeps every non-negative integer as unsigned.
            fits = value.is_number_unsigned()
                       ? value.get<std::uint64_t>() <=
                             static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                       : value.is_number_integer();
            expected = "整数";
            break;
        case Type::Flag:
            fits = value.is_boolean();
            expected = "true 或 false";
            break;
        case Type::Object:
            fits = value.is_object();
            expected = "对象";
            break;
        case Type::Array:
            fits = value.is_array();
            expected = "数组";
            break;
    }
    if (!fits) {
        refuse(in_quotes(name(key)) + "应当是" + expected);
        return nullptr;
    }
    return &value;
}

std::string Fields::text(std::string_view key, bool nonempty) {
    const Json* value = member(key, Type::Text);
    if (!value) return {};
    std::string out = value->get<std::string>();
    if (nonempty && out.empty()) {
        refuse(in_quotes(name(key)) + "不能为空");
        return {};
    }
    return out;
}

std::int64_t Fields::integer(std::string_view key) {
    const Json* value = member(key, Type::Integer);
    return value ? value->get<std::int64_t>() : 0;
}

bool Fields::flag(std::string_view key) {
    const Json* value = member(key, Type::Flag);
    return value ? value->get<bool>() : false;
}

const Json* Fields::object(std::string_view key) { return member(key, Type::Object); }

const Json* Fields::array(std::string_view key) { return member(key, Type::Array); }

}  // namespace zuv::server::body
