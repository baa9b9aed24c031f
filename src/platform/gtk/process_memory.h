// How this process's allocator holds the memory it has freed.
#pragma once

namespace tessel::gtk {

// At most ALLOCATOR_ARENAS heaps for all of this process's threads. The allocator gives each thread that allocates
// while another holds its heap a heap of its own, up to eight per core, and each keeps what its threads freed: about
// 1.4 MiB apiece once the window, the command workers and the audio engine had started, for threads that allocate
// seldom and briefly (the real-time ones not at all). A limit the user set (MALLOC_ARENA_MAX, GLIBC_TUNABLES) is
// kept. Called before the threads start.
inline constexpr int ALLOCATOR_ARENAS = 2;
void limit_allocator_arenas();

// Gives the pages the allocator's heaps hold free back to the system: once after the start, whose parsing, page
// files and splash left a megabyte or more of freed memory behind.
void return_freed_memory();

}  // namespace tessel::gtk
