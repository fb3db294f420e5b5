#pragma once
// The C library's allocator as a long-running server wants it: a bounded number of arenas, and
// free memory handed back to the system after a large request rather than kept for good.

#include <cstddef>

namespace ostrel::platform {

// Bounds how many arenas the allocator keeps for all the process's threads. Left alone, glibc
// makes up to eight a processor; a large body parsed on one pool thread and freed on another
// leaves its arena's pages held, so a store of many threads grows to gigabytes and stays so.
// Best called before the threads that serve are started. MALLOC_ARENA_MAX, when set, stands.
void bound_allocator_arenas(int arenas);

// Gives every block of `bytes` or more pages of its own, handed back to the system the moment
// the block is freed, whichever thread frees it. Left alone, glibc raises that size to 32 MiB
// as large blocks are freed, and a large body's blocks are then carved from the arenas and
// stay held there once it is answered.
void map_large_blocks_apart(std::size_t bytes);

// Hands back to the system every whole free page the allocator holds, in every arena.
void give_back_free_memory();

}  // namespace ostrel::platform
