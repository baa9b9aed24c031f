// Validates a pipeline graph document into the runtime graph, or refuses it with the text the user reads.
// Called by the start command (no running recorders) and by the audio thread on every reconcile.
#include "graph/build_runtime_graph.h"

#include <filesystem>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/debug_quote.h"
#include "core/normalize_language_tag.h"
#include "core/outside_text.h"
#include "core/white_space.h"
#include "graph/effect_from_node.h"
#include "graph/graph_role.h"
#include "graph/source_sink_data.h"

namespace tessel {
namespace {

using Json = nlohmann::json;
using Check = Expected<bool, std::string>;  // a check's failure text; the value is unused

// Gives texts such as "File Recording has no path (node rec1)". The id comes from the document, so
// it goes through outside_text first.
std::string with_node(std::string_view message, std::string_view id) {
    std::string out(message);
    out += " (node ";
    out += outside_text(id);
    out += ')';
    return out;
}

std::string invalid_data(std::string_view name, std::string_view reader_error) {
    std::string out = "invalid ";
    out += name;
    out += " data: ";
    out += reader_error;
    return out;
}

// A recorder whose file cannot be used: the text names the node, and the error carries its id as a fact so the
// front-end can ask for another file without reading the text.
AudioError choose_file(std::string_view id, std::string_view message) {
    std::string out = "choose-file (node ";
    out += outside_text(id);
    out += "): ";
    out += message;
    return AudioError::validation(std::move(out)).with_choose_file_node(std::string(id));
}

Unexpected<AudioError> refuse(std::string text) { return Unexpected(AudioError::validation(std::move(text))); }

// Whether any entry exists at `path`; errors count as "no". A path holding a NUL byte names nothing
// (the system would read it only up to the NUL, which is another path).
bool path_exists(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return false;
    // The error_code overload reports a failed lookup through ec instead of throwing, and such a
    // path then counts as missing.
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(std::string(path)), ec) && !ec;
}

// The folder a recording goes to: the path without its last component ("a/b/" -> "a", "x.wav" -> "",
// "./x.wav" -> "."). A path with no component to remove (empty, or the root alone) has the parent ".".
std::string parent_folder(std::string_view path) {
    // The leading slash is remembered apart from the components, since splitting drops it.
    // "/a/b.wav" splits into "a" and "b.wav", loses the last and is rebuilt as "/a"; "/x.wav"
    // leaves no component and gives "/".
    bool rooted = !path.empty() && path.front() == '/';
    std::vector<std::string_view> components;
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(i, end - i);
        // Empty parts and "." are not components, except a "." that starts a relative path.
        if (!part.empty() && (part != "." || (i == 0 && !rooted))) components.push_back(part);
        i = end + 1;
    }
    if (components.empty()) return ".";
    components.pop_back();
    std::string parent = rooted ? "/" : "";
    for (std::size_t k = 0; k < components.size(); ++k) {
        // No separator before the first component: a rooted path already has its slash in the
        // prefix.
        if (k > 0) parent += '/';
        parent += components[k];
    }
    return parent;
}

// Compares path, channels and format but not the overwrite permission, so changing that setting
// alone does not make a running recorder's own file look like a foreign one. A sink of another
// kind never matches.
bool same_recording(const OutputSink& running, const OutputSink::FileRecording& wanted) {
    const auto* recording = std::get_if<OutputSink::FileRecording>(&running.value);
    return recording != nullptr && recording->path == wanted.path && recording->channels == wanted.channels &&
           recording->format == wanted.format;
}

// ---- inputs ----

Expected<RuntimeInput, std::string> check_input(const GraphRole& role) {
    // Reads the fields of one input node and reports the first problem as plain text. The caller
    // decides whether that text matters, because a failing input off every route is dropped
    // quietly.
    const Json& data = *role.data;
    RuntimeInput input;
    input.id = role.id;
    switch (role.kind) {
        case NodeKind::Microphone: {
            auto d = read_microphone_data(data);
            if (!d) return Unexpected(invalid_data("Microphone", d.error()));
            if (!d->device_id) return Unexpected(with_node("Microphone has no device selected", role.id));
            input.source.value = InputSource::Microphone{*d->device_id};
            return input;
        }
        case NodeKind::SystemAudio: {
            auto d = read_system_audio_data(data);
            if (!d) return Unexpected(invalid_data("SystemAudio", d.error()));
            input.source.value = InputSource::SystemAudio{d->exclude_current_app};
            input.volume = d->volume;
            return input;
        }
        case NodeKind::AppAudio: {
            auto d = read_app_audio_data(data);
            if (!d) return Unexpected(invalid_data("AppAudio", d.error()));
            if (!d->bundle_id) return Unexpected(with_node("App Audio has no application selected", role.id));
            input.source.value = InputSource::AppAudio{*d->bundle_id};
            input.volume = d->volume;
            return input;
        }
        case NodeKind::AudioFile: {
            auto d = read_audio_file_data(data);
            if (!d) return Unexpected(invalid_data("AudioFile", d.error()));
            if (!d->file_path) return Unexpected(with_node("Audio File has no file selected", role.id));
            input.source.value = InputSource::AudioFile{*d->file_path};
            input.volume = d->volume;
            input.auto_start = d->auto_start;
            return input;
        }
        case NodeKind::Tts: {
            auto d = read_tts_data(data);
            if (!d) return Unexpected(invalid_data("TTS", d.error()));
            // The trimmed view points into the text held by d, so it is copied into the source
            // below before d goes away. A missing event and one made of white space alone are
            // refused alike.
            std::string_view event_id = d->event_id ? trim_white_space(*d->event_id) : std::string_view();
            if (event_id.empty()) return Unexpected(with_node("TTS has no event selected", role.id));
            std::string_view language = d->language ? trim_white_space(*d->language) : std::string_view();
            if (language.empty()) return Unexpected(with_node("TTS has no language selected", role.id));
            // The normalized tag is what gets stored, not the text the user typed.
            auto tag = normalize_language_tag(language);
            if (!tag) return Unexpected(with_node("TTS has an invalid language", role.id));
            input.source.value = InputSource::Tts{std::string(event_id), std::move(*tag)};
            return input;
        }
        case NodeKind::NetReceiver: {
            auto d = read_net_receiver_data(data);
            if (!d) return Unexpected(invalid_data("NetReceiver", d.error()));
            input.source.value = InputSource::NetReceiver{d->port, d->channels};
            return input;
        }
        case NodeKind::WebRtcCollaborator: {
            auto d = read_webrtc_collaborator_data(data);
            if (!d) return Unexpected(invalid_data("WebRtcCollaborator", d.error()));
            std::string node_id = role.id;
            // The receive role's id is the node id plus the suffix. The source carries the plain
            // node id, while input.id keeps the suffix so that edges leaving the node still find
            // this input.
            if (node_id.ends_with(WEBRTC_RECEIVE_SUFFIX)) node_id.resize(node_id.size() - WEBRTC_RECEIVE_SUFFIX.size());
            input.source.value = InputSource::WebRtc{std::move(node_id), d->opus_bitrate, d->opus_application};
            return input;
        }
        default: break;
    }
    return Unexpected("node " + outside_text(role.id) + " is not an input");
}

// ---- outputs ----

Expected<OutputSink, AudioError> check_file_recording(const GraphRole& role, const RunningRecorders& running) {
    // The order of the checks decides which problem the user sees: unreadable data, no path,
    // missing folder, channel count, then an existing file. The two file problems go through
    // choose_file, so the error names the node that needs another path.
    auto d = read_file_recording_data(*role.data);
    if (!d) return refuse(invalid_data("FileRecording", d.error()));
    if (!d->file_path) return refuse(with_node("File Recording has no path", role.id));
    const std::string& path = *d->file_path;
    if (!path_exists(parent_folder(path))) return Unexpected(choose_file(role.id, "directory does not exist"));
    bool exists = path_exists(path);
    std::uint16_t limit = recording_format_channel_limit(d->format);
    // Both ends of the range are allowed, and a count outside it is refused here, whereas the
    // network sinks clamp theirs.
    if (d->channels < 1 || d->channels > limit) {
        return refuse("recording node " + outside_text(role.id) + " asks for " + std::to_string(d->channels) +
                      " channels; format allows 1.." + std::to_string(limit));
    }
    OutputSink::FileRecording sink{path, d->format, d->channels, d->allow_overwrite};
    if (exists && !d->allow_overwrite) {
        // The file of a recorder that already runs with the same settings is its own file.
        auto it = running.find(role.id);
        // During a reconcile the recorder's file already exists because the recorder itself is
        // writing it. Without this exception every later graph change would refuse a recording
        // that runs without overwrite permission. On a start the map is empty, so any existing
        // file is refused.
        if (it == running.end() || !same_recording(it->second, sink)) {
            return Unexpected(choose_file(role.id, "file already exists"));
        }
    }
    return OutputSink{std::move(sink)};
}

// Called for live outputs only. It returns an AudioError rather than plain text, because a
// recording problem also carries the id of its node.
Expected<RuntimeOutput, AudioError> check_output(const GraphRole& role, const RunningRecorders& running) {
    const Json& data = *role.data;
    RuntimeOutput output;
    output.id = role.id;
    switch (role.kind) {
        case NodeKind::Speaker: {
            auto d = read_speaker_data(data);
            if (!d) return refuse(invalid_data("Speaker", d.error()));
            if (!d->device_id) return refuse(with_node("Speaker has no device selected", role.id));
            output.sink.value = OutputSink::Speaker{*d->device_id};
            return output;
        }
        case NodeKind::FileRecording: {
            auto sink = check_file_recording(role, running);
            if (!sink) return Unexpected(std::move(sink).error());
            output.sink = std::move(sink).value();
            return output;
        }
        case NodeKind::NetSender: {
            auto d = read_net_sender_data(data);
            if (!d) return refuse(invalid_data("NetSender", d.error()));
            // White space around the address is tolerated; what remains must parse together with
            // the port, or the node is refused.
            auto target = parse_socket_address(trim_white_space(d->target_ip), d->port);
            if (!target) return refuse(with_node("Net Sender has an invalid target IP", role.id));
            // Clamped to 1..255 instead of refused: 0 becomes 1 and 300 becomes 255.
            std::uint32_t channels = std::min<std::uint32_t>(std::max<std::uint32_t>(d->channels, 1), 255);
            output.sink.value =
                OutputSink::NetSender{role.id, *target, channels, d->opus_bitrate, d->codec, d->opus_application};
            return output;
        }
        case NodeKind::WebRtcCollaborator: {
            auto d = read_webrtc_collaborator_data(data);
            if (!d) return refuse(invalid_data("WebRtcCollaborator", d.error()));
            bool dashboard = d->profile == WebRtcProfile::DashboardInput;
            // The condition groups as (dashboard or zero channels), so a dashboard profile gets
            // one channel whatever the node asks for. Otherwise 0 becomes 1, 2 stays 2 and 300
            // becomes 255. A dashboard also overrides the chosen codec with PcmI16 below.
            std::uint32_t channels = dashboard || d->channels == 0 ? 1 : std::min<std::uint32_t>(d->channels, 255);
            output.sink.value = OutputSink::WebRtc{role.id,    channels, d->opus_bitrate,
                                                   dashboard, dashboard ? NetCodec::PcmI16 : d->codec,
                                                   d->opus_application};
            return output;
        }
        default: break;
    }
    return refuse("node " + outside_text(role.id) + " is not an output");
}

// ---- graph shape ----

bool is_input_kind(NodeKind kind) {
    // WebRTC collaborators are left out here and in is_output_kind, because their direction
    // depends on the edges that touch them; expand_roles handles them before asking either
    // function.
    return kind == NodeKind::Microphone || kind == NodeKind::SystemAudio || kind == NodeKind::AppAudio ||
           kind == NodeKind::AudioFile || kind == NodeKind::Tts || kind == NodeKind::NetReceiver;
}

bool is_output_kind(NodeKind kind) {
    return kind == NodeKind::Speaker || kind == NodeKind::FileRecording || kind == NodeKind::NetSender;
}

bool ends_a_route(NodeKind kind) {
    // Broader than is_output_kind: a meter ends a route although its role is Processing, and a
    // collaborator may do so through its send role.
    return is_output_kind(kind) || is_meter_kind(kind) || kind == NodeKind::WebRtcCollaborator;
}

// The ids of webRtcCollaborator nodes: edges leaving one of them leave its receive role.
std::unordered_set<std::string_view> webrtc_node_ids(const GraphSpec& graph) {
    // The set holds views into the graph's own ids, so the graph must outlive it and stay
    // unchanged.
    std::unordered_set<std::string_view> ids;
    for (const auto& node : graph.nodes) {
        if (node.kind == NodeKind::WebRtcCollaborator) ids.insert(node.id);
    }
    return ids;
}

// Turns nodes into roles, each with one direction. A collaborator with edges on both sides becomes
// two roles, an output under its own id and an input under the suffixed id, so sending and
// receiving are separate points in the graph and audio may come back from the same peer without
// forming a cycle. One without edges gets no role at all.
std::vector<GraphRole> expand_roles(const GraphSpec& graph, const std::unordered_set<std::string_view>& webrtc_nodes) {
    // Which WebRTC nodes some edge enters or leaves: they get a send or a receive role.
    std::unordered_set<std::string_view> entered;
    std::unordered_set<std::string_view> left;
    if (!webrtc_nodes.empty()) {
        for (const auto& edge : graph.edges) {
            if (webrtc_nodes.contains(edge.target)) entered.insert(edge.target);
            if (webrtc_nodes.contains(edge.source)) left.insert(edge.source);
        }
    }
    std::vector<GraphRole> roles;
    // An upper bound, as a collaborator yields at most two roles and any other node exactly one.
    roles.reserve(graph.nodes.size() + webrtc_nodes.size());
    for (const auto& node : graph.nodes) {
        if (node.kind == NodeKind::WebRtcCollaborator) {
            if (entered.contains(node.id)) roles.push_back({node.id, &node.data, RoleKind::Output, node.kind});
            if (left.contains(node.id)) {
                roles.push_back({node.id + std::string(WEBRTC_RECEIVE_SUFFIX), &node.data, RoleKind::Input, node.kind});
            }
        } else if (is_input_kind(node.kind)) {
            roles.push_back({node.id, &node.data, RoleKind::Input, node.kind});
        } else if (is_output_kind(node.kind)) {
            roles.push_back({node.id, &node.data, RoleKind::Output, node.kind});
        } else {
            // Every remaining kind lands here, meters included.
            roles.push_back({node.id, &node.data, RoleKind::Processing, node.kind});
        }
    }
    return roles;
}

// Role ids numbered once: duplicates of an id share one number (and one place in every set).
struct RoleIndex {
    // The role vector must not be changed or destroyed while the index is in use, or these views
    // dangle.
    std::unordered_map<std::string_view, std::size_t> number_of;  // views into the roles' ids
    std::vector<std::string_view> id_of;
    std::vector<std::size_t> role_of;  // id number -> the last role with that id

    explicit RoleIndex(const std::vector<GraphRole>& roles) {
        number_of.reserve(roles.size());
        for (std::size_t r = 0; r < roles.size(); ++r) {
            // The number offered is the next free one, and it is taken only when the id is new.
            // For the ids a, b, a the numbers are 0 and 1, and role_of[0] ends as 2, the position
            // of the second a.
            auto [it, added] = number_of.try_emplace(roles[r].id, id_of.size());
            if (added) {
                id_of.push_back(roles[r].id);
                role_of.push_back(r);
            } else {
                role_of[it->second] = r;
            }
        }
    }

    std::optional<std::size_t> find(std::string_view id) const {
        auto it = number_of.find(id);
        if (it == number_of.end()) return std::nullopt;
        return it->second;
    }
};

// Depth-first walk from every unvisited role in role order, successors in edge order. The walk keeps its
// own stack so that long chains cannot exhaust the thread's stack.
std::optional<std::string> find_cycle(const std::vector<GraphRole>& roles, const RoleIndex& index,
                                      const std::vector<std::vector<std::size_t>>& successors) {
    // InProgress means that the id lies on the path now being walked; Done means that everything
    // after it has been explored without meeting a cycle.
    enum : std::uint8_t { Unvisited, InProgress, Done };
    std::vector<std::uint8_t> state(index.id_of.size(), Unvisited);
    std::vector<std::pair<std::size_t, std::size_t>> stack;  // (id number, next successor position)
    for (const auto& role : roles) {
        // Safe to dereference, since the index was built from these same roles.
        std::size_t start = *index.find(role.id);
        if (state[start] != Unvisited) continue;
        state[start] = InProgress;
        stack.emplace_back(start, 0);
        while (!stack.empty()) {
            // Both names refer into the stack's last entry, and the emplace_back below may move
            // the storage. The position is therefore advanced before the push, and neither name is
            // used after it.
            auto& [node, next] = stack.back();
            if (next < successors[node].size()) {
                std::size_t successor = successors[node][next++];
                // An id finished earlier cannot lead back to the current path, so two branches
                // that merge again are not a cycle.
                if (state[successor] == Done) continue;
                // Meeting an id that is still on the path closes a loop. For a to b to a, the walk
                // stands at b, finds a in progress and names a. An edge from a node to itself is
                // caught the same way.
                if (state[successor] == InProgress) {
                    return "cycle detected at node " + outside_text(index.id_of[successor]);
                }
                state[successor] = InProgress;
                stack.emplace_back(successor, 0);
            } else {
                state[node] = Done;
                stack.pop_back();
            }
        }
    }
    return std::nullopt;
}

// Marks everything reachable from the seeds along `links`.
std::vector<bool> reach(std::vector<std::size_t> seeds, const std::vector<std::vector<std::size_t>>& links) {
    // The seeds are taken by value because the vector doubles as the work list. An id is marked
    // before it is pushed, so each non-seed is pushed at most once and the loop ends even if the
    // links form a cycle. Given the predecessors as links, it walks against the edges.
    std::vector<bool> reached(links.size(), false);
    for (std::size_t s : seeds) reached[s] = true;
    while (!seeds.empty()) {
        std::size_t node = seeds.back();
        seeds.pop_back();
        for (std::size_t next : links[node]) {
            if (!reached[next]) {
                reached[next] = true;
                seeds.push_back(next);
            }
        }
    }
    return reached;
}

}  // namespace

Expected<RuntimeGraph, AudioError> build_runtime_graph(const GraphSpec& graph, const RunningRecorders& running_recorders) {
    auto fail = [](std::string text) { return Unexpected(AudioError::validation(std::move(text))); };

    // 1. Roles; 2. an edge leaving a WebRTC node leaves its receive role; 3. role lookup.
    const std::unordered_set<std::string_view> webrtc_nodes = webrtc_node_ids(graph);
    const std::vector<GraphRole> roles = expand_roles(graph, webrtc_nodes);
    // Only the source end is rewritten. An edge entering a collaborator keeps the plain id, which
    // is that of its send role.
    auto source_of = [&](const EdgeSpec& edge) {
        return webrtc_nodes.contains(edge.source) ? edge.source + std::string(WEBRTC_RECEIVE_SUFFIX) : edge.source;
    };
    // The index keeps views into the role ids, so it must come after the role list is complete.
    const RoleIndex index(roles);

    // 4. Edge checks, in edge order. Each edge's role numbers are kept for the later steps.
    std::vector<std::vector<std::size_t>> successors(index.id_of.size());
    std::vector<std::vector<std::size_t>> predecessors(index.id_of.size());
    std::vector<std::pair<std::size_t, std::size_t>> edge_roles;
    edge_roles.reserve(graph.edges.size());
    for (const auto& edge : graph.edges) {
        const std::string source_id = source_of(edge);
        auto source = index.find(source_id);
        auto target = index.find(edge.target);
        // The whole graph is refused for one dangling edge, even when that edge lies off every
        // route.
        if (!source || !target) return fail("edge " + outside_text(edge.id) + " references unknown node");
        // For a duplicated id, the last role with it decides the direction checks.
        const GraphRole& source_role = roles[index.role_of[*source]];
        const GraphRole& target_role = roles[index.role_of[*target]];
        if (target_role.role == RoleKind::Input)
            return fail("edge points into input node " + debug_quoted(outside_text(edge.target)));
        if (source_role.role == RoleKind::Output) {
            return fail("edge starts from output node " + debug_quoted(outside_text(source_id)));
        }
        // An edge without a source handle is accepted; a handle that is given must be the single
        // one a TTS node offers.
        if (source_role.kind == NodeKind::Tts && edge.source_handle && *edge.source_handle != TTS_SOURCE_HANDLE) {
            return fail("TTS node " + debug_quoted(outside_text(source_id)) + " only exposes mono ch1");
        }
        successors[*source].push_back(*target);
        predecessors[*target].push_back(*source);
        // Every edge that gets this far adds exactly one entry, and any other ends the build. So
        // edge_roles[e] belongs to graph.edges[e], which step 11 relies on.
        edge_roles.emplace_back(*source, *target);
    }

    // 5. Cycles.
    if (auto cycle = find_cycle(roles, index, successors)) return fail(std::move(*cycle));

    // 6. Something must be able to end a route.
    bool routable = false;
    // Looks only at the kinds present, not at the connections: a speaker with no edges passes this
    // check, and step 7 then leaves it out.
    for (const auto& node : graph.nodes) routable = routable || ends_a_route(node.kind);
    if (!routable) return fail("no routing \u2014 connect an input to an output or a meter");

    // 7. Live roles lie on a route from an input to an output or a meter.
    std::vector<std::size_t> input_seeds;
    std::vector<std::size_t> end_seeds;
    for (const auto& role : roles) {
        std::size_t number = *index.find(role.id);
        if (role.role == RoleKind::Input) input_seeds.push_back(number);
        // Not an alternative to the line above but a separate test, so that meters, whose role is
        // Processing, also seed the backward walk.
        if (role.role == RoleKind::Output || is_meter_kind(role.kind)) end_seeds.push_back(number);
    }
    const std::vector<bool> forward = reach(input_seeds, successors);
    const std::vector<bool> backward = reach(end_seeds, predecessors);
    std::vector<bool> live(index.id_of.size());
    // A role needs both directions. With microphone to gain to speaker and a second edge from gain
    // to a compressor that leads nowhere, the first three are live, while the compressor is
    // reached forward but not backward and is left out.
    for (std::size_t n = 0; n < live.size(); ++n) live[n] = forward[n] && backward[n];
    std::vector<bool> kept = live;
    // Inputs stay in the runtime graph even when nothing uses them yet. With unique ids this adds
    // no edges: had an unused input led to a live role, it would be live itself.
    for (std::size_t n : input_seeds) kept[n] = true;
    auto is_live = [&](const GraphRole& role) { return live[*index.find(role.id)]; };

    RuntimeGraph runtime;
    // 8. Inputs: a failing input matters only when it is live.
    for (const auto& role : roles) {
        if (role.role != RoleKind::Input) continue;
        // Every input is checked, live or not. A valid one is kept, an invalid one off every route
        // is skipped without a message, and an invalid live one refuses the graph.
        auto input = check_input(role);
        if (input) {
            runtime.inputs.push_back(std::move(input).value());
        } else if (is_live(role)) {
            return fail(std::move(input).error());
        }
    }
    // 9. Live outputs.
    for (const auto& role : roles) {
        // An output off every route is not checked at all, so an unconnected recorder without a
        // path, or with a file that already exists, does not block the pipeline.
        if (role.role != RoleKind::Output || !is_live(role)) continue;
        auto output = check_output(role, running_recorders);
        // The error is passed on whole, not rebuilt from its text, so that the node id attached by
        // choose_file reaches the front-end.
        if (!output) return Unexpected(std::move(output).error());
        runtime.outputs.push_back(std::move(output).value());
    }
    // 10. Live processing nodes.
    RoleIdSet kept_ids;
    kept_ids.reserve(kept.size());
    for (std::size_t n = 0; n < kept.size(); ++n) {
        // Collects ids rather than numbers, because collect_effect_nodes works on the roles and
        // looks them up by id.
        if (kept[n]) kept_ids.insert(index.id_of[n]);
    }
    auto effects = collect_effect_nodes(roles, kept_ids);
    if (!effects) return Unexpected(std::move(effects).error());
    runtime.nodes = std::move(effects).value();

    // 11. Edges between kept roles.
    runtime.edges.reserve(graph.edges.size());
    for (std::size_t e = 0; e < graph.edges.size(); ++e) {
        auto [source, target] = edge_roles[e];
        // Both ends must be kept, so the runtime graph has no edge to a role that was left out.
        if (!kept[source] || !kept[target]) continue;
        const EdgeSpec& edge = graph.edges[e];
        bool sidechain = edge.target_handle && *edge.target_handle == SIDECHAIN_HANDLE;
        // The source id is mapped again, so that an edge leaving a collaborator carries the
        // suffixed id under which its input was stored.
        runtime.edges.push_back(
            RuntimeEdge{source_of(edge), edge.target, edge.source_handle, edge.target_handle, sidechain});
    }
    return runtime;
}

}  // namespace tessel
