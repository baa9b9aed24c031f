// The process-wide cache of initialised CLAP entries, keyed by entry pointer and counted under one mutex, so a
// scan and an instance creation loading the same file at once still call init once.
#include "plugins/clap/clap_entry_cache.h"

#include <dlfcn.h>

#include <map>
#include <mutex>

namespace tessel {
namespace {

// Shares one initialised entry among many holders. Acquiring opens the library, looks its entry up
// in the map and either adds a holder or runs init and stores it; each ClapEntryRef gives its
// share back on destruction, and the last one runs deinit and closes the library. Both paths hold
// the one mutex throughout, and the map may be touched only under it.
struct Loaded {
    void* library = nullptr;
    std::size_t holders = 0;
};

std::mutex& cache_mutex() {
    static std::mutex m;
    return m;
}
std::map<const clap_abi::PluginEntry*, Loaded>& cache() {
    static std::map<const clap_abi::PluginEntry*, Loaded> c;
    return c;
}

}  // namespace

Expected<std::shared_ptr<ClapEntryRef>, std::string> acquire_clap_entry(const std::string& path) {
    if (path.find('\0') != std::string::npos)
        return Unexpected("nul byte found in provided data at position: " + std::to_string(path.find('\0')));
    // Emptiness is tested first because front() needs a character. A name without a slash would
    // make dlopen search the system's library directories.
    if (path.empty() || path.front() != '/') return Unexpected(std::string("the path is not absolute"));
    // RTLD_NOW makes missing symbols fail here instead of at a later call. RTLD_LOCAL keeps the
    // library's symbols from resolving those of libraries loaded later.
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* why = ::dlerror();
        return Unexpected(std::string(why ? why : "the library cannot be opened"));
    }
    auto* entry = static_cast<const clap_abi::PluginEntry*>(::dlsym(library, clap_abi::ENTRY_SYMBOL));
    if (!entry) {
        ::dlclose(library);
        return Unexpected(std::string("the library exports no clap_entry"));
    }
    std::lock_guard lock(cache_mutex());
    if (auto it = cache().find(entry); it != cache().end()) {
        ::dlclose(library);  // the cache already holds the library once
        ++it->second.holders;
        return std::shared_ptr<ClapEntryRef>(new ClapEntryRef(entry));
    }
    if (!clap_abi::version_is_compatible(entry->clap_version)) {
        ::dlclose(library);
        return Unexpected("incompatible CLAP version " + std::to_string(entry->clap_version.major) + "." +
                          std::to_string(entry->clap_version.minor) + "." +
                          std::to_string(entry->clap_version.revision));
    }
    if (!entry->init) {
        ::dlclose(library);
        return Unexpected(std::string("the entry has no init"));
    }
    if (!entry->init(path.c_str())) {
        ::dlclose(library);
        return Unexpected(std::string("the entry's init failed"));
    }
    // Stored only after init succeeded, so a failed file leaves no trace and is tried afresh next
    // time.
    cache().emplace(entry, Loaded{library, 1});
    return std::shared_ptr<ClapEntryRef>(new ClapEntryRef(entry));
}

ClapEntryRef::~ClapEntryRef() {
    std::lock_guard lock(cache_mutex());
    const auto it = cache().find(entry_);
    // With two holders, the first release leaves 1 and returns; the second reaches 0 and goes on.
    if (it == cache().end() || --it->second.holders > 0) return;
    // deinit is code inside the library, so it must run before the library is closed.
    if (entry_->deinit) entry_->deinit();
    ::dlclose(it->second.library);
    cache().erase(it);
}

const clap_abi::PluginFactory* ClapEntryRef::plugin_factory() const {
    if (!entry_->get_factory) return nullptr;
    return static_cast<const clap_abi::PluginFactory*>(entry_->get_factory(clap_abi::PLUGIN_FACTORY_ID));
}

}  // namespace tessel
