// The test VST3 plug-in as the tests see it: its built bundle, class ids and probe, read through the tests' own
// dlopen handle of the bundle's binary (kept for the whole run, so counters stay put while hosts load and
// release the module).
#pragma once

#include <dlfcn.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>

extern "C" {
#include "plugins/fixtures/vst3/tvst_probe.h"
}

namespace tessel::test {

inline constexpr const char* VST3_FX = "A1B2C3D4000040008000000000000001";
inline constexpr const char* VST3_COMBINED = "A1B2C3D4000040008000000000000002";
inline constexpr const char* VST3_SYNTH = "A1B2C3D4000040008000000000000003";
inline constexpr const char* VST3_STEREO = "A1B2C3D4000040008000000000000004";
inline constexpr const char* VST3_REFUSER = "A1B2C3D4000040008000000000000005";

inline const std::string& test_vst3_bundle() {
    static const std::string path = std::filesystem::canonical(TEST_VST3_BUNDLE).string();
    return path;
}
inline std::string test_vst3_binary() { return test_vst3_bundle() + "/Contents/x86_64-linux/TestFx.so"; }
inline std::string test_vst3_folder() { return std::filesystem::path(test_vst3_bundle()).parent_path().string(); }

inline void* test_vst3_symbol(const char* name) {
    static void* lib = [] {
        void* l = ::dlopen(test_vst3_binary().c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!l) throw std::runtime_error(::dlerror());
        return l;
    }();
    return ::dlsym(lib, name);
}

inline tvst_probe& tvst() {
    static tvst_probe* probe = reinterpret_cast<tvst_probe* (*)()>(test_vst3_symbol("tvst_probe_get"))();
    return *probe;
}

template <typename T>
T tvst_value(T tvst_probe::*field) {
    return std::atomic_ref<T>(tvst().*field).load();
}

// The plug-in's controller reports an edit (as its editor would) / asks for a restart.
inline int tvst_edit(std::uint32_t id, double value) {
    return reinterpret_cast<int (*)(std::uint32_t, double)>(test_vst3_symbol("tvst_trigger_edit"))(id, value);
}
inline int tvst_restart(std::int32_t flags) {
    return reinterpret_cast<int (*)(std::int32_t)>(test_vst3_symbol("tvst_trigger_restart"))(flags);
}
inline void tvst_request_resize(std::int32_t w, std::int32_t h) {
    reinterpret_cast<void (*)(std::int32_t, std::int32_t)>(test_vst3_symbol("tvst_request_resize"))(w, h);
}

}  // namespace tessel::test
