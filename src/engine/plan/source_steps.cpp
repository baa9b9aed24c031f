// Source step construction. Capture inputs get one capture ring per plan (its writing end goes to the input
// broadcast); rates differing from the output's get a sinc resampler; remote-stream inputs attach a consumer to
// their entry, with one selection per named output.
#include "engine/plan/source_steps.h"

#include <algorithm>
#include <string>

#include "engine/rt/mix_into.h"
#include "engine/plan/planning_functions.h"
#include "engine/plan/ring_source_builder.h"

namespace tessel {

namespace {

// Counted in frames, so the time it holds depends on the input's rate: one second at 48000 Hz,
// half a second at 96000 Hz.
constexpr std::size_t CAPTURE_RING_FRAMES = 48000;

std::vector<std::string> channel_handles_of(const std::vector<std::string>& handles) {
    std::vector<std::string> out;
    for (const auto& h : handles)
        if (is_channel_handle(h)) out.push_back(h);
    return out;
}

// The probe takes the step's own shared counters, so its readers see what the running step counts.
// It has to be made before the RingSource is moved into the plan step.
SourceProbe probe_of(const RingSource& s, std::string name, const PlanRequest& req,
                     std::optional<std::string> node_id, std::uint32_t source_rate) {
    SourceProbe p;
    p.name = std::move(name);
    p.output_id = req.output_id.value_or(std::string(MONITOR_OUTPUT_ID));
    p.node_id = std::move(node_id);
    p.xrun_samples = s.xrun_samples;
    p.stalled_samples = s.stalled_samples;
    p.trimmed_samples = s.trimmed_samples;
    p.consumed_samples = s.consumed_samples;
    p.ring_level = s.ring_level;
    p.channels = s.channels;
    // In frames, whereas the step's trim_target is the same figure times the channels. From 44100
    // to 48000 Hz, 44100 x 1024 / 48000 = 940.8, rounded up to 941.
    p.target_level = block_frames(source_rate, req.sample_rate);
    p.sample_rate = source_rate;
    // Set only for steered sources; build_ring_source leaves it null for files and cuts.
    p.read_speed = s.read_speed;
    return p;
}

// A missing key gives a default-constructed value, not an error. For a gain, that empty value
// makes build_ring_source create a cell holding 1.0.
template <typename T>
T lookup(const NodeMap<T>& map, const std::string& key) {
    auto it = map.find(key);
    return it == map.end() ? T{} : it->second;
}

std::string capture_name(const InputSource& source) {
    return std::visit(
        [](const auto& s) -> std::string {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, InputSource::Microphone>) return "mic:" + s.device_id;
            else if constexpr (std::is_same_v<S, InputSource::SystemAudio>) return "system-audio";
            else if constexpr (std::is_same_v<S, InputSource::AppAudio>) return "app:" + s.bundle_id;
            else if constexpr (std::is_same_v<S, InputSource::AudioFile>) return "file:" + s.path;
            else return std::string();
        },
        source.value);
}

// A missing rate is an error, since neither the resampler nor the block size can be worked out
// without it, while a missing channel count falls back to stereo.
Expected<BuiltSource, AudioError> build_capture(const RuntimeInput& input, PlanRequest& req) {
    const auto rate = req.input_rates.find(input.id);
    if (rate == req.input_rates.end())
        return Unexpected(AudioError::validation("input " + input.id + " has no SR"));
    const std::uint32_t r = rate->second;
    const auto ch = req.input_channels.find(input.id);
    const std::size_t c = ch == req.input_channels.end() ? 2 : std::size_t(ch->second);
    // The capacity is in samples, hence the factor c: a stereo input gets 96000. The writing end
    // goes to the request's list when there is one, and the reading end stays with this plan's
    // step.
    auto [producer, consumer] = new_sample_ring(c * CAPTURE_RING_FRAMES);
    if (req.capture_producers) req.capture_producers->emplace_back(input.id, std::move(producer));

    const std::string out_name = req.output_id ? *req.output_id : std::string("monitor");
    RingSourceSettings st;
    st.label = capture_name(input.source) + "@" + std::to_string(r) + "->" + std::to_string(req.sample_rate) +
               " out=" + out_name;
    st.source_id = input.id;
    st.ring = std::move(consumer);
    st.source_rate = r;
    st.output_rate = req.sample_rate;
    st.channels = c;
    // A file is neither trimmed nor steered, and is resampled only when the rates differ. A device
    // is steered, so it gets a resampler even at equal rates, and build_ring_source then drops the
    // trimming wish set here.
    const bool file = std::holds_alternative<InputSource::AudioFile>(input.source.value);
    st.trimming = req.live && !file;
    // A device keeps its own clock, and no output is paced by an input's device: every output steers its reading.
    st.steered = !file;
    st.named_outputs = channel_handles_of(outgoing_handles_sorted(*req.graph, input.id));
    st.gain = lookup(req.input_gains, input.id);
    st.pause_flag = lookup(req.input_pause_flags, input.id);
    st.generation = lookup(req.input_generations, input.id);
    st.meter = lookup(req.input_meters, input.id);
    // Copied because st is moved away on the next line and the probe still needs the name.
    const std::string label = st.label;
    auto source = build_ring_source(std::move(st));
    if (!source) return Unexpected(std::move(source).error());
    // The step starts as an empty RingSource and is filled only after probe_of has read the built
    // one.
    BuiltSource out{PlanStep(std::in_place_type<RingSource>), c, std::nullopt};
    out.probe = probe_of(*source, label, req, input.id, r);
    out.step = std::move(*source);
    return out;
}

// Speech is mono and offers one named output, ch1. An edge with another handle gets no buffer of
// its own and is later resolved to the main one.
Expected<BuiltSource, AudioError> build_speech(const InputSource::Tts& tts, const RuntimeInput& input,
                                               PlanRequest& req) {
    if (!req.remote) return Unexpected(AudioError::stream("remote streams are not available"));
    auto stream = req.remote->acquire_tts_stream(tts.event_id, tts.language);
    if (!stream) return Unexpected(std::move(stream).error());
    RemoteSource s;
    std::vector<StreamSelector> selectors;
    const auto handles = outgoing_handles_sorted(*req.graph, input.id);
    if (std::find(handles.begin(), handles.end(), "ch1") != handles.end()) {
        s.named_outputs.push_back({"ch1", FixedBuffer(BLOCK_FRAMES)});
        selectors.push_back({0, "0"});
    }
    if (stream->entry) s.consumer = stream->entry->attach_consumer(req.sample_rate, req.live, std::move(selectors));
    req.remote->ensure_tts_supervisor(*stream);
    s.output.assign(BLOCK_FRAMES, 0.0f);
    return BuiltSource{PlanStep(std::move(s)), 1, std::nullopt};
}

// Whether an edge leaving the node reads its main output: one without a handle, or with a handle that names none
// of the node's named outputs.
bool reads_main_output(const RuntimeGraph& graph, const std::string& node_id, const std::vector<NamedOutput>& named) {
    for (const auto& e : graph.edges) {
        if (e.source != node_id) continue;
        if (!e.source_handle) return true;
        // This must agree with resolve_plan_indices, which sends an unmatched handle to the main
        // buffer. An edge with handle ch0, for which stream_selectors makes no entry, therefore
        // counts as reading the main output.
        if (std::none_of(named.begin(), named.end(), [&](const NamedOutput& n) { return n.name == *e.source_handle; }))
            return true;
    }
    return false;
}

// A LAN receiver's or WebRTC node's source: named output i reads selection i of the entry's consumer. The entry
// makes lanes only for the streams these selections read, plus every stream when the main output (the mix of all)
// is read.
Expected<BuiltSource, AudioError> build_network(const std::shared_ptr<IncomingStreamEntry>& entry,
                                                const RuntimeInput& input, PlanRequest& req) {
    RemoteSource s;
    std::vector<StreamSelector> selectors;
    // Both lists grow in step, which keeps named output i beside selection i. The selection for
    // the main output is added after the loop so that it shifts none of them.
    for (auto& [name, selector] : stream_selectors(outgoing_handles_sorted(*req.graph, input.id))) {
        s.named_outputs.push_back({name, FixedBuffer(BLOCK_FRAMES)});
        selectors.push_back(std::move(selector));
    }
    if (reads_main_output(*req.graph, input.id, s.named_outputs)) selectors.push_back({1, ""});
    // Without an entry the step is still built, only with no consumer attached; build_speech, by
    // contrast, fails when the remote services are absent.
    if (entry) s.consumer = entry->attach_consumer(req.sample_rate, req.live, std::move(selectors));
    // The main output holds two channels, each named output one.
    s.output.assign(2 * BLOCK_FRAMES, 0.0f);
    return BuiltSource{PlanStep(std::move(s)), 2, std::nullopt};
}

}  // namespace

std::vector<std::string> outgoing_handles_sorted(const RuntimeGraph& graph, const std::string& node_id) {
    std::vector<std::string> out;
    for (const auto& e : graph.edges)
        if (e.source == node_id && e.source_handle) out.push_back(*e.source_handle);
    // Sorting comes first because unique drops only neighbouring repeats. Two edges from ch2 and
    // one from ch1 give ch1, ch2, so each handle gets one buffer. The order is textual: ch10 comes
    // before ch2.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Handles of any other form, such as st1, are left out, so their edges read the main output. The
// result keeps the order of the handles.
std::vector<std::pair<std::string, StreamSelector>> stream_selectors(const std::vector<std::string>& handles) {
    std::vector<std::pair<std::string, StreamSelector>> out;
    for (const auto& h : handles) {
        if (h.size() > 4 && h.starts_with("peer:")) {
            const std::string rest = h.substr(5);
            // A handle peer:abc:1 selects the exact text abc:1, while peer:abc gives abc: with the
            // other selector kind. The added colon keeps that text from also being the start of
            // abcd:1.
            if (rest.find(':') != std::string::npos) {
                out.push_back({h, {0, rest}});
            } else {
                out.push_back({h, {1, rest + ":"}});
            }
        } else if (h.starts_with("ch")) {
            // Handles count channels from 1 and selectors from 0, so ch3 becomes the text 2.
            const auto n = channel_handle_number(h);
            // "ch0" would name channel -1: it selects nothing.
            if (n && *n > 0) out.push_back({h, {0, std::to_string(*n - 1)}});
        }
    }
    return out;
}

// The ring is a tap of a node computed in another output's plan, and is moved out of the cut.
// Gain, pause flag, generation and meter stay unset, since build_ring_source ignores them for a
// cut. It is never steered, so a live plan may trim it instead.
Expected<BuiltSource, AudioError> build_cut_source(const std::string& node_id, CutSource cut, PlanRequest& req) {
    const std::uint32_t r = cut.sample_rate;
    const std::size_t c = std::size_t(cut.channels);
    RingSourceSettings st;
    st.label = "cut:" + node_id;
    st.source_id = node_id;
    st.ring = std::move(cut.ring);
    st.source_rate = r;
    st.output_rate = req.sample_rate;
    st.channels = c;
    st.cut = true;
    st.trimming = req.live;
    st.named_outputs = channel_handles_of(outgoing_handles_sorted(*req.graph, node_id));
    const std::string label = st.label;
    auto source = build_ring_source(std::move(st));
    if (!source) return Unexpected(std::move(source).error());
    BuiltSource out{PlanStep(std::in_place_type<RingSource>), c, std::nullopt};
    // The probe carries no node id, unlike a capture input's, and its name adds the reading
    // output, which the step's own label lacks.
    out.probe = probe_of(*source, label + " out=" + (req.output_id ? *req.output_id : std::string("monitor")), req,
                         std::nullopt, r);
    out.step = std::move(*source);
    return out;
}

Expected<BuiltSource, AudioError> build_input_source(const RuntimeInput& input, PlanRequest& req) {
    return std::visit(
        [&](const auto& s) -> Expected<BuiltSource, AudioError> {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, InputSource::Tts>) {
                return build_speech(s, input, req);
            } else if constexpr (std::is_same_v<S, InputSource::NetReceiver>) {
                // A null service gives a null entry, which build_network accepts.
                auto entry = req.remote ? req.remote->start_net_receiver(input.id, s.port, s.channels) : nullptr;
                return build_network(std::move(entry), input, req);
            } else if constexpr (std::is_same_v<S, InputSource::WebRtc>) {
                auto entry = req.webrtc ? req.webrtc->receive_role_streams(s) : nullptr;
                return build_network(std::move(entry), input, req);
            } else {
                // Every remaining kind is treated as a capture input, so a new source kind without
                // a branch above would need a rate in input_rates and would get an empty name from
                // capture_name.
                return build_capture(input, req);
            }
        },
        input.source.value);
}

}  // namespace tessel
