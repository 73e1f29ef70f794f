// Compact JSON writing: no white space between tokens; strings escape only
// the quotation mark, the backslash and the control characters below 0x20
// (\b \t \n \f \r by their short escapes, the others as \u00xx with
// lower-case hex digits); everything else is written as UTF-8.
//
// `Writer` appends tokens in the order the caller gives them (for records
// whose key order is fixed); `Value` is an in-memory document whose objects
// keep their keys in ascending byte order (for bodies that must be written
// key-sorted).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zuv::json {

// Appends `s` as a JSON string literal to `out`.
void write_string(std::string& out, std::string_view s);

// A writer's text may carry secrets (a reply with a password): when it
// grows, the text moves to a larger buffer and the old one is wiped, and a
// text not taken is wiped when the writer goes. What take() hands over is
// the caller's to wipe.
class Writer {
public:
    Writer() = default;
    Writer(Writer&&) noexcept = default;
    Writer& operator=(Writer&&) noexcept = default;
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer();

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view k);
    Writer& string(std::string_view s);
    Writer& integer(std::int64_t v);
    Writer& boolean(bool b);
    Writer& null();
    // Inserts already-written JSON text as the next value.
    Writer& raw(std::string_view json);

    const std::string& str() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void before_value();
    // Room for `more` bytes without a reallocation that leaves the old
    // buffer unwiped.
    void make_room(std::size_t more);

    std::string out_;
    // Per open container: whether a value was written in it yet.
    std::vector<bool> has_value_;
    bool after_key_ = false;
};

class Value {
public:
    using Object = std::map<std::string, Value, std::less<>>;
    using Array = std::vector<Value>;

    Value() : v_(nullptr) {}
    Value(std::nullptr_t) : v_(nullptr) {}
    Value(bool b) : v_(b) {}
    Value(std::int64_t i) : v_(i) {}
    Value(int i) : v_(static_cast<std::int64_t>(i)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Object o) : v_(std::move(o)) {}

    static Value object() { return Value(Object{}); }
    static Value array() { return Value(Array{}); }

    // On an object: the member under `key`, inserted as null when absent.
    Value& operator[](std::string_view key);
    // On an array: appends.
    void push_back(Value v);

    bool is_object() const { return std::holds_alternative<Object>(v_); }
    bool is_array() const { return std::holds_alternative<Array>(v_); }

    void write(std::string& out) const;
    std::string dump() const;

    bool operator==(const Value&) const = default;

private:
    std::variant<std::nullptr_t, bool, std::int64_t, std::string, Array, Object> v_;
};

}  // namespace zuv::json
