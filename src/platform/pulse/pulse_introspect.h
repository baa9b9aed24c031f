// The server's view of sinks, sources, sink inputs and clients, copied out of libpulse's callbacks into plain
// records. Used by the PulseAudio host, its endpoint volumes and the per-application loopback.
#pragma once

#include "core/expected.h"
#include "io/device/device_error.h"
#include "platform/pulse/pulse_connection.h"

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessel::pulse {

// A sink or a source.
struct EndpointInfo {
    std::uint32_t index = PA_INVALID_INDEX;
    std::string name;
    std::optional<std::string> description;
    pa_sample_spec spec{};
    pa_cvolume volume{};
    bool muted = false;
    std::string monitor_source;                    // sinks: the name of the sink's monitor source
    std::uint32_t monitor_of = PA_INVALID_INDEX;   // sources: the sink a monitor source belongs to
};

struct SinkInputInfo {
    std::uint32_t index = PA_INVALID_INDEX;
    std::uint32_t sink = PA_INVALID_INDEX;
    std::uint32_t client = PA_INVALID_INDEX;
    std::optional<std::uint32_t> process_id;
    std::optional<std::string> media_role;
    std::optional<std::string> icon_name;
};

struct ServerDefaults {
    std::string sink;
    std::string source;
};

// Each runs one request with the connection's lock held by the caller.
Expected<std::vector<EndpointInfo>, DeviceError> list_sinks(PulseConnection& connection);
Expected<std::vector<EndpointInfo>, DeviceError> list_sources(PulseConnection& connection);
Expected<std::optional<EndpointInfo>, DeviceError> sink_by_name(PulseConnection& connection, const std::string& name);
Expected<std::optional<EndpointInfo>, DeviceError> source_by_name(PulseConnection& connection,
                                                                  const std::string& name);
Expected<std::optional<EndpointInfo>, DeviceError> sink_by_index(PulseConnection& connection, std::uint32_t index);
Expected<std::vector<SinkInputInfo>, DeviceError> list_sink_inputs(PulseConnection& connection);
Expected<std::optional<SinkInputInfo>, DeviceError> sink_input_by_index(PulseConnection& connection,
                                                                        std::uint32_t index);
// The process id a client reported, or none.
Expected<std::optional<std::uint32_t>, DeviceError> client_process_id(PulseConnection& connection,
                                                                      std::uint32_t client);
Expected<ServerDefaults, DeviceError> server_defaults(PulseConnection& connection);

// An icon name fit to look up in an icon theme: a plain name, never a path.
bool is_theme_icon_name(const std::string& name);

}  // namespace tessel::pulse
