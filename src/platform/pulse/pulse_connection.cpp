// Connection set-up, bounded waits and error texts over libpulse's threaded main loop.
// Every PulseAudio object of the backend goes through here.
#include "platform/pulse/pulse_connection.h"

#include <pulse/rtclock.h>

namespace tessel::pulse {

// Connects to the sound server and turns libpulse's callback-driven operations into calls that
// wait. The main loop runs on its own thread; a caller holds its lock, starts an operation and
// sleeps in wait_until, which releases the lock so that callbacks can run and signal it. Waits end
// on success, on a failed context or on a timer. finish builds on wait_until, and run_success on
// finish. Context state changes also wake waiters and, once the connection has been ready, reach
// the failure handler.
DeviceError pulse_error(int code) {
    const char* text = pa_strerror(code);
    return DeviceError{text ? text : "unknown error", code};
}

// An early return destroys the half-built object, and the destructor copes with a missing loop or
// context.
Expected<std::unique_ptr<PulseConnection>, DeviceError> PulseConnection::open(const std::string& purpose) {
    std::unique_ptr<PulseConnection> self(new PulseConnection());
    self->loop_ = pa_threaded_mainloop_new();
    if (!self->loop_) return Unexpected(DeviceError{"cannot create the main loop", 0});
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Qova Tessel");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "qova-tessel");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ICON_NAME, "qova-tessel");
    self->context_ =
        pa_context_new_with_proplist(pa_threaded_mainloop_get_api(self->loop_), ("Qova Tessel " + purpose).c_str(), props);
    pa_proplist_free(props);
    if (!self->context_) return Unexpected(DeviceError{"cannot create the context", 0});
    // Installed before the loop thread starts, so no lock is needed yet and no state change is
    // missed.
    pa_context_set_state_callback(self->context_, &PulseConnection::on_context_state, self.get());
    if (pa_context_connect(self->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return Unexpected(pulse_error(pa_context_errno(self->context_)));
    }
    if (pa_threaded_mainloop_start(self->loop_) < 0) return Unexpected(DeviceError{"cannot start the main loop", 0});
    LoopLock lock(*self);
    PulseConnection* raw = self.get();
    // A refused connection ends this wait early: the state callback signals, and wait_until stops
    // when the context is no longer good.
    const bool ready = self->wait_until([raw] {
        const pa_context_state_t state = pa_context_get_state(raw->context_);
        return state == PA_CONTEXT_READY;
    });
    if (!ready) {
        // Built while the context still exists, as the error code is read from it.
        DeviceError error = self->error_or("connection to the sound server timed out");
        return Unexpected(error);
    }
    // From here on a lost context is reported to the failure handler; before, the failure is
    // simply the result of open.
    self->ready_ = true;
    return self;
}

PulseConnection::~PulseConnection() {
    if (loop_) {
        if (context_) {
            pa_threaded_mainloop_lock(loop_);
            // Cleared first, because disconnecting changes the state to terminated and would
            // otherwise be reported as a lost connection.
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_set_subscribe_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            context_ = nullptr;
            pa_threaded_mainloop_unlock(loop_);
        }
        // Must run without the loop lock and not on the loop thread, since it waits for that
        // thread to end.
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }
}

void PulseConnection::on_context_state(pa_context* context, void* self_ptr) {
    auto* self = static_cast<PulseConnection*>(self_ptr);
    const pa_context_state_t state = pa_context_get_state(context);
    if (self->ready_ && (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) && self->on_failure_) {
        self->on_failure_(self->error_or("connection to the sound server lost"));
    }
    pa_threaded_mainloop_signal(self->loop_, 0);
}

// The loop thread reads the handler, so set it with the lock held.
void PulseConnection::set_failure_handler(std::function<void(const DeviceError&)> handler) {
    on_failure_ = std::move(handler);
}

bool PulseConnection::context_good() const {
    const pa_context_state_t state = pa_context_get_state(context_);
    return state != PA_CONTEXT_FAILED && state != PA_CONTEXT_TERMINATED;
}

namespace {
struct TimerState {
    pa_threaded_mainloop* loop;
    bool expired = false;
};
void on_timer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
    auto* timer = static_cast<TimerState*>(userdata);
    timer->expired = true;
    pa_threaded_mainloop_signal(timer->loop, 0);
}
}  // namespace

// Must not be called on the loop thread, which would be waiting for itself. `done` is evaluated
// with the lock held.
bool PulseConnection::wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    if (done()) return true;
    TimerState timer{loop_};
    // Milliseconds to microseconds: 5000 becomes 5000000. The monotonic clock is unaffected by
    // changes to the system time.
    const pa_usec_t at = pa_rtclock_now() + static_cast<pa_usec_t>(timeout.count()) * 1000;
    pa_time_event* event = pa_context_rttime_new(context_, at, &on_timer, &timer);
    while (!done() && !timer.expired && context_good()) pa_threaded_mainloop_wait(loop_);
    // The timer points at a local variable, so it has to be freed before returning.
    if (event) pa_threaded_mainloop_get_api(loop_)->time_free(event);
    // Asked again, so a result that arrives together with the time-out still counts.
    return done();
}

bool PulseConnection::finish(pa_operation* operation) {
    if (!operation) return false;
    const bool done =
        wait_until([operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
    // Cancelling stops the callback from running later and writing to the caller's state, which
    // lives on its stack.
    if (!done) pa_operation_cancel(operation);
    // An operation can also stop running because it was cancelled, for instance when the
    // connection drops; that is not success.
    const bool ok = done && pa_operation_get_state(operation) == PA_OPERATION_DONE;
    pa_operation_unref(operation);
    return ok;
}

DeviceError PulseConnection::last_error() const { return pulse_error(pa_context_errno(context_)); }

DeviceError PulseConnection::error_or(const std::string& fallback) const {
    const int code = pa_context_errno(context_);
    // A time-out leaves no error code in the context, hence the fallback text.
    if (code == PA_OK) return DeviceError{fallback, 0};
    return pulse_error(code);
}

Expected<void, DeviceError> PulseConnection::run_success(
    const std::function<pa_operation*(pa_context_success_cb_t, void*)>& start) {
    struct State {
        PulseConnection* self;
        bool called = false;
        bool success = false;
    } state{this};
    auto callback = [](pa_context*, int success, void* userdata) {
        auto* s = static_cast<State*>(userdata);
        s->called = true;
        s->success = success != 0;
        s->self->signal();
    };
    pa_operation* operation = start(callback, &state);
    if (!operation) return Unexpected(last_error());
    // Time-out, lost connection and refusal by the server are told apart here and below only by
    // the context's error code.
    if (!finish(operation) || !state.called) return Unexpected(error_or("request to the sound server timed out"));
    if (!state.success) return Unexpected(error_or("request refused by the sound server"));
    return {};
}

}  // namespace tessel::pulse
