// The WebRTC libraries opened by the first peer connection: the ones built against give every function the stack
// calls, and a library that is missing or is not the right one is named in the error instead of being called.
#include "platform/gstreamer/webrtc_library.h"

#include <gtest/gtest.h>

namespace tessel::gstreamer {
namespace {

TEST(WebrtcLibrary, TheInstalledLibrariesGiveEveryFunction) {
    const WebrtcLibrary& library = webrtc_library();
    ASSERT_EQ(library.error, "");
#define TESSEL_EXPECT_FOUND(part, name) EXPECT_NE(library.name, nullptr) << #name;
    TESSEL_WEBRTC_FUNCTIONS(TESSEL_EXPECT_FOUND)
#undef TESSEL_EXPECT_FOUND
}

TEST(WebrtcLibrary, AMissingOrForeignLibraryIsNamed) {
    struct Case {
        WebrtcLibrary::Part part;
        std::string name;
        std::string error_start;
    };
    for (const auto& c : {Case{WebrtcLibrary::sdp, "libgstsdp-1.0.so.0-absent",
                               "the WebRTC library libgstsdp-1.0.so.0-absent could not be loaded: "},
                          Case{WebrtcLibrary::nice, "libnice.so.0-absent",
                               "the WebRTC library libnice.so.0-absent could not be loaded: "},
                          Case{WebrtcLibrary::webrtc, "libz.so.1",
                               "the WebRTC library libz.so.1 has no gst_webrtc_data_channel_close"}}) {
        SCOPED_TRACE(c.name);
        auto names = WebrtcLibrary::sonames();
        names[c.part] = c.name;
        const WebrtcLibrary library = WebrtcLibrary::open(names);
        EXPECT_EQ(library.error.substr(0, c.error_start.size()), c.error_start) << library.error;
    }
}

}  // namespace
}  // namespace tessel::gstreamer
