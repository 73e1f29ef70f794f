// Feeds arbitrary text to the multi-entry importer (tables, blocks, whole
// text) under every kind. It must always give a result, never crash, hang or
// trip a sanitizer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zuv/crypto/paste.hpp"

using namespace zuv::crypto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte picks the kind, the rest is the pasted text.
    const EntryKind kind = EntryKind::ALL[data[0] % EntryKind::ALL.size()];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto records = paste::parse_many(kind, text);
    if (!records) __builtin_trap();
    const bool table = paste::read_table(kind, text).has_value();
    if (!table && records->empty()) __builtin_trap();
    for (const auto& r : *records) {
        if (r.needs_title != r.payload.title.empty()) __builtin_trap();
        if (table && r.suggested_kind) __builtin_trap();
        if (!table && r.payload.kind != kind) __builtin_trap();
    }
    return 0;
}
