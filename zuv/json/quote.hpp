// Quoting a text for a message. Two rules, because the texts they show
// differ:
//
//   quoted       a string the JSON reader decoded (always UTF-8): in double
//                quotes, quotation marks and backslashes escaped, \n, \r, \t,
//                other characters below U+0020 as \u{…}.
//   quoted_path  bytes of any kind, a path as the lines show it: in double
//                quotes, quotation marks and backslashes escaped, \t, \r, \n,
//                \0, the other C0 and C1 control characters and DEL as \u{…},
//                bytes that are not UTF-8 as \xHH, every other character
//                (Chinese included) as it is.
#pragma once

#include <string>
#include <string_view>

namespace zuv::json {

std::string quoted(std::string_view s);
std::string quoted_path(std::string_view bytes);

}  // namespace zuv::json
