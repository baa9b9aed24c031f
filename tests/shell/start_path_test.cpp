// The main window's start path from TESSEL_START_PATH: a path of the page's own origin or nothing.
#include "shell/shell_config.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tessel::shell {
namespace {

TEST(StartPath, OnlyAPlainPathOfThePageWithinItsBound) {
    const std::string longest = "/" + std::string(MAX_START_PATH - 1, 'a');
    struct Case {
        std::optional<std::string> value;  // none: the variable is not set
        bool taken;
    };
    const Case cases[] = {
        {std::nullopt, false},
        {"/pipelines/bench10", true},
        {"/", true},
        {"/settings/audio_devices.v2", true},
        {longest, true},
        {longest + "a", false},
        {"", false},
        {"pipelines/p", false},
        {"//example.org/p", false},
        {"/pipelines//p", false},
        {"/pipelines/../../etc", false},
        {"/p?x=1", false},
        {"/p#x", false},
        {"/p x", false},
        {"https://example.org/", false},
        {"/p\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        const auto path = start_path(c.value ? c.value->c_str() : nullptr);
        EXPECT_EQ(path.has_value(), c.taken);
        if (path) EXPECT_EQ(*path, *c.value);
    }
}

}  // namespace
}  // namespace tessel::shell
