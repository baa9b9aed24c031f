// Entry point of the qova-tessel executable. The desktop shell (window, web view, commands) is not built yet:
// for now the program starts logging, says what it is and exits.
#include "core/log.h"

#include <cstdio>

int main() {
    tessel::log::install();
    tessel::log::info("qova_tessel_lib", "app started");
    std::puts("Qova Tessel: the desktop shell is not built yet; the audio core is exercised by the test suite "
              "(scripts/test).");
    return 0;
}
