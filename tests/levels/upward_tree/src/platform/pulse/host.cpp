// Fixture: a backend of an io interface, allowed.
#include "graph/graph.h"
#include "io/reader.h"
