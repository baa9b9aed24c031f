// Waiting for a GstPromise on the run time (see gst_promise_wait.h).
#include "platform/gstreamer/gst_promise_wait.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/wakeup.h"

namespace tessel::gstreamer {

namespace asio = boost::asio;

boost::asio::awaitable<Expected<PromiseReply, std::string>> wait_for_promise(std::function<void(GstPromise*)> start) {
    auto wake = std::make_shared<async::Wakeup>(co_await asio::this_coro::executor, 1);
    // The callback's own reference to the wake-up, freed with the promise.
    auto* held = new std::shared_ptr<async::Wakeup>(wake);
    GstPromise* promise = gst_promise_new_with_change_func(
        [](GstPromise*, gpointer data) {
            (*static_cast<std::shared_ptr<async::Wakeup>*>(data))->try_send(boost::system::error_code{});
        },
        held, [](gpointer data) { delete static_cast<std::shared_ptr<async::Wakeup>*>(data); });
    start(promise);
    auto waiting = wake->async_receive(asio::as_tuple(asio::use_awaitable));
    const auto [woken] = co_await std::move(waiting);
    // A wait that was cancelled (its task aborted, or a race it lost) leaves the promise pending: interrupted, it
    // no longer waits, and a reply the stack gives later is dropped by the promise. Never gst_promise_wait on a
    // pending promise: it blocks this worker until the stack answers, which may be never.
    if (woken) gst_promise_interrupt(promise);
    Expected<PromiseReply, std::string> result = Unexpected(std::string("no reply"));
    if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
        const GstStructure* reply = gst_promise_get_reply(promise);
        GError* error = nullptr;
        if (reply && gst_structure_has_field(reply, "error") &&
            gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr) && error) {
            result = Unexpected(std::string(error->message ? error->message : "unknown error"));
            g_error_free(error);
        } else {
            result = PromiseReply(reply ? gst_structure_copy(reply) : nullptr);
        }
    }
    gst_promise_unref(promise);
    co_return result;
}

}  // namespace tessel::gstreamer
