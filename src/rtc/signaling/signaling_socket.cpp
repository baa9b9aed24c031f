// The signalling socket over the secure WebSocket client. One reader task per socket moves what arrives into a
// small inbox, so the sessions can wait on the socket beside their timers and queues and give up a wait without
// losing a message (a cancelled WebSocket read would end the stream).
#include "rtc/signaling/signaling_socket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessel::rtc {

namespace asio = boost::asio;

namespace {

using Inbox = asio::experimental::concurrent_channel<void(boost::system::error_code, web::WebSocketMessage)>;
// With 16 messages waiting, the reader's next send suspends until a read takes one, so a slow
// session holds back further WebSocket reads instead of growing memory.
constexpr std::size_t INBOX_MESSAGES = 16;

// Takes both pointers by value and never touches the SecureSignalingSocket, so it may outlive that
// object. It ends after passing on a Closed or Error message, or when the inbox refuses a send.
asio::awaitable<void> read_into(std::shared_ptr<web::SecureWebSocket> ws, std::shared_ptr<Inbox> inbox) {
    for (;;) {
        auto message = co_await ws->read();
        // Worked out before the message is moved into the inbox. The last message is still sent,
        // since that is how read() learns of the end.
        const bool last = message.kind == web::WebSocketMessage::Kind::Closed ||
                          message.kind == web::WebSocketMessage::Kind::Error;
        auto [ec] = co_await inbox->async_send(boost::system::error_code{}, std::move(message),
                                                asio::as_tuple(asio::use_awaitable));
        if (ec || last) co_return;
    }
}

class SecureSignalingSocket final : public SignalingSocket {
public:
    // The spawn must use the members, as the ws parameter has already been moved from.
    SecureSignalingSocket(std::shared_ptr<web::SecureWebSocket> ws, const asio::any_io_executor& executor)
        : ws_(std::move(ws)), inbox_(std::make_shared<Inbox>(executor, INBOX_MESSAGES)) {
        asio::co_spawn(executor, read_into(ws_, inbox_), asio::detached);
    }
    // The reader holds its own references, so releasing the members alone would not end it.
    // Closing the inbox fails a send it may be waiting in, and the drop is for a read it may be
    // waiting in.
    ~SecureSignalingSocket() override {
        inbox_->close();
        ws_->drop();
    }

    asio::awaitable<web::WebSocketMessage> read() override {
        // The reader task has returned by now and nothing more will enter the inbox, so another
        // receive would wait without end.
        if (ended_) co_return web::WebSocketMessage{web::WebSocketMessage::Kind::Closed, {}, {}};
        auto [ec, message] = co_await inbox_->async_receive(asio::as_tuple(asio::use_awaitable));
        // Cancelled by the caller: nothing was taken, the socket goes on.
        if ((ec == asio::experimental::error::channel_cancelled || ec == asio::error::operation_aborted) &&
            inbox_->is_open())
            co_return web::WebSocketMessage{web::WebSocketMessage::Kind::Error, {}, "cancelled"};
        // Any other receive error, such as a closed inbox, is reported as Closed and sets ended_
        // below. The cancelled case returned earlier with ended_ untouched, so an Error reading
        // "cancelled" does not mean that the socket is over.
        if (ec) message = web::WebSocketMessage{web::WebSocketMessage::Kind::Closed, {}, {}};
        if (message.kind != web::WebSocketMessage::Kind::Text && message.kind != web::WebSocketMessage::Kind::Binary)
            ended_ = true;
        co_return message;
    }
    // Goes straight to ws_ without looking at ended_, so after the end the result is whatever ws_
    // reports.
    asio::awaitable<Expected<void, std::string>> send_text(std::string text) override {
        auto sent = co_await ws_->send_text(std::move(text));
        if (!sent) co_return Unexpected(std::move(sent).error());
        co_return Expected<void, std::string>{};
    }
    asio::awaitable<Expected<void, std::string>> ping() override {
        auto sent = co_await ws_->ping();
        if (!sent) co_return Unexpected(std::move(sent).error());
        co_return Expected<void, std::string>{};
    }
    asio::awaitable<void> close_message() override { co_await ws_->close_message(); }

private:
    std::shared_ptr<web::SecureWebSocket> ws_;
    std::shared_ptr<Inbox> inbox_;
    // Set by read() and never reset. A plain bool is enough because the socket is used on one
    // strand.
    bool ended_ = false;
};

class SecureSignalingConnector final : public SignalingConnector {
public:
    explicit SecureSignalingConnector(web::TlsPolicy policy) : policy_(std::move(policy)) {}

    asio::awaitable<Expected<std::shared_ptr<SignalingSocket>, std::string>> connect(SignalingRequest request) override {
        // The caller's own executor also runs the reader task, which keeps the reader on the
        // session's strand.
        const auto executor = co_await asio::this_coro::executor;
        auto ws = web::SecureWebSocket::make(executor, policy_, SIGNALING_MESSAGE_MAX_BYTES);
        if (!ws) co_return Unexpected(std::move(ws).error());
        // Dropped with the attempt when the caller gives up the wait, so nothing of it stays open.
        struct DropUnlessOpen {
            std::shared_ptr<web::SecureWebSocket> ws;
            bool open = false;
            ~DropUnlessOpen() {
                if (!open) ws->drop();
            }
        } guard{*ws};
        auto opened = co_await (*ws)->open(std::move(request.address), std::move(request.authorization));
        // The guard is still unset here, so a failed open drops the WebSocket as a cancelled one
        // does.
        if (!opened) co_return Unexpected(std::move(opened).error());
        // From here dropping is the duty of SecureSignalingSocket's destructor; without this line
        // the guard would drop the socket just handed out.
        guard.open = true;
        co_return std::shared_ptr<SignalingSocket>(std::make_shared<SecureSignalingSocket>(*ws, executor));
    }

private:
    web::TlsPolicy policy_;
};

}  // namespace

Expected<SignalingRequest, AudioError> make_signaling_request(const std::string& url) {
    auto address = web::parse_wss_url(url);
    if (!address) return Unexpected(AudioError::stream("signaling: invalid WebSocket URL"));
    return SignalingRequest{std::move(*address), std::nullopt};
}

// The two literals are joined at compile time, so TESSEL_SIGNALING_HOST must expand to a string
// literal.
SignalingConfig compiled_signaling_config() { return signaling_config("wss://" TESSEL_SIGNALING_HOST, {}); }

SignalingConfig signaling_config(std::string base, std::string extra_ca_file) {
    SignalingConfig config;
    config.base = std::move(base);
    while (!config.base.empty() && config.base.back() == '/') config.base.pop_back();
    config.tls.extra_ca_file = std::move(extra_ca_file);
    return config;
}

std::shared_ptr<SignalingConnector> secure_signaling_connector(web::TlsPolicy policy) {
    return std::make_shared<SecureSignalingConnector>(std::move(policy));
}

// Both arguments are references and an awaitable starts only when awaited, so socket and message
// must live until the co_await completes.
asio::awaitable<Expected<void, AudioError>> send_out_msg(SignalingSocket& socket, const OutMsg& message) {
    auto sent = co_await socket.send_text(write_out_msg(message));
    if (!sent) co_return Unexpected(AudioError::stream("signaling: " + sent.error()));
    co_return Expected<void, AudioError>{};
}

}  // namespace tessel::rtc
