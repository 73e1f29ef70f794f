/*
 * Renders a text between double quotes for use in a message. quoted goes byte by byte and escapes
 * ASCII characters alone, so longer UTF-8 sequences pass through in pieces. quoted_path first
 * measures the character at the cursor and moves on by its length, or by one byte where no
 * character begins. Neither keeps state between calls.
 */
#include "zuv/json/quote.hpp"

#include <cstdio>

#include "zuv/json/utf8.hpp"

namespace zuv::json {

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, 0 when the
// first byte does not begin one.
std::size_t utf8_sequence(std::string_view s) {
    // Lengths are tried from the shortest up, so the first valid prefix is exactly one character
    // and not two short ones taken together.
    for (std::size_t n = 1; n <= 4 && n <= s.size(); ++n)
        if (is_valid_utf8(s.substr(0, n))) return n;
    return 0;
}

void hex_escape(std::string& out, unsigned value, bool braces) {
    char buf[16];
    if (braces)
        std::snprintf(buf, sizeof buf, "\\u{%x}", value);
    else
        std::snprintf(buf, sizeof buf, "\\x%02X", value);
    out += buf;
}

}  // namespace

std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    static constexpr char hex[] = "0123456789abcdef";
                    out += "\\u{";
                    if (c >= 0x10) out += hex[c >> 4];
                    out += hex[c & 0xF];
                    out += "}";
                } else {
                    // Bytes from 0x80 up land here too, so a multi-byte character is copied whole
                    // over several turns.
                    out += static_cast<char>(c);
                }
        }
    }
    out += "\"";
    return out;
}

std::string quoted_path(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = utf8_sequence(s.substr(i));
        if (n == 0) {
            // One bad byte is used up at a time, so a valid character right after it is still
            // shown as itself.
            hex_escape(out, c, false);
            ++i;
            continue;
        }
        if (n == 1) {
            switch (c) {
                case '\t':
                    out += "\\t";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\0':
                    out += "\\0";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '"':
                    out += "\\\"";
                    break;
                default:
                    if (c < 0x20 || c == 0x7f)
                        hex_escape(out, c, true);
                    else
                        out += static_cast<char>(c);
            }
        } else if (n == 2 && c == 0xc2 && static_cast<unsigned char>(s[i + 1]) < 0xa0) {
            // The C1 control characters U+0080 to U+009F.
            hex_escape(out, static_cast<unsigned char>(s[i + 1]), true);
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    out += '"';
    return out;
}

}  // namespace zuv::json
