#pragma once

// What the paste tests share: a record's fields as text, a parse that must
// succeed, and the message of a value that is not an address.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zuv/crypto/paste.hpp"

namespace zuv::crypto::paste::testing_support {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The payload's field values as text, in key order.
inline Fields field_texts(const EntryPayload& p) {
    Fields out;
    for (const auto& [key, value] : p.fields) {
        out.emplace_back(key, value.as_text());
    }
    return out;
}

inline PasteResult parse_ok(EntryKind kind, std::string_view text) {
    auto r = parse(kind, "", text);
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : PasteResult{};
}

inline constexpr std::string_view kNotUrl = "不像一个网址（没有域名，或者中间有空格）";

}  // namespace zuv::crypto::paste::testing_support
