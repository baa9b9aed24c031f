// One created CLAP plug-in with everything it needs alive: the file's entry, the host object it was created
// with. Shared between the instance's main-thread record and its processing node; the last holder (normally
// the record, on the UI main thread) deactivates and destroys the plug-in.
#pragma once

#include <atomic>
#include <memory>

#include "plugins/clap/abi/plugin.h"
#include "plugins/clap/clap_entry_cache.h"
#include "plugins/clap/clap_host_context.h"

namespace tessel {

class ClapPluginHandle {
public:
    ClapPluginHandle(std::shared_ptr<ClapEntryRef> entry, std::unique_ptr<ClapHostContext> host,
                     const clap_abi::Plugin* plugin);
    ~ClapPluginHandle();
    ClapPluginHandle(const ClapPluginHandle&) = delete;
    ClapPluginHandle& operator=(const ClapPluginHandle&) = delete;

    const clap_abi::Plugin* plugin() const { return plugin_; }
    ClapHostContext& host() { return *host_; }
    // An extension table of the plug-in, or null.
    template <typename T>
    const T* extension(const char* id) const {
        return plugin_->get_extension ? static_cast<const T*>(plugin_->get_extension(plugin_, id)) : nullptr;
    }

    // UI main thread: activation state.
    bool active = false;
    // Set by the processing node around its processing (started on its first block, stopped when it goes).
    std::atomic<bool> processing{false};
    // Set by the processing node when start_processing refused; reported once on the main thread.
    std::atomic<bool> start_failed{false};
    bool start_failure_reported = false;

private:
    std::shared_ptr<ClapEntryRef> entry_;
    std::unique_ptr<ClapHostContext> host_;
    const clap_abi::Plugin* plugin_;
};

}  // namespace tessel
