// GLib's log writer pointed at our log: messages of GLib, GTK and WebKit (and any library logging through GLib) reach
// the log ring and the console with the rest. Installed once by start-up.
#pragma once

namespace tessel {

// Installs the writer for the life of the process; later calls change nothing. Debug and info messages a default
// GLib run would drop (G_MESSAGES_DEBUG) are dropped here too; the rest is logged with the log domain as target
// ("glib" without one) at the matching level.
void install_glib_log_writer();

}  // namespace tessel
