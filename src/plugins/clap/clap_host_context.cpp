// The CLAP host callbacks. Work happens on the UI main thread; a request from another thread only sets a flag
// or logs. Timers and descriptors are released before a plug-in call runs, so a plug-in may change them from
// inside on_timer, on_fd or on_main_thread.
#include "plugins/clap/clap_host_context.h"

#include <cassert>
#include <cstring>

#include "core/log.h"
#include "plugins/clap/abi/gui.h"
#include "plugins/clap/abi/state.h"
#include "plugins/clap/abi/timer_support.h"
#include "plugins/clap/clap_log.h"

namespace tessel {
namespace {

// Every callback answers with the failure value when the host object carries no context.
template <typename R, typename F>
R with_context(const clap_abi::Host* host, R failure, F f) {
    // The context is recovered from the host pointer alone, as these callbacks are plain C
    // functions that can capture nothing.
    ClapHostContext* ctx = ClapHostContext::from(host);
    return ctx ? f(*ctx) : failure;
}

// The entries follow the member order of HostGui. Of the five, only the resize request reaches the
// context; show and hide answer true and change nothing.
const clap_abi::HostGui HOST_GUI{
    [](const clap_abi::Host*) {},
    [](const clap_abi::Host* h, std::uint32_t w, std::uint32_t hh) {
        return with_context(h, false, [&](ClapHostContext& c) { return c.request_resize(w, hh); });
    },
    [](const clap_abi::Host*) { return true; },
    [](const clap_abi::Host*) { return true; },
    [](const clap_abi::Host*, bool) {},
};

const clap_abi::HostTimerSupport HOST_TIMERS{
    [](const clap_abi::Host* h, std::uint32_t period_ms, std::uint32_t* id) {
        return with_context(h, false, [&](ClapHostContext& c) { return c.register_timer(period_ms, id); });
    },
    [](const clap_abi::Host* h, std::uint32_t id) {
        return with_context(h, false, [&](ClapHostContext& c) { return c.unregister_timer(id); });
    },
};

// The host does not track unsaved plug-in state: state is read only when asked for.
const clap_abi::HostState HOST_STATE{[](const clap_abi::Host*) {}};

const clap_abi::HostPosixFdSupport HOST_FDS{
    [](const clap_abi::Host* h, int fd, std::uint32_t flags) {
        return with_context(h, false, [&](ClapHostContext& c) { return c.register_fd(fd, flags); });
    },
    [](const clap_abi::Host* h, int fd, std::uint32_t flags) {
        return with_context(h, false, [&](ClapHostContext& c) { return c.modify_fd(fd, flags); });
    },
    [](const clap_abi::Host* h, int fd) {
        return with_context(h, false, [&](ClapHostContext& c) { return c.unregister_fd(fd); });
    },
};

// The tables returned are constants with static storage, so a plug-in may keep the pointer. An
// unknown id gives null, which tells the plug-in that the host lacks the extension.
const void* host_get_extension(const clap_abi::Host* host, const char* id) {
    if (!host || !id) return nullptr;
    if (std::strcmp(id, clap_abi::EXT_GUI) == 0) return &HOST_GUI;
    if (std::strcmp(id, clap_abi::EXT_TIMER_SUPPORT) == 0) return &HOST_TIMERS;
    if (std::strcmp(id, clap_abi::EXT_STATE) == 0) return &HOST_STATE;
    if (std::strcmp(id, clap_abi::EXT_POSIX_FD_SUPPORT) == 0) return &HOST_FDS;
    return nullptr;
}

}  // namespace

ClapHostContext::ClapHostContext(const ClapHostIdentity& identity, std::string node_id, MainLoop* loop,
                                 PluginEditorWindows* windows)
    : node_id_(std::move(node_id)), loop_(loop), windows_(windows) {
    host_.clap_version = clap_abi::HOST_VERSION;
    // The context's own address goes to the plug-in, so this object must stay where it is while
    // the plug-in can call back.
    host_.host_data = this;
    // Only pointers into `identity` are kept. Its strings must outlive this object and stay
    // unchanged.
    host_.name = identity.name.c_str();
    host_.vendor = identity.vendor.c_str();
    host_.url = identity.url.c_str();
    host_.version = identity.version.c_str();
    host_.get_extension = host_get_extension;
    host_.request_restart = [](const clap_abi::Host* h) {
        // The 0 is a dummy result: with_context must return some value, while this callback
        // returns none.
        with_context(h, 0, [](ClapHostContext& c) {
            c.request_restart();
            return 0;
        });
    };
    host_.request_process = [](const clap_abi::Host*) {};
    host_.request_callback = [](const clap_abi::Host* h) {
        with_context(h, 0, [](ClapHostContext& c) {
            c.request_callback();
            return 0;
        });
    };
    due_.reserve(8);
}

ClapHostContext::~ClapHostContext() {
    // The watch callbacks capture `this`, so each one still registered must leave the loop before
    // the object goes.
    if (loop_)
        for (const auto& [fd, watch] : fd_watches_) loop_->unwatch_fd(watch);
}

ClapHostContext* ClapHostContext::from(const clap_abi::Host* host) {
    return host ? static_cast<ClapHostContext*>(host->host_data) : nullptr;
}

void ClapHostContext::request_restart() {
    log::warn(CLAP_HOST_TARGET, "plugin requested a restart; not implemented", {log::field("node_id", node_id_)});
}

bool ClapHostContext::request_resize(std::uint32_t width, std::uint32_t height) {
    // Both bounds count as valid: 100 x 8000 is passed on, 99 x 500 is dropped. The plug-in is
    // answered true in either case.
    const auto in_range = [](std::uint32_t v) { return v >= 100 && v <= 8000; };
    if (in_range(width) && in_range(height) && windows_) windows_->request_resize(node_id_, width, height);
    return true;
}

bool ClapHostContext::register_timer(std::uint32_t period_ms, std::uint32_t* id) {
    // The timer set must not change while run_main_thread_work is collecting due timers from it;
    // the flag marks that span.
    assert(!timers_borrowed_);
    const std::uint32_t made = timers_.add(period_ms, ClapTimerSet::Clock::now());
    if (id) *id = made;
    return true;
}

bool ClapHostContext::unregister_timer(std::uint32_t id) {
    assert(!timers_borrowed_);
    timers_.remove(id);
    return true;
}

bool ClapHostContext::register_fd(int fd, std::uint32_t flags) {
    // A descriptor can be watched once: a second registration is refused, and changing its flags
    // goes through modify_fd.
    if (!loop_ || fd < 0 || fd_watches_.contains(fd)) return false;
    const std::uint64_t watch = loop_->watch_fd(fd, flags, [this](int f, std::uint32_t ev) { fd_ready(f, ev); });
    // A watch id of 0 means the loop refused, so nothing is recorded.
    if (watch == 0) return false;
    fd_watches_.emplace(fd, watch);
    return true;
}

bool ClapHostContext::modify_fd(int fd, std::uint32_t flags) {
    const auto it = fd_watches_.find(fd);
    if (it == fd_watches_.end()) return false;
    // Needs no test of loop_: an entry in the map proves that register_fd succeeded, which takes a
    // loop.
    loop_->unwatch_fd(it->second);
    // The entry has to go before registering again, or register_fd would refuse the descriptor as
    // known. If the new registration fails, the descriptor stays unwatched and the answer is
    // false.
    fd_watches_.erase(it);
    return register_fd(fd, flags);
}

bool ClapHostContext::unregister_fd(int fd) {
    const auto it = fd_watches_.find(fd);
    if (it == fd_watches_.end()) return false;
    loop_->unwatch_fd(it->second);
    fd_watches_.erase(it);
    return true;
}

void ClapHostContext::fd_ready(int fd, std::uint32_t events) {
    // An event can arrive before the plug-in is attached; it is then dropped.
    if (!plugin_ || !plugin_->get_extension) return;
    const auto* ext =
        static_cast<const clap_abi::PluginPosixFdSupport*>(plugin_->get_extension(plugin_, clap_abi::EXT_POSIX_FD_SUPPORT));
    if (ext && ext->on_fd) ext->on_fd(plugin_, fd, events);
}

void ClapHostContext::run_main_thread_work(ClapTimerSet::Clock::time_point now) {
    // Leaves before the request flag is cleared, so a callback requested while no plug-in is
    // attached stays pending for a later pass.
    if (!plugin_) return;
    // The flag is cleared before the call, so a new request made inside on_main_thread survives to
    // the next pass. Several requests before one pass lead to a single call.
    if (callback_requested_.exchange(false, std::memory_order_acq_rel) && plugin_->on_main_thread)
        plugin_->on_main_thread(plugin_);
    // The member vector is reused from pass to pass, keeping its capacity.
    due_.clear();
    timers_borrowed_ = true;
    timers_.take_due(now, due_);
    // Released before any on_timer call, since the plug-in may add or remove timers from there and
    // would otherwise trip the assertions.
    timers_borrowed_ = false;
    // Most work ends here when nothing is due, without asking the plug-in for its extension.
    if (due_.empty()) return;
    const auto* ext = plugin_->get_extension
                          ? static_cast<const clap_abi::PluginTimerSupport*>(
                                plugin_->get_extension(plugin_, clap_abi::EXT_TIMER_SUPPORT))
                          : nullptr;
    if (!ext || !ext->on_timer) return;
    // A copy: on_timer may register timers, and a nested tick must not see a half-walked list.
    const std::vector<std::uint32_t> due = due_;
    for (const std::uint32_t id : due) ext->on_timer(plugin_, id);
}

}  // namespace tessel
