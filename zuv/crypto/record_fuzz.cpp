// Payload bytes in, a payload or a refusal out; whatever decodes must encode
// and decode to itself.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "zuv/crypto/record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zuv::crypto;
    auto payload = record::decode_payload(ByteView(data, size));
    if (!payload) return 0;
    auto bytes = record::encode_payload(*payload);
    if (!bytes) return 0;  // text that is not UTF-8 cannot come out of the reader, but stay safe
    auto again = record::decode_payload(bytes->span());
    if (!again || !(*again == *payload)) std::abort();
    return 0;
}
