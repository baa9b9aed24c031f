// The value enums that node records, recording formats and the WebRTC commands share: the Opus encoder
// application, the network codec and the WebRTC room profile, with their JSON names and readers.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_value_read.h"

namespace tessel {

enum class OpusApplication : std::uint8_t { Audio, Voip, LowDelay };
enum class NetCodec : std::uint8_t { PcmF32, PcmI16, Opus };  // the value is the codec byte of an audio frame
enum class WebRtcProfile : std::uint8_t { Collaborator, DashboardInput };

// JSON names in declaration order.
inline constexpr std::array<std::string_view, 3> OPUS_APPLICATION_NAMES = {"audio", "voip", "low-delay"};
inline constexpr std::array<std::string_view, 3> NET_CODEC_NAMES = {"pcm-f32", "pcm-i16", "opus"};
inline constexpr std::array<std::string_view, 2> WEBRTC_PROFILE_NAMES = {"collaborator", "dashboard-input"};

std::string_view opus_application_name(OpusApplication value);
std::string_view net_codec_name(NetCodec value);
std::string_view webrtc_profile_name(WebRtcProfile value);

// The libopus application constant: OPUS_APPLICATION_AUDIO (2049), OPUS_APPLICATION_VOIP (2048),
// OPUS_APPLICATION_RESTRICTED_LOWDELAY (2051).
int opus_application_constant(OpusApplication value);

// A JSON string with the value's name, or {"<name>": null}; messages of the strict enum reader.
json_read::ReadResult<OpusApplication> read_opus_application(const nlohmann::json& value);
json_read::ReadResult<NetCodec> read_net_codec(const nlohmann::json& value);
json_read::ReadResult<WebRtcProfile> read_webrtc_profile(const nlohmann::json& value);

}  // namespace tessel
