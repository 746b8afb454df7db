#include "platforms/api/memory.h"

namespace jme::os {

// Large pages there need a right that users do not have, and are taken all at once.
void prefer_large_pages(void*, size_t) {}

}  // namespace jme::os
