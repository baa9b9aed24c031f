// A loopback capture read by polling: packet size, take a packet, release it. The capture threads of
// system-audio and application inputs drive it every 10 ms; backends deliver what the device or process plays.
#pragma once

#include "core/expected.h"
#include "io/device/device_error.h"

#include <cstdint>

namespace tessel {

// The format in which a loopback delivers packets.
struct MixFormat {
    std::uint16_t channels = 2;
    std::uint32_t sample_rate = 48000;
    std::uint16_t bits_per_sample = 32;
    bool is_float = true;
};

// One packet: `frames` interleaved frames of `channels` 32-bit floats. `data` is null, or `silent` set,
// when the packet stands for silence.
struct CapturePacket {
    const float* data = nullptr;
    std::uint32_t frames = 0;
    bool silent = false;
};

class CaptureClient {
public:
    virtual ~CaptureClient() = default;  // stops the capture and releases it
    virtual MixFormat format() const = 0;
    virtual Expected<void, DeviceError> start() = 0;
    virtual void stop() = 0;
    // Frames in the next packet; 0 when none is queued.
    virtual Expected<std::uint32_t, DeviceError> next_packet_size() = 0;
    // The next packet; valid until release_packet.
    virtual Expected<CapturePacket, DeviceError> get_packet() = 0;
    virtual Expected<void, DeviceError> release_packet(std::uint32_t frames) = 0;
};

}  // namespace tessel
