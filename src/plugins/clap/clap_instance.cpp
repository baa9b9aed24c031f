// CLAP instance creation, activation, parameters, state and destruction, all on the UI main thread.
#include "plugins/clap/clap_instance.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/log.h"
#include "core/utf8.h"
#include "plugins/clap/abi/audio_ports.h"
#include "plugins/clap/abi/gui.h"
#include "plugins/clap/abi/params.h"
#include "plugins/clap/abi/state.h"
#include "plugins/clap/clap_log.h"
#include "plugins/plugin_state_text.h"

namespace tessel {
namespace {

// Source of the serial that tells instances apart. A number is taken only after the plug-in's init
// has succeeded, so failed creations use none. Only uniqueness matters, so relaxed ordering is
// enough.
std::atomic<std::uint64_t> next_serial{0};

// Read position over a borrowed byte vector, passed to the plug-in as the stream's ctx. The
// position never passes the vector's size, because read_bytes clamps each step, so the subtraction
// there cannot wrap.
struct ByteReader {
    const std::vector<std::uint8_t>* bytes;
    std::size_t at = 0;
};

// Hands out at most what is left and returns 0 at the end. With 10 bytes stored, reads of 4 return
// 4, 4, 2 and then 0.
std::int64_t read_bytes(const clap_abi::InputStream* stream, void* buffer, std::uint64_t size) {
    auto* r = static_cast<ByteReader*>(stream->ctx);
    const std::size_t n = std::min<std::uint64_t>(size, r->bytes->size() - r->at);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n > 0) std::memcpy(buffer, r->bytes->data() + r->at, n);
    r->at += n;
    return static_cast<std::int64_t>(n);
}

// Appends the whole chunk and reports it as fully written, so a plug-in that saves in several
// calls gets its chunks joined in call order.
std::int64_t write_bytes(const clap_abi::OutputStream* stream, const void* buffer, std::uint64_t size) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(stream->ctx);
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    out->insert(out->end(), p, p + size);
    return static_cast<std::int64_t>(size);
}

// Channel counts of one side's ports; a port the plug-in gives no info for counts 2.
std::vector<std::uint32_t> side_layout(const clap_abi::Plugin* plugin, const clap_abi::PluginAudioPorts& ports,
                                       bool input) {
    std::vector<std::uint32_t> out;
    // A missing count function gives an empty layout, meaning no ports on this side. That differs
    // from a plug-in without the whole extension, for which activation assumes one stereo port.
    const std::uint32_t count = ports.count ? ports.count(plugin, input) : 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Zeroed for each port, so nothing carries over from the port before.
        clap_abi::AudioPortInfo info{};
        out.push_back(ports.get && ports.get(plugin, i, input, &info) ? info.channel_count : 2);
    }
    return out;
}

}  // namespace

Expected<std::unique_ptr<ClapInstance>, std::string> create_clap_instance(ClapLoadedEntries& entries,
                                                                          const std::string& node_id,
                                                                          const std::string& path,
                                                                          const std::string& plugin_id) {
    // The factory takes the id as a C string, which would end at an embedded nul and ask for a
    // different, shorter id. An id of "ab", a nul and "c" is refused with position 2.
    if (const auto nul = plugin_id.find('\0'); nul != std::string::npos)
        return Unexpected("nul byte found in provided data at position: " + std::to_string(nul));
    // Built before the plug-in because create_plugin takes the host pointer. The context stays on
    // the heap at the same address when its ownership later moves into the handle.
    auto host = std::make_unique<ClapHostContext>(entries.identity, node_id, entries.loop ? entries.loop() : nullptr,
                                                  entries.windows);

    std::shared_ptr<ClapEntryRef> entry;
    if (const auto it = entries.by_path.find(path); it != entries.by_path.end()) {
        entry = it->second;
    } else {
        auto loaded = acquire_clap_entry(path);
        if (!loaded) return Unexpected("load " + path + ": " + loaded.error());
        entry = std::move(loaded.value());
        if (entries.reinstall_crash_handlers) entries.reinstall_crash_handlers();
        // The file stays in the map even if a later step fails, so another attempt with the same
        // path reuses the entry instead of loading it again.
        entries.by_path.emplace(path, entry);
    }

    const clap_abi::PluginFactory* factory = entry->plugin_factory();
    if (!factory || !factory->create_plugin)
        return Unexpected("instantiate " + plugin_id + ": the file offers no plug-in factory");
    const clap_abi::Plugin* plugin = factory->create_plugin(factory, host->host(), plugin_id.c_str());
    if (!plugin) return Unexpected("instantiate " + plugin_id + ": the factory created no plug-in with this id");
    // The handle takes over before init runs, for two reasons: its constructor gives the host
    // context the plug-in pointer, so callbacks made during init have one to act on, and if init
    // fails its destructor destroys the plug-in.
    auto handle = std::make_shared<ClapPluginHandle>(entry, std::move(host), plugin);
    // A plug-in without an init function counts as initialised.
    if (plugin->init && !plugin->init(plugin)) return Unexpected("instantiate " + plugin_id + ": init returned false");

    auto instance = std::make_unique<ClapInstance>();
    instance->path = path;
    instance->plugin_id = plugin_id;
    instance->handle = std::move(handle);
    instance->serial = next_serial.fetch_add(1, std::memory_order_relaxed);
    log::debug(CLAP_HOST_TARGET, "clap instance created",
               {log::field("node_id", node_id), log::field("path", path), log::field("plugin_id", plugin_id),
                log::field("serial", instance->serial)});
    return instance;
}

void restore_clap_state(ClapInstance& instance, const std::string& node_id, const std::string& saved_state) {
    const auto bytes = decode_plugin_state(node_id, instance.plugin_id, saved_state);
    // With nothing decoded, the plug-in is not called at all.
    if (!bytes) return;
    const auto* state = instance.handle->extension<clap_abi::PluginState>(clap_abi::EXT_STATE);
    if (!state || !state->load) return;
    // The reader and the stream live on this stack frame, so they are valid only during the load
    // call.
    ByteReader reader{&*bytes};
    const clap_abi::InputStream stream{&reader, read_bytes};
    if (!state->load(instance.handle->plugin(), &stream))
        log::error(CLAP_HOST_TARGET, "plugin state load failed",
                   {log::field("plugin_id", instance.plugin_id), log::display("err", "the plug-in refused the state")});
}

Expected<std::unique_ptr<ClapNode>, std::string> activate_clap_instance(ClapInstance& instance,
                                                                        std::uint32_t sample_rate,
                                                                        std::uint32_t max_block_frames,
                                                                        std::uint32_t channels,
                                                                        std::shared_ptr<ParamRing> param_ring,
                                                                        std::shared_ptr<std::atomic<bool>> node_alive) {
    ClapPluginHandle& h = *instance.handle;
    const clap_abi::Plugin* plugin = h.plugin();
    ClapPortLayout layout;
    if (const auto* ports = h.extension<clap_abi::PluginAudioPorts>(clap_abi::EXT_AUDIO_PORTS)) {
        layout.inputs = side_layout(plugin, *ports, true);
        layout.outputs = side_layout(plugin, *ports, false);
    } else {
        layout.inputs = {2};
        layout.outputs = {2};
    }
    // Only port 0 of each side decides the node's width; a side without ports counts as stereo
    // here.
    const std::uint32_t in_count = layout.inputs.empty() ? 2 : layout.inputs[0];
    const std::uint32_t out_count = layout.outputs.empty() ? 2 : layout.outputs[0];
    // The requested width is kept only when both main ports have exactly that many channels;
    // otherwise the node is stereo. A request for 1 with mono in and mono out gives 1, while a
    // request for 1 with mono in and stereo out gives 2.
    const std::uint32_t node_channels = channels == in_count && channels == out_count ? channels : 2;

    const auto fail = [&](std::string_view reason) {
        return Unexpected("activate " + instance.plugin_id + ": " + std::string(reason));
    };
    // The record must hold the only share. A node from an earlier activation holds a second one
    // until it is destroyed, and the plug-in may still be processing there.
    if (instance.handle.use_count() != 1) return fail("the plug-in is shared");
    if (!plugin->activate) return fail("the plug-in has no activate");
    if (h.active) return fail("the plug-in is already active");
    // The frame range of 1 to max_block_frames matches what the node's process_block accepts, so
    // the plug-in is not given a block outside what it was promised.
    if (!plugin->activate(plugin, static_cast<double>(sample_rate), 1, max_block_frames))
        return fail("activate returned false");
    // Set only after success, since the handle's destructor uses it to decide whether deactivate
    // is owed.
    h.active = true;
    // start_processing belongs to the processing thread: the node calls it before its first block.

    std::uint32_t latency = 0;
    // Asked after activate because CLAP allows this query only while the plug-in is being
    // activated or is active. Without the extension the node reports 0.
    if (const auto* lat = h.extension<clap_abi::PluginLatency>(clap_abi::EXT_LATENCY); lat && lat->get)
        latency = lat->get(plugin);
    // Raised only once nothing more can refuse the activation, so the error returns above leave
    // the flag as it was. The node's destructor clears it.
    node_alive->store(true, std::memory_order_release);
    // The node gets its own share of the handle, so the plug-in outlives whichever of record and
    // node goes first.
    return std::make_unique<ClapNode>(instance.handle, layout, max_block_frames, node_channels, latency,
                                      std::move(param_ring), std::move(node_alive));
}

std::vector<PluginParamInfo> clap_param_infos(const ClapInstance& instance) {
    std::vector<PluginParamInfo> out;
    const auto* params = instance.handle->extension<clap_abi::PluginParams>(clap_abi::EXT_PARAMS);
    if (!params || !params->count || !params->get_info) return out;
    const clap_abi::Plugin* plugin = instance.handle->plugin();
    const std::uint32_t count = params->count(plugin);
    for (std::uint32_t i = 0; i < count; ++i) {
        clap_abi::ParamInfo info{};
        // Skipped entries leave no gap: of five parameters with two hidden, three are returned. A
        // position in the result is therefore not the plug-in's index, and callers must go by id.
        if (!params->get_info(plugin, i, &info) || (info.flags & clap_abi::PARAM_IS_HIDDEN)) continue;
        double value = info.default_value;
        // The default is assigned again on failure because get_value may have written to value
        // before returning false.
        if (!params->get_value || !params->get_value(plugin, info.id, &value)) value = info.default_value;
        PluginParamInfo p;
        p.id = info.id;
        // The length is bounded by the array, so a name that fills it without a terminator is not
        // read past its end.
        p.name = utf8_lossy(std::string_view(info.name, strnlen(info.name, sizeof(info.name))));
        p.min = info.min_value;
        p.max = info.max_value;
        p.default_value = info.default_value;
        p.value = value;
        p.stepped = (info.flags & clap_abi::PARAM_IS_STEPPED) != 0;
        p.read_only = (info.flags & clap_abi::PARAM_IS_READONLY) != 0;
        out.push_back(std::move(p));
    }
    return out;
}

std::optional<std::string> save_clap_state(const ClapInstance& instance) {
    const auto* state = instance.handle->extension<clap_abi::PluginState>(clap_abi::EXT_STATE);
    if (!state || !state->save) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    const clap_abi::OutputStream stream{&bytes, write_bytes};
    // Whatever was written before a refusal is dropped, so a partial state is not returned.
    if (!state->save(instance.handle->plugin(), &stream)) return std::nullopt;
    return encode_plugin_state(instance.plugin_id, bytes);
}

void destroy_clap_instance(std::unique_ptr<ClapInstance> instance) {
    if (!instance) return;
    // The GUI goes while the plug-in is certain to exist. Releasing the handle first could destroy
    // the plug-in, and if a node still holds a share, the handle's destructor, which does not
    // touch the GUI, runs only later.
    if (instance->gui_created) {
        if (const auto* gui = instance->handle->extension<clap_abi::PluginGui>(clap_abi::EXT_GUI)) {
            if (gui->hide) gui->hide(instance->handle->plugin());
            if (gui->destroy) gui->destroy(instance->handle->plugin());
        }
        instance->gui_created = false;
    }
    instance.reset();
}

}  // namespace tessel
