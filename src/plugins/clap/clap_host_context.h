// The host object one CLAP instance is created with, and how its callbacks are answered: the host identity, the
// "clap.gui", "clap.timer-support", "clap.state" and "clap.posix-fd-support" host extensions, main-thread callback
// requests, and the per-tick main-thread work. Owned by the instance's plug-in handle; used on the UI main thread
// except request_callback and request_restart, which may come from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "plugins/clap/abi/host.h"
#include "plugins/clap/abi/plugin.h"
#include "plugins/clap/clap_timer_set.h"
#include "plugins/plugin_editor_window.h"
#include "core/app_version.h"
#include "core/main_loop.h"

namespace tessel {

// What the host says about itself to every plug-in.
struct ClapHostIdentity {
    std::string name{APP_PRODUCT_NAME};
    std::string vendor = "Qova";
    std::string url;  // the maker's web application, a deployment setting
    std::string version{APP_VERSION};
};

class ClapHostContext {
public:
    // `identity` must outlive the context; `loop` and `windows` may be null (no fd watches, no editor windows).
    ClapHostContext(const ClapHostIdentity& identity, std::string node_id, MainLoop* loop,
                    PluginEditorWindows* windows);
    ~ClapHostContext();
    ClapHostContext(const ClapHostContext&) = delete;
    ClapHostContext& operator=(const ClapHostContext&) = delete;

    const clap_abi::Host* host() const { return &host_; }
    const std::string& node_id() const { return node_id_; }
    // The plug-in the callbacks act on, set once it exists.
    void set_plugin(const clap_abi::Plugin* plugin) { plugin_ = plugin; }

    // UI main thread: a requested on_main_thread call, then the due timers' on_timer calls, at `now`.
    void run_main_thread_work(ClapTimerSet::Clock::time_point now);

    ClapTimerSet& timers() { return timers_; }
    std::size_t watched_fds() const { return fd_watches_.size(); }

    // The host callbacks, reached through the host object's host_data.
    static ClapHostContext* from(const clap_abi::Host* host);
    void request_callback() { callback_requested_.store(true, std::memory_order_release); }
    void request_restart();
    bool request_resize(std::uint32_t width, std::uint32_t height);
    bool register_timer(std::uint32_t period_ms, std::uint32_t* id);
    bool unregister_timer(std::uint32_t id);
    bool register_fd(int fd, std::uint32_t flags);
    bool modify_fd(int fd, std::uint32_t flags);
    bool unregister_fd(int fd);

private:
    void fd_ready(int fd, std::uint32_t events);

    clap_abi::Host host_{};
    std::string node_id_;
    MainLoop* loop_;
    PluginEditorWindows* windows_;
    const clap_abi::Plugin* plugin_ = nullptr;
    std::atomic<bool> callback_requested_{false};
    ClapTimerSet timers_;
    bool timers_borrowed_ = false;
    std::vector<std::uint32_t> due_;
    std::map<int, std::uint64_t> fd_watches_;
};

}  // namespace tessel
