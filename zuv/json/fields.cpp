#include "zuv/json/fields.hpp"

namespace zuv::json {

Result<void> read_into(Reader& r, std::string& slot) {
    auto v = r.read_string();
    if (!v) return std::unexpected(std::move(v.error()));
    slot = std::move(*v);
    return {};
}

Result<void> read_into(Reader& r, std::int64_t& slot) {
    auto v = r.read_i64();
    if (!v) return std::unexpected(std::move(v.error()));
    slot = *v;
    return {};
}

Result<void> read_into(Reader& r, bool& slot) {
    auto v = r.read_bool();
    if (!v) return std::unexpected(std::move(v.error()));
    slot = *v;
    return {};
}

}  // namespace zuv::json
