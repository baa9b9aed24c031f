// The service's side of a signalling socket, written by a test: a socket whose messages the test delivers and whose
// sends and pings it reads, and a connector that hands such sockets to the sessions that connect. Used by the
// stepped-clock tests of the host and guest sessions.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rtc/signaling/signaling_socket.h"

namespace tessel::test {

// A signalling socket the test writes the service's side of: messages delivered by the test are read in order,
// what the session sends and its pings are kept. Ending it makes every read answer Closed.
class ScriptedSocket final : public rtc::SignalingSocket {
public:
    using Message = web::WebSocketMessage;
    explicit ScriptedSocket(boost::asio::any_io_executor executor) : inbox_(std::move(executor), 64) {}

    boost::asio::awaitable<Message> read() override {
        ++reads;
        auto [ec, text] = co_await inbox_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        // As the product's socket: a read given up takes nothing and says so; one after the end says Closed.
        if (ec && inbox_.is_open()) co_return Message{Message::Kind::Error, {}, "cancelled"};
        if (ec) co_return Message{Message::Kind::Closed, {}, {}};
        co_return Message{Message::Kind::Text, std::move(text), {}};
    }
    boost::asio::awaitable<Expected<void, std::string>> send_text(std::string text) override {
        std::lock_guard hold(mutex_);
        sent_.push_back(nlohmann::json::parse(text));
        co_return Expected<void, std::string>{};
    }
    boost::asio::awaitable<Expected<void, std::string>> ping() override {
        ++pings;
        co_return Expected<void, std::string>{};
    }
    boost::asio::awaitable<void> close_message() override {
        closed_by_us = true;
        co_return;
    }

    // Queued in order, read by the next read even when it begins later: a read given up (a session's race with a
    // timer lost) leaves Boost's channel refusing try_send until a read begins again, though its buffer is empty.
    void deliver(const nlohmann::json& message) {
        EXPECT_TRUE(inbox_.is_open());
        inbox_.async_send(boost::system::error_code{}, message.dump(), boost::asio::detached);
    }
    // Boost's channel closes at once: what was delivered and not yet read is dropped.
    void end() { inbox_.close(); }
    std::vector<nlohmann::json> sent_of(const std::string& type) const {
        std::lock_guard hold(mutex_);
        std::vector<nlohmann::json> out;
        for (const auto& m : sent_)
            if (m.value("type", "") == type) out.push_back(m);
        return out;
    }

    std::atomic<int> pings{0};
    std::atomic<int> reads{0};  // begun
    std::atomic<bool> closed_by_us{false};

private:
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)> inbox_;
    mutable std::mutex mutex_;
    std::vector<nlohmann::json> sent_;
};

// Hands its scripted sockets to the sessions that connect, in turn (the n-th connect the n-th socket); the last one
// to every later connect.
struct ScriptedConnector final : rtc::SignalingConnector {
    explicit ScriptedConnector(std::shared_ptr<ScriptedSocket> s) : sockets{std::move(s)} {}
    boost::asio::awaitable<Expected<std::shared_ptr<rtc::SignalingSocket>, std::string>> connect(rtc::SignalingRequest) override {
        std::lock_guard hold(mutex);
        const auto turn = std::min<std::size_t>(connects++, sockets.size() - 1);
        co_return std::shared_ptr<rtc::SignalingSocket>(sockets[turn]);
    }
    void then(std::shared_ptr<ScriptedSocket> next) {
        std::lock_guard hold(mutex);
        sockets.push_back(std::move(next));
    }
    std::mutex mutex;
    std::vector<std::shared_ptr<ScriptedSocket>> sockets;
    std::atomic<int> connects{0};
};

}  // namespace tessel::test
