// What the display tests read of X windows from the outside, as a person would see them: a pixel of a window
// (saving the window as a PPM screenshot), and the close a window manager sends when the user clicks close.
#pragma once

#include <string>

namespace tessel {

// The colour (0xRRGGBB) at (x, y) of `window`; the window is saved as screenshots/<name>.ppm. ~0 without a display.
unsigned long pixel_at(unsigned long window, int x, int y, const std::string& name);

// Sends WM_DELETE_WINDOW to `window`.
void user_closes(unsigned long window);

}  // namespace tessel
