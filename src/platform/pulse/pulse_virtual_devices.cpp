// Making the server's virtual devices match a list: modules of ours that no longer match are unloaded, missing ones
// loaded; modules of other programs are never touched. See pulse_virtual_devices.h.
#include "platform/pulse/pulse_virtual_devices.h"

#include <algorithm>
#include <optional>

#include "platform/pulse/pulse_connection.h"

namespace tessel::pulse {

namespace {

// Compares the modules loaded on the sound server with those a device list asks for, and applies
// the difference. One apply() opens a connection, lists the modules, builds the wanted ones with
// virtual_device_modules, unloads its own modules that match none of them and then loads what is
// absent. No state is kept between calls: ownership is read back from the name prefix below, and a
// match means the same module name and the same argument text. Server answers arrive through
// callbacks that fill a State on the waiting caller's stack.
constexpr std::string_view OWN_PREFIX = "tessel_virtual_";

struct LoadedModule {
    std::uint32_t index = 0;
    std::string name;
    std::string argument;
};

// Drops quotes, backslashes and line breaks rather than escaping them, so the result can stand
// inside the nested quotes of a module argument: Bob's "Mic" becomes Bobs Mic.
std::string safe_text(const std::string& text) {
    std::string out;
    for (char c : text)
        if (c != '"' && c != '\'' && c != '\\' && c != '\n' && c != '\r') out.push_back(c);
    return out;
}

// The name must open the argument text (find gives 0), so a module that mentions the prefix
// further along is not taken for ours. This works because virtual_device_modules writes sink_name
// or source_name first; keep that order there.
bool ours(const LoadedModule& module) {
    return (module.name == "module-null-sink" || module.name == "module-remap-source") &&
           (module.argument.find("sink_name=" + std::string(OWN_PREFIX)) == 0 ||
            module.argument.find("source_name=" + std::string(OWN_PREFIX)) == 0);
}

Expected<std::vector<LoadedModule>, DeviceError> list_modules(PulseConnection& connection) {
    struct State {
        PulseConnection* connection;
        std::vector<LoadedModule> modules;
        bool done = false;
    } state{&connection, {}, false};
    LoopLock lock(connection);
    pa_operation* operation = pa_context_get_module_info_list(
        connection.context(),
        [](pa_context*, const pa_module_info* info, int eol, void* userdata) {
            auto* s = static_cast<State*>(userdata);
            // The server calls back once per module and then once more with eol set and no module;
            // that last call ends the wait.
            if (eol != 0) {
                s->done = true;
                s->connection->signal();
                return;
            }
            // Name and argument are C strings that belong to the callback, so they are copied,
            // with null turned into an empty string.
            if (info != nullptr)
                s->modules.push_back({info->index, info->name ? info->name : "", info->argument ? info->argument : ""});
        },
        &state);
    if (operation == nullptr) return Unexpected(connection.last_error());
    // Both checks are needed: the operation may finish without the closing callback having run,
    // and the list would then be incomplete.
    if (!connection.finish(operation) || !state.done)
        return Unexpected(connection.error_or("request to the sound server timed out"));
    return std::move(state.modules);
}

Expected<void, DeviceError> unload(PulseConnection& connection, std::uint32_t index) {
    LoopLock lock(connection);
    return connection.run_success([&](pa_context_success_cb_t cb, void* userdata) {
        return pa_context_unload_module(connection.context(), index, cb, userdata);
    });
}

// There are three ways to fail: the request could not be sent, no answer came, or the answer
// carried no valid module index. The last is a refusal by the server and names the module in its
// fallback text.
Expected<void, DeviceError> load(PulseConnection& connection, const std::string& name, const std::string& argument) {
    struct State {
        PulseConnection* connection;
        std::optional<std::uint32_t> index;
        bool called = false;
    } state{&connection, std::nullopt, false};
    LoopLock lock(connection);
    pa_operation* operation = pa_context_load_module(
        connection.context(), name.c_str(), argument.c_str(),
        [](pa_context*, std::uint32_t index, void* userdata) {
            auto* s = static_cast<State*>(userdata);
            s->called = true;
            if (index != PA_INVALID_INDEX) s->index = index;
            s->connection->signal();
        },
        &state);
    if (operation == nullptr) return Unexpected(connection.last_error());
    if (!connection.finish(operation) || !state.called) return Unexpected(connection.error_or("request to the sound server timed out"));
    if (!state.index) return Unexpected(connection.error_or("the sound server refused " + name));
    return {};
}

class PulseVirtualDevices final : public VirtualDeviceBackend {
public:
    bool supported() const override { return true; }

    // Null sinks are part of every PulseAudio server: the "driver" is always there, at this build's version.
    VirtualDriverStatus status() override {
        // The installed version is copied from the current one, so the two compare equal.
        VirtualDriverStatus status;
        status.installed = true;
        status.installed_version = status.current_version;
        return status;
    }
    Expected<void, std::string> install() override { return {}; }
    // An empty list wants no modules, so apply() finds all of ours stale and unloads them; its
    // result is dropped because this method has no way to report it.
    void uninstall() override { (void)apply({}); }

    Expected<void, std::string> apply(const std::vector<VirtualDeviceConfig>& devices) override {
        // Checked for the whole list before connecting, so one bad channel count leaves the server
        // as it was.
        for (const auto& device : devices)
            if (device.channels == 0 || device.channels > MAX_VIRTUAL_DEVICE_CHANNELS)
                return Unexpected("virtual device " + device.name + " must have 1 to " +
                                  std::to_string(MAX_VIRTUAL_DEVICE_CHANNELS) + " channels");
        auto connection = PulseConnection::open("virtual devices");
        if (!connection) return Unexpected("virtual devices: " + connection.error().display());
        auto loaded = list_modules(**connection);
        if (!loaded) return Unexpected("virtual devices: " + loaded.error().display());

        std::vector<std::pair<std::string, std::string>> wanted;
        for (std::size_t i = 0; i < devices.size(); ++i)
            for (auto& module : virtual_device_modules(devices[i], i)) wanted.push_back(std::move(module));

        // Sources first: a remap source goes before the sink whose monitor it reads.
        std::vector<LoadedModule> stale;
        // The position is part of the argument text, so removing the first of two devices makes
        // the second stale as well: it moves from tessel_virtual_1 to tessel_virtual_0. All four
        // old modules go and two new ones are loaded.
        for (const auto& module : *loaded) {
            if (!ours(module)) continue;
            const bool keep = std::any_of(wanted.begin(), wanted.end(), [&](const auto& w) {
                return w.first == module.name && w.second == module.argument;
            });
            if (!keep) stale.push_back(module);
        }
        std::stable_partition(stale.begin(), stale.end(), [](const auto& m) { return m.name == "module-remap-source"; });
        // Unloading comes before loading because a changed device reuses the name of its old
        // module. A failure here or below returns at once and keeps the changes already made; the
        // next apply() lists the modules afresh and goes on from there.
        for (const auto& module : stale)
            if (auto done = unload(**connection, module.index); !done)
                return Unexpected("virtual devices: cannot remove " + module.argument + ": " + done.error().display());

        for (const auto& [name, argument] : wanted) {
            // Bound by name: clang 14 cannot capture a structured binding.
            const bool present = std::any_of(loaded->begin(), loaded->end(),
                                             [&name = name, &argument = argument](const LoadedModule& m) {
                return m.name == name && m.argument == argument;
            });
            if (present) continue;
            if (auto done = load(**connection, name, argument); !done)
                return Unexpected("virtual devices: cannot create " + argument + ": " + done.error().display());
        }
        return {};
    }
};

}  // namespace

// The sink comes first because the source names its monitor as master, which must exist when the
// source loads. Position 0 with 2 channels gives "sink_name=tessel_virtual_0 channels=2 ..." and
// "source_name=tessel_virtual_0_input master=tessel_virtual_0.monitor channels=2 ...". apply()
// compares this text exactly, so any change to its wording replaces the modules already loaded.
std::vector<std::pair<std::string, std::string>> virtual_device_modules(const VirtualDeviceConfig& device,
                                                                        std::size_t position) {
    const std::string sink = std::string(OWN_PREFIX) + std::to_string(position);
    const std::string description = safe_text(device.name);
    const std::string channels = std::to_string(device.channels);
    return {
        {"module-null-sink", "sink_name=" + sink + " channels=" + channels + " sink_properties=\"device.description='" +
                                 description + "'\""},
        {"module-remap-source", "source_name=" + sink + "_input master=" + sink + ".monitor channels=" + channels +
                                    " source_properties=\"device.description='" + description + "'\""},
    };
}

}  // namespace tessel::pulse

namespace tessel {

std::unique_ptr<VirtualDeviceBackend> make_pulse_virtual_devices() { return std::make_unique<pulse::PulseVirtualDevices>(); }

}  // namespace tessel
