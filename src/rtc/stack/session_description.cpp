// The SDP sanity check (see session_description.h).
#include "rtc/stack/session_description.h"

#include <algorithm>
#include <string>
#include <vector>

namespace tessel::rtc {

namespace {

// The words of an "m=" line's value: media, port, protocol, formats.
std::vector<std::string_view> words_of(std::string_view value) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < value.size()) {
        const std::size_t start = value.find_first_not_of(' ', at);
        if (start == std::string_view::npos) break;
        const std::size_t end = std::min(value.find(' ', start), value.size());
        words.push_back(value.substr(start, end - start));
        at = end;
    }
    return words;
}

// "application <port> <proto> <formats>" carrying SCTP over DTLS on a port other than 0 (a section the other side
// turned down): "UDP/DTLS/SCTP webrtc-datachannel" as browsers and the stack write it, "DTLS/SCTP <sctp port>" in
// the older form.
bool is_data_channel_section(std::string_view value) {
    const auto words = words_of(value);
    if (words.size() < 4 || words[0] != "application" || words[1] == "0" || words[1].starts_with("0/")) return false;
    const std::string_view proto = words[2];
    if (proto == "DTLS/SCTP") return true;
    return (proto == "UDP/DTLS/SCTP" || proto == "TCP/DTLS/SCTP") && words[3] == "webrtc-datachannel";
}

}  // namespace

std::string_view sdp_type_name(SdpType type) { return type == SdpType::Offer ? "offer" : "answer"; }

Expected<SessionDescription, std::string> parse_session_description(SdpType type, std::string_view text) {
    bool has_origin = false;
    bool has_session_name = false;
    std::size_t media = 0;
    bool has_data_channel = false;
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
            has_data_channel = has_data_channel || is_data_channel_section(line.substr(2));
            break;
        default: break;
        }
    }
    if (line_number == 0) return Unexpected(std::string("empty description"));
    if (!has_origin) return Unexpected(std::string("missing origin line o="));
    if (!has_session_name) return Unexpected(std::string("missing session name line s="));
    if (media == 0) return Unexpected(std::string("missing media line m="));
    if (!has_data_channel) return Unexpected(std::string("missing data-channel media line m=application"));
    return SessionDescription{type, std::string(text)};
}

}  // namespace tessel::rtc
