// The speech client's runtime and stream acquisition (see tts_runtime.h).
#include "net/tts/tts_runtime.h"

#include "core/normalize_language_tag.h"
#include "core/white_space.h"
#include "net/tts/tts_ticket_request.h"
#include "streams/stream_jitter_settings.h"

namespace tessel::net {

namespace {

// Creates speech streams on request and shares each one among its callers. Two locks guard two
// things: the handles, stored once at setup, and a map of weak pointers keyed by trimmed event id
// and normalised language. An acquisition copies the handles, cleans the key, then returns the
// live stream or builds one around a private registry.
constexpr std::uint32_t TTS_SOURCE_RATE = 24000;

std::shared_ptr<IncomingStreamRegistry> new_speech_registry(const std::shared_ptr<StreamDemand>& demand,
                                                            const std::shared_ptr<TtsOutputStats>& stats) {
    StreamRegistryCells cells;
    // The stream keeps the same demand object, so consumers counted through these cells are what
    // TtsStream::consumers() reports.
    cells.demand = demand;
    cells.stats = stats;
    cells.hold = std::make_shared<std::atomic<bool>>(false);
    cells.generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto registry = std::make_shared<IncomingStreamRegistry>(TTS_STREAM_JITTER, TTS_SOURCE_RATE, std::move(cells));
    (void)registry->register_stream_producer("0", 0);
    return registry;
}

}  // namespace

TtsTicketSource account_tts_tickets(account::SharedAuthManager manager) {
    // The coroutine reads `manager` from the closure, not from its own frame, so the
    // TtsTicketSource that was called must outlive the returned awaitable. The strings are
    // parameters by value and live in the frame.
    return [manager = std::move(manager)](std::string event_id, std::string language)
               -> boost::asio::awaitable<Expected<TtsStreamTicket, TtsSessionError>> {
        auto request = request_tts_ticket(manager, std::move(event_id), std::move(language));
        co_return co_await std::move(request);
    };
}

std::uint32_t thread_jitter_draw() {
    thread_local std::mt19937 generator{std::random_device{}()};
    return std::uniform_int_distribution<std::uint32_t>(0, 10000)(generator);
}

// Members initialise in the order of their declaration: demand and stats must stay declared before
// registry, and the fields that status takes before status.
TtsStream::TtsStream(std::string event_id_, std::string language_, AppHandle app_, TtsTicketSource tickets_,
                     std::shared_ptr<const TtsStreamServices> services_)
    : event_id(std::move(event_id_)),
      language(std::move(language_)),
      app(std::move(app_)),
      tickets(std::move(tickets_)),
      services(std::move(services_)),
      demand(std::make_shared<StreamDemand>()),
      stats(std::make_shared<TtsOutputStats>()),
      registry(new_speech_registry(demand, stats)),
      status(event_id, language, stats, app) {}

void renew_stream_producer(IncomingStreamRegistry& registry, const std::string& key) {
    const auto& cells = registry.cells();
    // Hold goes up before the registration and down only after the generation step. Lowering it
    // earlier would let a source resume while it still sees the old generation.
    if (cells.hold) cells.hold->store(true);
    (void)registry.register_stream_producer(key, 0);
    if (cells.generation) cells.generation->fetch_add(1);
    if (cells.hold) cells.hold->store(false);
}

TtsRuntime::TtsRuntime(boost::asio::any_io_executor executor, TtsRuntimeOptions options) {
    auto services = std::make_shared<TtsStreamServices>();
    services->executor = std::move(executor);
    services->clock = options.clock ? std::move(options.clock) : steady_tts_clock();
    services->transport = std::move(options.transport);
    services->draw = options.draw ? std::move(options.draw) : TtsJitterDraw(thread_jitter_draw);
    services_ = std::move(services);
}

TtsRuntime::~TtsRuntime() = default;

Expected<bool, std::string> TtsRuntime::init_tts_runtime(AppHandle app, TtsTicketSource tickets) {
    std::lock_guard lock(handles_mutex_);
    if (handles_) return Unexpected(std::string("TTS runtime was already initialized"));
    handles_ = Handles{std::move(app), std::move(tickets)};
    return true;
}

Expected<std::shared_ptr<TtsStream>, AudioError> TtsRuntime::acquire_tts_stream(const std::string& event_id,
                                                                                const std::string& language) {
    // The copy lets the handles' lock go before the map's lock is taken, so the two are never held
    // together here.
    std::optional<Handles> handles;
    {
        std::lock_guard lock(handles_mutex_);
        handles = handles_;
    }
    if (!handles) return Unexpected(AudioError::stream("TTS runtime is not initialized."));
    const std::string event(trim_white_space(event_id));
    if (event.empty()) return Unexpected(AudioError::validation("TTS event is missing."));
    const auto tag = normalize_language_tag(language);
    if (!tag) return Unexpected(AudioError::validation("TTS language is invalid."));

    std::lock_guard lock(map_mutex_);
    // Sweeping at each acquisition keeps entries of ended streams from piling up.
    std::erase_if(streams_, [](const auto& entry) { return entry.second.expired(); });
    const auto key = std::make_pair(event, *tag);
    // One lock spans lookup and insertion, so two callers asking for " e1 " and "e1" in the same
    // language get one stream. An entry can still expire after the sweep; it is then overwritten
    // below.
    if (auto it = streams_.find(key); it != streams_.end())
        if (auto live = it->second.lock()) return live;
    auto stream = std::make_shared<TtsStream>(event, *tag, handles->app, handles->tickets, services_);
    streams_[key] = stream;
    return stream;
}

std::optional<TtsStreamStatus> TtsRuntime::find_tts_status(const std::string& event_id, const std::string& language) {
    const auto tag = normalize_language_tag(language);
    if (!tag) return std::nullopt;
    const std::string event(trim_white_space(event_id));
    std::shared_ptr<TtsStream> stream;
    {
        std::lock_guard lock(map_mutex_);
        auto it = streams_.find(std::make_pair(event, *tag));
        if (it == streams_.end()) return std::nullopt;
        stream = it->second.lock();
    }
    if (!stream) return std::nullopt;
    // Read after the map lock is released; the shared pointer keeps the stream alive meanwhile.
    return stream->status.snapshot();
}

}  // namespace tessel::net
