// The process-wide audio host slot, installed at start-up and read by the device code.
// Called by the application start-up (or a test fixture) and by everything that opens devices.
#include "io/device/audio_host.h"

#include <mutex>

namespace tessel {
namespace {
std::mutex g_host_mutex;
std::shared_ptr<AudioHost> g_host;
}  // namespace

void install_audio_host(std::shared_ptr<AudioHost> host) {
    std::lock_guard lock(g_host_mutex);
    g_host = std::move(host);
}

std::shared_ptr<AudioHost> audio_host() {
    std::lock_guard lock(g_host_mutex);
    return g_host;
}

}  // namespace tessel
