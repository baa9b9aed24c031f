// The test CLAP plug-in as the tests see it: its built path and its probe, read through the tests' own dlopen
// handle (kept for the whole run, so the library and its counters stay put while hosts load and release it).
#pragma once

#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

extern "C" {
#include "plugins/fixtures/test_fx_probe.h"
}

namespace tessel::test {

inline const std::string& test_fx_path() {
    static const std::string path = std::filesystem::canonical(TEST_FX_CLAP_PATH).string();
    return path;
}

inline std::string test_fx_folder() { return std::filesystem::path(test_fx_path()).parent_path().string(); }

inline test_fx_probe& test_fx() {
    static test_fx_probe* probe = [] {
        void* lib = ::dlopen(test_fx_path().c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib) throw std::runtime_error(::dlerror());
        auto get = reinterpret_cast<test_fx_probe* (*)()>(::dlsym(lib, "test_fx_probe_get"));
        return get();
    }();
    return *probe;
}

// One probe field, read atomically.
template <typename T>
T probe_value(T test_fx_probe::*field) {
    return std::atomic_ref<T>(test_fx().*field).load();
}

inline std::uint64_t this_thread_probe_id() { return static_cast<std::uint64_t>(::pthread_self()); }

// The probe's form of a thread id: std::thread::id holds the pthread_t on this platform.
inline std::uint64_t thread_probe_id(std::thread::id id) {
    static_assert(sizeof(std::thread::id) == sizeof(std::uint64_t));
    std::uint64_t out;
    std::memcpy(&out, &id, sizeof(out));
    return out;
}

}  // namespace tessel::test
