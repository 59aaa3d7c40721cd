#include "Platform/Foundation/MemoryArenas.h"

#include <cstdlib>
#include <malloc.h>

namespace pelorin {

bool limitMemoryArenas() {
    // Whoever measures the allocator itself keeps the choice.
    if (std::getenv("MALLOC_ARENA_MAX")) return false;
    return ::mallopt(M_ARENA_MAX, kMemoryArenas) == 1;
}

} // namespace pelorin
