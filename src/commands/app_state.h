// The managed application state: its one field is the sending end of the audio thread's command channel.
// Registered by start-up before the event loop runs; commands that need the engine take it.
#pragma once

#include "engine/control/audio_command.h"

namespace tessel::commands {

struct AppState {
    AudioCommandSender audio_tx;
};

}  // namespace tessel::commands
