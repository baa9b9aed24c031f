// Introspection requests of libpulse turned into plain records, each waited for with a time limit.
// Called by the PulseAudio host with the control connection's lock held.
#include "platform/pulse/pulse_introspect.h"

#include <charconv>
#include <functional>

namespace tessel::pulse {
namespace {

// Asks the server about sinks, sources, streams, clients and defaults and returns copies.
// List-style requests go through collect, which starts the operation, converts each entry in the
// callback and waits for the end; first_of reduces such a list to one optional record. The data
// libpulse passes in is valid only during the callback, so the converters copy strings. Callers
// hold the connection's lock, and the wait releases it while the answer is pending.
std::optional<std::string> prop(const pa_proplist* list, const char* key) {
    if (!list) return std::nullopt;
    const char* value = pa_proplist_gets(list, key);
    if (!value) return std::nullopt;
    return std::string(value);
}

// Accepts plain decimal digits only.
std::optional<std::uint32_t> prop_u32(const pa_proplist* list, const char* key) {
    auto text = prop(list, key);
    if (!text) return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    // The whole text must be used up: "1234" gives 1234, while "12a" and the too large
    // "4294967296" give none.
    if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return value;
}

// The fields sinks and sources share.
template <typename Info>
EndpointInfo from_endpoint(const Info& info) {
    EndpointInfo out;
    out.index = info.index;
    // libpulse may pass null strings, and building a std::string from null is undefined.
    out.name = info.name ? info.name : "";
    if (info.description) out.description = info.description;
    out.spec = info.sample_spec;
    out.volume = info.volume;
    out.muted = info.mute != 0;
    return out;
}

EndpointInfo from_sink(const pa_sink_info& info) {
    EndpointInfo out = from_endpoint(info);
    // The name of the source that records what this sink plays; opening a loopback needs it.
    out.monitor_source = info.monitor_source_name ? info.monitor_source_name : "";
    return out;
}

EndpointInfo from_source(const pa_source_info& info) {
    EndpointInfo out = from_endpoint(info);
    // PA_INVALID_INDEX for a source that is not a monitor; device lists rely on this to leave
    // monitors out.
    out.monitor_of = info.monitor_of_sink;
    return out;
}

SinkInputInfo from_sink_input(const pa_sink_input_info& info) {
    SinkInputInfo out;
    out.index = info.index;
    out.sink = info.sink;
    out.client = info.client;
    // Supplied by the client itself and often absent, in which case client_process_id is the other
    // way to find it.
    out.process_id = prop_u32(info.proplist, PA_PROP_APPLICATION_PROCESS_ID);
    out.media_role = prop(info.proplist, PA_PROP_MEDIA_ROLE);
    auto icon = prop(info.proplist, PA_PROP_APPLICATION_ICON_NAME);
    // The media icon is tried only when the application icon is absent, not when it is present but
    // rejected by the check below.
    if (!icon) icon = prop(info.proplist, PA_PROP_MEDIA_ICON_NAME);
    // The name comes from another program, so one that does not look like a plain theme icon name
    // is dropped and the session has no icon.
    if (icon && is_theme_icon_name(*icon)) out.icon_name = icon;
    return out;
}

// Runs one list request: `start(callback, userdata)` issues it; each entry goes through `convert`.
template <typename Info, typename Out, typename Start>
Expected<std::vector<Out>, DeviceError> collect(PulseConnection& connection, Start start,
                                                Out (*convert)(const Info&), bool missing_is_empty = false) {
    // Lives on this stack frame while the loop thread fills it. That works because finish either
    // sees the operation end or cancels it before this function returns.
    struct State {
        PulseConnection* connection;
        Out (*convert)(const Info&);
        std::vector<Out> items;
        bool done = false;
        bool failed = false;
    } state{&connection, convert, {}, false, false};
    auto callback = [](pa_context*, const Info* info, int eol, void* userdata) {
        auto* s = static_cast<State*>(userdata);
        // libpulse calls once per entry with eol 0, then a last time without an entry: positive at
        // the end of the list, negative on error.
        if (eol != 0) {
            s->done = true;
            s->failed = eol < 0;
            s->connection->signal();
            return;
        }
        if (info) s->items.push_back(s->convert(*info));
    };
    pa_operation* operation = start(callback, &state);
    if (!operation) return Unexpected(connection.last_error());
    const bool finished = connection.finish(operation);
    // Has to come before the general failure test, since a missing object also arrives as a
    // negative eol. Lookups by name or index use this to report "not there" as an empty list
    // rather than an error.
    if (state.failed && missing_is_empty && pa_context_errno(connection.context()) == PA_ERR_NOENTITY) {
        return std::vector<Out>{};
    }
    // Entries received before a failure are thrown away, so a caller does not mistake a partial
    // list for a full one.
    if (!finished || !state.done || state.failed) {
        return Unexpected(connection.error_or("request to the sound server timed out"));
    }
    return std::move(state.items);
}

// Keeps three outcomes apart: a failed request is an error, an empty list an empty optional, and
// otherwise the first entry is moved out.
template <typename T>
Expected<std::optional<T>, DeviceError> first_of(Expected<std::vector<T>, DeviceError> items) {
    if (!items) return Unexpected(items.error());
    if (items->empty()) return std::optional<T>{};
    return std::optional<T>(std::move(items->front()));
}

// collect stores plain values, so 0 stands in for a missing or unreadable id; client_process_id
// turns it back into none.
std::uint32_t client_pid(const pa_client_info& info) {
    return prop_u32(info.proplist, PA_PROP_APPLICATION_PROCESS_ID).value_or(0);
}

}  // namespace

// Checks the text only and does not look for the icon. "audio-card" passes; "/tmp/a.png", "a..b"
// and ".hidden" do not, because a name must not act as a path.
bool is_theme_icon_name(const std::string& name) {
    if (name.empty() || name.size() > 255) return false;
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) return false;
    if (name.find("..") != std::string::npos || name.front() == '.') return false;
    // Unsigned matters: where char is signed, the bytes of UTF-8 letters would be negative and
    // fail the test for control characters.
    for (unsigned char c : name) {
        if (c < 0x20) return false;
    }
    return true;
}

// Lists do not set missing_is_empty, so each failure is reported; a server without sinks simply
// yields an empty vector.
Expected<std::vector<EndpointInfo>, DeviceError> list_sinks(PulseConnection& connection) {
    return collect<pa_sink_info, EndpointInfo>(
        connection,
        [&](pa_sink_info_cb_t cb, void* ud) { return pa_context_get_sink_info_list(connection.context(), cb, ud); },
        &from_sink);
}

Expected<std::vector<EndpointInfo>, DeviceError> list_sources(PulseConnection& connection) {
    return collect<pa_source_info, EndpointInfo>(
        connection,
        [&](pa_source_info_cb_t cb, void* ud) { return pa_context_get_source_info_list(connection.context(), cb, ud); },
        &from_source);
}

// An unknown name gives an empty optional because of the `true` passed to collect. The name is
// captured by reference, which is enough since the request is started before collect returns.
Expected<std::optional<EndpointInfo>, DeviceError> sink_by_name(PulseConnection& connection, const std::string& name) {
    return first_of(collect<pa_sink_info, EndpointInfo>(
        connection,
        [&](pa_sink_info_cb_t cb, void* ud) {
            return pa_context_get_sink_info_by_name(connection.context(), name.c_str(), cb, ud);
        },
        &from_sink, true));
}

Expected<std::optional<EndpointInfo>, DeviceError> source_by_name(PulseConnection& connection,
                                                                  const std::string& name) {
    return first_of(collect<pa_source_info, EndpointInfo>(
        connection,
        [&](pa_source_info_cb_t cb, void* ud) {
            return pa_context_get_source_info_by_name(connection.context(), name.c_str(), cb, ud);
        },
        &from_source, true));
}

Expected<std::optional<EndpointInfo>, DeviceError> sink_by_index(PulseConnection& connection, std::uint32_t index) {
    return first_of(collect<pa_sink_info, EndpointInfo>(
        connection,
        [&](pa_sink_info_cb_t cb, void* ud) {
            return pa_context_get_sink_info_by_index(connection.context(), index, cb, ud);
        },
        &from_sink, true));
}

Expected<std::vector<SinkInputInfo>, DeviceError> list_sink_inputs(PulseConnection& connection) {
    return collect<pa_sink_input_info, SinkInputInfo>(
        connection,
        [&](pa_sink_input_info_cb_t cb, void* ud) {
            return pa_context_get_sink_input_info_list(connection.context(), cb, ud);
        },
        &from_sink_input);
}

// A stream can end between its event and this request, so an empty result is a normal outcome.
Expected<std::optional<SinkInputInfo>, DeviceError> sink_input_by_index(PulseConnection& connection,
                                                                        std::uint32_t index) {
    return first_of(collect<pa_sink_input_info, SinkInputInfo>(
        connection,
        [&](pa_sink_input_info_cb_t cb, void* ud) {
            return pa_context_get_sink_input_info(connection.context(), index, cb, ud);
        },
        &from_sink_input, true));
}

Expected<std::optional<std::uint32_t>, DeviceError> client_process_id(PulseConnection& connection,
                                                                      std::uint32_t client) {
    // A stream without an owning client carries this index, so there is nothing to ask the server.
    if (client == PA_INVALID_INDEX) return std::optional<std::uint32_t>{};
    auto pids = collect<pa_client_info, std::uint32_t>(
        connection,
        [&](pa_client_info_cb_t cb, void* ud) { return pa_context_get_client_info(connection.context(), client, cb, ud); },
        &client_pid, true);
    if (!pids) return Unexpected(pids.error());
    // Covers both a client that has gone and one that gave no process id.
    if (pids->empty() || pids->front() == 0) return std::optional<std::uint32_t>{};
    return std::optional<std::uint32_t>(pids->front());
}

Expected<ServerDefaults, DeviceError> server_defaults(PulseConnection& connection) {
    struct State {
        PulseConnection* connection;
        ServerDefaults defaults;
        bool done = false;
    } state{&connection, {}, false};
    // Server information comes in a single call without an end marker, so collect does not fit and
    // the wait is written out here.
    auto callback = [](pa_context*, const pa_server_info* info, void* userdata) {
        auto* s = static_cast<State*>(userdata);
        if (info) {
            // A server without a default device may give null, which is kept as an empty name.
            s->defaults.sink = info->default_sink_name ? info->default_sink_name : "";
            s->defaults.source = info->default_source_name ? info->default_source_name : "";
        }
        s->done = true;
        s->connection->signal();
    };
    pa_operation* operation = pa_context_get_server_info(connection.context(), callback, &state);
    if (!operation) return Unexpected(connection.last_error());
    // The error code is preferred over the time-out text, so a lost connection is reported as
    // such.
    if (!connection.finish(operation) || !state.done) {
        return Unexpected(connection.error_or("request to the sound server timed out"));
    }
    return state.defaults;
}

}  // namespace tessel::pulse
