// Sample-format mapping between the program and PulseAudio.
// Called by the PulseAudio host's device and stream code.
#include "platform/pulse/pulse_format.h"

namespace tessel::pulse {

// Translates sample formats in both directions with two stateless switches. They are not inverses:
// PA_SAMPLE_S16BE becomes I16, and I16 goes back as the machine's own byte order.
SampleFormat program_format(pa_sample_format_t format) {
    switch (format) {
        case PA_SAMPLE_U8: return SampleFormat::U8;
        case PA_SAMPLE_S16LE:
        case PA_SAMPLE_S16BE:
        case PA_SAMPLE_ALAW:
        case PA_SAMPLE_ULAW: return SampleFormat::I16;
        case PA_SAMPLE_S32LE:
        case PA_SAMPLE_S32BE:
        case PA_SAMPLE_S24LE:
        case PA_SAMPLE_S24BE:
        case PA_SAMPLE_S24_32LE:
        case PA_SAMPLE_S24_32BE: return SampleFormat::I32;
        // Float formats of both byte orders end here, and so does a value libpulse calls invalid.
        default: return SampleFormat::F32;
    }
}

std::optional<pa_sample_format_t> server_format(SampleFormat format) {
    switch (format) {
        case SampleFormat::U8: return PA_SAMPLE_U8;
        // The NE names stand for the byte order of this machine, so samples need no swapping.
        case SampleFormat::I16: return PA_SAMPLE_S16NE;
        case SampleFormat::I32: return PA_SAMPLE_S32NE;
        case SampleFormat::F32: return PA_SAMPLE_FLOAT32NE;
        default: return std::nullopt;
    }
}

}  // namespace tessel::pulse
