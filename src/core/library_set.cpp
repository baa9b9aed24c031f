// See library_set.h.
#include "core/library_set.h"

#include <dlfcn.h>

namespace tessel {

// Opens a family of shared libraries in order and looks symbols up by library position, keeping
// the first failure in one error string that ends loading and makes later lookups return null.
LibrarySet::LibrarySet(std::string family, std::span<const std::string> sonames)
    : family_(std::move(family)), sonames_(sonames.begin(), sonames.end()) {
    for (const auto& soname : sonames_) {
        void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = ::dlerror();
            error_ = "the " + family_ + " library " + soname + " could not be loaded: " + (why ? why : "not found");
            // Stopping at the first failure keeps handle i paired with soname i.
            return;
        }
        handles_.push_back(handle);
    }
}

void* LibrarySet::find(std::size_t index, const char* name) {
    if (!error_.empty() || index >= handles_.size()) return nullptr;
    void* symbol = ::dlsym(handles_[index], name);
    if (symbol == nullptr) error_ = "the " + family_ + " library " + sonames_[index] + " has no " + name;
    return symbol;
}

}  // namespace tessel
