// The local-candidate queue: the connection's handler owns the sending end (its end closes the queue), the session
// the receiving end (its end makes the handler drop what follows).
#include "rtc/signaling/local_candidates.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessel::rtc {

namespace asio = boost::asio;

// Both ends share this state, so either can go first and leave the other a valid lock and wakeup.
// The lock guards queued, ended and receiver.
struct LocalCandidateQueue::State {
    explicit State(const asio::any_io_executor& executor) : wakeup(executor, 1) {}

    void push(CandidateInit candidate) {
        {
            std::lock_guard hold(lock);
            // A full queue drops the newcomer and keeps the earlier candidates: with 256 waiting,
            // the 257th is lost.
            if (ended || !receiver || queued.size() >= LOCAL_CANDIDATES_MAX) return;
            queued.push_back(std::move(candidate));
        }
        // One stored signal can stand for several pushes, because a woken consumer looks at the
        // queue again rather than counting signals.
        wakeup.try_send(boost::system::error_code{});
    }
    void end() {
        {
            std::lock_guard hold(lock);
            // Candidates already queued stay takable. A second call changes nothing, which matters
            // as the handler may end the queue before Sender's destructor does.
            ended = true;
        }
        wakeup.try_send(boost::system::error_code{});
    }

    std::mutex lock;
    std::deque<CandidateInit> queued;
    bool ended = false;
    bool receiver = true;
    async::Wakeup wakeup;
};

LocalCandidateQueue::LocalCandidateQueue(const asio::any_io_executor& executor)
    : state_(std::make_shared<State>(executor)) {}

LocalCandidateQueue::~LocalCandidateQueue() {
    std::lock_guard hold(state_->lock);
    state_->receiver = false;
    state_->queued.clear();
}

asio::awaitable<std::optional<CandidateInit>> LocalCandidateQueue::next() {
    for (;;) {
        {
            // The block releases the lock before the wait below; held across the suspension, it
            // would block push() and end().
            std::lock_guard hold(state_->lock);
            if (!state_->queued.empty()) {
                auto candidate = std::move(state_->queued.front());
                state_->queued.pop_front();
                co_return candidate;
            }
            if (state_->ended) co_return std::nullopt;
        }
        // A signal may be stale: after two pushes and two takes that never waited, the third call
        // receives the leftover signal, finds nothing and waits again.
        auto [ec] = co_await state_->wakeup.async_receive(asio::as_tuple(asio::use_awaitable));
        // Given up by the caller: nothing was taken.
        if (ec == asio::experimental::error::channel_cancelled || ec == asio::error::operation_aborted)
            co_return std::nullopt;
    }
}

asio::awaitable<void> LocalCandidateQueue::ready() {
    for (;;) {
        {
            std::lock_guard hold(state_->lock);
            if (!state_->queued.empty() || state_->ended) co_return;
        }
        // This uses up the signal but not the candidate, which the next call finds by checking the
        // queue first. A cancelled wait also returns, so the caller cannot assume a candidate.
        auto [ec] = co_await state_->wakeup.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec == asio::experimental::error::channel_cancelled || ec == asio::error::operation_aborted) co_return;
    }
}

std::optional<CandidateInit> LocalCandidateQueue::try_next() {
    std::lock_guard hold(state_->lock);
    if (state_->queued.empty()) return std::nullopt;
    auto candidate = std::move(state_->queued.front());
    state_->queued.pop_front();
    return candidate;
}

bool LocalCandidateQueue::finished() const {
    std::lock_guard hold(state_->lock);
    // Ended alone is not enough, since candidates may still be waiting.
    return state_->ended && state_->queued.empty();
}

std::shared_ptr<LocalCandidateQueue> subscribe_local_candidates(PeerConnection& connection,
                                                                const asio::any_io_executor& executor) {
    auto queue = std::make_shared<LocalCandidateQueue>(executor);
    // The sending end: when the handler is replaced or the connection discarded without the end of gathering, its
    // last copy goes and the queue ends.
    struct Sender {
        explicit Sender(std::shared_ptr<LocalCandidateQueue::State> s) : state(std::move(s)) {}
        ~Sender() { state->end(); }
        std::shared_ptr<LocalCandidateQueue::State> state;
    };
    // Copies of the handler share this one Sender, so copying or dropping one of several does not
    // end the queue.
    auto sender = std::make_shared<Sender>(queue->state_);
    connection.on_local_candidate([sender](std::optional<CandidateInit> candidate) -> asio::awaitable<void> {
        if (candidate) sender->state->push(std::move(*candidate));
        else sender->state->end();
        co_return;
    });
    // The handler holds only the state, so releasing this pointer destroys the queue even while
    // the handler stays installed.
    return queue;
}

}  // namespace tessel::rtc
