// Fixture: the engine using a platform backend.
#pragma once
#include "io/reader.h"
#include "platform/pulse/pulse_audio_host.h"
