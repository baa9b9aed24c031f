// The WebRTC parts of GStreamer the stack calls (SDP, webrtcbin's types, SCTP's receive meta type, libnice), from
// libraries opened when the first peer connection is made rather than at the program's start. GStreamer's core
// stays linked: WebKit maps it anyway. Used by the webrtcbin peer connection and its data channels.
#pragma once

#include <array>
#include <string>

#include <gst/sctp/sctpreceivemeta.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>
#include <nice/debug.h>

namespace tessel::gstreamer {

// Every such function the stack calls, with the library that holds it.
#define TESSEL_WEBRTC_FUNCTIONS(X)                                                                                       \
    X(sdp, gst_sdp_media_get_attribute_val) X(sdp, gst_sdp_message_as_text) X(sdp, gst_sdp_message_get_media)          \
    X(sdp, gst_sdp_message_medias_len) X(sdp, gst_sdp_message_new_from_text) X(webrtc, gst_webrtc_data_channel_close) \
    X(webrtc, gst_webrtc_data_channel_send_data_full) X(webrtc, gst_webrtc_data_channel_send_string_full)             \
    X(webrtc, gst_webrtc_session_description_free) X(webrtc, gst_webrtc_session_description_get_type)                \
    X(webrtc, gst_webrtc_session_description_new) X(sctp, gst_sctp_receive_meta_api_get_type)                       \
    X(nice, nice_agent_get_type) X(nice, nice_debug_disable)

struct WebrtcLibrary {
    enum Part { sdp, webrtc, sctp, nice, kParts };
    // The shared objects built against ("libgstsdp-1.0.so.0", "libgstwebrtc-1.0.so.0", "libgstsctp-1.0.so.0",
    // "libnice.so.10").
    static std::array<std::string, kParts> sonames();
    // Opens the named libraries and looks up every function; on failure `error` says which library or function is
    // missing, and the functions are not to be called.
    static WebrtcLibrary open(const std::array<std::string, kParts>& names);

    std::string error;  // empty once every function was found
#define TESSEL_WEBRTC_POINTER(part, name) decltype(&::name) name = nullptr;
    TESSEL_WEBRTC_FUNCTIONS(TESSEL_WEBRTC_POINTER)
#undef TESSEL_WEBRTC_POINTER
};

// The process's libraries, opened on the first call (from any thread) and kept for the life of the process.
const WebrtcLibrary& webrtc_library();

}  // namespace tessel::gstreamer
