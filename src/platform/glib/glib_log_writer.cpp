// See glib_log_writer.h.
#include "platform/glib/glib_log_writer.h"

#include <glib.h>

#include <mutex>
#include <string>

#include "core/log.h"

namespace tessel {

namespace {

// Once registered with GLib, write_to_log gets each message as an array of fields, picks out the
// domain and the text, and passes them to log::event at the level chosen here. The level tests run
// from most to least severe, and flags that match none become Debug.
log::Level level_of(GLogLevelFlags flags) {
    if ((flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) return log::Level::Error;
    if ((flags & G_LOG_LEVEL_WARNING) != 0) return log::Level::Warn;
    if ((flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) != 0) return log::Level::Info;
    return log::Level::Debug;
}

GLogWriterOutput write_to_log(GLogLevelFlags flags, const GLogField* fields, gsize n_fields, gpointer) {
    const char* domain = nullptr;
    std::string message;
    for (gsize i = 0; i < n_fields; ++i) {
        const std::string_view key = fields[i].key;
        const auto* value = static_cast<const char*>(fields[i].value);
        if (value == nullptr) continue;
        if (key == "GLIB_DOMAIN") {
            domain = value;
        } else if (key == "MESSAGE") {
            // A negative length marks a NUL-terminated string; otherwise the length gives the
            // bytes to copy and no terminator is needed.
            message = fields[i].length < 0 ? std::string(value) : std::string(value, static_cast<std::size_t>(fields[i].length));
        }
    }
    if ((flags & (G_LOG_LEVEL_DEBUG | G_LOG_LEVEL_INFO)) != 0 && g_log_writer_default_would_drop(flags, domain))
        return G_LOG_WRITER_HANDLED;
    log::event(level_of(flags), domain != nullptr ? domain : "glib", message, {});
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

void install_glib_log_writer() {
    // GLib takes a writer only once per process and treats a second call as an error, hence the
    // once flag.
    static std::once_flag installed;
    std::call_once(installed, [] { g_log_set_writer_func(write_to_log, nullptr, nullptr); });
}

}  // namespace tessel
