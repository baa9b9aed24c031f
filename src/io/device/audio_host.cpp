// The process-wide audio host slot, installed at start-up and read by the device code.
// Called by the application start-up (or a test fixture) and by everything that opens devices.
#include "io/device/audio_host.h"

#include "core/process_slot.h"

namespace tessel {
namespace {
ProcessSlot<AudioHost> g_host;
}  // namespace

void install_audio_host(std::shared_ptr<AudioHost> host) { g_host.install(std::move(host)); }

std::shared_ptr<AudioHost> audio_host() { return g_host.get(); }

}  // namespace tessel
