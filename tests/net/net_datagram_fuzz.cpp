// libFuzzer target: any bytes as a sequence of datagrams reaching a network receiver with one attached source.
// The input is cut into datagrams by a length byte; each goes through the receiver's checks, sequencing, decoding
// and the registry, and the source is pulled after each. Crashes, non-finite samples or unbounded streams are findings.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "net/net_receiver.h"
#include "streams/stream_source.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessel::net;
    NetReceiver receiver(5004, NET_RECEIVER_MAX_STREAMS);  // every stream index a node may hear
    auto source = receiver.registry()->attach_stream_source(44100, true);
    std::vector<float> block(2048);
    std::size_t pos = 0;
    auto now = std::chrono::steady_clock::time_point{};
    while (pos < size) {
        // One length byte (x 8, so Opus and PCM sized payloads are reachable), then that many bytes.
        const std::uint8_t head = data[pos];
        const std::size_t len = std::min<std::size_t>(std::size_t(head) * 8, size - pos - 1);
        const std::span<const std::uint8_t> datagram(data + pos + 1, len);
        pos += 1 + len;
        receiver.handle_datagram(datagram, now);
        now += std::chrono::seconds(head & 7);  // time passes too, so idle streams expire
        source.pull_stream_block(block);
        for (const float x : block) require(std::isfinite(x));
    }
    require(receiver.channel_count() <= NET_RECEIVER_MAX_STREAMS);
    const auto stats = receiver.stats();
    require(stats.channels <= 256);
    return 0;
}
