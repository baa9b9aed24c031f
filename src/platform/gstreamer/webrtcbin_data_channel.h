// One data channel of a webrtcbin peer connection behind the DataChannel interface: the channel's GLib signals
// (open, close, messages) go straight to the serial hand-over of src/rtc, sends go to the stack without waiting.
// Made by WebrtcbinPeerConnection for the channels it creates and the ones the other side announces.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include <gst/webrtc/webrtc.h>

#include <boost/asio/any_io_executor.hpp>

#include "rtc/stack/peer_connection.h"
#include "rtc/stack/stack_events.h"

namespace tessel::gstreamer {

class WebrtcbinDataChannel final : public rtc::DataChannel {
public:
    // Takes its own reference to `channel`.
    WebrtcbinDataChannel(GstWebRTCDataChannel* channel, boost::asio::any_io_executor executor);
    ~WebrtcbinDataChannel() override;

    std::string label() const override;
    rtc::DataChannelState ready_state() const override;
    std::size_t buffered_amount() const override;
    void on_open(OpenHandler handler) override;
    void on_close(CloseHandler handler) override;
    void on_message(MessageHandler handler) override;
    // On the thread webrtcbin emits the channel's messages on (its connection's own), over webrtcbin's buffer.
    bool on_binary_message_now(BinarySink sink) override;
    rtc::Awaitable<Expected<std::size_t, rtc::StackError>> send(rtc::SharedBytes data) override;
    // webrtcbin queues the message in its source element and returns: the send never waits.
    std::optional<Expected<std::size_t, rtc::StackError>> send_now(const rtc::SharedBytes& data) override;
    rtc::Awaitable<Expected<std::size_t, rtc::StackError>> send_text(std::string text) override;
    void close() override;

    // After the peer connection closed: the channel counts as closed and its close handler runs (once).
    void closed_with_connection();
    // The channel's SCTP stream; -1 while it has none.
    int stream_id() const;
    // A message read off the channel's SCTP stream ahead of webrtcbin's own delivery, with its payload protocol
    // id: while a binary sink is set every text and binary message is taken here (so that the two kinds keep their
    // order) and raised as the stack's own would be, true; false, and webrtcbin delivers it (a control message, or
    // no sink).
    bool take_message(std::uint32_t ppid, std::span<const std::uint8_t> bytes);

private:
    GstWebRTCDataChannel* channel_;
    std::shared_ptr<rtc::ChannelEvents> events_;
    std::shared_ptr<std::atomic<bool>> closed_;
    std::atomic<bool> sink_set_{false};
};

}  // namespace tessel::gstreamer
