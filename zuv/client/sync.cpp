#include "zuv/client/sync.hpp"


namespace zuv::client {

void SyncReport::serialize(json::Writer& out) const {
    out.begin_object();
    out.key("pulled").raw(std::to_string(pulled));
    out.key("pushed").raw(std::to_string(pushed));
    out.key("conflicts").raw(std::to_string(conflicts));
    out.key("noop").boolean(noop);
    out.key("cursor").integer(cursor);
    out.key("error").string(error);
    out.key("at").integer(at);
    serialize_field(out, outcome);
    out.end_object();
}

std::string SyncReport::serialize() const {
    json::Writer out;
    serialize(out);
    return out.take();
}

std::string SyncReport::summary() const {
    if (!error.empty()) return error;
    if (noop) return "没有变化";
    return "拉取 " + std::to_string(pulled) + " 条，推送 " + std::to_string(pushed) + " 条";
}

}  // namespace zuv::client
