#include <windows.h>

#include "platform/platform.h"

namespace movra::platform {

void ReleaseFreeMemory() {
  // The C runtime allocates from the process heap; compacting it decommits free blocks.
  (void)HeapCompact(GetProcessHeap(), 0);
}

}  // namespace movra::platform
