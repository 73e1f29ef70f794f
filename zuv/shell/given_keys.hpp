// The key presses the shell has given to the web view, as the engine may
// hand one back: a key press the page leaves to the default (Escape with
// nothing to close, a lone Ctrl) comes to the view's handlers a second time,
// as the same event, once the page has seen it, so that the window's own
// shortcuts may take it. Told apart by the press's time and key code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace zuv::shell::detail {

class GivenKeys {
public:
    // Whether this press was given before (the engine hands it back);
    // otherwise it is remembered as given now.
    bool handed_back(std::uint32_t time, std::uint16_t keycode) {
        const std::pair press{time, keycode};
        for (std::size_t i = 0; i < size_; ++i)
            if (recent_[i] == press) return true;
        recent_[next_] = press;
        next_ = (next_ + 1) % recent_.size();
        if (size_ < recent_.size()) ++size_;
        return false;
    }

private:
    // The engine hands a key back once the page has handled it, long
    // before sixteen more keys come.
    std::array<std::pair<std::uint32_t, std::uint16_t>, 16> recent_{};
    std::size_t next_ = 0, size_ = 0;
};

}  // namespace zuv::shell::detail
