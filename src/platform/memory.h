#pragma once
// The C library's allocator as a long-running server wants it: large blocks, and the free
// memory left after a large request, handed back to the system rather than kept for good.
// Its arenas are left as many as glibc makes: fewer cost a restore of small chunks a third of
// its speed, and with large blocks mapped apart and the trim they hold little.

#include <cstddef>

namespace ostrel::platform {

// Gives every block of `bytes` or more pages of its own, handed back to the system the moment
// the block is freed, whichever thread frees it. Left alone, glibc raises that size to 32 MiB
// as large blocks are freed, and a large body's blocks are then carved from the arenas and
// stay held there once it is answered: a store of many threads grows to gigabytes and stays
// so. MALLOC_MMAP_THRESHOLD_, when set, stands.
void map_large_blocks_apart(std::size_t bytes);

// Hands back to the system every whole free page the allocator holds, in every arena.
void give_back_free_memory();

}  // namespace ostrel::platform
