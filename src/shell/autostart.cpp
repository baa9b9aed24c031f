// See autostart.h.
#include "shell/autostart.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "shell/store_facility.h"

namespace tessel::shell {

namespace {
// Enabling, disabling and the check all meet at this name. After a rename, entries already written
// would be neither found nor removed.
constexpr const char* FILE_NAME = "qova-tessel.desktop";
}

std::string default_autostart_folder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // Only an absolute path counts; a relative or empty value falls through to HOME, as the XDG
    // base directory rules ask.
    if (config && *config == '/') return std::string(config) + "/autostart";
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.config/autostart";
}

std::string desktop_exec_quote(const std::string& argument) {
    // An empty argument must be quoted, or it would vanish from the command line.
    bool plain = !argument.empty();
    for (char c : argument)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '-' || c == '_'))
            plain = false;
    if (plain) return argument;
    std::string out = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += "\\\\";
        out += c;
        // A percent sign starts a field code in an Exec line, so a literal one is doubled: 50%
        // becomes "50%%" inside the quotes.
        if (c == '%') out += '%';
    }
    return out + "\"";
}

Autostart::Autostart(std::string autostart_folder, std::string executable, std::string app_name)
    : folder_(std::move(autostart_folder)), executable_(std::move(executable)), app_name_(std::move(app_name)) {}

std::string Autostart::file_path() const { return folder_ + "/" + FILE_NAME; }

// The executable is quoted as one argument, so executable_ must be a bare path: options added to
// it would become part of the program's name.
std::string Autostart::desktop_entry() const {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Version=1.0\n"
           "Name=" + app_name_ + "\n"
           "Comment=Audio routing workstation\n"
           "Exec=" + desktop_exec_quote(executable_) + "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

// Writes the entry anew even if one exists, so enabling again also brings an outdated executable
// path up to date.
Expected<void, std::string> Autostart::enable() {
    std::string error;
    if (!write_file_atomically(file_path(), desktop_entry(), error))
        return Unexpected("failed to enable launch at login: " + error);
    return {};
}

Expected<void, std::string> Autostart::disable() {
    std::error_code ec;
    // Removing a file that is not there sets no error, so disabling twice succeeds.
    std::filesystem::remove(file_path(), ec);
    if (ec) return Unexpected("failed to disable launch at login: " + ec.message());
    return {};
}

// The file's presence is the whole state; its content is not read.
bool Autostart::is_enabled() const { return std::filesystem::exists(file_path()); }

// The handlers keep a bare this, so the Autostart must outlive their use by the registry. The
// registry reference in the helper is used only during this call, while act is copied into each
// handler.
void Autostart::register_commands(FacilityRegistry& registry) {
    auto change = [&registry](const char* command, auto act) {
        registry.add_simple("autostart", command, [act](const nlohmann::json&, const CallSource&) -> FacilityOutcome {
            auto done = act();
            if (!done) return Unexpected(std::move(done).error());
            return facility_null();
        });
    };
    change("enable", [this] { return enable(); });
    change("disable", [this] { return disable(); });
    registry.add_simple("autostart", "is_enabled", [this](const nlohmann::json&, const CallSource&) -> FacilityOutcome {
        return nlohmann::json(is_enabled());
    });
}

}  // namespace tessel::shell
