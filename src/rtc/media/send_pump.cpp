// The send pump. The rings are drained under their lock; conversion, encoding and fan-out run after it, over the
// peer map's snapshot: the map's lock is taken only when the pump may end.
#include "rtc/media/send_pump.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/log.h"
#include "rtc/log_targets.h"
#include "rtc/media/peer_sender.h"
#include "rtc/session/webrtc_session.h"
#include "rtc/stack/peer_connection.h"

namespace tessel::rtc {

namespace {

using boost::asio::awaitable;

constexpr std::size_t CONVERTER_CHUNK = 256;
constexpr std::uint32_t NETWORK_RATE = 48000;

}  // namespace

void SendPumpTick::ensure_rate(Channel& channel, std::uint32_t rate) {
    if (rate == channel.input_rate) return;
    channel.input_rate = rate;
    channel.converter.reset();
    if (rate != NETWORK_RATE) {
        auto made = new_sinc_resampler(rate, NETWORK_RATE, CONVERTER_CHUNK, 1);
        if (made)
            channel.converter.emplace(std::move(*made));
        else
            log::warn(TASKS_LOG_TARGET, "encode resampler init failed", {log::field("error", made.error().display())});
    }
    // Samples buffered at the old rate would play at the wrong speed.
    channel.pending.clear();
    channel.converted.clear();
}

void SendPumpTick::convert_pending(Channel& channel) {
    if (!channel.converter) {
        channel.converted.insert(channel.converted.end(), channel.pending.begin(), channel.pending.end());
        channel.pending.clear();
        return;
    }
    std::size_t used = 0;
    while (channel.pending.size() - used >= CONVERTER_CHUNK) {
        const std::span<const float> chunk(channel.pending.data() + used, CONVERTER_CHUNK);
        if (!resample_chunked(*channel.converter, chunk, channel.converted).ok()) break;  // kept for the next tick
        used += CONVERTER_CHUNK;
    }
    channel.pending.erase(channel.pending.begin(), channel.pending.begin() + static_cast<std::ptrdiff_t>(used));
}

std::vector<SharedBytes>& SendPumpTick::collect(WebRtcSession& session) {
    frames_.clear();
    const std::uint32_t rate = session.send_rings.rate();
    // The codec may change between ticks (dashboard input): each channel's encoder follows it, its sequence goes on.
    const net::NetSendSettings settings{session.identity->codec(), bitrate_, application_};
    session.send_rings.read([&](std::uint64_t generation, std::vector<SampleRingConsumer>& rings) {
        net::match_send_channels(channels_, generation_, generation, rings.size(), settings);
        for (std::size_t i = 0; i < channels_.size(); ++i) {
            auto& ring = rings[i];
            ring.set_reading(true);
            auto& pending = channels_[i].pending;
            const std::size_t before = pending.size();
            pending.resize(before + ring.available());
            pending.resize(before + ring.read(pending.data() + before, pending.size() - before));
        }
    });
    for (std::size_t i = 0; i < channels_.size(); ++i) {
        Channel& channel = channels_[i];
        ensure_rate(channel, rate);
        convert_pending(channel);
        net::send_net_frames(channel.send, settings, static_cast<std::uint8_t>(i & 0xff), channel.converted, frames_);
        channel.converted.clear();
    }
    return frames_;
}

void SendPump::fan_out(std::span<const SharedBytes> frames, const PeerMap::Snapshot& peers) {
    if (frames.empty()) return;
    for (const auto& peer : *peers) {
        if (peer->cells->muted.load() || peer->departed()) continue;
        const auto queue = peer->open_frame_queue();
        if (!queue) continue;
        for (std::size_t lost = frames.size() - queue.try_send_all(frames); lost != 0; --lost)
            (void)record_peer_drop(peer->key, peer->cells->dropped, "bounded peer queue is full");
    }
}

awaitable<void> SendPump::run([[maybe_unused]] std::shared_ptr<WebRtcSession> keep,
                               [[maybe_unused]] std::shared_ptr<Strand> strand, std::shared_ptr<async::Clock> clock) {
    SendPumpTick tick(session_.opus_bitrate, opus_application_constant(session_.opus_application));
    auto tick_at = clock->now();
    for (;;) {
        if (session_.peers.snapshot()->empty()) {
            // With no peer left the pump ends; the flag is cleared under the peer map's lock (the map is looked at
            // again there), so a peer entered after this finds it clear and its opened channel starts a new pump.
            const auto held = co_await session_.peers.hold();
            if (held.empty()) {
                session_.send_rings.stop_reading();
                started_.store(false);
                co_return;
            }
        }
        // Read again after the encoding and let go before the sleep: a peer that leaves is not kept a tick longer.
        auto& frames = tick.collect(session_);
        fan_out(frames, session_.peers.snapshot());
        // A late tick moves the schedule: the next follows a full tick after it, missed ones are not made up.
        tick_at += SEND_PUMP_TICK;
        co_await clock->sleep_until(tick_at);
        tick_at = std::max(tick_at, clock->now());
    }
}

void SendPump::start(std::shared_ptr<async::Clock> clock, const boost::asio::any_io_executor& executor) {
    if (started_.exchange(true)) return;
    auto strand = sending_strand(executor);
    const Strand on = *strand;
    boost::asio::co_spawn(on, run(session_.shared_from_this(), std::move(strand), std::move(clock)),
                          boost::asio::detached);
}

std::shared_ptr<SendPump::Strand> SendPump::sending_strand(const boost::asio::any_io_executor& executor) {
    std::lock_guard hold(strand_mutex_);
    auto strand = strand_.lock();
    if (!strand) {
        strand = std::make_shared<Strand>(boost::asio::make_strand(executor));
        strand_ = strand;
    }
    return strand;
}

}  // namespace tessel::rtc
