// A control frame that carries only its operation, as the service sends "tts.ready" or a bare "tts.error".
#pragma once

#include <string>
#include <utility>

#include "net/tts/tts_control_frame.h"

namespace tessel::net {

inline ControlFrame frame_of(std::string op) {
    ControlFrame frame;
    frame.op = std::move(op);
    return frame;
}

}  // namespace tessel::net
