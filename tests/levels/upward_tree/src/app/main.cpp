// Fixture: the composition root uses anything.
#include "engine/plan.h"
#include "platform/pulse/host.h"
