// The speech client's runtime: the handles every speech stream needs (stored once, at application setup), the map
// of live streams by event and language, the TtsStream record they share, and the renewal of a stream's producer.
// The composition root owns one; the pipeline build acquires streams through it, the status command looks them up.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/app_handle.h"
#include "core/audio_error.h"
#include "account/auth_manager.h"
#include "core/expected.h"
#include "streams/incoming_stream_registry.h"
#include "net/tts/tts_clock.h"
#include "net/tts/tts_session_error.h"
#include "net/tts/tts_stream_status.h"
#include "net/tts/tts_ticket.h"

namespace tessel::net {

// The ticket request on behalf of the signed-in account: (trimmed event id, normalised language) in, a checked
// ticket or the request's failure out. The composition root binds it to the account manager.
using TtsTicketSource = std::function<boost::asio::awaitable<Expected<TtsStreamTicket, TtsSessionError>>(
    std::string event_id, std::string language)>;

// The ticket request of the signed-in account behind `manager`.
TtsTicketSource account_tts_tickets(account::SharedAuthManager manager);

// Where the speech client's sockets find their trusted roots.
struct TtsTransportConfig {
    // A PEM file of further trusted certificates, beside the system's; tests hand in their own test CA here.
    std::string extra_ca_file;
};

// Largest message and frame payload the speech client's sockets accept; a larger one is a read error.
inline constexpr std::size_t TTS_MAX_MESSAGE_BYTES = 262144;

// A uniform draw from 0 to 10000 inclusive, for the back-off's jitter.
using TtsJitterDraw = std::function<std::uint32_t()>;
// The calling thread's own generator.
std::uint32_t thread_jitter_draw();

// What the runtime runs on; tests put a stepped clock, their test CA and a seeded draw here.
struct TtsRuntimeOptions {
    std::shared_ptr<TtsClock> clock;  // none: the monotonic clock
    TtsTransportConfig transport;
    TtsJitterDraw draw;  // none: thread_jitter_draw
};

// What every stream's supervisor and sessions run on, shared by the runtime and its streams.
struct TtsStreamServices {
    boost::asio::any_io_executor executor;
    std::shared_ptr<TtsClock> clock;
    TtsTransportConfig transport;
    TtsJitterDraw draw;
};

// One event's speech in one language, shared by every tts node that plays it. Its lasting holder is its running
// supervisor; the stream map holds it weakly.
struct TtsStream {
    TtsStream(std::string event_id, std::string language, AppHandle app, TtsTicketSource tickets,
              std::shared_ptr<const TtsStreamServices> services);

    const std::string event_id;  // trimmed
    const std::string language;  // normalised
    const AppHandle app;
    const TtsTicketSource tickets;
    const std::shared_ptr<const TtsStreamServices> services;
    const std::shared_ptr<StreamDemand> demand;
    const std::shared_ptr<TtsOutputStats> stats;
    // The private registry the session pushes the speech into under the key "0"; the tts nodes attach to it.
    const std::shared_ptr<IncomingStreamRegistry> registry;
    TtsStatusCell status;
    // True while a supervisor is responsible for the stream.
    std::atomic<bool> started{false};

    std::uint64_t consumers() const { return demand->consumers(); }
};

// Discards what the producer `key` had queued by registering it again, with the stream's sources held silent
// meanwhile and told to forget their saved block.
void renew_stream_producer(IncomingStreamRegistry& registry, const std::string& key);

class TtsRuntime {
public:
    // Supervisors and sessions run on `executor` (the application's asynchronous run time).
    explicit TtsRuntime(boost::asio::any_io_executor executor, TtsRuntimeOptions options = {});
    ~TtsRuntime();
    TtsRuntime(const TtsRuntime&) = delete;
    TtsRuntime& operator=(const TtsRuntime&) = delete;

    // Stores the handles once; a second call changes nothing and fails with "TTS runtime was already initialized".
    Expected<bool, std::string> init_tts_runtime(AppHandle app, TtsTicketSource tickets);

    // The live stream of (trimmed event id, normalised language), made when there is none. Fails with
    // "TTS runtime is not initialized." (Stream), "TTS event is missing." or "TTS language is invalid."
    // (Validation), in that order. Never starts a supervisor.
    Expected<std::shared_ptr<TtsStream>, AudioError> acquire_tts_stream(const std::string& event_id,
                                                                        const std::string& language);
    // The status of the live stream of the pair, none when there is none.
    std::optional<TtsStreamStatus> find_tts_status(const std::string& event_id, const std::string& language);

private:
    struct Handles {
        AppHandle app;
        TtsTicketSource tickets;
    };

    std::shared_ptr<const TtsStreamServices> services_;
    std::mutex handles_mutex_;
    std::optional<Handles> handles_;
    std::mutex map_mutex_;
    std::map<std::pair<std::string, std::string>, std::weak_ptr<TtsStream>> streams_;
};

}  // namespace tessel::net
