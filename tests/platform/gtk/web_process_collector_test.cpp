// The environment the shell hands its web processes for their collector.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/gtk/web_process_collector.h"

namespace tessel::gtk {
namespace {

// The setting as this process's environment holds it (what a web process started now inherits); empty when unset.
std::string setting() {
    const char* value = std::getenv(EDEN_TIMER_SETTING);
    return value ? value : "";
}

TEST(WebProcessCollector, TimedYoungCollectionsAreOffUnlessTheUserChoseOtherwise) {
    struct Case {
        const char* before;  // null: unset
        const char* after;
    };
    // 0.0025 is the engine's own rate, the documented way back to its timed collections.
    for (const Case& c : {Case{nullptr, EDEN_TIMER_OFF}, Case{"0.01", "0.01"}, Case{"0.0025", "0.0025"}}) {
        if (c.before)
            ::setenv(EDEN_TIMER_SETTING, c.before, 1);
        else
            ::unsetenv(EDEN_TIMER_SETTING);
        leave_web_collections_to_allocation();
        EXPECT_EQ(setting(), c.after) << (c.before ? c.before : "unset");
    }
    ::unsetenv(EDEN_TIMER_SETTING);
}

}  // namespace
}  // namespace tessel::gtk
