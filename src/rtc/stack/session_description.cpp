// The SDP sanity check (see session_description.h).
#include "rtc/stack/session_description.h"

#include <string>

namespace tessel::rtc {

std::string_view sdp_type_name(SdpType type) { return type == SdpType::Offer ? "offer" : "answer"; }

Expected<SessionDescription, std::string> parse_session_description(SdpType type, std::string_view text) {
    bool has_origin = false;
    bool has_session_name = false;
    std::size_t media = 0;
    std::size_t line_number = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        ++line_number;
        if (line.empty()) {
            // Only the end of the text may be blank.
            if (text.find_first_not_of("\r\n", at) == std::string_view::npos) break;
            return Unexpected("empty line " + std::to_string(line_number));
        }
        if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z')
            return Unexpected("line " + std::to_string(line_number) + " is not <type>=<value>");
        if (line_number == 1 && line != "v=0") return Unexpected(std::string("missing version line v=0"));
        switch (line[0]) {
        case 'o': has_origin = true; break;
        case 's': has_session_name = true; break;
        case 'm':
            if (++media > MAX_MEDIA_SECTIONS)
                return Unexpected("more than " + std::to_string(MAX_MEDIA_SECTIONS) + " media line m=");
            break;
        default: break;
        }
    }
    if (line_number == 0) return Unexpected(std::string("empty description"));
    if (!has_origin) return Unexpected(std::string("missing origin line o="));
    if (!has_session_name) return Unexpected(std::string("missing session name line s="));
    if (media == 0) return Unexpected(std::string("missing media line m="));
    return SessionDescription{type, std::string(text)};
}

}  // namespace tessel::rtc
