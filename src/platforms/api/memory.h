// Hints to the system about how the process uses its memory. Any thread may call these.
#pragma once

#include <cstddef>

namespace jme::os {

/// Asks for large pages behind the whole ones of them inside `size` bytes at `block`: for a large block that is read at
/// random, where address translation would otherwise cost as much as the reads. Pages are still taken only when first
/// used. Where the system offers no such thing, nothing happens.
void prefer_large_pages(void* block, size_t size);

}  // namespace jme::os
