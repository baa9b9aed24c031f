// Checks the shared value enums: names, indexes (the network codec byte) and the libopus application constants.
// Every Opus encoder takes its application from this table.
#include "graph/value_enums.h"

#include <gtest/gtest.h>
#include <opus/opus_defines.h>

namespace tessel {
namespace {

using Json = nlohmann::json;

TEST(ValueEnumsTest, OpusApplicationConstantsMatchLibopus) {
    EXPECT_EQ(opus_application_constant(OpusApplication::Audio), OPUS_APPLICATION_AUDIO);
    EXPECT_EQ(opus_application_constant(OpusApplication::Voip), OPUS_APPLICATION_VOIP);
    EXPECT_EQ(opus_application_constant(OpusApplication::LowDelay), OPUS_APPLICATION_RESTRICTED_LOWDELAY);
}

TEST(ValueEnumsTest, NamesReadBackToTheirValues) {
    for (auto value : {OpusApplication::Audio, OpusApplication::Voip, OpusApplication::LowDelay}) {
        EXPECT_EQ(*read_opus_application(Json(opus_application_name(value))), value);
    }
    for (auto value : {NetCodec::PcmF32, NetCodec::PcmI16, NetCodec::Opus}) {
        EXPECT_EQ(*read_net_codec(Json(net_codec_name(value))), value);
    }
    for (auto value : {WebRtcProfile::Collaborator, WebRtcProfile::DashboardInput}) {
        EXPECT_EQ(*read_webrtc_profile(Json(webrtc_profile_name(value))), value);
    }
    // The codec's index is the codec byte of an audio frame.
    EXPECT_EQ(static_cast<int>(NetCodec::PcmF32), 0);
    EXPECT_EQ(static_cast<int>(NetCodec::PcmI16), 1);
    EXPECT_EQ(static_cast<int>(NetCodec::Opus), 2);
    EXPECT_EQ(*read_webrtc_profile(Json::parse(R"({"dashboard-input": null})")), WebRtcProfile::DashboardInput);
    EXPECT_EQ(read_net_codec(Json("pcm-f24")).error(), "unknown variant `pcm-f24`, expected one of `pcm-f32`, `pcm-i16`, `opus`");
    EXPECT_EQ(read_opus_application(Json("lowdelay")).error(),
              "unknown variant `lowdelay`, expected one of `audio`, `voip`, `low-delay`");
}

}  // namespace
}  // namespace tessel
