// The one test of well-formed UTF-8 that every component uses, and the scan
// for where a run of ASCII ends that it is built on.
#pragma once

#include <cstddef>
#include <string_view>

namespace zuv::json {

// No overlong forms, no surrogates, nothing above U+10FFFF, no sequence cut
// short.
bool is_valid_utf8(std::string_view s);

// How many bytes of `s` from `from` on are ASCII. Read eight bytes a step,
// for texts that are ASCII for the most part (JSON above all).
std::size_t ascii_run(std::string_view s, std::size_t from);

}  // namespace zuv::json
