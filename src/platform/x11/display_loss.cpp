// Xlib's I/O error handler for the display the shell runs on: Xlib calls it when the connection breaks, and ends
// the process when it returns, so it never returns.
#include "platform/x11/display_loss.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <utility>

namespace tessel::x11 {

namespace {

std::function<void()>& finish_slot() {
    static std::function<void()>* const slot = new std::function<void()>();  // read at process end: never destroyed
    return *slot;
}

int on_io_error(Display*) {
    static std::atomic<bool> entered{false};
    // A request made while finishing (none is expected) finds the connection gone again: that one only ends.
    if (!entered.exchange(true) && finish_slot()) finish_slot()();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(1);
}

}  // namespace

void on_display_lost(std::function<void()> finish) {
    finish_slot() = std::move(finish);
    GdkDisplay* display = gdk_display_get_default();
    if (display && GDK_IS_X11_DISPLAY(display)) XSetIOErrorHandler(on_io_error);
}

}  // namespace tessel::x11
