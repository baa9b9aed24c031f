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

inline void* test_fx_handle() {
    static void* lib = [] {
        void* handle = ::dlopen(test_fx_path().c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) throw std::runtime_error(::dlerror());
        return handle;
    }();
    return lib;
}

// A function the test plug-in exports for the tests.
template <typename F>
F* test_fx_function(const char* name) {
    return reinterpret_cast<F*>(::dlsym(test_fx_handle(), name));
}

inline test_fx_probe& test_fx() {
    static test_fx_probe* probe = test_fx_function<test_fx_probe*()>("test_fx_probe_get")();
    return *probe;
}

// While held, the plug-in's timer calls wait (at most 10 s) until released.
inline void test_fx_hold_timer(bool hold) { test_fx_function<void(int)>("test_fx_hold_timer")(hold ? 1 : 0); }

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
