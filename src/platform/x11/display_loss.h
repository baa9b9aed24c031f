// The end of the X display connection (the X server stopped, the session ended): GDK would end the process at
// once, in the middle of whatever it was doing. The handler installed here first runs what must finish before
// the process may end (the running pipeline's recordings), then ends it.
#pragma once

#include <functional>

namespace tessel::x11 {

// Installs the handler for the default GDK display when it is an X11 one (after the display was opened), with
// `finish` as what it runs first; an empty `finish` ends the process at once, as GDK does. Runs on the thread
// whose X request found the connection gone (the GTK loop's); the process then ends with status 1.
void on_display_lost(std::function<void()> finish);

}  // namespace tessel::x11
