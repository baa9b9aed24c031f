// A description rewritten line by line: the webrtcbin stack's SDP fixes (mDNS candidates dropped, fingerprints
// named anew).
#pragma once

#include <string>
#include <string_view>

namespace tessel::gstreamer {

// `sdp` with each line (its LF or CRLF ending included) passed through `rewrite(line, out)`, which appends what
// stands for it to `out` (the line itself, another, or nothing).
template <class Rewrite>
std::string rewrite_sdp_lines(std::string_view sdp, Rewrite&& rewrite) {
    std::string out;
    out.reserve(sdp.size());
    std::size_t at = 0;
    while (at < sdp.size()) {
        std::size_t end = sdp.find('\n', at);
        end = end == std::string_view::npos ? sdp.size() : end + 1;
        rewrite(sdp.substr(at, end - at), out);
        at = end;
    }
    return out;
}

}  // namespace tessel::gstreamer
