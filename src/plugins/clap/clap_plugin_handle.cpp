// Release of a CLAP plug-in: stop processing if a node left it started, deactivate, destroy, then drop the host
// object and the entry share (the library stays loaded while the registry's loaded entries hold it).
#include "plugins/clap/clap_plugin_handle.h"

namespace tessel {

ClapPluginHandle::ClapPluginHandle(std::shared_ptr<ClapEntryRef> entry, std::unique_ptr<ClapHostContext> host,
                                   const clap_abi::Plugin* plugin)
    : entry_(std::move(entry)), host_(std::move(host)), plugin_(plugin) {
    host_->set_plugin(plugin_);
}

ClapPluginHandle::~ClapPluginHandle() {
    if (processing.load(std::memory_order_acquire) && plugin_->stop_processing) plugin_->stop_processing(plugin_);
    if (active && plugin_->deactivate) plugin_->deactivate(plugin_);
    if (plugin_->destroy) plugin_->destroy(plugin_);
    host_->set_plugin(nullptr);
    host_.reset();
    entry_.reset();
}

}  // namespace tessel
