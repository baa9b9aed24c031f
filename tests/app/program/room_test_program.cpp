// A test build of the application for the room run in the real windows: the real program (the same libraries and
// start-up as bin/qova-tessel) with its rooms' signalling pointed at the test service the run starts, named by
// TESSEL_TEST_SIGNALING_URL (its "wss://" base) and TESSEL_TEST_SIGNALING_CA (the PEM file of its test CA). Only
// this test program reads those variables, and it is never installed; the shipped program knows only the compiled
// signalling host and trusts the system's roots for it.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/run.h"
#include "core/app_version.h"

namespace {

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--version") {
        std::printf("qova-tessel %s\n", std::string(tessel::APP_VERSION).c_str());
        return 0;
    }
    const std::string base = variable("TESSEL_TEST_SIGNALING_URL");
    if (base.empty()) {
        std::fprintf(stderr, "qova-tessel-room-test: TESSEL_TEST_SIGNALING_URL names no test signalling service\n");
        return 2;
    }
    return tessel::run(argc, argv,
                       {.signaling = tessel::rtc::signaling_config(base, variable("TESSEL_TEST_SIGNALING_CA"))});
}
