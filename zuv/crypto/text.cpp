#include "zuv/crypto/text.hpp"

#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "zuv/crypto/secret.hpp"

namespace zuv::crypto::text {

namespace {

// ICU takes lengths and offsets as 32-bit numbers. A code point is at most
// four bytes, so trimming looks at most at four bytes at a time: it never
// hands ICU a text it cannot take, however long the whole is.
constexpr std::size_t kMaxSequence = 4;

}  // namespace

std::string_view trim_start(std::string_view s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    std::size_t begin = 0;
    while (begin < s.size()) {
        const auto window = static_cast<std::int32_t>(std::min(kMaxSequence, s.size() - begin));
        std::int32_t next = 0;
        UChar32 c;
        U8_NEXT(p + begin, next, window, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin += static_cast<std::size_t>(next);
    }
    return s.substr(begin);
}

std::string_view trim(std::string_view s) {
    s = trim_start(s);
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    std::size_t end = s.size();
    while (end > 0) {
        const auto window = static_cast<std::int32_t>(std::min(kMaxSequence, end));
        std::int32_t prev = window;
        UChar32 c;
        U8_PREV(p + (end - static_cast<std::size_t>(window)), 0, prev, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end -= static_cast<std::size_t>(window - prev);
    }
    return s.substr(0, end);
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

std::optional<std::string> to_lower(std::string_view s) {
    // Beyond ICU's 32-bit lengths the text would come back cut short.
    if (s.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    const icu::StringPiece in(s.data(), static_cast<std::int32_t>(s.size()));
    // Written in place, never grown: the text may be a secret, and a string
    // that outgrows its buffer leaves the first part in the old one. Most
    // texts keep their length; one that grows (İ becomes two characters) is
    // written again into a buffer of the size the first pass measured.
    std::string out(s.size(), '\0');
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t size = icu::CaseMap::utf8ToLower("", 0, in.data(), in.length(), out.data(),
                                                  static_cast<std::int32_t>(out.size()), nullptr, status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        wipe(out);
        out.resize(static_cast<std::size_t>(size));
        status = U_ZERO_ERROR;
        size = icu::CaseMap::utf8ToLower("", 0, in.data(), in.length(), out.data(),
                                         static_cast<std::int32_t>(out.size()), nullptr, status);
    }
    if (U_FAILURE(status)) {
        wipe(out);
        return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(size));
    return out;
}

}  // namespace zuv::crypto::text
