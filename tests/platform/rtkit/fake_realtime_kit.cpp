// The fake RealtimeKit daemon: one GDBus object on its own main-loop thread, recording what it is asked.
// Used by the rtkit broker tests; grants really apply SCHED_RR (as the daemon does) when this process may.
#include "platform/rtkit/fake_realtime_kit.h"

#include <gio/gio.h>
#include <sched.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

namespace tessel::test {

namespace {

constexpr const char* NAME = "org.freedesktop.RealtimeKit1";
constexpr const char* OBJECT = "/org/freedesktop/RealtimeKit1";
// GDBus checks incoming calls against this description before on_method runs, so the argument
// types here must agree with the format strings there: t is an unsigned 64-bit value and u an
// unsigned 32-bit one.
constexpr const char* INTROSPECTION = R"(<node>
  <interface name='org.freedesktop.RealtimeKit1'>
    <method name='MakeThreadRealtime'>
      <arg name='thread' type='t' direction='in'/><arg name='priority' type='u' direction='in'/>
    </method>
    <method name='MakeThreadRealtimeWithPID'>
      <arg name='process' type='t' direction='in'/><arg name='thread' type='t' direction='in'/>
      <arg name='priority' type='u' direction='in'/>
    </method>
    <property name='MaxRealtimePriority' type='i' access='read'/>
    <property name='MinNiceLevel' type='i' access='read'/>
    <property name='RTTimeUSecMax' type='x' access='read'/>
  </interface>
</node>)";

// Takes over the error and frees it, so the caller must not use the pointer afterwards. Null is
// accepted and gives a general text.
std::string take_error(GError* error) {
    std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
}

}  // namespace

// Owns everything the fake holds. start fills it step by step, and any early return there leaves
// the clean-up to the destructor, which therefore copes with a half-built state.
struct FakeRealtimeKit::State {
    Config config;
    GMainContext* context = nullptr;
    std::atomic<bool> stop{false};
    GDBusConnection* connection = nullptr;
    // Zero means that no object is registered, which is also what GDBus returns on failure.
    guint registration = 0;
    std::thread thread;
    // Guards calls and held, which the serving thread writes while a test may be reading calls.
    mutable std::mutex mutex;
    std::vector<Call> calls;
    // Requests left unanswered on purpose in silent mode; their callers wait until the destructor
    // answers them or their own timeout passes.
    std::vector<GDBusMethodInvocation*> held;

    // The thread is stopped first, so no handler can touch held or the connection while they are
    // taken down.
    ~State() {
        if (thread.joinable()) {
            stop.store(true);
            // The loop blocks inside the context while it is idle, so setting stop alone would not
            // end it and join would hang.
            g_main_context_wakeup(context);
            thread.join();
        }
        // An invocation must be completed to be released, and the reply needs the connection, so
        // this comes before the close.
        for (auto* invocation : held)
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "ending");
        if (connection) {
            if (registration) g_dbus_connection_unregister_object(connection, registration);
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        if (context) g_main_context_unref(context);
    }
};

namespace {

// Runs on the serving thread, because the object was registered with that thread's context as the
// default.
void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
               GDBusMethodInvocation* invocation, gpointer user) {
    auto* state = static_cast<FakeRealtimeKit::State*>(user);
    FakeRealtimeKit::Call call;
    guint64 thread_id = 0;
    guint32 priority = 0;
    // The two methods differ only in the leading process id, which is read to match the signature
    // and then not used.
    if (std::strcmp(method, "MakeThreadRealtimeWithPID") == 0) {
        guint64 process = 0;
        g_variant_get(parameters, "(ttu)", &process, &thread_id, &priority);
    } else {
        g_variant_get(parameters, "(tu)", &thread_id, &priority);
    }
    call.thread_id = thread_id;
    call.priority = priority;
    // Notes this process's realtime CPU limit at the moment of the request, so a test running in
    // the same process can see whether it was set before asking.
    getrlimit(RLIMIT_RTTIME, &call.rttime);
    // Held until the call is recorded at the end. The reply goes out earlier, but a test that has
    // its answer and then asks for calls() waits here and finds the entry.
    std::lock_guard lock(state->mutex);
    switch (state->config.answer) {
        case FakeRealtimeKit::Answer::grant: {
            sched_param param{};
            param.sched_priority = static_cast<int>(priority);
            // Linux accepts a thread id here, so only that thread changes. The reset flag keeps
            // its children from inheriting realtime scheduling. A failure is only noted in
            // applied; the caller is still told that the request was granted.
            call.applied = sched_setscheduler(static_cast<pid_t>(thread_id), SCHED_RR | SCHED_RESET_ON_FORK,
                                              &param) == 0;
            g_dbus_method_invocation_return_value(invocation, nullptr);
            break;
        }
        case FakeRealtimeKit::Answer::refuse:
            g_dbus_method_invocation_return_dbus_error(invocation, FakeRealtimeKit::REFUSAL,
                                                       "Operation not permitted");
            break;
        case FakeRealtimeKit::Answer::silent:
            state->held.push_back(invocation);
            break;
    }
    state->calls.push_back(call);
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                          GError** error, gpointer user) {
    const auto& config = static_cast<FakeRealtimeKit::State*>(user)->config;
    if (std::strcmp(property, "MaxRealtimePriority") == 0) return g_variant_new_int32(config.max_realtime_priority);
    if (std::strcmp(property, "MinNiceLevel") == 0) return g_variant_new_int32(-15);
    if (std::strcmp(property, "RTTimeUSecMax") == 0) return g_variant_new_int64(config.rttime_usec_max);
    // GDBus expects an error to be set whenever null is returned.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
}

// There is no setter because the description declares its properties as read-only.
const GDBusInterfaceVTable VTABLE = {on_method, on_get_property, nullptr, {}};

}  // namespace

FakeRealtimeKit::FakeRealtimeKit(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here, where State is complete, since unique_ptr needs the full type to destroy it.
FakeRealtimeKit::~FakeRealtimeKit() = default;

// Returns null on failure and puts the reason in why, which must not be null. The object is
// registered before the name is requested, so whoever sees the name finds the object behind it.
std::unique_ptr<FakeRealtimeKit> FakeRealtimeKit::start(const std::string& address, Config config,
                                                        std::string* why) {
    auto state = std::make_unique<State>();
    state->config = config;
    // A context of its own keeps the fake's calls away from the default main context, which a test
    // may not be running.
    state->context = g_main_context_new();
    GError* error = nullptr;
    state->connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!state->connection) {
        *why = "cannot connect: " + take_error(error);
        return nullptr;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(INTROSPECTION, &error);
    if (!node) {
        *why = "bad introspection: " + take_error(error);
        return nullptr;
    }
    // Calls are dispatched to the context that is the thread default when the object is registered.
    g_main_context_push_thread_default(state->context);
    // The handlers get the raw State pointer. It stays valid because only the unique_ptr is moved
    // later, not the State itself.
    state->registration = g_dbus_connection_register_object(state->connection, OBJECT, node->interfaces[0], &VTABLE,
                                                            state.get(), nullptr, &error);
    g_main_context_pop_thread_default(state->context);
    // The registration keeps its own reference to the interface description, so the parsed tree
    // can go.
    g_dbus_node_info_unref(node);
    if (!state->registration) {
        *why = "cannot register: " + take_error(error);
        return nullptr;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        state->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", NAME, 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, &error);
    if (!reply) {
        *why = "cannot take the name: " + take_error(error);
        return nullptr;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    // The bus answers 1 when the caller becomes the owner. With queueing ruled out, a name held by
    // someone else gives 3, and the text reads "the name is taken (3)".
    if (result != 1) {
        *why = "the name is taken (" + std::to_string(result) + ")";
        return nullptr;
    }
    // Taken before state is moved from below, since the thread cannot go through the unique_ptr.
    // Calls that arrive before the thread runs wait in the context.
    State* serving = state.get();
    state->thread = std::thread([serving] {
        g_main_context_push_thread_default(serving->context);
        while (!serving->stop.load()) g_main_context_iteration(serving->context, TRUE);
        g_main_context_pop_thread_default(serving->context);
    });
    return std::unique_ptr<FakeRealtimeKit>(new FakeRealtimeKit(std::move(state)));
}

// Returns a copy made under the lock, so the caller can walk through it while further calls are
// recorded.
std::vector<FakeRealtimeKit::Call> FakeRealtimeKit::calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
}

}  // namespace tessel::test
