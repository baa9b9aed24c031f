// Fixture: io reaching sideways into effects.
#include "effects/gain.h"
#include "graph/graph.h"
#include "reader_local.h"
