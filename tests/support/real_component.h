// What a suite does when the real component it needs (PulseAudio, a session bus) cannot be started: on a
// developer's machine it skips; under CI (CI=true) it fails, so that a green CI run means the real components ran.
#pragma once

#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

namespace tessel::test {

inline bool running_under_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && (std::string_view(ci) == "true" || std::string_view(ci) == "1");
}

}  // namespace tessel::test

// Use in place of GTEST_SKIP() where a real component is missing; it returns from the test like GTEST_SKIP().
#define TESSEL_REAL_COMPONENT_MISSING(why)                                                              \
    if (::tessel::test::running_under_ci()) GTEST_FAIL() << "real component unavailable under CI: " << why; \
    else GTEST_SKIP() << why
