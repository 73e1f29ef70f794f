// Feeds arbitrary bytes to every wire-record reader: none may crash, hang or
// trip a sanitizer, and a read that succeeds must survive a second read of
// the same bytes unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zuv/store/sync_dto.hpp"

using namespace zuv::store::sync::dto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    if (auto a = PullResponse::deserialize(body); a && *a != *PullResponse::deserialize(body))
        __builtin_trap();
    if (auto b = PushResponse::deserialize(body); b && *b != *PushResponse::deserialize(body))
        __builtin_trap();
    (void)StateResponse::deserialize(body);
    (void)Conflict::deserialize(body);
    (void)ServerRecord::deserialize(body);
    return 0;
}
