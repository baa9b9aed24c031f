// The desktop's windows as the shell's facilities reach them, in the program's terms: each window by its label, its
// facts and actions, the modal dialogs it parents, the desktop's opener, and the save before the process ends.
// platform/gtk implements it; the facilities' logic tests use a deterministic fake. Every method runs on the main thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/expected.h"

namespace tessel::shell {

// What the window facility reports of one window.
struct WindowFacts {
    std::string title;
    bool visible = false;
    bool maximized = false;
    int width = 0;  // inner size, logical pixels
    int height = 0;
    int x = 0;  // outer position
    int y = 0;
};

struct MessageDialogRequest {
    std::string text;
    std::optional<std::string> title;  // none: the toolkit's
};

struct FileFilter {
    std::string name;
    std::vector<std::string> patterns;  // "*.wav"
    bool operator==(const FileFilter&) const = default;
};

enum class FileDialogMode { Open, OpenFolder, Save };

struct FileDialogRequest {
    FileDialogMode mode = FileDialogMode::Open;
    bool multiple = false;
    std::string title;         // empty: the toolkit's
    std::string current_name;  // a save dialog's suggested file name (empty: none)
    std::vector<FileFilter> filters;
    bool operator==(const FileDialogRequest&) const = default;
};

class ShellWindows {
public:
    virtual ~ShellWindows() = default;

    virtual bool window_exists(const std::string& label) const = 0;
    // None for a missing window.
    virtual std::optional<WindowFacts> window_facts(const std::string& label) const = 0;
    // The actions ignore a missing window. Closing the main window ends the application.
    virtual void close_window(const std::string& label) = 0;
    virtual void minimize_window(const std::string& label) = 0;
    virtual void toggle_maximize_window(const std::string& label) = 0;
    // Starts moving the window with the pointer, as a press on a title bar does.
    virtual void start_dragging_window(const std::string& label) = 0;

    // Modal over the window `parent` (which exists); each returns once the person answered.
    // True when the message was confirmed.
    virtual bool run_message_dialog(const std::string& parent, const MessageDialogRequest& request) = 0;
    // The chosen paths; none when the dialog was cancelled.
    virtual std::vector<std::string> run_file_dialog(const std::string& parent, const FileDialogRequest& request) = 0;

    // Opens an address, or shows a folder, with the desktop's default handler; fails with the text the page reads.
    virtual Expected<void, std::string> open_uri(const std::string& uri) = 0;
    virtual Expected<void, std::string> open_folder(const std::string& path) = 0;

    // Puts a text on the desktop's clipboard (the one Ctrl+V pastes).
    virtual void write_clipboard_text(const std::string& text) = 0;

    // Saves the window state and the stores, as when the application ends; called before the process exits or
    // replaces itself.
    virtual void save_before_exit() = 0;
};

}  // namespace tessel::shell
