// Pixels and closes of X windows for the display tests, through Xlib (kept apart: its macros clash with C++ names).
#include "x11_window_probe.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <filesystem>
#include <fstream>

namespace tessel {

// The pixel colour at (x, y) of an X window, read back from the server; the window is also saved as a PPM
// image named after the test, to be looked at.
unsigned long pixel_at(unsigned long window, int x, int y, const std::string& name) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return ~0ul;
    XWindowAttributes a{};
    XGetWindowAttributes(d, window, &a);
    XImage* image = XGetImage(d, window, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
    unsigned long pixel = ~0ul;
    if (image) {
        pixel = XGetPixel(image, x, y) & 0xFFFFFF;
        std::filesystem::create_directories("screenshots");
        std::ofstream ppm("screenshots/" + name + ".ppm", std::ios::binary);
        ppm << "P6\n" << a.width << " " << a.height << "\n255\n";
        for (int row = 0; row < a.height; ++row)
            for (int col = 0; col < a.width; ++col) {
                const unsigned long p = XGetPixel(image, col, row);
                const char rgb[3] = {char((p >> 16) & 0xFF), char((p >> 8) & 0xFF), char(p & 0xFF)};
                ppm.write(rgb, 3);
            }
        XDestroyImage(image);
    }
    XCloseDisplay(d);
    return pixel;
}

// What a window manager sends when the user clicks the close button.
void user_closes(unsigned long window) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, window, False, NoEventMask, &e);
    XFlush(d);
    XCloseDisplay(d);
}

}  // namespace tessel
