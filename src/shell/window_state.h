// The window-state facility's file: size, position and maximized state per window label, saved when the
// application ends and restored when a window is created. Never the splash, never visibility.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace tessel::shell {

struct WindowGeometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool maximized = false;
    bool operator==(const WindowGeometry&) const = default;
};

class WindowStateFile {
public:
    // `path`: "<data folder>/.window-state.json".
    explicit WindowStateFile(std::string path);

    // What was saved for `label`; none for the splash, unknown labels and unreadable files.
    std::optional<WindowGeometry> restore(const std::string& label) const;
    // Records `geometry` (ignored for the splash); write() puts every recorded window on disk atomically.
    void remember(const std::string& label, const WindowGeometry& geometry);
    bool write() const;

private:
    std::string path_;
    std::map<std::string, WindowGeometry> windows_;
};

inline constexpr const char* WINDOW_STATE_FILE = ".window-state.json";

}  // namespace tessel::shell
