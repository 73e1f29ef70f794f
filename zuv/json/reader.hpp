// Strict, allocation-light JSON pull reader.
//
// The reader walks the input once and hands typed values straight to the
// caller's records, with no intermediate document. It refuses what a lenient
// parser would paper over: duplicate record fields, wrong types, numbers that
// are not exact signed 64-bit integers, and anything after the outermost value.
//
// Every failure carries a message and the place it was noticed: the line
// (from 1) and the column (bytes within the line). The messages and places
// follow one fixed convention so that callers can show and test them exactly;
// `Error::to_string` gives "<message> at line <L> column <C>".
//
// Skipping a value of unknown content (`skip_value`) uses a heap stack of its
// open brackets, never recursion, so no input depth can exhaust the call stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zuv/json/try.hpp"

namespace zuv::json {

struct Error {
    std::string message;
    std::size_t line = 1;
    std::size_t column = 0;

    std::string to_string() const;
    bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

// What the caller wanted, for "invalid type: …, expected …" messages.
namespace expect {
inline constexpr std::string_view string = "a string";
inline constexpr std::string_view i64 = "i64";
inline constexpr std::string_view boolean = "a boolean";
inline constexpr std::string_view sequence = "a sequence";
}  // namespace expect

// The kind of the next value, judged from its first byte.
enum class Kind { Null, Bool, Number, String, Array, Object };

class Reader {
public:
    explicit Reader(std::string_view input) : in_(input) {}

    // Skips white space and tells what the next value is. Fails with
    // "EOF while parsing a value" at the end of the input and with
    // "expected value" when no value begins here.
    Result<Kind> peek_kind();

    // Typed reads of the next value. A value of another kind fails with
    // "invalid type: <what was found>, expected <expected>".
    Result<std::string> read_string(std::string_view expected = expect::string);
    Result<std::int64_t> read_i64();
    Result<bool> read_bool(std::string_view expected = expect::boolean);
    // Consumes a null if one is next and says whether it did.
    Result<bool> read_null_if_present();

    // A number of any form: a whole number without fraction or exponent as
    // unsigned when it is not negative, signed when it is negative and fits;
    // every other (negative zero, a fraction, an exponent, a magnitude past
    // 64 bits) as a double. One too large for a double fails with "number
    // out of range".
    struct Number {
        enum class Type { Unsigned, Signed, Float } type;
        std::uint64_t u = 0;
        std::int64_t i = 0;
        double f = 0;
    };
    Result<Number> read_number();

    // Fails with "invalid type: <next value>, expected <expected>",
    // consuming a scalar so that the place follows the usual convention.
    Error invalid_type(std::string_view expected);

    // Objects: `begin_object` consumes "{" (the next value must be an object,
    // else invalid type). `next_key` gives each key in turn, or nothing at
    // the closing "}" (not consumed); `colon` then consumes the ":" before
    // the member's value; `end_object` consumes the "}".
    Result<void> begin_object(std::string_view expected);
    Result<std::optional<std::string>> next_key();
    Result<void> colon();
    Result<void> end_object();

    // Arrays: `begin_array` consumes "["; `next_element` says whether an
    // element follows (consuming the "," before it); `end_array` consumes "]"
    // and refuses further elements ("trailing characters", or
    // "trailing comma" for ",]").
    Result<void> begin_array(std::string_view expected);
    Result<bool> next_element();
    Result<void> end_array();

    // Passes over one well-formed value of any kind and depth, held to the
    // rules of the typed reads: strings of UTF-8 whose \u escapes pair their
    // surrogates, numbers within a double's range.
    Result<void> skip_value();

    // Succeeds when only white space is left; else "trailing characters".
    Result<void> finish();

    // A failure at the current place (after the last byte read) or at the
    // next byte; for callers that add their own checks.
    Error error(std::string message) const;
    Error peek_error(std::string message) const;

    // Consumes white space only.
    void skip_whitespace() { skip_ws(); }

private:
    std::optional<unsigned char> peek() const {
        if (pos_ < in_.size()) return static_cast<unsigned char>(in_[pos_]);
        return std::nullopt;
    }
    unsigned char peek_or_null() const { return peek().value_or(0); }
    void eat() { ++pos_; }
    std::optional<unsigned char> skip_ws();
    Error error_at(std::string message, std::size_t index) const;

    Result<void> parse_ident(std::string_view rest);
    Result<Number> parse_number();            // at '-' or a digit
    Result<std::string> parse_string_body();  // after the opening quote
    Result<void> parse_escape(std::string& out);
    Result<void> parse_unicode_escape(std::string& out);
    Result<std::uint32_t> decode_unicode_escape();  // after "\u"
    Result<std::uint16_t> decode_hex4();
    Result<void> ignore_string_body();
    Result<void> ignore_escape();
    Result<void> ignore_number();
    Result<void> ignore_fraction();
    Result<void> ignore_exponent();

    std::string_view in_;
    std::size_t pos_ = 0;
    // For each open container, whether its first member or element is still
    // to come.
    std::vector<bool> first_;
};

// One field of a record: its key in the object form (its place in the array
// form is its index) and whether it must be present.
struct Field {
    std::string_view key;
    bool required = true;
};

// Reads one record that may come in object form (keys in any order, unknown
// keys skipped, a known key twice refused with "duplicate field `k`", the
// first absent required field named by "missing field `k`") or in array form
// (the field values in declaration order, exactly as many as there are
// fields: "invalid length n, expected <record name> with N elements"; one
// more is "trailing characters").
//
// `record_name` is the name used in messages, e.g. "struct ServerRecord".
// `read_field(i)` must read the value of field `i` from the reader. The
// result tells which fields were present, for defaults.
template <class ReadField>
Result<std::vector<bool>> read_record(Reader& r, std::string_view record_name, std::span<const Field> fields,
                                      ReadField&& read_field);

// Reads a whole document whose outermost value `read` consumes, then
// requires that nothing but white space follows.
template <class T, class ReadFn>
Result<T> read_document(std::string_view input, ReadFn&& read) {
    Reader r(input);
    ZUV_TRY_ASSIGN(T value, read(r));
    ZUV_TRY(r.finish());
    return value;
}

// Reads a list: an array whose elements `read_element` reads one by one.
template <class T, class ReadElement>
Result<std::vector<T>> read_list(Reader& r, ReadElement&& read_element) {
    ZUV_TRY(r.begin_array(expect::sequence));
    std::vector<T> out;
    for (;;) {
        ZUV_TRY_ASSIGN(const bool more, r.next_element());
        if (!more) break;
        ZUV_TRY_ASSIGN(T element, read_element(r));
        out.push_back(std::move(element));
    }
    ZUV_TRY(r.end_array());
    return out;
}

namespace detail {
Error duplicate_field(const Reader& r, std::string_view key);
Error missing_field(const Reader& r, std::string_view key);
Error invalid_length(const Reader& r, std::size_t n, std::string_view record_name, std::size_t count);
}  // namespace detail

template <class ReadField>
Result<std::vector<bool>> read_record(Reader& r, std::string_view record_name, std::span<const Field> fields,
                                      ReadField&& read_field) {
    std::vector<bool> seen(fields.size(), false);
    ZUV_TRY_ASSIGN(const Kind kind, r.peek_kind());

    if (kind == Kind::Object) {
        ZUV_TRY(r.begin_object(record_name));
        for (;;) {
            ZUV_TRY_ASSIGN(const auto key, r.next_key());
            if (!key) break;
            std::size_t index = fields.size();
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (fields[i].key == *key) {
                    index = i;
                    break;
                }
            }
            if (index == fields.size()) {
                ZUV_TRY(r.colon());
                ZUV_TRY(r.skip_value());
                continue;
            }
            if (seen[index]) {
                r.skip_whitespace();
                return std::unexpected(detail::duplicate_field(r, fields[index].key));
            }
            seen[index] = true;
            ZUV_TRY(r.colon());
            ZUV_TRY(read_field(index));
        }
        ZUV_TRY(r.end_object());
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].required && !seen[i])
                return std::unexpected(detail::missing_field(r, fields[i].key));
        }
        return seen;
    }

    if (kind == Kind::Array) {
        ZUV_TRY(r.begin_array(record_name));
        for (std::size_t i = 0; i < fields.size(); ++i) {
            ZUV_TRY_ASSIGN(const bool more, r.next_element());
            if (!more) {
                ZUV_TRY(r.end_array());
                return std::unexpected(detail::invalid_length(r, i, record_name, fields.size()));
            }
            ZUV_TRY(read_field(i));
            seen[i] = true;
        }
        ZUV_TRY(r.end_array());
        return seen;
    }

    return std::unexpected(r.invalid_type(record_name));
}

}  // namespace zuv::json
