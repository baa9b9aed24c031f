// Module loading for VST3 bundles and single-file modules through dlopen.
#include "plugins/vst3/vst3_module.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "core/utf8.h"
#include "plugins/vst3/abi/factory.h"

namespace tessel {
namespace fs = std::filesystem;

// Locates VST3 binaries on disk, loads them with dlopen and turns class ids into text and back.
// load_vst3_module resolves the given path through vst3_library_file, then records the module in a
// process-wide map of weak pointers, so the shared pointers held by callers decide how long a
// library stays loaded. When the last one goes, ~Vst3Module undoes the load. The folder search
// takes its inputs from an environment record, whose system folders are set here while the rest
// comes from the CLAP one.
Vst3Environment process_vst3_environment() {
    Vst3Environment env = process_clap_environment();
    env.system_folders = {"/usr/lib/vst3", "/usr/local/lib/vst3"};
    return env;
}

namespace {
// Paths compared component by component: "a//b/" and "a/b" are the same folder.
bool same_components(const std::string& a, const std::string& b) {
    // Normalising "a/b/" leaves an empty last component, which has to be dropped before the list
    // can match that of "a/b".
    const auto parts = [](const std::string& p) {
        std::vector<std::string> out;
        for (const auto& c : fs::path(p).lexically_normal())
            if (!c.empty()) out.push_back(c.string());
        return out;
    };
    return parts(a) == parts(b);
}
}  // namespace

std::vector<std::string> vst3_search_paths(const Vst3Environment& env) {
    std::vector<std::string> candidates;
    if (const auto home = env.getenv("HOME"); home && !home->empty()) candidates.push_back(*home + "/.vst3");
    for (const auto& folder : env.system_folders) candidates.push_back(folder);
    std::vector<std::string> out;
    for (const auto& c : candidates) {
        // With an error code passed in, a folder that cannot be examined is skipped like a missing
        // one; without it, is_directory could throw.
        std::error_code ec;
        if (!fs::is_directory(c, ec)) continue;  // follows links
        // Compared with the last folder kept, so a skipped one in between does not hide a repeat.
        if (!out.empty() && same_components(out.back(), c)) continue;
        out.push_back(c);
    }
    return out;
}

Vst3Module::~Vst3Module() {
    if (factory_) {
        // The factory's code lives in the library, so its reference goes before ModuleExit and
        // dlclose.
        vst3_abi::release(factory_);
        factory_ = nullptr;
    }
    if (auto exit = reinterpret_cast<vst3_abi::ModuleExitFn>(::dlsym(library_, "ModuleExit"))) (void)exit();
    (void)::dlclose(library_);
}

Expected<std::string, std::string> vst3_library_file(const std::string& path) {
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) return path;
    const fs::path bundle(path);
    const fs::path dir = bundle / "Contents" / "x86_64-linux";
    if (bundle.has_stem()) {
        const fs::path candidate = dir / fs::path(bundle.stem()).replace_extension("so");
        if (fs::is_regular_file(candidate, ec)) return candidate.string();
    }
    fs::directory_iterator it(dir, ec);
    if (ec) return Unexpected(dir.string() + ": " + ec.message());
    std::vector<fs::path> binaries;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        if (it->path().extension() == ".so") binaries.push_back(it->path());
    }
    if (binaries.size() == 1) return binaries.front().string();
    if (binaries.size() > 1) return Unexpected(dir.string() + " holds several binaries and none matches the bundle name");
    return Unexpected(dir.string() + " holds no loadable binary");
}

namespace {

// Entries do not keep a module alive; an expired one stays until the same key is loaded again and
// insert_or_assign replaces it.
struct ModuleCache {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<Vst3Module>> modules;
};

ModuleCache& module_cache() {
    static ModuleCache* cache = new ModuleCache();  // outlives every module released at exit
    return *cache;
}

}  // namespace

Expected<std::shared_ptr<Vst3Module>, std::string> load_vst3_module(const std::string& path) {
    const std::string key = utf8_lossy(path);
    ModuleCache& cache = module_cache();
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.modules.find(key); it != cache.modules.end())
        if (auto alive = it->second.lock()) return alive;
    auto file = vst3_library_file(path);
    if (!file) return Unexpected(key + ": " + file.error());
    // RTLD_NOW makes an unresolved function fail here instead of in the middle of a later call;
    // RTLD_LOCAL keeps the module's symbols out of the lookup of libraries loaded later.
    void* library = ::dlopen(file.value().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* why = ::dlerror();
        return Unexpected(key + ": " + utf8_lossy(file.value()) + " failed to load: " + (why ? why : "unknown error"));
    }
    // ModuleEntry is optional; a module that exports it and refuses is closed without ModuleExit,
    // since its initialisation did not succeed.
    if (auto entry = reinterpret_cast<vst3_abi::ModuleEntryFn>(::dlsym(library, "ModuleEntry"))) {
        if (!entry(library)) {
            (void)::dlclose(library);
            return Unexpected(key + ": ModuleEntry refused to initialise the module");
        }
    }
    // Past this point the entry step is done, so each failure exit has to run ModuleExit before
    // closing the library.
    const auto release_half_made = [library] {
        if (auto exit = reinterpret_cast<vst3_abi::ModuleExitFn>(::dlsym(library, "ModuleExit"))) (void)exit();
        (void)::dlclose(library);
    };
    auto get_factory = reinterpret_cast<vst3_abi::GetPluginFactoryFn>(::dlsym(library, "GetPluginFactory"));
    if (!get_factory) {
        release_half_made();
        return Unexpected(key + ": exports no GetPluginFactory");
    }
    void* factory = get_factory();
    if (!factory) {
        release_half_made();
        return Unexpected(key + ": GetPluginFactory returned nothing");
    }
    // The module object takes over the library handle and the factory reference, so nothing is
    // released by hand from here on.
    auto module = std::make_shared<Vst3Module>(key, library, factory);
    cache.modules.insert_or_assign(key, module);
    return module;
}

// `bytes` must point at 16 readable bytes. The high half goes first: 0x3F splits into 3 and 15 and
// gives "3F".
std::string format_vst3_class_id(const std::uint8_t* bytes) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(32);
    for (int i = 0; i < 16; ++i) {
        out.push_back(DIGITS[bytes[i] >> 4]);
        out.push_back(DIGITS[bytes[i] & 0xF]);
    }
    return out;
}

std::optional<Vst3ClassId> parse_vst3_class_id(std::string_view text) {
    if (text.size() != 32) return std::nullopt;
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    Vst3ClassId out{};
    for (std::size_t k = 0; k < 16; ++k) {
        const char hi = text[2 * k], lo = text[2 * k + 1];
        int value = 0;
        if (hi == '+') {
            // As the common unsigned parse does, a leading "+" before one digit is that digit.
            value = digit(lo);
            if (value < 0) return std::nullopt;
        } else {
            const int h = digit(hi), l = digit(lo);
            if (h < 0 || l < 0) return std::nullopt;
            // "4F" gives 4 * 16 + 15 = 79.
            value = h * 16 + l;
        }
        out[k] = static_cast<std::uint8_t>(value);
    }
    return out;
}

}  // namespace tessel
