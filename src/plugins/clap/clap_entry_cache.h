// Loaded CLAP files: a file is opened as a shared library, its "clap_entry" resolved, version-checked and
// initialised once per library however many holders it has; the last holder's release deinitialises and closes
// it. Process-wide, shared by the scanner (any thread) and the instances (UI main thread).
#pragma once

#include <memory>
#include <string>

#include "core/expected.h"
#include "plugins/clap/abi/entry.h"

namespace tessel {

// One holder's share of an initialised entry.
class ClapEntryRef {
public:
    ~ClapEntryRef();
    ClapEntryRef(const ClapEntryRef&) = delete;
    ClapEntryRef& operator=(const ClapEntryRef&) = delete;
    const clap_abi::PluginEntry& entry() const { return *entry_; }
    // The plug-in factory, or null when the file offers none.
    const clap_abi::PluginFactory* plugin_factory() const;

private:
    friend Expected<std::shared_ptr<ClapEntryRef>, std::string> acquire_clap_entry(const std::string& path);
    explicit ClapEntryRef(const clap_abi::PluginEntry* entry) : entry_(entry) {}
    const clap_abi::PluginEntry* entry_;
};

// A share of the file's entry, or the loader's reason (dlopen's text, a missing symbol, an incompatible
// version, a missing or failing init).
Expected<std::shared_ptr<ClapEntryRef>, std::string> acquire_clap_entry(const std::string& path);

}  // namespace tessel
