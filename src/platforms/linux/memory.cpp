#include "platforms/api/memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace jme::os {
namespace {

constexpr uintptr_t large_page = uintptr_t{2} << 20;

}  // namespace

void prefer_large_pages(void* block, size_t size) {
    const auto start = reinterpret_cast<uintptr_t>(block);
    const uintptr_t first = (start + large_page - 1) & ~(large_page - 1);
    const uintptr_t end = (start + size) & ~(large_page - 1);
    // Refused where the kernel has no transparent large pages, which leaves the block as it was.
    if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

}  // namespace jme::os
