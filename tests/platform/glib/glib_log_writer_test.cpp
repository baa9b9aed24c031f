// GLib's messages (as GTK and WebKit log them) reach our log ring at the matching level, with the log domain as
// target; debug messages GLib would drop by default stay dropped.
#include <gtest/gtest.h>

#include <glib.h>

#include <cstdlib>

#include "core/log.h"
#include "platform/glib/glib_log_writer.h"

namespace tessel {
namespace {

TEST(GlibLogWriter, GlibMessagesReachTheLogRing) {
    ::unsetenv("G_MESSAGES_DEBUG");
    log::set_console(false);
    log::set_filter("debug");
    install_glib_log_writer();
    log::clear_logs();
    struct Case {
        GLogLevelFlags level;
        const char* domain;
        log::Level expected;
        const char* target;
    };
    const Case cases[] = {
        {G_LOG_LEVEL_CRITICAL, "Gtk", log::Level::Error, "Gtk"},
        {G_LOG_LEVEL_WARNING, "WebKit", log::Level::Warn, "WebKit"},
        {G_LOG_LEVEL_MESSAGE, nullptr, log::Level::Info, "glib"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        log::clear_logs();
        g_log(c.domain, c.level, "something %s happened", "odd");
        const auto logs = log::get_logs();
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs[0].level, c.expected);
        EXPECT_EQ(logs[0].target, c.target);
        EXPECT_EQ(logs[0].message, "something odd happened");
    }
    log::clear_logs();
    g_log("Gtk", G_LOG_LEVEL_DEBUG, "chatter nobody asked for");
    EXPECT_TRUE(log::get_logs().empty());
}

}  // namespace
}  // namespace tessel
