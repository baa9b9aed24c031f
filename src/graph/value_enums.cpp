// The value enums that node records, recording formats and the WebRTC commands share: the Opus encoder
// application, the network codec and the WebRTC room profile, with their JSON names and readers.
#include "graph/value_enums.h"

namespace tessel {
namespace {

template <typename E, std::size_t N>
json_read::ReadResult<E> read_enum(const nlohmann::json& value, const std::array<std::string_view, N>& names) {
    auto index = json_read::read_enum_index(value, names);
    if (!index) return Unexpected(std::move(index).error());
    return static_cast<E>(*index);
}

}  // namespace

std::string_view opus_application_name(OpusApplication value) {
    return OPUS_APPLICATION_NAMES[static_cast<std::size_t>(value)];
}
std::string_view net_codec_name(NetCodec value) { return NET_CODEC_NAMES[static_cast<std::size_t>(value)]; }
std::string_view webrtc_profile_name(WebRtcProfile value) {
    return WEBRTC_PROFILE_NAMES[static_cast<std::size_t>(value)];
}

int opus_application_constant(OpusApplication value) {
    switch (value) {
        case OpusApplication::Audio: return 2049;
        case OpusApplication::Voip: return 2048;
        case OpusApplication::LowDelay: return 2051;
    }
    return 2049;
}

json_read::ReadResult<OpusApplication> read_opus_application(const nlohmann::json& value) {
    return read_enum<OpusApplication>(value, OPUS_APPLICATION_NAMES);
}
json_read::ReadResult<NetCodec> read_net_codec(const nlohmann::json& value) {
    return read_enum<NetCodec>(value, NET_CODEC_NAMES);
}
json_read::ReadResult<WebRtcProfile> read_webrtc_profile(const nlohmann::json& value) {
    return read_enum<WebRtcProfile>(value, WEBRTC_PROFILE_NAMES);
}

}  // namespace tessel
