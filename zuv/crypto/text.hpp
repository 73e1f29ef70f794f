#pragma once

#include <optional>
#include <string>
#include <string_view>

// Unicode helpers shared by the modules: trimming removes Unicode white space
// (the White_Space property) at both ends, "blank" means empty after trimming,
// and lower case is the full Unicode mapping of the root locale (a character
// may become several; a final capital sigma becomes a final small sigma).
// Bytes that are not well-formed UTF-8 are never white space and pass through
// lower-casing unchanged.
namespace zuv::crypto::text {

std::string_view trim(std::string_view s);
// Only the start: white space at the end stays.
std::string_view trim_start(std::string_view s);
bool is_blank(std::string_view s);
// Nothing for a text the case mapping cannot take whole (over 2 GiB).
std::optional<std::string> to_lower(std::string_view s);
}  // namespace zuv::crypto::text
