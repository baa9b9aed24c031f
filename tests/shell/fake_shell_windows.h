// The deterministic test backend of ShellWindows: windows are records a test sets, every action and dialog is
// written down in order, and the dialogs' and opener's answers are the ones the test gives. Used by the shell's
// facility logic tests, which need no display.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell_windows.h"

namespace tessel::test {

class FakeShellWindows final : public shell::ShellWindows {
public:
    std::map<std::string, shell::WindowFacts> windows;  // by label
    std::vector<std::string> calls;                    // "minimize main", "open_uri https://a", "save_before_exit"

    bool message_answer = true;
    std::vector<std::string> file_answer;
    std::optional<shell::MessageDialogRequest> last_message;
    std::optional<shell::FileDialogRequest> last_file_dialog;
    std::optional<std::string> open_failure;  // when set, opening fails with this text

    bool window_exists(const std::string& label) const override { return windows.count(label) > 0; }
    std::optional<shell::WindowFacts> window_facts(const std::string& label) const override {
        auto it = windows.find(label);
        if (it == windows.end()) return std::nullopt;
        return it->second;
    }
    void close_window(const std::string& label) override {
        calls.push_back("close " + label);
        windows.erase(label);
    }
    void minimize_window(const std::string& label) override { calls.push_back("minimize " + label); }
    void toggle_maximize_window(const std::string& label) override {
        calls.push_back("toggle_maximize " + label);
        if (auto it = windows.find(label); it != windows.end()) it->second.maximized = !it->second.maximized;
    }
    void start_dragging_window(const std::string& label) override { calls.push_back("start_dragging " + label); }

    bool run_message_dialog(const std::string& parent, const shell::MessageDialogRequest& request) override {
        calls.push_back("message over " + parent);
        last_message = request;
        return message_answer;
    }
    std::vector<std::string> run_file_dialog(const std::string& parent,
                                             const shell::FileDialogRequest& request) override {
        calls.push_back("file dialog over " + parent);
        last_file_dialog = request;
        return file_answer;
    }

    Expected<void, std::string> open_uri(const std::string& uri) override { return open("open_uri " + uri); }
    Expected<void, std::string> open_folder(const std::string& path) override { return open("open_folder " + path); }

    void write_clipboard_text(const std::string& text) override { calls.push_back("clipboard " + text); }

    void save_before_exit() override { calls.push_back("save_before_exit"); }

private:
    Expected<void, std::string> open(std::string call) {
        calls.push_back(std::move(call));
        if (open_failure) return Unexpected(*open_failure);
        return {};
    }
};

}  // namespace tessel::test
