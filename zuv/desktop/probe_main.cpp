// zuv-probe: the program over a one-script page that reports its first
// command replies through report_self_test; for the start-up tests and the
// start-up benchmark.
#include <cstdio>
#include <cstdlib>

#include "zuv/desktop/startup.hpp"
#include "zuv_desktop_probe_page.hpp"

int main() {
    int code = zuv::desktop::run_program(zuv::desktop::probe::probe_pages());
    std::fflush(nullptr);
    std::_Exit(code);
}
