// The one connect (see verified_connect.h). Each limited step races its limit; a limit that ends first cuts the
// step short by hand (closing or cancelling the socket), so the step ends at once whatever the TLS layer does with
// cancellation, and its own result is kept for the caller's wording.
#include "web/verified_connect.h"

#include <memory>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/use_tuple.h"
#include "web/tls_policy.h"

namespace tessel::web {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using ErrorCode = boost::system::error_code;

namespace {

using async::use_tuple;

using LookupResult = Expected<Addresses, ErrorCode>;

asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto waiting = timer.async_wait(use_tuple);
    co_await std::move(waiting);
}

// Whether the coroutine running this was told to stop (the step it raced has won).
asio::awaitable<bool> cancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// Waits out `limit`, then runs `interrupt` so the step this races ends at once.
template <typename Interrupt>
asio::awaitable<void> expire(asio::awaitable<void> limit, Interrupt interrupt) {
    co_await std::move(limit);
    auto stopped = cancelled();
    if (!co_await std::move(stopped)) interrupt();
}

template <typename T>
asio::awaitable<void> keep(asio::awaitable<T> step, std::optional<T>& result) {
    result.emplace(co_await std::move(step));
}

template <typename T>
struct Limited {
    T result;
    bool timed_out = false;
};

// Runs `step` against the target's limit for `which`; when the limit comes first, `interrupt` cuts the step short.
template <typename T, typename Interrupt>
asio::awaitable<Limited<T>> within_limit(const ConnectTarget& target, ConnectStep which, asio::awaitable<T> step,
                                         Interrupt interrupt) {
    if (!target.limit) {
        auto result = co_await std::move(step);
        co_return Limited<T>{std::move(result), false};
    }
    std::optional<T> result;
    // Each race is built before it is awaited: no temporary with a destructor spans the suspension (g++ 12 can
    // destroy such a temporary twice).
    auto racing = keep(std::move(step), result) || expire(target.limit(which), std::move(interrupt));
    auto raced = co_await std::move(racing);
    co_return Limited<T>{std::move(*result), raced.index() == 1};
}

asio::awaitable<LookupResult> system_lookup(std::string host, std::string port, tcp::resolver::flags flags) {
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto resolving = resolver.async_resolve(host, port, flags, use_tuple);
    auto [error, results] = co_await std::move(resolving);
    if (error) co_return Unexpected(error);
    Addresses addresses;
    for (const auto& entry : results) addresses.push_back(entry.endpoint());
    co_return addresses;
}

// A look-up that may be abandoned (the system resolver does not stop when asked): it runs as a task of its own and
// leaves its answer here.
struct Lookup {
    explicit Lookup(const asio::any_io_executor& executor) : done(executor, 1) {}
    asio::experimental::concurrent_channel<void(ErrorCode)> done;
    std::mutex mutex;
    std::optional<LookupResult> answer;
};

asio::awaitable<Expected<Addresses, ConnectFailure>> look_up(const ConnectTarget& target) {
    auto executor = co_await asio::this_coro::executor;
    auto lookup = std::make_shared<Lookup>(executor);
    asio::co_spawn(
        executor,
        [lookup, resolve = target.resolve, host = target.host, port = target.port,
         flags = target.lookup_flags]() -> asio::awaitable<void> {
            auto resolving = resolve ? resolve(host, port) : system_lookup(host, port, flags);
            auto answer = co_await std::move(resolving);
            {
                std::lock_guard hold(lookup->mutex);
                lookup->answer.emplace(std::move(answer));
            }
            lookup->done.try_send(ErrorCode{});
        },
        asio::detached);
    auto waiting = [](std::shared_ptr<Lookup> lookup) -> asio::awaitable<bool> {
        auto receiving = lookup->done.async_receive(use_tuple);
        co_await std::move(receiving);
        co_return true;
    };
    auto racing = within_limit(target, ConnectStep::Resolve, waiting(lookup), [] {});
    auto waited = co_await std::move(racing);
    std::lock_guard hold(lookup->mutex);
    if (waited.timed_out || !lookup->answer)
        co_return Unexpected(ConnectFailure{ConnectStep::Resolve, asio::error::timed_out, true, std::nullopt});
    if (!*lookup->answer)
        co_return Unexpected(ConnectFailure{ConnectStep::Resolve, lookup->answer->error(), false, std::nullopt});
    co_return std::move(**lookup->answer);
}

asio::awaitable<ErrorCode> connect_once(tcp::socket& socket, tcp::endpoint address) {
    auto connecting = socket.async_connect(address, use_tuple);
    auto [error] = co_await std::move(connecting);
    co_return error;
}

asio::awaitable<Expected<tcp::endpoint, ConnectFailure>> connect_to_first(tcp::socket& socket,
                                                                          const Addresses& addresses,
                                                                          const ConnectTarget& target) {
    std::optional<ConnectFailure> last;
    ErrorCode ignored;
    for (const auto& address : addresses) {
        if (target.ipv4_only && !address.address().is_v4()) continue;
        socket.close(ignored);  // a failed attempt's socket; the next attempt opens a fresh one
        auto racing = within_limit(target, ConnectStep::Connect, connect_once(socket, address), [&socket] {
            ErrorCode unused;
            socket.close(unused);
        });
        auto attempt = co_await std::move(racing);
        ErrorCode error = attempt.result;
        if (!error && !attempt.timed_out && target.no_delay) socket.set_option(tcp::no_delay(true), error);
        if (!error && !attempt.timed_out) co_return address;
        last = ConnectFailure{ConnectStep::Connect, error, attempt.timed_out, address};
    }
    socket.close(ignored);
    if (!last) co_return Unexpected(ConnectFailure{ConnectStep::Connect, asio::error::not_found, false, std::nullopt});
    co_return Unexpected(std::move(*last));
}

}  // namespace

StepLimit until(std::chrono::steady_clock::time_point deadline) {
    return [deadline](ConnectStep) { return sleep_until(deadline); };
}

asio::awaitable<Expected<tcp::endpoint, ConnectFailure>> connect_tcp(tcp::socket& socket, ConnectTarget target) {
    auto looking = look_up(target);
    auto addresses = co_await std::move(looking);
    if (!addresses) co_return Unexpected(std::move(addresses).error());
    auto connecting = connect_to_first(socket, *addresses, target);
    co_return co_await std::move(connecting);
}

asio::awaitable<Expected<tcp::endpoint, ConnectFailure>> connect_verified_tls(tcp::socket& socket, SSL* connection,
                                                                              TlsHandshake handshake,
                                                                              ConnectTarget target) {
    auto looking = look_up(target);
    auto addresses = co_await std::move(looking);
    if (!addresses) co_return Unexpected(std::move(addresses).error());
    if (!verify_host(connection, target.host))
        co_return Unexpected(
            ConnectFailure{ConnectStep::ServerName, asio::error::invalid_argument, false, std::nullopt});
    auto connecting = connect_to_first(socket, *addresses, target);
    auto connected = co_await std::move(connecting);
    if (!connected) co_return Unexpected(std::move(connected).error());
    auto racing = within_limit(target, ConnectStep::Handshake, handshake(), [&socket] {
        ErrorCode unused;
        socket.cancel(unused);
    });
    auto shaken = co_await std::move(racing);
    if (shaken.result || shaken.timed_out)
        co_return Unexpected(ConnectFailure{ConnectStep::Handshake, shaken.result, shaken.timed_out, *connected});
    co_return *connected;
}

}  // namespace tessel::web
