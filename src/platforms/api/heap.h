// The process's heap. For a host that owns its process; a control in someone else's leaves the heap alone. Linux only.
#pragma once

namespace jme::os {

/// Makes all threads allocate from one arena. By default each new thread may get its own, which keeps the most that it
/// ever held: a host whose threads come and go with its channels would then grow for hours. Call it before the process
/// has a second thread.
void use_one_heap_arena();

}  // namespace jme::os
