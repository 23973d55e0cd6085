#include <cstdlib>  // defines __GLIBC__ with the GNU C library

#include "platform/platform.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace movra::platform {

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  // Also returns whole free pages inside the heap and the threads' arenas, not only the top.
  (void)malloc_trim(0);
#endif
}

}  // namespace movra::platform
