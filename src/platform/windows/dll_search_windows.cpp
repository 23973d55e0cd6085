#include <windows.h>

#include "platform/dll_search.h"

namespace movra::platform {

void RestrictDllSearchToSystem() {
  // Present since Windows 8; a failure leaves the standard order, which still starts.
  (void)SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

}  // namespace movra::platform
