// Our declarations of what one CLAP process call carries: audio buffers, the event lists and the process record.
// Used by the CLAP processing node on the real-time side.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessel::clap_abi {

// Carries one block of audio and its events across the plug-in boundary. A Process record points
// to the buffers and to two event lists; the plug-in pulls events from the input list by index and
// pushes its own to the output list. Each list passes itself to its functions, so they can reach
// their data through `ctx`.
inline constexpr std::uint32_t INVALID_ID = 0xFFFFFFFFu;

struct AudioBuffer {
    float** data32;
    double** data64;
    std::uint32_t channel_count;
    std::uint32_t latency;
    std::uint64_t constant_mask;
};

// Stands first in an event, so a pointer to it is also a pointer to the whole event; `space_id`
// and `type` tell which structure to cast to.
struct EventHeader {
    std::uint32_t size;
    std::uint32_t time;
    std::uint16_t space_id;
    std::uint16_t type;
    std::uint32_t flags;
};

inline constexpr std::uint16_t CORE_EVENT_SPACE = 0;
inline constexpr std::uint16_t EVENT_PARAM_VALUE = 5;

// The members are not packed: 4 bytes of padding precede `cookie`, and 6 follow `key` so that
// `value` starts at 48.
struct EventParamValue {
    EventHeader header;
    std::uint32_t param_id;
    void* cookie;
    std::int32_t note_id;
    std::int16_t port_index;
    std::int16_t channel;
    std::int16_t key;
    double value;
};

struct InputEvents {
    void* ctx;
    std::uint32_t (*size)(const InputEvents* list);
    const EventHeader* (*get)(const InputEvents* list, std::uint32_t index);
};

struct OutputEvents {
    void* ctx;
    bool (*try_push)(const OutputEvents* list, const EventHeader* event);
};

// Declared without a body because Process holds just a pointer to it.
struct EventTransport;

// Inputs are const and outputs are not, since the plug-in writes its result into the latter. The
// counts give the number of buffers, not of channels.
struct Process {
    std::int64_t steady_time;
    std::uint32_t frames_count;
    const EventTransport* transport;
    const AudioBuffer* audio_inputs;
    AudioBuffer* audio_outputs;
    std::uint32_t audio_inputs_count;
    std::uint32_t audio_outputs_count;
    const InputEvents* in_events;
    const OutputEvents* out_events;
};

static_assert(sizeof(AudioBuffer) == 32 && offsetof(AudioBuffer, channel_count) == 16 &&
              offsetof(AudioBuffer, constant_mask) == 24);
static_assert(sizeof(EventHeader) == 16 && offsetof(EventHeader, space_id) == 8 && offsetof(EventHeader, flags) == 12);
static_assert(sizeof(EventParamValue) == 56 && offsetof(EventParamValue, param_id) == 16 &&
              offsetof(EventParamValue, cookie) == 24 && offsetof(EventParamValue, note_id) == 32 &&
              offsetof(EventParamValue, port_index) == 36 && offsetof(EventParamValue, key) == 40 &&
              offsetof(EventParamValue, value) == 48);
static_assert(sizeof(InputEvents) == 24 && sizeof(OutputEvents) == 16);
static_assert(sizeof(Process) == 64 && offsetof(Process, transport) == 16 && offsetof(Process, audio_inputs_count) == 40 &&
              offsetof(Process, in_events) == 48 && offsetof(Process, out_events) == 56);

}  // namespace tessel::clap_abi
