// VST3 instance creation and the main-thread operations on a created plug-in.
#include "plugins/vst3/vst3_plugin.h"

#include <algorithm>

#include "core/base64.h"
#include "core/log.h"
#include "core/utf8.h"
#include "plugins/vst3/abi/factory.h"

namespace tessel {

using namespace vst3_abi;

namespace {

// Drives a VST3 plug-in from creation to destruction through its raw interface tables.
// create_vst3_plugin fills a record holding one reference each to the component and the
// controller, plus the module that contains their code; the other functions work on that record.
// activate_vst3_processor passes a separate processor reference to the node, which then runs on
// its own, while destroy_vst3_plugin gives back what the record holds. State travels through
// memory streams in both directions, and the component's state is also shown to the controller so
// that both halves agree.
constexpr std::string_view VST3_PLUGIN_TARGET = "qova_tessel_lib::audio::plugins::vst3_host";

// The pointer must already be the interface whose table is read; neither helper checks or queries.
const IComponentVtbl& component_of(void* c) { return vtbl_of<IComponentVtbl>(c); }
const IEditControllerVtbl& controller_of(void* c) { return vtbl_of<IEditControllerVtbl>(c); }

// The connection points of both halves, or nulls when either has none.
struct ConnectionPoints {
    void* component = nullptr;
    void* controller = nullptr;
    ConnectionPoints(void* comp, void* ctrl) {
        // The out value of a failed query is dropped, so the destructor releases only references
        // really obtained. One side may have a point while the other has none, which is why
        // callers ask both().
        if (query(comp, ICONNECTION_POINT_IID, &component) != kResultOk) component = nullptr;
        if (query(ctrl, ICONNECTION_POINT_IID, &controller) != kResultOk) controller = nullptr;
    }
    ~ConnectionPoints() {
        if (component) release(component);
        if (controller) release(controller);
    }
    bool both() const { return component && controller; }
};

// Stops at the first zero or after `max` units, so a title that fills its whole array without a
// terminator is not read past its end.
std::string utf16_lossy(const TChar* text, std::size_t max) {
    std::string out;
    for (std::size_t i = 0; i < max && text[i] != 0; ++i) {
        std::uint32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < max && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // The pair 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra
            // step of `i` then keeps the low half from being read as a character of its own.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        append_utf8(out, cp);  // a lone surrogate becomes U+FFFD
    }
    return out;
}

// The whole contents a getState call wrote, or none when it did not answer kResultOk.
std::optional<std::vector<std::uint8_t>> state_of(void* obj, tresult (*get)(void*, void*)) {
    Vst3MemoryStream* stream = Vst3MemoryStream::make();
    std::optional<std::vector<std::uint8_t>> out;
    // `out` holds its own vector, so the result outlives the stream released below.
    if (get(obj, stream->stream()) == kResultOk) out = stream->bytes();
    stream->release();
    return out;
}

}  // namespace

// Indexed by channel count, and each entry has that many bits set: 4 channels give 0x33. Counts
// outside 1 to 8, such as 0 or 12, give the stereo value 0x3.
std::uint64_t vst3_speaker_arrangement(std::uint32_t channels) {
    static constexpr std::uint64_t ARRANGEMENTS[9] = {0, 0x80000, 0x3, 0x7, 0x33, 0x37, 0x3F, 0x637, 0x63F};
    return channels >= 1 && channels <= 8 ? ARRANGEMENTS[channels] : 0x3;
}

Expected<std::unique_ptr<Vst3Plugin>, std::string> create_vst3_plugin(std::shared_ptr<Vst3Module> module,
                                                                      const std::string& plugin_id) {
    const auto fail = [&](std::string_view why) { return Unexpected(plugin_id + ": " + std::string(why)); };
    // Parsed before any reference is taken, so this failure has nothing to undo.
    const auto cid = parse_vst3_class_id(plugin_id);
    if (!cid) return fail("not a class id");
    void* factory = module->factory();
    add_ref(factory);
    Vst3HostApplication* host = Vst3HostApplication::make();
    // Gives back the two references held for the length of this call. Each exit below has to run
    // it exactly once, the successful one included.
    const auto done = [&] {
        host->release();
        release(factory);
    };
    const auto& f = vtbl_of<IPluginFactoryVtbl>(factory);

    void* component = nullptr;
    // The factory takes the 16 raw bytes of the ids, not their text, and hands back one reference
    // on success.
    if (f.createInstance(factory, reinterpret_cast<const char*>(cid->data()),
                         reinterpret_cast<const char*>(ICOMPONENT_IID.bytes), &component) != kResultOk) {
        done();
        return fail("factory refused to create the component");
    }
    if (!component) {
        done();
        return fail("factory returned a null component");
    }
    if (component_of(component).base.initialize(component, host->host_application()) != kResultOk) {
        release(component);
        done();
        return fail("component rejected the host context");
    }

    // The record has no destructor: dropping it on an error frees the struct but none of its
    // references, so the failure paths below release them by hand.
    auto plugin = std::make_unique<Vst3Plugin>();
    plugin->component = component;
    plugin->module = module;
    void* controller = nullptr;
    // A combined plug-in answers this query on the component itself. The query adds a reference,
    // so the record holds two on one object, and the controller is not initialised a second time.
    if (query(component, IEDIT_CONTROLLER_IID, &controller) == kResultOk && controller) {
        plugin->controller = controller;
        plugin->separate_controller = false;
    } else {
        std::uint8_t controller_cid[16] = {};
        const auto give_up = [&](std::string_view why) {
            release(component);
            done();
            return fail(why);
        };
        if (component_of(component).getControllerClassId(component, controller_cid) != kResultOk)
            return give_up("component has no editor controller");
        controller = nullptr;
        // The class id comes from the component, and the same factory makes the matching
        // controller.
        if (f.createInstance(factory, reinterpret_cast<const char*>(controller_cid),
                             reinterpret_cast<const char*>(IEDIT_CONTROLLER_IID.bytes), &controller) != kResultOk)
            return give_up("factory refused to create the controller");
        if (!controller) return give_up("factory returned a null controller");
        if (controller_of(controller).base.initialize(controller, host->host_application()) != kResultOk) {
            release(controller);
            return give_up("controller rejected the host context");
        }
        {
            // Connecting is optional: if either half lacks a connection point, creation goes on
            // without it. The enclosing block returns the two point references as soon as the
            // halves are linked.
            ConnectionPoints points(component, controller);
            if (points.both()) {
                const auto& cp = vtbl_of<IConnectionPointVtbl>(points.component);
                const auto& kp = vtbl_of<IConnectionPointVtbl>(points.controller);
                // Each half has to be told about the other, so connect runs in both directions,
                // and a refusal from either one fails the creation.
                if (cp.connect(points.component, points.controller) != kResultOk ||
                    kp.connect(points.controller, points.component) != kResultOk) {
                    release(controller);
                    return give_up("halves refused to connect");
                }
            }
        }
        plugin->controller = controller;
        plugin->separate_controller = true;
    }

    // The controller learns the component's current state.
    Vst3MemoryStream* stream = Vst3MemoryStream::make();
    // A component that cannot give its state does not fail the creation; the controller then
    // simply is not told.
    if (component_of(component).getState(component, stream->stream()) == kResultOk) {
        std::int64_t ignored = 0;
        // Writing left the stream position at the end of the state, so without the rewind the
        // controller would find nothing to read.
        vtbl_of<IBStreamVtbl>(stream->stream()).seek(stream->stream(), 0, kIBSeekSet, &ignored);
        (void)controller_of(plugin->controller).setComponentState(plugin->controller, stream->stream());
    }
    stream->release();
    done();
    return plugin;
}

// Both halves are decoded before the plug-in is touched, so a malformed payload changes nothing.
// For example, "QUJD.REVG" gives the component the bytes "ABC" and the controller "DEF".
Expected<bool, std::string> restore_vst3_state(Vst3Plugin& plugin, const std::string& payload) {
    // A dot is not a base64 character, so the first one is the separator.
    const std::size_t dot = payload.find('.');
    if (dot == std::string::npos) return Unexpected(std::string("saved state is not a vst3 blob"));
    auto component_bytes = base64_decode(std::string_view(payload).substr(0, dot));
    if (!component_bytes.bytes) return Unexpected("saved state is not base64: " + component_bytes.error);
    auto controller_bytes = base64_decode(std::string_view(payload).substr(dot + 1));
    if (!controller_bytes.bytes) return Unexpected("saved state is not base64: " + controller_bytes.error);

    Vst3MemoryStream* stream = Vst3MemoryStream::make(std::move(*component_bytes.bytes));
    // Only the component's refusal counts as an error; the answers of the controller below are
    // ignored.
    if (component_of(plugin.component).setState(plugin.component, stream->stream()) != kResultOk) {
        stream->release();
        return Unexpected(std::string("component rejected its saved state"));
    }
    std::int64_t ignored = 0;
    // The component has just read the stream, so it is rewound before the controller reads the
    // same bytes.
    vtbl_of<IBStreamVtbl>(stream->stream()).seek(stream->stream(), 0, kIBSeekSet, &ignored);
    (void)controller_of(plugin.controller).setComponentState(plugin.controller, stream->stream());
    stream->release();
    // save_vst3_state_text leaves this half empty when the controller gave no state, and the
    // controller is then not handed an empty stream. Its own state comes after the component's, so
    // it can refine what setComponentState set.
    if (!controller_bytes.bytes->empty()) {
        Vst3MemoryStream* ctl = Vst3MemoryStream::make(std::move(*controller_bytes.bytes));
        (void)controller_of(plugin.controller).setState(plugin.controller, ctl->stream());
        ctl->release();
    }
    return true;
}

void set_vst3_component_handler(Vst3Plugin& plugin, std::shared_ptr<Vst3EditSink> sink) {
    Vst3ComponentHandler* handler = Vst3ComponentHandler::make(std::move(sink));
    (void)controller_of(plugin.controller).setComponentHandler(plugin.controller, handler->component_handler());
    // The old handler is let go only after the controller has been given the new one, so replacing
    // a handler does not take away one still in use.
    if (plugin.handler) plugin.handler->release();
    plugin.handler = handler;  // the maker's reference becomes the plug-in record's share
}

Expected<std::unique_ptr<Vst3Node>, std::string> activate_vst3_processor(Vst3Plugin& plugin, std::uint32_t sample_rate,
                                                                         std::uint32_t max_block_frames,
                                                                         std::uint32_t channels,
                                                                         std::shared_ptr<ParamRing> ring,
                                                                         std::shared_ptr<std::atomic<bool>> node_alive) {
    void* processor = nullptr;
    if (query(plugin.component, IAUDIO_PROCESSOR_IID, &processor) != kResultOk || !processor)
        return Unexpected(std::string("component is not an audio processor"));
    // Each failure after the query has to return the processor reference; on success it passes to
    // the node instead.
    const auto fail = [&](std::string why) {
        release(processor);
        return Unexpected(std::move(why));
    };
    const auto& p = vtbl_of<IAudioProcessorVtbl>(processor);
    const auto& c = component_of(plugin.component);
    if (p.canProcessSampleSize(processor, kSample32) != kResultOk) return fail("plugin cannot process 32-bit float");
    // A negative count is raised to 0, since try_layout converts it to an unsigned size and would
    // otherwise ask for a huge vector.
    const std::int32_t n_in = std::max(c.getBusCount(plugin.component, kAudio, kInput), 0);
    const std::int32_t n_out = std::max(c.getBusCount(plugin.component, kAudio, kOutput), 0);

    const auto try_layout = [&](std::uint64_t arrangement) {
        // The same arrangement is proposed for every bus, auxiliary ones included, because the
        // call covers all buses at once.
        std::vector<SpeakerArrangement> ins(static_cast<std::size_t>(n_in), arrangement);
        std::vector<SpeakerArrangement> outs(static_cast<std::size_t>(n_out), arrangement);
        return p.setBusArrangements(processor, ins.empty() ? nullptr : ins.data(), n_in,
                                    outs.empty() ? nullptr : outs.data(), n_out) == kResultOk;
    };
    // A node of 6 channels tries 0x3F first and, if refused, 0x3, which makes `accepted` 2. A node
    // of 12 goes straight to stereo. The node is built with `accepted`, so its channels() may be
    // smaller than the width asked for.
    std::uint32_t accepted = 0;
    if (channels >= 1 && channels <= 8 && try_layout(vst3_speaker_arrangement(channels))) accepted = channels;
    else if (try_layout(0x3)) accepted = 2;
    else
        return fail("plugin refused both a " + std::to_string(channels) + "-channel and a stereo bus layout");
    if (accepted != channels)
        log::debug(VST3_PLUGIN_TARGET, "vst3: plugin would not take the node's width; driving it per pair",
                   {log::field("channels", channels), log::field("accepted", accepted)});

    // Main buses only; auxiliary buses stay inactive.
    std::vector<std::int32_t> main_in, main_out;
    // One loop fills both lists; a bus whose info cannot be read is left out like an auxiliary
    // one.
    for (auto [side, count, list] : {std::tuple{kInput, n_in, &main_in}, std::tuple{kOutput, n_out, &main_out}})
        for (std::int32_t i = 0; i < count; ++i) {
            BusInfo info{};
            if (c.getBusInfo(plugin.component, kAudio, side, i, &info) == kResultOk && info.busType == kMain)
                list->push_back(i);
        }
    for (auto i : main_in) (void)c.activateBus(plugin.component, kAudio, kInput, i, 1);
    for (auto i : main_out) (void)c.activateBus(plugin.component, kAudio, kOutput, i, 1);

    // VST3 wants the setup made while the component is inactive, so this stays ahead of setActive,
    // and setProcessing follows activation.
    ProcessSetup setup{kRealtime, kSample32, static_cast<std::int32_t>(max_block_frames),
                       static_cast<double>(sample_rate)};
    if (p.setupProcessing(processor, &setup) != kResultOk)
        return fail("plugin refused " + std::to_string(sample_rate) + " Hz at " + std::to_string(max_block_frames) +
                    " frames per block");
    if (c.setActive(plugin.component, 1) != kResultOk) return fail("plugin refused to activate");
    (void)p.setProcessing(processor, 1);

    // Read again after the layout was accepted, so the buffers match what the plug-in settled on.
    // An unreadable bus or a count below 1 is passed as 0.
    const auto channel_counts = [&](std::int32_t side, const std::vector<std::int32_t>& buses) {
        std::vector<std::uint32_t> out;
        for (auto i : buses) {
            BusInfo info{};
            const bool ok = c.getBusInfo(plugin.component, kAudio, side, i, &info) == kResultOk;
            out.push_back(ok && info.channelCount >= 1 ? static_cast<std::uint32_t>(info.channelCount) : 0);
        }
        return out;
    };
    // Asked after setup and activation, because latency can depend on the sample rate and block
    // size.
    const std::uint32_t latency = p.getLatencySamples(processor);
    return std::make_unique<Vst3Node>(processor, channel_counts(kInput, main_in), channel_counts(kOutput, main_out),
                                      max_block_frames, accepted, latency, std::move(ring), std::move(node_alive));
}

std::vector<PluginParamInfo> vst3_param_infos(const Vst3Plugin& plugin) {
    const auto& k = controller_of(plugin.controller);
    std::vector<PluginParamInfo> out;
    const std::int32_t n = k.getParameterCount(plugin.controller);
    // `i` is only a position in the controller's list; values are read and set by info.id, which
    // need not equal it.
    for (std::int32_t i = 0; i < n; ++i) {
        ParameterInfo info{};
        // A parameter that cannot be described is skipped, so the result may be shorter than `n`.
        if (k.getParameterInfo(plugin.controller, i, &info) != kResultOk) continue;
        if (info.flags & (kIsHidden | kIsProgramChange)) continue;
        PluginParamInfo p;
        p.id = info.id;
        p.name = utf16_lossy(info.title, 128);
        p.min = 0.0;
        p.max = 1.0;
        p.default_value = info.defaultNormalizedValue;
        p.value = k.getParamNormalized(plugin.controller, info.id);
        // A step count of 0 means a continuous range, but a list parameter counts as stepped even
        // then.
        p.stepped = info.stepCount > 0 || (info.flags & kIsList) != 0;
        p.read_only = (info.flags & kIsReadOnly) != 0;
        out.push_back(std::move(p));
    }
    return out;
}

// Reaches only the controller; the audio half learns of changes through the ring that the node
// drains in process_block.
void set_vst3_param_normalized(const Vst3Plugin& plugin, std::uint32_t id, double value) {
    (void)controller_of(plugin.controller).setParamNormalized(plugin.controller, id, value);
}

bool vst3_has_editor(const Vst3Plugin& plugin) {
    // A created view comes with one reference, which is released here without the view being
    // attached to a window.
    void* view = controller_of(plugin.controller).createView(plugin.controller, "editor");
    if (!view) return false;
    release(view);
    return true;
}

std::optional<std::string> save_vst3_state_text(const Vst3Plugin& plugin, const std::string& plugin_id) {
    const auto component = state_of(plugin.component, component_of(plugin.component).getState);
    if (!component) return std::nullopt;
    // A controller without state is no failure: its half is written empty, so the text ends in "."
    // and restore_vst3_state skips that step.
    const auto controller = state_of(plugin.controller, controller_of(plugin.controller).getState);
    return plugin_id + "|" + base64_encode(*component) + "." +
           base64_encode(controller ? *controller : std::vector<std::uint8_t>{});
}

void destroy_vst3_plugin(std::unique_ptr<Vst3Plugin> plugin) {
    if (!plugin) return;
    void* processor = nullptr;
    // The record keeps no processor pointer, so the interface is queried again and this temporary
    // reference is released at once.
    if (query(plugin->component, IAUDIO_PROCESSOR_IID, &processor) == kResultOk && processor) {
        (void)vtbl_of<IAudioProcessorVtbl>(processor).setProcessing(processor, 0);
        release(processor);
    }
    (void)component_of(plugin->component).setActive(plugin->component, 0);
    // In a combined plug-in both pointers belong to one object, so disconnecting is skipped and
    // the terminate call after this block is the only one.
    if (plugin->separate_controller) {
        {
            // The inner block releases the connection points before the controller is terminated.
            ConnectionPoints points(plugin->component, plugin->controller);
            if (points.both()) {
                (void)vtbl_of<IConnectionPointVtbl>(points.component).disconnect(points.component, points.controller);
                (void)vtbl_of<IConnectionPointVtbl>(points.controller).disconnect(points.controller, points.component);
            }
        }
        (void)controller_of(plugin->controller).base.terminate(plugin->controller);
    }
    (void)component_of(plugin->component).base.terminate(plugin->component);
    // Both references go even when they belong to one object, since the query at creation added
    // the second.
    release(plugin->component);
    release(plugin->controller);
    // Released after the controller, which may still use the handler until then.
    if (plugin->handler) plugin->handler->release();
    // Last on purpose: this may be the final share of the module, and unloading it removes the
    // code that the release calls above run in.
    plugin->module.reset();
}

}  // namespace tessel
