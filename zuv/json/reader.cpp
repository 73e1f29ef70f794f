/*
 * Reads JSON by pulling values one at a time from the text in_, with pos_ as the cursor that the
 * reads move forward. A typed read skips white space, looks at one byte, and then either parses
 * the value or reports what it found instead. Objects and arrays are walked with begin, next and
 * end calls, and first_ keeps one flag per open container, so these calls must nest properly.
 * skip_value checks an unwanted value without building it and keeps its own bracket stack. Errors
 * carry a line and column taken from the cursor, which is not moved back after a failure.
 */
#include "zuv/json/reader.hpp"

#include "zuv/json/quote.hpp"
#include "zuv/json/utf8.hpp"

#include <locale.h>
#include <string.h>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace zuv::json {

namespace {

bool is_ws(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Whether none of the eight bytes at `p` ends a string's plain run: no
// quote, no backslash, no control character. Bytes beyond ASCII pass.
bool plain_word(const char* p) {
    // has_zero subtracts 1 from each byte: a zero byte becomes 0xFF and gains its high bit, and `&
    // ~v` drops bytes that had it already. XOR with a repeated quote or backslash turns a match
    // into such a zero byte. below_space does the same with 0x20, so 0x1F gives 0xFF and is
    // caught. A borrow can mark a neighbouring byte wrongly, but only next to a real hit, so the
    // answer for the whole word stays right.
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHigh = 0x8080808080808080u;
    std::uint64_t w;
    // memcpy allows `p` to have any alignment; eight readable bytes are the caller's duty.
    std::memcpy(&w, p, sizeof w);
    auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
    return (has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\')) | below_space) == 0;
}

// Gives -1 for a byte that is no hex digit, which decode_hex4 relies on to spot a bad escape.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Appends the code point in one to four bytes: U+4E2D becomes E4 B8 AD. Surrogates are not checked
// for here; decode_unicode_escape has already refused lone ones and joined pairs.
void push_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The value of a JSON number text, read the same whatever locale the
// process runs under (a GUI toolkit may switch LC_NUMERIC to one whose
// decimal point is a comma).
double to_double(std::string_view text) {
    // Made on the first call and kept for the life of the process, so later numbers do not pay for
    // it.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    // The copy supplies the terminating NUL that strtod_l needs, as `text` is a view into the
    // middle of the input.
    return strtod_l(std::string(text).c_str(), nullptr, c_locale);
}

// A float as a reader of these messages expects to see it: plain decimal
// digits, always with a decimal point ("1.0", "-0.0", "1000.0").
std::string float_text(double f) {
    // Fixed notation can run long: the largest double has 309 digits before the point, and the
    // smallest need over 320 characters. 400 bytes hold them all.
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
    std::string s = ec == std::errc{} ? std::string(buf, end) : std::string("0");
    // Whole values come out of to_chars without a point, so 1 is made "1.0" and cannot be mistaken
    // for an integer in the message.
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

}  // namespace

std::string Error::to_string() const {
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Error Reader::error_at(std::string message, std::size_t index) const {
    // The line counts the line feeds before the start of the line that holds
    // `index`; the column counts the bytes from that start up to `index`.
    std::size_t line_start = 0;
    std::size_t line = 1;
    for (std::size_t i = 0; i < index; ++i) {
        if (in_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return Error{std::move(message), line, index - line_start};
}

// For bytes already consumed: the column includes the last byte taken.
Error Reader::error(std::string message) const { return error_at(std::move(message), pos_); }

// For a byte that was looked at but not consumed: adding 1 gives the column it would have after
// being eaten. At the end of the input there is no such byte, so the index is held to the input's
// size.
Error Reader::peek_error(std::string message) const {
    return error_at(std::move(message), std::min(in_.size(), pos_ + 1));
}

std::optional<unsigned char> Reader::skip_ws() {
    while (pos_ < in_.size() && is_ws(static_cast<unsigned char>(in_[pos_]))) ++pos_;
    // The byte returned is still unread; an empty result means the input has ended.
    return peek();
}

// Judges by the first byte alone and consumes nothing but white space, so Kind::Bool for a 't'
// does not yet mean that `true` follows. The read that comes next checks that.
Result<Kind> Reader::peek_kind() {
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
    switch (*c) {
        case 'n':
            return Kind::Null;
        case 't':
        case 'f':
            return Kind::Bool;
        case '"':
            return Kind::String;
        case '[':
            return Kind::Array;
        case '{':
            return Kind::Object;
        default:
            if (*c == '-' || is_digit(*c)) return Kind::Number;
            return std::unexpected(peek_error("expected value"));
    }
}

// Expects the first letter to be eaten already, so `null` is checked as "ull". The byte after the
// word is not looked at; whichever call comes next meets it.
Result<void> Reader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (pos_ >= in_.size()) {
            return std::unexpected(error("EOF while parsing a value"));
        }
        // The byte is consumed before it is compared, so the error column counts the byte that did
        // not match.
        const char c = in_[pos_++];
        if (c != expected) return std::unexpected(error("expected ident"));
    }
    return {};
}

// Starts on the minus sign or first digit. Digits are gathered into an unsigned 64-bit value while
// they fit; a fraction, an exponent or an overflow makes the number a float, which is converted
// from its own text and not from the gathered digits.
Result<Reader::Number> Reader::parse_number() {
    const std::size_t start = pos_;
    bool negative = false;
    if (peek_or_null() == '-') {
        negative = true;
        eat();
    }
    if (pos_ >= in_.size()) return std::unexpected(error("EOF while parsing a value"));
    const unsigned char first = in_[pos_++];
    std::uint64_t significand = 0;
    bool overflow = false;
    if (first == '0') {
        // JSON allows no leading zeros: `0` and `0.5` pass, `01` does not.
        if (is_digit(peek_or_null())) return std::unexpected(peek_error("invalid number"));
    } else if (is_digit(first)) {
        significand = first - '0';
        while (is_digit(peek_or_null())) {
            const std::uint64_t digit = peek_or_null() - '0';
            // Tests before multiplying, since the product itself could wrap. With
            // 1844674407370955161 gathered, a next digit of 5 still fits and gives the largest
            // 64-bit value, while 6 sets `overflow`. The flag then stays set, and the remaining
            // digits are eaten without being added.
            if (!overflow && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
                overflow = true;
            if (!overflow) significand = significand * 10 + digit;
            eat();
        }
    } else {
        return std::unexpected(error("invalid number"));
    }

    bool is_float = overflow;
    if (peek_or_null() == '.') {
        is_float = true;
        eat();
        bool digit_seen = false;
        while (is_digit(peek_or_null())) {
            eat();
            digit_seen = true;
        }
        // A point needs at least one digit after it. The message tells `1.` at the end of the
        // input from `1.x`.
        if (!digit_seen) {
            if (peek()) return std::unexpected(peek_error("invalid number"));
            return std::unexpected(peek_error("EOF while parsing a value"));
        }
    }
    if (peek_or_null() == 'e' || peek_or_null() == 'E') {
        is_float = true;
        eat();
        if (peek_or_null() == '+' || peek_or_null() == '-') eat();
        if (pos_ >= in_.size()) return std::unexpected(error("EOF while parsing a value"));
        // One digit is required after the optional sign; further ones are taken by the loop below.
        if (!is_digit(static_cast<unsigned char>(in_[pos_++])))
            return std::unexpected(error("invalid number"));
        while (is_digit(peek_or_null())) eat();
    }

    Number n{};
    if (!is_float) {
        if (!negative) {
            n.type = Number::Type::Unsigned;
            n.u = significand;
            return n;
        }
        // Negative zero and magnitudes beyond the signed range are floats.
        if (significand != 0 && significand <= std::uint64_t{1} << 63) {
            n.type = Number::Type::Signed;
            // 2^63 has no positive signed counterpart to negate, so -9223372036854775808 is given
            // directly as the minimum.
            n.i = significand == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                          : -static_cast<std::int64_t>(significand);
            return n;
        }
        n.type = Number::Type::Float;
        // Negating the double keeps the sign of `-0`, which an integer zero would lose.
        n.f = -static_cast<double>(significand);
        if (overflow) n.f = to_double(in_.substr(start, pos_ - start));
        return n;
    }
    n.type = Number::Type::Float;
    // The text from `start` includes the minus sign, so no separate negation is needed.
    n.f = to_double(in_.substr(start, pos_ - start));
    // `1e400` becomes infinity and is refused. A value too small for a double is not an error:
    // `1e-400` reads as zero.
    if (std::isinf(n.f)) return std::unexpected(error("number out of range"));
    return n;
}

Result<std::uint16_t> Reader::decode_hex4() {
    if (pos_ + 4 > in_.size()) {
        // Moving to the end makes the error point at the end of the input and not at the start of
        // the cut-off escape.
        pos_ = in_.size();
        return std::unexpected(error("EOF while parsing a string"));
    }
    std::uint16_t value = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
        const int h = hex_value(static_cast<unsigned char>(in_[pos_ + k]));
        // A bad digit does not stop the loop. All four bytes are consumed first, so the column is
        // the same whichever of them was wrong.
        if (h < 0) ok = false;
        value = static_cast<std::uint16_t>((value << 4) | (h < 0 ? 0 : h));
    }
    pos_ += 4;
    if (!ok) return std::unexpected(error("invalid escape"));
    return value;
}

Result<std::uint32_t> Reader::decode_unicode_escape() {
    auto first = decode_hex4();
    if (!first) return std::unexpected(first.error());
    const std::uint16_t n1 = *first;
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
    // Outside the surrogate range the four digits are the code point itself.
    if (n1 < 0xD800 || n1 > 0xDBFF) return n1;
    // A leading surrogate must be followed by "\u" and a trailing one.
    for (char expected : {'\\', 'u'}) {
        if (pos_ >= in_.size()) return std::unexpected(error("EOF while parsing a string"));
        const char c = in_[pos_++];
        if (c != expected) return std::unexpected(error("unexpected end of hex escape"));
    }
    auto second = decode_hex4();
    if (!second) return std::unexpected(second.error());
    const std::uint16_t n2 = *second;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
    return 0x10000 + ((static_cast<std::uint32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00));
}

Result<void> Reader::parse_unicode_escape(std::string& out) {
    auto cp = decode_unicode_escape();
    if (!cp) return std::unexpected(cp.error());
    push_utf8(out, *cp);
    return {};
}

// The backslash is already consumed. Appends the decoded character to `out`, and leaves the cursor
// after the escape.
Result<void> Reader::parse_escape(std::string& out) {
    if (pos_ >= in_.size()) return std::unexpected(error("EOF while parsing a string"));
    const char c = in_[pos_++];
    switch (c) {
        case '"':
            out.push_back('"');
            return {};
        case '\\':
            out.push_back('\\');
            return {};
        case '/':
            out.push_back('/');
            return {};
        case 'b':
            out.push_back('\b');
            return {};
        case 'f':
            out.push_back('\f');
            return {};
        case 'n':
            out.push_back('\n');
            return {};
        case 'r':
            out.push_back('\r');
            return {};
        case 't':
            out.push_back('\t');
            return {};
        case 'u':
            return parse_unicode_escape(out);
        default:
            return std::unexpected(error("invalid escape"));
    }
}

// Called with the cursor just after the opening quote; on success it stands just after the closing
// one. Object keys, string values and the strings named in type errors are decoded here.
Result<std::string> Reader::parse_string_body() {
    // The decoded text is never longer than its escaped form: reserving that
    // up front means the string never reallocates, so no partial copy of a
    // secret is left behind in freed memory.
    std::size_t end = pos_;
    while (end < in_.size() && in_[end] != '"') end += in_[end] == '\\' ? 2 : 1;
    std::string out;
    out.reserve(std::min(end, in_.size()) - pos_);
    // A string refused part-way may hold the head of a secret: wiped before
    // it is given back.
    const auto refuse = [&out](Error e) -> Result<std::string> {
        // Covers the capacity and not just the size. explicit_bzero is used because a plain memset
        // on a buffer about to be freed may be optimised away.
        explicit_bzero(out.data(), out.capacity());
        return std::unexpected(std::move(e));
    };
    // `run` marks the first raw byte not yet copied. Plain bytes only move the cursor, and are
    // appended in one piece when an escape or the closing quote is reached.
    std::size_t run = pos_;
    for (;;) {
        if (pos_ >= in_.size()) return refuse(error("EOF while parsing a string"));
        const auto c = static_cast<unsigned char>(in_[pos_]);
        if (c == '"') {
            out.append(in_.substr(run, pos_ - run));
            ++pos_;
            // Raw bytes are copied unchecked, so the whole text is validated once here. Checking
            // each run would serve as little as checking each byte, since the loop does not look
            // at character boundaries.
            if (!is_valid_utf8(out)) return refuse(error("invalid unicode code point"));
            return out;
        }
        if (c == '\\') {
            out.append(in_.substr(run, pos_ - run));
            ++pos_;
            if (auto e = parse_escape(out); !e) return refuse(e.error());
            // The next run starts after the escape, whose decoded form is already in `out`.
            run = pos_;
            continue;
        }
        if (c < 0x20) {
            // Steps over the control character so that the column counts it.
            ++pos_;
            return refuse(error("control character (\\u0000-\\u001F) found while parsing a string"));
        }
        ++pos_;
    }
}

// Reads the unexpected value in order to name it, as in: invalid type: string "x", expected … . A
// scalar is consumed, so the position is after it, while an array or object is named without being
// entered. This is for failing reads only, because the cursor does not return to the value.
Error Reader::invalid_type(std::string_view expected) {
    auto describe = [&]() -> Result<std::string> {
        auto c = skip_ws();
        if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
        switch (*c) {
            case 'n':
                eat();
                if (auto e = parse_ident("ull"); !e) return std::unexpected(e.error());
                return std::string("null");
            case 't':
                eat();
                if (auto e = parse_ident("rue"); !e) return std::unexpected(e.error());
                return std::string("boolean `true`");
            case 'f':
                eat();
                if (auto e = parse_ident("alse"); !e) return std::unexpected(e.error());
                return std::string("boolean `false`");
            case '"': {
                eat();
                auto s = parse_string_body();
                if (!s) return std::unexpected(s.error());
                return "string " + json::quoted(*s);
            }
            case '[':
                return std::string("sequence");
            case '{':
                return std::string("map");
            default:
                if (*c == '-' || is_digit(*c)) {
                    auto n = parse_number();
                    if (!n) return std::unexpected(n.error());
                    switch (n->type) {
                        case Number::Type::Unsigned:
                            return "integer `" + std::to_string(n->u) + "`";
                        case Number::Type::Signed:
                            return "integer `" + std::to_string(n->i) + "`";
                        case Number::Type::Float:
                            return "floating point `" + float_text(n->f) + "`";
                    }
                }
                return std::unexpected(peek_error("expected value"));
        }
    };
    auto found = describe();
    // When the value is itself malformed, its syntax error is reported in place of the type error.
    if (!found) return found.error();
    return error("invalid type: " + *found + ", expected " + std::string(expected));
}

Result<std::string> Reader::read_string(std::string_view expected) {
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
    if (*c != '"') return std::unexpected(invalid_type(expected));
    eat();
    return parse_string_body();
}

Result<std::int64_t> Reader::read_i64() {
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
    // Anything that cannot start a number is turned away here, so parse_number begins on a byte it
    // expects.
    if (*c != '-' && !is_digit(*c)) return std::unexpected(invalid_type(expect::i64));
    auto n = parse_number();
    if (!n) return std::unexpected(n.error());
    switch (n->type) {
        case Number::Type::Signed:
            return n->i;
        case Number::Type::Unsigned:
            // 9223372036854775807 is the last value accepted; one more is reported as an invalid
            // value, not an invalid type.
            if (n->u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return static_cast<std::int64_t>(n->u);
            return std::unexpected(error("invalid value: integer `" + std::to_string(n->u) + "`, expected " +
                                         std::string(expect::i64)));
        case Number::Type::Float:
            break;
    }
    // Reached by `1.0` and `1e3` as well: a number written as a float is refused even when its
    // value is whole. Integers too long for 64 bits arrive here too.
    return std::unexpected(error("invalid type: floating point `" + float_text(n->f) + "`, expected " +
                                 std::string(expect::i64)));
}

Result<Reader::Number> Reader::read_number() {
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
    // Unlike read_i64, this does not describe the value found; the message is the general one.
    if (*c != '-' && !is_digit(*c)) return std::unexpected(peek_error("expected value"));
    return parse_number();
}

Result<bool> Reader::read_bool(std::string_view expected) {
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
    if (*c == 't') {
        eat();
        if (auto e = parse_ident("rue"); !e) return std::unexpected(e.error());
        return true;
    }
    if (*c == 'f') {
        eat();
        if (auto e = parse_ident("alse"); !e) return std::unexpected(e.error());
        return false;
    }
    return std::unexpected(invalid_type(expected));
}

// False leaves the value unread, so the caller can go on to read it with the type it wants. A
// leading `n` commits to `null`, and anything else starting with it is an error.
Result<bool> Reader::read_null_if_present() {
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
    if (*c != 'n') return false;
    eat();
    if (auto e = parse_ident("ull"); !e) return std::unexpected(e.error());
    return true;
}

Result<void> Reader::begin_object(std::string_view expected) {
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
    if (*c != '{') return std::unexpected(invalid_type(expected));
    eat();
    // Marks that no member has been read yet; end_object removes the flag. A nested container puts
    // its own flag on top.
    first_.push_back(true);
    return {};
}

// Moves to the next key and returns it decoded, or returns nothing at `}`. That bracket is left
// for end_object. After a key the caller must call colon and then read or skip the value before
// asking again.
Result<std::optional<std::string>> Reader::next_key() {
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing an object"));
    if (*c == '}') return std::optional<std::string>{};
    // A comma counts as a separator only after a first member. In `{,` it falls through to the key
    // check and is refused there as not being a string.
    if (*c == ',' && !first_.back()) {
        eat();
        c = skip_ws();
    } else if (first_.back()) {
        first_.back() = false;
    } else {
        return std::unexpected(peek_error("expected `,` or `}`"));
    }
    if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
    // A `}` can get this far only behind a comma, as in `{"a":1,}`.
    if (*c == '}') return std::unexpected(peek_error("trailing comma"));
    if (*c != '"') return std::unexpected(peek_error("key must be a string"));
    eat();
    auto key = parse_string_body();
    if (!key) return std::unexpected(key.error());
    // An empty key is still a present value, distinct from the empty optional that marks the end.
    return std::optional<std::string>(std::move(*key));
}

Result<void> Reader::colon() {
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing an object"));
    if (*c != ':') return std::unexpected(peek_error("expected `:`"));
    eat();
    return {};
}

Result<void> Reader::end_object() {
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing an object"));
    if (*c == '}') {
        eat();
        // Popped only on success, which uncovers the flag of the enclosing container.
        first_.pop_back();
        return {};
    }
    if (*c == ',') return std::unexpected(peek_error("trailing comma"));
    return std::unexpected(peek_error("trailing characters"));
}

Result<void> Reader::begin_array(std::string_view expected) {
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
    if (*c != '[') return std::unexpected(invalid_type(expected));
    eat();
    first_.push_back(true);
    return {};
}

// True leaves the cursor at the element, which the caller must read in full before the next call.
// For `[1,2]` the first call clears the flag, the second eats the comma, and the third sees `]`
// and returns false, leaving the bracket for end_array.
Result<bool> Reader::next_element() {
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing a list"));
    if (*c == ']') return false;
    if (*c == ',' && !first_.back()) {
        eat();
        c = skip_ws();
    } else if (first_.back()) {
        // The first element needs no comma. A stray one, as in `[,1]`, is left in place for the
        // element's own read to refuse.
        first_.back() = false;
    } else {
        return std::unexpected(peek_error("expected `,` or `]`"));
    }
    if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
    if (*c == ']') return std::unexpected(peek_error("trailing comma"));
    return true;
}

Result<void> Reader::end_array() {
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing a list"));
    if (*c == ']') {
        eat();
        first_.pop_back();
        return {};
    }
    if (*c == ',') {
        // Both outcomes are errors; the comma is eaten only to see whether `]` follows and choose
        // the message.
        eat();
        auto after = skip_ws();
        if (after && *after == ']') return std::unexpected(peek_error("trailing comma"));
        return std::unexpected(peek_error("trailing characters"));
    }
    return std::unexpected(peek_error("trailing characters"));
}

// Accepts the same escapes as parse_escape but stores nothing. Surrogate pairs are still decoded,
// so that a broken pair is refused in skipped text too.
Result<void> Reader::ignore_escape() {
    if (pos_ >= in_.size()) return std::unexpected(error("EOF while parsing a string"));
    const char c = in_[pos_++];
    switch (c) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
            return {};
        case 'u': {
            auto cp = decode_unicode_escape();
            if (!cp) return std::unexpected(cp.error());
            return {};
        }
        default:
            return std::unexpected(error("invalid escape"));
    }
}

// Counterpart of parse_string_body for text nobody needs: the same checks, with no string built.
Result<void> Reader::ignore_string_body() {
    const std::size_t start = pos_;
    for (;;) {
        // Eight plain bytes a step, then byte by byte up to the quote, the
        // escape or the control character that stopped the step.
        while (pos_ + 8 <= in_.size() && plain_word(in_.data() + pos_)) pos_ += 8;
        for (;;) {
            if (pos_ >= in_.size()) return std::unexpected(error("EOF while parsing a string"));
            const auto c = static_cast<unsigned char>(in_[pos_]);
            if (c == '"') {
                ++pos_;
                // Escapes are ASCII and decode to whole characters: the text
                // as written is UTF-8 exactly when the decoded text is.
                if (!is_valid_utf8(in_.substr(start, pos_ - 1 - start)))
                    return std::unexpected(error("invalid unicode code point"));
                return {};
            }
            if (c == '\\') {
                ++pos_;
                if (auto e = ignore_escape(); !e) return e;
                // Leaves only the inner loop, so the eight-byte steps resume after the escape.
                break;
            }
            if (c < 0x20)
                return std::unexpected(
                    error("control character (\\u0000-\\u001F) found while parsing a string"));
            ++pos_;
        }
    }
}

// Called with the cursor on the `e`, which the first eat takes.
Result<void> Reader::ignore_exponent() {
    eat();
    if (peek_or_null() == '+' || peek_or_null() == '-') eat();
    // At the end of the input `c` is 0, which is no digit, so `1e` is refused by the next check.
    const unsigned char c = pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_++]) : 0;
    if (!is_digit(c)) return std::unexpected(error("invalid number"));
    while (is_digit(peek_or_null())) eat();
    return {};
}

// Called with the cursor on the point; at least one digit must follow it.
Result<void> Reader::ignore_fraction() {
    eat();
    bool digit_seen = false;
    while (is_digit(peek_or_null())) {
        eat();
        digit_seen = true;
    }
    if (!digit_seen) return std::unexpected(peek_error("invalid number"));
    return {};
}

// Checks a number's form without gathering its value, and converts the text only in the rare case
// where the range is in doubt.
Result<void> Reader::ignore_number() {
    const std::size_t start = pos_;
    if (peek_or_null() == '-') eat();
    const unsigned char c = pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_++]) : 0;
    // Starts at 1 for the digit just taken: for `123` the loop adds two more and makes it 3.
    std::size_t digits = 1;  // before the point
    if (c == '0') {
        if (is_digit(peek_or_null())) return std::unexpected(peek_error("invalid number"));
    } else if (c >= '1' && c <= '9') {
        for (; is_digit(peek_or_null()); ++digits) eat();
    } else {
        return std::unexpected(error("invalid number"));
    }
    if (peek_or_null() == '.') {
        if (auto e = ignore_fraction(); !e) return e;
    }
    bool exponent = false;
    if (peek_or_null() == 'e' || peek_or_null() == 'E') {
        exponent = true;
        if (auto e = ignore_exponent(); !e) return e;
    }
    // As the typed reads do, a number past a double's range is refused. Only
    // an exponent or more than 308 digits before the point can take it there.
    if ((exponent || digits > 308) && std::isinf(to_double(in_.substr(start, pos_ - start))))
        return std::unexpected(error("number out of range"));
    return {};
}

// Checks and passes over one value of any kind. It loops instead of calling itself, so deep
// nesting grows the vector and not the call stack. For `{"a":[1]}` it enters the object, takes the
// key and colon, enters the array, takes 1, and then closes both brackets in the inner loop.
Result<void> Reader::skip_value() {
    // `open` holds the brackets of the containers entered so far, innermost
    // last; the loop reads one value, then closes as many containers as end
    // after it.
    std::vector<char> open;
    for (;;) {
        auto c = skip_ws();
        if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
        bool entered = false;
        switch (*c) {
            case 'n':
                eat();
                if (auto e = parse_ident("ull"); !e) return e;
                break;
            case 't':
                eat();
                if (auto e = parse_ident("rue"); !e) return e;
                break;
            case 'f':
                eat();
                if (auto e = parse_ident("alse"); !e) return e;
                break;
            case '"':
                eat();
                if (auto e = ignore_string_body(); !e) return e;
                break;
            case '[':
            case '{':
                // The opening bracket is kept as it is, to be matched with its closing form and to
                // choose the error messages.
                open.push_back(static_cast<char>(*c));
                eat();
                entered = true;
                break;
            default:
                if (*c == '-' || is_digit(*c)) {
                    if (auto e = ignore_number(); !e) return e;
                    break;
                }
                return std::unexpected(peek_error("expected value"));
        }

        // After a value (or right after an opening bracket): close what ends
        // here, or move on to the next member or element.
        bool accept_comma = !entered;
        // A value outside any container is complete at once, and what follows it is left unread.
        if (open.empty()) return {};
        for (;;) {
            auto d = skip_ws();
            const char frame = open.back();
            if (!d) {
                return std::unexpected(
                    peek_error(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object"));
            }
            if (*d == ',' && accept_comma) {
                eat();
                // On to the next member or element. A closing bracket right after the comma is
                // then refused, as a missing value in an array or a missing key in an object.
                break;
            }
            if ((*d == ']' && frame == '[') || (*d == '}' && frame == '{')) {
                eat();
                open.pop_back();
                if (open.empty()) return {};
                // The container just closed was itself a value in its parent, so a comma may
                // follow it there.
                accept_comma = true;
                continue;
            }
            if (accept_comma) {
                return std::unexpected(
                    peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
            }
            // Reached only right after an opening bracket that is not closed at once: the first
            // member or element comes next.
            break;
        }
        // The key and colon are taken here, so the top of the loop starts at a value in objects
        // and arrays alike.
        if (open.back() == '{') {
            auto k = skip_ws();
            if (!k) return std::unexpected(peek_error("EOF while parsing an object"));
            if (*k != '"') return std::unexpected(peek_error("key must be a string"));
            eat();
            if (auto e = ignore_string_body(); !e) return e;
            auto col = skip_ws();
            if (!col) return std::unexpected(peek_error("EOF while parsing an object"));
            if (*col != ':') return std::unexpected(peek_error("expected `:`"));
            eat();
        }
    }
}

// To be called after the document's one value: white space may follow it, anything else is an
// error.
Result<void> Reader::finish() {
    if (skip_ws()) return std::unexpected(peek_error("trailing characters"));
    return {};
}

namespace detail {

// Like the two helpers below, reports at the reader's current position, so the column depends on
// how far the caller has read.
Error duplicate_field(const Reader& r, std::string_view key) {
    return r.error("duplicate field `" + std::string(key) + "`");
}

Error missing_field(const Reader& r, std::string_view key) {
    return r.error("missing field `" + std::string(key) + "`");
}

// `n` is the number of values found and `count` the number wanted, as in "invalid length 2,
// expected struct Name with 3 elements". read_fields calls this after closing the array, which
// puts the column at the closing bracket.
Error invalid_length(const Reader& r, std::size_t n, std::string_view record_name, std::size_t count) {
    return r.error("invalid length " + std::to_string(n) + ", expected " + std::string(record_name) +
                   " with " + std::to_string(count) + (count == 1 ? " element" : " elements"));
}

}  // namespace detail

}  // namespace zuv::json
