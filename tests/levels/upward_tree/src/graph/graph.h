// Fixture: graph reaching up into the engine.
#pragma once
#include "core/log.h"
#include "engine/plan.h"
