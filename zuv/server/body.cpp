#include "zuv/server/body.hpp"

#include <limits>
#include <utility>
#include <vector>

namespace zuv::server::body {
namespace {

constexpr std::size_t kMaxDepth = 32;
constexpr std::string_view kNotJson = "请求体不是合法的 JSON";

// Builds the value of a body from the parser's events, one step per event:
// each value goes straight into the container that is open, and nothing
// already built is looked at again. It stops at the first refusal.
class Builder {
public:
    bool null() { return place(Json(nullptr)); }
    bool boolean(bool value) { return place(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return place(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return place(Json(value)); }
    bool number_float(Json::number_float_t value, const Json::string_t&) { return place(Json(value)); }
    bool string(Json::string_t& value) { return place(Json(std::move(value))); }
    bool binary(Json::binary_t&) { return refuse(kNotJson); }  // never in JSON text

    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(Json::string_t& key) {
        Json::object_t& object = *open_.back()->get_ptr<Json::object_t*>();
        auto [member, added] = object.try_emplace(std::move(key));
        if (!added) return refuse("请求体里的键" + in_quotes(member->first) + "出现了不止一次");
        member_ = &member->second;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return refuse(kNotJson);
    }

    std::expected<Json, std::string> take() {
        if (refusal_) return std::unexpected(std::move(*refusal_));
        return std::move(root_);
    }

private:
    bool refuse(std::string_view why) {
        if (!refusal_) refusal_ = std::string(why);
        return false;
    }

    // Puts a value where the next one goes: the root, the member whose key
    // came last, or the end of the open array.
    Json* put(Json&& value) {
        if (++values_ > kMaxValues) {
            refuse("请求体里的值太多：最多 " + std::to_string(kMaxValues) + " 个");
            return nullptr;
        }
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& container = *open_.back();
        if (container.is_object()) return &(*std::exchange(member_, nullptr) = std::move(value));
        Json::array_t& array = *container.get_ptr<Json::array_t*>();
        array.push_back(std::move(value));
        return &array.back();
    }

    bool place(Json&& value) { return put(std::move(value)) != nullptr; }

    bool open(Json&& container) {
        if (open_.size() >= kMaxDepth) return refuse("请求体嵌套太深");
        Json* placed = put(std::move(container));
        if (!placed) return false;
        open_.push_back(placed);
        return true;
    }

    bool close() {
        open_.pop_back();
        return true;
    }

    Json root_;
    std::vector<Json*> open_;  // the containers still open, innermost last
    Json* member_ = nullptr;   // in the innermost object, the member whose key came last
    std::size_t values_ = 0;
    std::optional<std::string> refusal_;
};

}  // namespace

std::string in_quotes(std::string_view name) { return "「" + std::string(name) + "」"; }

std::expected<Json, std::string> parse_object(std::string_view text) {
    // The parser takes a NUL for the end of its input and would read what
    // comes before it alone. JSON text holds no NUL anywhere: outside a
    // string it is no token, inside one a raw control character.
    if (text.find('\0') != std::string_view::npos) return std::unexpected(std::string(kNotJson));
    Builder builder;
    Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                    /*strict=*/true);
    auto value = builder.take();
    if (!value) return value;
    if (!value->is_object()) return std::unexpected(std::string("请求体必须是一个 JSON 对象"));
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
