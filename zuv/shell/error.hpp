// Errors of the web-view shell. Their display texts are sentences for the
// user; `message()` gives them.
#pragma once

#include <string>
#include <string_view>

namespace zuv::shell {

class ShellError {
public:
    enum class Kind {
        NoDisplay,    // the graphical session cannot be opened
        MissingPage,  // the window's page is not among the embedded files
        BadPage,      // an embedded file cannot be unpacked
        Closed,       // the application has ended
        NoWindow,     // no window with that label
        BadPayload,   // an event payload that is not JSON text
        PoolStopped,  // the worker pool no longer takes tasks
    };

    ShellError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    std::string message() const;
    std::string to_string() const { return message(); }

    bool operator==(const ShellError&) const = default;

private:
    Kind kind_;
    std::string detail_;
};

}  // namespace zuv::shell
