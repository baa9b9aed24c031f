// The local side of a peer connection as the handshake steps read it (see local_description.h).
#include "rtc/stack/local_description.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>

#include "core/white_space.h"

namespace tessel::rtc {

namespace asio = boost::asio;

// Reads the local SDP out of a connection, signals the end of candidate gathering, and counts
// candidate lines by type in an SDP text. The notifier shares nothing with the two text functions:
// it works through a slot owned by the candidate handler it installs. Installing it displaces an
// earlier handler, and an end of gathering raised before then is not seen.
asio::awaitable<Expected<std::string, AudioError>> local_description_sdp(PeerConnection& connection) {
    auto reading = connection.local_description();
    auto description = co_await std::move(reading);
    if (!description) co_return Unexpected(AudioError::stream("no local description"));
    co_return std::move(description->sdp);
}

std::shared_ptr<async::OneShot> gathering_complete_notifier(PeerConnection& connection, asio::any_io_executor executor) {
    auto shot = std::make_shared<async::OneShot>(std::move(executor));
    struct Slot {
        std::mutex mutex;
        std::optional<async::OneShot::Sender> sender;
    };
    // Copies of the handler share this one slot, so they have a single sender between them. When
    // the last copy goes, the slot and an unfired sender go with it.
    auto slot = std::make_shared<Slot>();
    slot->sender.emplace(shot);
    connection.on_local_candidate([slot](std::optional<CandidateInit> candidate) -> asio::awaitable<void> {
        if (candidate) co_return;
        std::optional<async::OneShot::Sender> sender;
        {
            std::lock_guard lock(slot->mutex);
            // Swapping leaves the slot empty, so a second end-of-gathering event finds no sender.
            // The sender fires after the lock is released.
            sender.swap(slot->sender);
        }
        if (sender) sender->fire();
        co_return;
    });
    return shot;
}

std::string summarize_candidates(std::string_view sdp) {
    std::uint32_t host = 0, mdns = 0, srflx = 0, relay = 0, other = 0;
    std::size_t at = 0;
    while (at < sdp.size()) {
        std::size_t end = sdp.find('\n', at);
        const bool last = end == std::string_view::npos;
        std::string_view line = sdp.substr(at, last ? std::string_view::npos : end - at);
        at = last ? sdp.size() : end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Leading white space goes; trailing white space changes nothing below.
        line = trim_white_space(line);
        if (line.size() < 12 || !line.starts_with("a=candidate:")) continue;
        // The fifth piece after "a=candidate:" is the connection address.
        std::string_view address;
        std::string_view rest = line.substr(12);
        for (int piece = 0; piece < 5 && !rest.empty(); ++piece) {
            const std::size_t begin = rest.find_first_not_of(" \t");
            if (begin == std::string_view::npos) break;
            rest.remove_prefix(begin);
            const std::size_t stop = std::min(rest.find_first_of(" \t"), rest.size());
            // In "a=candidate:1 1 UDP 2122 abc.local 5000 typ host" pieces 0 to 3 are "1", "1",
            // "UDP" and "2122", and piece 4 is "abc.local": host=1 mdns=1. A line with fewer
            // pieces leaves the address empty.
            if (piece == 4) address = rest.substr(0, stop);
            rest.remove_prefix(stop);
        }
        if (line.find("typ host") != std::string_view::npos) {
            ++host;
            // mdns is a subset of host, so the candidate lines total host + srflx + relay + other.
            if (address.ends_with(".local")) ++mdns;
        } else if (line.find("typ srflx") != std::string_view::npos) {
            ++srflx;
        } else if (line.find("typ relay") != std::string_view::npos) {
            ++relay;
        } else {
            ++other;
        }
    }
    return "host=" + std::to_string(host) + " mdns=" + std::to_string(mdns) + " srflx=" + std::to_string(srflx) +
           " relay=" + std::to_string(relay) + " other=" + std::to_string(other);
}

}  // namespace tessel::rtc
