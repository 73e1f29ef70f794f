// zuv: the desktop program over the page of zuv/ui.
#include <cstdio>
#include <cstdlib>

#include "zuv/desktop/startup.hpp"
#include "zuv_ui_pages.hpp"

int main() {
    int code = zuv::desktop::run_program(zuv::ui::pages());
    // No shut-down work: the poll thread may be inside a pass, so nothing of
    // the process is torn down behind it.
    std::fflush(nullptr);
    std::_Exit(code);
}
