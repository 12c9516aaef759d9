#include "platform/free_memory.hpp"

#include <malloc.h>

namespace kiv {

void releaseFreeMemory() {
  malloc_trim(0);
}

}  // namespace kiv
