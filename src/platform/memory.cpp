/*
 * Tunes glibc's malloc through mallopt and malloc_trim; built against another C library, both
 * functions do nothing.
 */
#include "platform/memory.h"

#include <malloc.h>

#include <cstdlib>

namespace ostrel::platform {

void map_large_blocks_apart(std::size_t bytes) {
#if defined(__GLIBC__)
    // The operator's own threshold wins over `bytes`.
    if (std::getenv("MALLOC_MMAP_THRESHOLD_") != nullptr) return;
    (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes));
#else
    (void)bytes;
#endif
}

void give_back_free_memory() {
#if defined(__GLIBC__)
    (void)malloc_trim(0);
#endif
}

}  // namespace ostrel::platform
