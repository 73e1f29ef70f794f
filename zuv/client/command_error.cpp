/*
 * Turns a command error into its one-key JSON object and writes its bare message to a stream.
 */
#include "zuv/client/command_error.hpp"

#include <ostream>

namespace zuv::client {

json::Value CommandError::to_json() const {
    json::Value v = json::Value::object();
    v["message"] = message_;
    return v;
}

std::ostream& operator<<(std::ostream& out, const CommandError& error) { return out << error.message(); }

}  // namespace zuv::client
