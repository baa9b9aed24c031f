// The peer sender and the drop accounting (see peer_sender.h).
#include "rtc/media/peer_sender.h"

#include <limits>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/wakeup.h"
#include "core/log.h"
#include "rtc/log_targets.h"

namespace tessel::rtc {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Sends one peer's queued audio over its data channel and drops frames rather than letting them
// pile up. The sender loop takes a batch from the queue, checks the channel before each frame and
// gives each send a time limit. A frame that cannot go out is counted through record_peer_drop,
// which logs ever more rarely as the count grows. The loop ends when the queue is closed and empty
// or the channel is no longer usable.
bool is_power_of_two(std::uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

// Where an abandoned send leaves its result.
struct SendSlot {
    // Held by both the waiting coroutine and the send, so a send that finishes after the timeout
    // still has somewhere to write.
    explicit SendSlot(asio::any_io_executor executor) : wake(std::move(executor), 1) {}
    async::Wakeup wake;
    std::mutex mutex;
    std::optional<Expected<std::size_t, StackError>> result;
};
}  // namespace

std::uint64_t record_peer_drop(std::string_view peer_id, PeerDropCounter& counter, std::string_view reason) {
    std::uint64_t previous = counter.load(std::memory_order_relaxed);
    std::uint64_t next = 0;
    // A failed exchange reloads previous, so next is worked out again from the current count and
    // concurrent drops are not lost. At the maximum the count stays put instead of wrapping to 0.
    do {
        next = previous == std::numeric_limits<std::uint64_t>::max() ? previous : previous + 1;
    } while (!counter.compare_exchange_weak(previous, next, std::memory_order_relaxed));
    // Logs drops 1, 2, 4, 8 and so on: 4 & 3 is 0, while 6 & 5 is 4 and stays quiet. A thousand
    // drops give ten lines.
    if (next != previous && is_power_of_two(next))
        log::warn(CHANNELS_LOG_TARGET, "dropping live WebRTC audio for slow peer",
                  {log::field("peer", peer_id), log::field("dropped", next), log::field("reason", reason)});
    return next;
}

asio::awaitable<SendResult> send_within(std::shared_ptr<DataChannel> channel, SharedBytes frame, async::Clock& clock,
                                        async::Clock::duration limit) {
    // The quick path: an engaged result is final, success or error, and needs no coroutine or
    // timer. The frame is passed without moving because the slow path may still need it.
    if (auto sent = channel->send_now(frame)) {
        if (!*sent) co_return SendResult{SendOutcome::Failed, sent->error()};
        co_return SendResult{};
    }
    auto executor = co_await asio::this_coro::executor;
    auto slot = std::make_shared<SendSlot>(executor);
    // The lambda captures nothing and takes everything as parameters, which are stored in the
    // coroutine itself; captures would die with the lambda when send_within returns first.
    auto sending = [](std::shared_ptr<DataChannel> channel, SharedBytes frame,
                      std::shared_ptr<SendSlot> slot) -> asio::awaitable<void> {
        auto send = channel->send(std::move(frame));
        auto result = co_await std::move(send);
        {
            std::lock_guard lock(slot->mutex);
            slot->result = std::move(result);
        }
        // The result is stored before the signal, so a woken waiter finds it.
        slot->wake.try_send(boost::system::error_code{});
    };
    asio::co_spawn(executor, sending(std::move(channel), std::move(frame), slot), asio::detached);
    auto waiting = slot->wake.async_receive(asio::as_tuple(asio::use_awaitable));
    auto sleeping = clock.sleep_for(limit);
    // The race is between the signal and the timer, and the loser is cancelled. The send is
    // deliberately not part of it: it was spawned on its own and runs on after a timeout.
    auto racing = std::move(waiting) || std::move(sleeping);
    (void)co_await std::move(racing);
    // The stored result decides, not the winner of the race, so a send that completes just as the
    // time runs out still counts as sent.
    std::lock_guard lock(slot->mutex);
    if (!slot->result) co_return SendResult{SendOutcome::TimedOut, {}};
    if (!*slot->result) co_return SendResult{SendOutcome::Failed, slot->result->error()};
    co_return SendResult{};
}

asio::awaitable<void> run_peer_sender(std::string peer_id, std::shared_ptr<DataChannel> channel,
                                      std::shared_ptr<PeerFrameQueue> queue, std::shared_ptr<PeerDropCounter> drops,
                                      std::shared_ptr<async::Clock> clock) {
    // What was queued since the last wake-up (one tick's frames, as a rule), sent back to back in queue order.
    std::vector<SharedBytes> frames;
    for (;;) {
        auto receiving = queue->receive_all(frames);
        co_await std::move(receiving);
        // receive_all returns an empty batch only once the queue is closed and drained.
        if (frames.empty()) co_return;
        for (auto& frame : frames) {
            // Read again for each frame, since the channel can change state while the previous
            // send is awaited.
            const DataChannelState state = channel->ready_state();
            if (state == DataChannelState::Closing || state == DataChannelState::Closed) co_return;
            // A channel still being set up costs the frame rather than a wait, as live audio would
            // be stale by the time it opened.
            if (state != DataChannelState::Open) {
                record_peer_drop(peer_id, *drops, "data channel is not open");
                continue;
            }
            // An amount exactly at the mark still sends. Above it the frame is dropped, so that a
            // slow peer's delay does not keep growing.
            if (channel->buffered_amount() > SEND_HIGH_WATER_MARK) {
                record_peer_drop(peer_id, *drops, "SCTP buffer reached the high-water mark");
                continue;
            }
            // The clock is passed by reference; the shared pointer held by this coroutine keeps it
            // alive across the wait.
            auto sending = send_within(channel, std::move(frame), *clock, PEER_SEND_TIMEOUT);
            const SendResult sent = co_await std::move(sending);
            if (sent.outcome == SendOutcome::TimedOut) {
                // Counted as dropped although the abandoned send may yet complete; the loop goes
                // on to the next frame.
                record_peer_drop(peer_id, *drops, "data-channel send timed out");
            } else if (sent.outcome == SendOutcome::Failed) {
                record_peer_drop(peer_id, *drops, "data-channel send failed");
                // A failure on a channel that is no longer open ends the task. On an open one it
                // is logged and costs only this frame.
                if (channel->ready_state() != DataChannelState::Open) co_return;
                log::warn(CHANNELS_LOG_TARGET, "WebRTC audio send failed",
                          {log::field("peer", peer_id), log::field("error", sent.error)});
            }
        }
    }
}

}  // namespace tessel::rtc
