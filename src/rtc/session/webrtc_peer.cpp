// A remote peer's cells, streams and channels (see webrtc_peer.h).
#include "rtc/session/webrtc_peer.h"

#include <utility>

#include "rtc/stack/peer_connection.h"

namespace tessel::rtc {

std::string PeerCells::current_id() const {
    std::lock_guard hold(id_lock_);
    return id_;
}

void PeerCells::set_id(std::string next) {
    std::lock_guard hold(id_lock_);
    id_ = std::move(next);
}

std::string PeerCells::current_name() const {
    std::lock_guard hold(name_lock_);
    return name_;
}

bool PeerCells::set_name(std::string next) {
    std::lock_guard hold(name_lock_);
    // The comparison has to come before the move, which leaves `next` unspecified. Both happen
    // under one lock, so of two threads announcing the same new name just one is told it changed.
    const bool changed = name_ != next;
    name_ = std::move(next);
    return changed;
}

void WebRtcPeer::set_channels(std::shared_ptr<DataChannel> audio, std::shared_ptr<DataChannel> ctrl,
                              PeerFrameSender frames) {
    // The audio channel and its queue change under one lock, so open_frame_queue() cannot pair a
    // new channel with the queue of the old one.
    std::lock_guard hold(channels_lock_);
    audio_channel_ = std::move(audio);
    ctrl_channel_ = std::move(ctrl);
    frame_queue_ = std::move(frames);
}

std::shared_ptr<DataChannel> WebRtcPeer::set_audio_channel(std::shared_ptr<DataChannel> audio,
                                                           PeerFrameSender frames) {
    std::lock_guard hold(channels_lock_);
    frame_queue_ = std::move(frames);
    // The replaced channel is handed back rather than closed here, which leaves its closing to the
    // caller, outside this lock.
    return std::exchange(audio_channel_, std::move(audio));
}

std::shared_ptr<DataChannel> WebRtcPeer::set_ctrl_channel(std::shared_ptr<DataChannel> ctrl) {
    std::lock_guard hold(channels_lock_);
    return std::exchange(ctrl_channel_, std::move(ctrl));
}

std::shared_ptr<DataChannel> WebRtcPeer::audio_channel() const {
    std::lock_guard hold(channels_lock_);
    return audio_channel_;
}

std::shared_ptr<DataChannel> WebRtcPeer::ctrl_channel() const {
    std::lock_guard hold(channels_lock_);
    return ctrl_channel_;
}

PeerFrameSender WebRtcPeer::open_frame_queue() const {
    std::lock_guard hold(channels_lock_);
    // The channel's state is read while the channels' lock is held, which fixes the lock order:
    // code holding a channel's state lock must not call into these methods. No channel, or one in
    // any state but Open, gives an empty sender.
    if (!audio_channel_ || audio_channel_->ready_state() != DataChannelState::Open) return {};
    return frame_queue_;
}

void WebRtcPeer::forget_stream(std::uint8_t index, const std::shared_ptr<PeerStream>& stream) {
    std::lock_guard hold(streams_lock_);
    // Comparing the pointer matters when two frames race: if one has already replaced stream 2
    // with a fresh one, a late call about the old stream finds a different pointer and leaves the
    // new one in place.
    if (auto it = streams_.find(index); it != streams_.end() && it->second == stream) streams_.erase(it);
}

std::shared_ptr<PeerStream> WebRtcPeer::find_stream(std::uint8_t index) const {
    std::lock_guard hold(streams_lock_);
    const auto it = streams_.find(index);
    return it == streams_.end() ? nullptr : it->second;
}

std::size_t WebRtcPeer::stream_count() const {
    std::lock_guard hold(streams_lock_);
    return streams_.size();
}

WebRtcPeer::Streams WebRtcPeer::take_streams() {
    std::lock_guard hold(streams_lock_);
    // The swap leaves an empty map behind, so each stream goes to exactly one caller and a
    // repeated call without new frames returns nothing.
    return std::exchange(streams_, {});
}

}  // namespace tessel::rtc
