// The one test of well-formed UTF-8 that every component uses: no overlong
// forms, no surrogates, nothing above U+10FFFF, no sequence cut short.
#pragma once

#include <string_view>

namespace zuv::json {

bool is_valid_utf8(std::string_view s);

}  // namespace zuv::json
