// The installed plug-in host, set once by plug-in hosting at start-up and read by effect construction
// and live parameter updates on the audio thread.
#include "effects/plugin_host.h"

#include <atomic>

namespace tessel {
namespace {
std::atomic<PluginHost*> g_host{nullptr};
}  // namespace

void set_plugin_host(PluginHost* host) { g_host.store(host, std::memory_order_release); }
PluginHost* plugin_host() { return g_host.load(std::memory_order_acquire); }

}  // namespace tessel
