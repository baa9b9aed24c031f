// The VST3 scan: factory info, class info and the "Fx" sub-category filter, through the module cache.
#include "plugins/vst3/vst3_scanner.h"


#include "core/log.h"
#include "core/utf8.h"
#include "plugins/plugin_folder_walk.h"
#include "plugins/vst3/abi/factory.h"

namespace tessel {
namespace {

// Lists the audio effects a VST3 module offers, one descriptor per accepted class. The module is
// loaded, its factory is asked for each class in turn, and a class is kept when it is an audio
// module whose sub-categories include "Fx". The folder and backend entry points hand
// vst3_scan_file to the shared folder walk as a callback. A module that fails to load yields an
// empty list, so one bad bundle does not stop a scan.
constexpr std::string_view VST3_SCANNER_TARGET = "qova_tessel_lib::audio::plugins::vst3_backend";

// A fixed-size text field: up to the first zero byte (all of it without one), invalid UTF-8 replaced.
template <std::size_t N>
std::string field_text(const char (&field)[N]) {
    std::size_t n = 0;
    while (n < N && field[n] != '\0') ++n;
    return utf8_lossy(std::string_view(field, n));
}

// Compares whole elements between bars: "Fx|Delay" and "Tools|Fx" match, while "FxTools" and an
// empty string do not.
bool has_fx(const std::string& sub_categories) {
    std::size_t from = 0;
    for (;;) {
        const std::size_t bar = sub_categories.find('|', from);
        if (sub_categories.substr(from, bar == std::string::npos ? std::string::npos : bar - from) == "Fx") return true;
        if (bar == std::string::npos) return false;
        from = bar + 1;
    }
}

}  // namespace

std::vector<PluginDescriptor> vst3_scan_file(const std::string& path) {
    using namespace vst3_abi;
    std::vector<PluginDescriptor> out;
    auto loaded = load_vst3_module(path);
    if (!loaded) {
        log::warn(VST3_SCANNER_TARGET, "vst3: " + loaded.error());
        return out;
    }
    // Held to the end of the function, because the factory pointers and their function tables live
    // in the loaded library.
    const std::shared_ptr<Vst3Module> module = std::move(loaded.value());
    void* factory = module->factory();
    const auto& f = vtbl_of<IPluginFactoryVtbl>(factory);
    void* factory2 = nullptr;
    // Nulled on failure whatever the call left behind, since the checks below and the final
    // release rely on null meaning absent.
    if (query(factory, IPLUGIN_FACTORY2_IID, &factory2) != kResultOk) factory2 = nullptr;
    PFactoryInfo info{};
    const std::string factory_vendor = f.getFactoryInfo(factory, &info) == kResultOk ? field_text(info.vendor) : "";
    const std::int32_t n = f.countClasses(factory);
    for (std::int32_t i = 0; i < n; ++i) {
        // Cleared for each class, so a field the plug-in leaves unset cannot carry over from the
        // previous one.
        PClassInfo ci{};
        if (f.getClassInfo(factory, i, &ci) != kResultOk) continue;
        if (field_text(ci.category) != "Audio Module Class") continue;
        // Sub-categories come only from the second factory interface; without it no class can be
        // shown to be an effect, so none is listed.
        if (!factory2) continue;
        PClassInfo2 ci2{};
        if (vtbl_of<IPluginFactory2Vtbl>(factory2).getClassInfo2(factory2, i, &ci2) != kResultOk) continue;
        if (!has_fx(field_text(ci2.subCategories))) continue;
        PluginDescriptor d;
        d.plugin_id = format_vst3_class_id(ci.cid);
        // The class id is part of the key because one module can hold several effects.
        d.uid = "vst3:" + module->path() + ":" + d.plugin_id;
        d.format = PluginFormat::Vst3;
        d.path = module->path();
        d.name = field_text(ci.name);
        d.vendor = field_text(ci2.vendor);
        // Class vendor first, then the factory's, which may itself be empty.
        if (d.vendor.empty()) d.vendor = factory_vendor;
        d.version = field_text(ci2.version);
        out.push_back(std::move(d));
    }
    // The successful query added a reference; it is given back while the module is still loaded.
    if (factory2) release(factory2);
    return out;
}

void scan_vst3_dir(const std::string& folder, const std::string& extension, std::vector<PluginDescriptor>& out) {
    scan_plugin_folder(folder, extension, vst3_scan_file, out);
}

std::vector<PluginDescriptor> Vst3FormatBackend::scan_file(const std::string& path) {
    return scan_plugin_file(path, vst3_scan_file, policy_.get());
}

std::vector<PluginDescriptor> Vst3FormatBackend::scan_all() {
    return scan_plugin_folders(default_search_paths(), file_extension(), vst3_scan_file, policy_.get());
}

}  // namespace tessel
