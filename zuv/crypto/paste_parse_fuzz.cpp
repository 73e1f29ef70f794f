// Feeds arbitrary text to the single-entry paste parser under every kind. It
// must always give a result, never crash, hang or trip a sanitizer, and the
// result must be what the preview relies on.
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
    const auto r = paste::parse(kind, "", text);
    if (!r) __builtin_trap();
    if (r->payload.kind != kind || r->needs_title != r->payload.title.empty()) __builtin_trap();
    for (const auto& u : r->unplaced) {
        if (u.reason.empty() || r->payload.notes.find(u.line) == std::string::npos) __builtin_trap();
    }
    for (const auto& p : r->placed) {
        if (p.value.empty()) __builtin_trap();
    }
    return 0;
}
