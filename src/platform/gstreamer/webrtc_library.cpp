// The WebRTC libraries opened on first use: with libnice's they bring 11 shared objects (GnuTLS, GUPnP and theirs)
// that every start paid for before main, WebRTC or not (see docs/benchmarks.md, start-up).
#include "platform/gstreamer/webrtc_library.h"

#include "core/library_set.h"

namespace tessel::gstreamer {

std::array<std::string, WebrtcLibrary::kParts> WebrtcLibrary::sonames() {
    return {TESSEL_GSTSDP_SONAME, TESSEL_GSTWEBRTC_SONAME, TESSEL_GSTSCTP_SONAME, TESSEL_NICE_SONAME};
}

WebrtcLibrary WebrtcLibrary::open(const std::array<std::string, kParts>& names) {
    LibrarySet libraries("WebRTC", names);
    WebrtcLibrary library;
#define TESSEL_WEBRTC_FIND(part, name) library.name = reinterpret_cast<decltype(&::name)>(libraries.find(part, #name));
    TESSEL_WEBRTC_FUNCTIONS(TESSEL_WEBRTC_FIND)
#undef TESSEL_WEBRTC_FIND
    library.error = libraries.error();
    return library;
}

const WebrtcLibrary& webrtc_library() {
    static const WebrtcLibrary library = WebrtcLibrary::open(WebrtcLibrary::sonames());
    return library;
}

}  // namespace tessel::gstreamer
