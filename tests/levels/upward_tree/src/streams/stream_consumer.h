// Fixture: the stream seam reaching up into a library that implements it.
#include "core/log.h"
#include "net/receiver.h"
