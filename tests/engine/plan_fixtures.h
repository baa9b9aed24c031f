// Graph builders and deterministic stand-ins for planning tests: a test effect builder with per-node latency,
// and recording remote-stream and WebRTC services.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "effects/effect_handle_registry.h"
#include "engine/plan/effect_node_builder.h"
#include "engine/plan/plan_output_dag.h"
#include "engine/test_effect.h"

namespace tessel::test {

// Builds graphs and stands in for the services planning calls, so that a test can see what was
// asked for without devices or a network. GraphBuilder assembles a graph by chained calls, and
// PlanHarness keeps a graph beside the fakes and makes requests that point at them. The fakes note
// calls in public vectors and counters, and fake streams give constant sample values that tell the
// kinds of read apart. FakeRemoteStreams, its entry and the consumers share one reader count,
// which a consumer raises when created and lowers on release.
inline EffectSettings gain_settings() { return EffectSettings{EffectSettings::Gain{}}; }
inline EffectSettings level_meter_settings() { return EffectSettings{EffectSettings::LevelMeter{}}; }

// Each call appends to the graph and returns the builder for chaining, so call order becomes graph
// order. Ids are not checked: duplicates, and edges to nodes never added, go in as given.
struct GraphBuilder {
    RuntimeGraph graph;
    GraphBuilder& mic(const std::string& id, const std::string& device = "USB Mic") {
        graph.inputs.push_back({id, InputSource{InputSource::Microphone{device}}});
        return *this;
    }
    GraphBuilder& input(const std::string& id, InputSource::Variant source) {
        graph.inputs.push_back({id, InputSource{std::move(source)}});
        return *this;
    }
    GraphBuilder& node(const std::string& id, EffectSettings settings = gain_settings()) {
        graph.nodes.push_back({id, std::move(settings)});
        return *this;
    }
    GraphBuilder& speaker(const std::string& id) {
        graph.outputs.push_back({id, OutputSink{OutputSink::Speaker{"Speakers"}}});
        return *this;
    }
    GraphBuilder& output(const std::string& id, OutputSink::Variant sink) {
        graph.outputs.push_back({id, OutputSink{std::move(sink)}});
        return *this;
    }
    GraphBuilder& edge(const std::string& from, const std::string& to, std::optional<std::string> source_handle = {},
                       std::optional<std::string> target_handle = {}, bool sidechain = false) {
        graph.edges.push_back({from, to, std::move(source_handle), std::move(target_handle), sidechain});
        return *this;
    }
};

// Builds test effects; latency per node id; counts builds.
class TestEffectBuilder final : public EffectNodeBuilder {
public:
    // Fill this before planning. A node id that is not in the map gets latency 0.
    std::map<std::string, std::uint64_t> latency;
    std::vector<std::pair<std::string, std::uint32_t>> builds;  // node id, channels
    // The settings are ignored: whatever the effect, the result is a TestEffect whose only
    // variation is its latency. Each build makes a new bypass cell and marks it as new, so a cell
    // is not carried over from an earlier build.
    BuiltNode build(const EffectSettings&, const std::string& node_id, std::uint32_t, bool, bool,
                    std::uint32_t channels) override {
        builds.emplace_back(node_id, channels);
        BuiltNode n;
        // Uses find and not the index operator, which would insert an entry for each node built
        // and alter the test's own map.
        const auto it = latency.find(node_id);
        n.processor = std::make_unique<TestEffect>(1.0f, it == latency.end() ? 0 : it->second);
        n.bypass = new_flag_cell(false);
        n.bypass_is_new = true;
        return n;
    }
};

// Fills the pull with 0.5, a prefix selection with 0.75 and any other with 0.25; remembers its selections.
class FakeStreamConsumer final : public StreamConsumer {
public:
    FakeStreamConsumer(std::shared_ptr<int> readers, std::vector<StreamSelector> selections)
        : selections(std::move(selections)), readers_(std::move(readers)) {
        // Goes through the member, because the parameter was moved from in the initializer list
        // and is null by now.
        ++*readers_;
    }
    void pull_stream_block(std::span<float> out) override { std::fill(out.begin(), out.end(), 0.5f); }
    // With selections {prefix, exact}, index 0 gives 0.75 and index 1 gives 0.25. An index past
    // the end also gives 0.25 and does not read out of range.
    void read_selection_block(std::size_t selection, std::span<float> out) override {
        const bool prefix = selection < selections.size() && selections[selection].prefix;
        std::fill(out.begin(), out.end(), prefix ? 0.75f : 0.25f);
    }
    // Dropping the pointer makes a second call do nothing, so the count falls once per consumer.
    // The class has no destructor that lowers it, so a consumer destroyed without this call stays
    // in the count.
    void release_reader_registration() override {
        if (readers_) --*readers_;
        readers_.reset();
    }

    const std::vector<StreamSelector> selections;

private:
    std::shared_ptr<int> readers_;
};

// An entry whose consumers are FakeStreamConsumers counted in `readers`.
class FakeStreamEntry final : public IncomingStreamEntry {
public:
    explicit FakeStreamEntry(std::shared_ptr<int> readers) : readers_(std::move(readers)) {}
    StreamConsumerPtr attach_consumer(std::uint32_t, bool, std::vector<StreamSelector> selections) override {
        return std::make_unique<FakeStreamConsumer>(readers_, std::move(selections));
    }

private:
    std::shared_ptr<int> readers_;
};

// The selections a remote source's fake consumer was attached with.
inline const std::vector<StreamSelector>& attached_selections(const RemoteSource& source) {
    // The source must have a consumer, and it must be a fake one; for another type the reference
    // cast throws std::bad_cast. The returned reference is valid as long as that consumer.
    return dynamic_cast<const FakeStreamConsumer&>(*source.consumer).selections;
}

class FakeRemoteStreams final : public RemoteStreamServices {
public:
    std::shared_ptr<std::atomic<bool>> tts_started = std::make_shared<std::atomic<bool>>(false);
    int supervisors = 0;
    std::shared_ptr<int> readers = std::make_shared<int>(0);
    // Must stay below the reader count, since members are initialized in declaration order and the
    // entry copies that pointer.
    std::shared_ptr<FakeStreamEntry> entry = std::make_shared<FakeStreamEntry>(readers);
    std::vector<std::pair<std::string, std::size_t>> senders;  // node id, ring count
    std::vector<SampleRingConsumer> sender_rings;              // of the last sender started
    std::vector<std::pair<std::uint16_t, std::uint32_t>> receivers;  // port, channel count of each receiver started
    bool tts_available = true;

    Expected<SpeechStreamRef, AudioError> acquire_tts_stream(const std::string&, const std::string&) override {
        if (!tts_available) return Unexpected(AudioError::stream("TTS runtime is not initialized."));
        return SpeechStreamRef{nullptr, entry};
    }
    void ensure_tts_supervisor(const SpeechStreamRef&) override {
        bool expected = false;
        // Only the call that turns the flag from false to true counts, so repeated calls leave
        // supervisors at 1 unless a test resets the flag.
        if (tts_started->compare_exchange_strong(expected, true)) ++supervisors;
    }
    std::shared_ptr<IncomingStreamEntry> start_net_receiver(const std::string&, std::uint16_t port, std::uint32_t channels) override {
        receivers.emplace_back(port, channels);
        return entry;
    }
    void start_net_sender(const OutputSink::NetSender& s, std::vector<SampleRingConsumer> rings) override {
        // The ring count has to be noted before the vector is moved on the next line. That move
        // also drops the rings kept for the previous sender.
        senders.emplace_back(s.node_id, rings.size());
        sender_rings = std::move(rings);
    }
    std::vector<std::set<std::string>> retained;  // the node ids of each retain_net_senders call
    void retain_net_senders(const std::set<std::string>& node_ids) override { retained.push_back(node_ids); }
    std::vector<std::set<std::string>> retained_receivers;  // the node ids of each retain_net_receivers call
    void retain_net_receivers(const std::set<std::string>& node_ids) override { retained_receivers.push_back(node_ids); }
};

class FakeWebRtc final : public WebRtcSessionServices {
public:
    std::vector<std::tuple<std::string, std::size_t, std::uint32_t>> send_roles;
    std::shared_ptr<IncomingStreamEntry> receive_role_streams(const InputSource::WebRtc&) override { return nullptr; }
    void attach_send_role(const OutputSink::WebRtc& s, std::vector<SampleRingConsumer> rings,
                          std::uint32_t rate) override {
        send_roles.emplace_back(s.node_id, rings.size(), rate);
    }
};

// A planning request over `graph` with the test services; every capture input at 48 kHz unless overridden.
struct PlanHarness {
    RuntimeGraph graph;
    TestEffectBuilder effects;
    FakeRemoteStreams remote;
    FakeWebRtc webrtc;
    std::vector<std::pair<std::string, SampleRingProducer>> producers;

    // The request holds raw pointers into this harness, which must therefore outlive it and stay
    // where it is.
    PlanRequest request(std::optional<std::string> output_id, std::uint32_t rate = 48000, bool live = true) {
        PlanRequest r;
        r.output_id = std::move(output_id);
        r.sample_rate = rate;
        r.live = live;
        r.graph = &graph;
        // Rates are filled from the inputs present now, so build the graph first; an input added
        // later has no entry. The value does not follow the rate argument: a request at 44100
        // still has inputs at 48000.
        for (const auto& in : graph.inputs) r.input_rates[in.id] = 48000;
        r.capture_producers = &producers;
        r.effects = &effects;
        r.remote = &remote;
        r.webrtc = &webrtc;
        return r;
    }
};

}  // namespace tessel::test
