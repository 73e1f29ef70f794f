/*
 * Fills one scalar member of a record from the reader, passing a failed read back to the caller as
 * its error.
 */
#include "zuv/json/fields.hpp"

#include "zuv/json/try.hpp"

namespace zuv::json {

Result<void> read_into(Reader& r, std::string& slot) {
    ZUV_TRY_ASSIGN(slot, r.read_string());
    return {};
}

Result<void> read_into(Reader& r, std::int64_t& slot) {
    ZUV_TRY_ASSIGN(slot, r.read_i64());
    return {};
}

Result<void> read_into(Reader& r, bool& slot) {
    ZUV_TRY_ASSIGN(slot, r.read_bool());
    return {};
}

}  // namespace zuv::json
