// The log targets of the WebRTC code, by area: the files of one area (a peer's channels, the handshake, a room's
// signalling) write under one name, so the log's filters and the debug bundle see one area whichever file wrote.
#pragma once

#include <string_view>

namespace tessel::rtc {

inline constexpr std::string_view ICE_LOG_TARGET = "qova_tessel_lib::audio::webrtc::ice";
inline constexpr std::string_view CHANNELS_LOG_TARGET = "qova_tessel_lib::audio::webrtc::channels";
inline constexpr std::string_view TASKS_LOG_TARGET = "qova_tessel_lib::audio::webrtc::tasks";
inline constexpr std::string_view HANDSHAKE_LOG_TARGET = "qova_tessel_lib::audio::webrtc::handshake";
inline constexpr std::string_view SIGNALING_LOG_TARGET = "qova_tessel_lib::audio::signaling";

}  // namespace tessel::rtc
