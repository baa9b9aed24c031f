// See process_memory.h.
#include "platform/gtk/process_memory.h"

#include <malloc.h>

#include <cstdlib>

namespace tessel::gtk {

void limit_allocator_arenas() {
    // Presence alone counts: an empty value, or GLIBC_TUNABLES set for something other than
    // arenas, also skips the limit.
    if (std::getenv("MALLOC_ARENA_MAX") || std::getenv("GLIBC_TUNABLES")) return;
    mallopt(M_ARENA_MAX, ALLOCATOR_ARENAS);
}

void return_freed_memory() { malloc_trim(0); }

}  // namespace tessel::gtk
