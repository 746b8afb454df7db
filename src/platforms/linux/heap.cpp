#include "platforms/api/heap.h"

#include <malloc.h>

namespace jme::os {

void use_one_heap_arena() {
    mallopt(M_ARENA_MAX, 1);
}

}  // namespace jme::os
