// The rtkit client: reads the daemon's limits, caps the process's real-time CPU time as the daemon requires,
// then asks it to make the calling thread real-time. Every D-Bus call shares one deadline.
#include "platform/rtkit/rtkit_broker.h"

#include <gio/gio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace tessel {

namespace {

// Asks a D-Bus daemon to give the calling thread real-time priority. open_rtkit_broker makes the
// connection and returns a broker even when that fails, with the error text stored for later
// requests. A request reads two properties, lowers the process's RLIMIT_RTTIME to fit and only
// then sends the grant call; the order matters because the daemon checks the limit. All three
// calls go through call(), which gives each one the time left until a common deadline.
constexpr const char* SERVICE = "org.freedesktop.RealtimeKit1";
constexpr const char* OBJECT = "/org/freedesktop/RealtimeKit1";
constexpr const char* INTERFACE = "org.freedesktop.RealtimeKit1";

using Clock = std::chrono::steady_clock;
using VariantPtr = std::unique_ptr<GVariant, decltype(&g_variant_unref)>;

// Takes ownership of the error and frees it, so the caller's pointer must not be used afterwards.
// The text is copied out first.
std::string take_error(GError* error) {
    std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
}

class RtkitBroker final : public RealtimeBroker {
public:
    RtkitBroker(GDBusConnection* connection, std::string connect_error, std::chrono::milliseconds timeout)
        : connection_(connection), connect_error_(std::move(connect_error)), timeout_(timeout) {}

    // The connection was opened for this broker alone and is not GLib's shared bus connection, so
    // closing it disturbs no other user in the process.
    ~RtkitBroker() override {
        if (!connection_) return;
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }

    // The broker owns one reference to the connection; a copy would release it a second time.
    RtkitBroker(const RtkitBroker&) = delete;
    RtkitBroker& operator=(const RtkitBroker&) = delete;

    // Must run on the thread that is to become real-time, since the request carries that thread's
    // own id. Returns the priority asked for from the daemon, which can be lower than the
    // argument.
    Expected<int, std::string> make_current_thread_realtime(int priority) override {
        if (!connection_) return Unexpected("rtkit: " + connect_error_);
        // Fixed once for the whole request: with a timeout of 500 ms, a first property read that
        // takes 120 ms leaves 380 ms for the rest.
        const auto deadline = Clock::now() + timeout_;
        auto max_priority = integer_property("MaxRealtimePriority", deadline);
        if (!max_priority) return Unexpected(std::move(max_priority).error());
        if (*max_priority < 1)
            return Unexpected("rtkit: no real-time priority allowed (MaxRealtimePriority " +
                              std::to_string(*max_priority) + ")");
        // With a daemon maximum of 20, a request for 50 becomes 20 and a request for 10 stays 10.
        // The result is no larger than priority, so it fits an int.
        const int granted = static_cast<int>(std::min<std::int64_t>(priority, *max_priority));

        // The daemon refuses processes whose real-time CPU time is not capped at its own limit.
        auto rttime_max = integer_property("RTTimeUSecMax", deadline);
        if (!rttime_max) return Unexpected(std::move(rttime_max).error());
        if (*rttime_max < 1)
            return Unexpected("rtkit: unusable RTTimeUSecMax " + std::to_string(*rttime_max));
        rlimit limit{};
        if (getrlimit(RLIMIT_RTTIME, &limit) != 0)
            return Unexpected(std::string("rtkit: cannot read RLIMIT_RTTIME: ") + std::strerror(errno));
        // Limits are only ever lowered, since raising the hard limit needs privileges.
        // RLIM_INFINITY is the largest rlim_t, so an unlimited process gets the daemon's value,
        // while a limit already below it stays. Both are in microseconds.
        limit.rlim_max = std::min(limit.rlim_max, static_cast<rlim_t>(*rttime_max));
        // The soft limit may not exceed the hard one, or setrlimit fails. The cap covers the whole
        // process and stays in place even if the grant below is refused.
        limit.rlim_cur = std::min(limit.rlim_cur, limit.rlim_max);
        if (setrlimit(RLIMIT_RTTIME, &limit) != 0)
            return Unexpected(std::string("rtkit: cannot set RLIMIT_RTTIME: ") + std::strerror(errno));

        // The casts must match the format "(tu)", a 64-bit and a 32-bit unsigned value, because
        // g_variant_new reads them as variadic arguments.
        auto reply = call(INTERFACE, "MakeThreadRealtime",
                          g_variant_new("(tu)", static_cast<guint64>(gettid()), static_cast<guint32>(granted)),
                          G_VARIANT_TYPE_UNIT, deadline);
        if (!reply) return Unexpected(std::move(reply).error());
        return granted;
    }

private:
    // One call with whatever is left of the deadline; `args` is consumed.
    Expected<VariantPtr, std::string> call(const char* interface, const char* method, GVariant* args,
                                           const GVariantType* reply_type, Clock::time_point deadline) {
        // Rounded down to whole milliseconds, so less than 1 ms left counts as expired. A spent
        // deadline must not reach GDBus, where a timeout of -1 selects the default timeout.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            // The arguments arrive as a floating reference that the D-Bus call would have
            // consumed; without that call they are sunk and released here.
            g_variant_unref(g_variant_ref_sink(args));
            return Unexpected("rtkit: no answer within " + std::to_string(timeout_.count()) + " ms");
        }
        GError* error = nullptr;
        // With NO_AUTO_START the bus does not launch the daemon for this call, so it fails if the
        // daemon is not running. A reply of another type than reply_type also comes back as an
        // error.
        GVariant* reply = g_dbus_connection_call_sync(connection_, SERVICE, OBJECT, interface, method, args,
                                                      reply_type, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                      static_cast<gint>(left), nullptr, &error);
        if (!reply) return Unexpected(std::string("rtkit: ") + method + ": " + take_error(error));
        return VariantPtr(reply, &g_variant_unref);
    }

    // Properties.Get wraps its value in a variant, hence the reply "(v)" and the unboxing. Both
    // 32-bit and 64-bit signed integers are accepted and widened to 64 bits; another type is an
    // error that names it.
    Expected<std::int64_t, std::string> integer_property(const char* name, Clock::time_point deadline) {
        auto reply = call("org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", INTERFACE, name),
                          G_VARIANT_TYPE("(v)"), deadline);
        if (!reply) return Unexpected(std::move(reply).error());
        GVariant* boxed = nullptr;
        g_variant_get(reply->get(), "(v)", &boxed);
        // g_variant_get handed out a new reference to the inner value; this releases it on each of
        // the returns below.
        VariantPtr value(boxed, &g_variant_unref);
        if (g_variant_is_of_type(boxed, G_VARIANT_TYPE_INT32)) return std::int64_t{g_variant_get_int32(boxed)};
        if (g_variant_is_of_type(boxed, G_VARIANT_TYPE_INT64)) return std::int64_t{g_variant_get_int64(boxed)};
        return Unexpected(std::string("rtkit: property ") + name + " has type " + g_variant_get_type_string(boxed));
    }

    // Null when connecting failed; connect_error_ then holds the reason.
    GDBusConnection* connection_;
    std::string connect_error_;
    std::chrono::milliseconds timeout_;
};

}  // namespace

std::shared_ptr<RealtimeBroker> open_rtkit_broker(const RtkitOptions& options) {
    GError* error = nullptr;
    std::string address = options.bus_address;
    if (address.empty()) {
        gchar* system = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
        if (!system)
            return std::make_shared<RtkitBroker>(nullptr, "no system bus: " + take_error(error), options.timeout);
        address = system;
        g_free(system);
    }
    // The message bus flag makes GDBus register with the bus, which is needed before calls can be
    // routed to a service by name.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection)
        return std::make_shared<RtkitBroker>(nullptr, "cannot connect to the bus: " + take_error(error),
                                             options.timeout);
    // With exit-on-close set, GDBus would end the process when the bus goes away; here a lost bus
    // only makes later requests fail.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    return std::make_shared<RtkitBroker>(connection, std::string(), options.timeout);
}

}  // namespace tessel
