/*
 * Builds JSON by appending to one string, in two ways that share write_string for literals.
 * Writer's key and value methods first call before_value, which settles the comma, then make_room,
 * then append; has_value_ and after_key_ carry the state from call to call. Value instead walks
 * its variant recursively into a plain string that nobody wipes here. Writer does not check the
 * order of calls: the caller must pair each begin with its end and put a key before each member of
 * an object.
 */
#include "zuv/json/writer.hpp"

#include <string.h>

#include <algorithm>

namespace zuv::json {

namespace {

// The length of `s` as write_string writes it.
std::size_t written_size(std::string_view s) {
    // Starts with the two quotes. This must agree with write_string byte for byte, or an append
    // could reallocate past make_room and free a buffer unwiped. For the three bytes a, quote,
    // 0x01 it gives 2 + 1 + 2 + 6 = 11.
    std::size_t n = 2;
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r')
            n += 2;
        else if (c < 0x20)
            n += 6;
        else
            n += 1;
    }
    return n;
}

// Clears the capacity, not just the size, and by a call the compiler may not drop as a dead store.
void wipe(std::string& text) { ::explicit_bzero(text.data(), text.capacity()); }

}  // namespace

void write_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    // Start of the plain bytes not yet copied. For ab"c the quote at index 2 flushes ab, run
    // becomes 3, and c follows after the loop.
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        const char* esc = nullptr;
        switch (c) {
            case '"':
                esc = "\\\"";
                break;
            case '\\':
                esc = "\\\\";
                break;
            case '\b':
                esc = "\\b";
                break;
            case '\t':
                esc = "\\t";
                break;
            case '\n':
                esc = "\\n";
                break;
            case '\f':
                esc = "\\f";
                break;
            case '\r':
                esc = "\\r";
                break;
            default:
                break;
        }
        if (!esc && c >= 0x20) continue;
        out.append(s.substr(run, i - run));
        if (esc) {
            out.append(esc);
        } else {
            out.append("\\u00");
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
        run = i + 1;
    }
    out.append(s.substr(run));
    out.push_back('"');
}

Writer::~Writer() { wipe(out_); }

void Writer::make_room(std::size_t more) {
    if (out_.capacity() - out_.size() >= more) return;
    std::string grown;
    // At least doubles, so many small appends stay cheap: capacity 15, size 14 and 5 more gives
    // max(19, 30) = 30.
    grown.reserve(std::max(out_.size() + more, 2 * out_.capacity()));
    grown.append(out_);
    // Must come before the swap, after which out_ is the new buffer and grown frees the old one.
    wipe(out_);
    out_.swap(grown);
}

void Writer::before_value() {
    // The key has already placed the comma and marked the container, so its value adds neither.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!has_value_.empty()) {
        if (has_value_.back()) {
            make_room(1);
            out_.push_back(',');
        }
        has_value_.back() = true;
    }
}

Writer& Writer::begin_object() {
    before_value();
    make_room(1);
    out_.push_back('{');
    // Pushed after before_value, so that the comma was decided by the enclosing container.
    has_value_.push_back(false);
    return *this;
}

Writer& Writer::end_object() {
    make_room(1);
    out_.push_back('}');
    has_value_.pop_back();
    return *this;
}

Writer& Writer::begin_array() {
    before_value();
    make_room(1);
    out_.push_back('[');
    has_value_.push_back(false);
    return *this;
}

Writer& Writer::end_array() {
    make_room(1);
    out_.push_back(']');
    has_value_.pop_back();
    return *this;
}

Writer& Writer::key(std::string_view k) {
    before_value();
    make_room(written_size(k) + 1);
    write_string(out_, k);
    out_.push_back(':');
    after_key_ = true;
    return *this;
}

Writer& Writer::string(std::string_view s) {
    before_value();
    make_room(written_size(s));
    write_string(out_, s);
    return *this;
}

Writer& Writer::integer(std::int64_t v) {
    before_value();
    const std::string text = std::to_string(v);
    make_room(text.size());
    out_.append(text);
    return *this;
}

Writer& Writer::boolean(bool b) {
    before_value();
    make_room(5);
    out_.append(b ? "true" : "false");
    return *this;
}

Writer& Writer::null() {
    before_value();
    make_room(4);
    out_.append("null");
    return *this;
}

// The text is neither checked nor escaped; it has to be one complete JSON value.
Writer& Writer::raw(std::string_view json) {
    before_value();
    make_room(json.size());
    out_.append(json);
    return *this;
}

Value& Value::operator[](std::string_view key) {
    // A value of another type is dropped and becomes an empty object.
    if (!is_object()) v_ = Object{};
    auto& obj = std::get<Object>(v_);
    auto it = obj.find(key);
    if (it == obj.end()) it = obj.emplace(std::string(key), Value{}).first;
    return it->second;
}

void Value::push_back(Value v) {
    if (!is_array()) v_ = Array{};
    std::get<Array>(v_).push_back(std::move(v));
}

void Value::write(std::string& out) const {
    struct Visit {
        std::string& out;
        void operator()(std::nullptr_t) const { out.append("null"); }
        void operator()(bool b) const { out.append(b ? "true" : "false"); }
        void operator()(std::int64_t i) const { out.append(std::to_string(i)); }
        void operator()(const std::string& s) const { write_string(out, s); }
        void operator()(const Array& a) const {
            out.push_back('[');
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (i) out.push_back(',');
                a[i].write(out);
            }
            out.push_back(']');
        }
        void operator()(const Object& o) const {
            out.push_back('{');
            bool first = true;
            for (const auto& [k, v] : o) {
                if (!first) out.push_back(',');
                first = false;
                write_string(out, k);
                out.push_back(':');
                v.write(out);
            }
            out.push_back('}');
        }
    };
    std::visit(Visit{out}, v_);
}

std::string Value::dump() const {
    std::string out;
    write(out);
    return out;
}

}  // namespace zuv::json
