// Fixture: a backend of a core interface reaching into io.
#include "core/log.h"
#include "io/reader.h"
