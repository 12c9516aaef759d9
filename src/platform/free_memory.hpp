#pragma once

namespace kiv {

// Hands the heap's free pages back to the system. The C library keeps freed
// memory for reuse, so after a burst (a thousand chat tunnels, say) the
// process would otherwise stay at its peak size until it ends.
void releaseFreeMemory();

}  // namespace kiv
