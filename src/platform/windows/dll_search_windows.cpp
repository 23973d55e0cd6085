#include <windows.h>

#include "platform/dll_search.h"

// The load configuration's DependentLoadFlags (called Reserved1 in mingw's header): the loader
// resolves the executable's own imports from System32 only, so a bcrypt.dll or IPHLPAPI.DLL
// planted beside it is never loaded. The build points the PE directory at this section
// (scripts/set-load-config.py), as the MSVC linker's /DEPENDENTLOADFLAG would. It is linked in
// with the function below, which main calls.
extern "C" {
extern const IMAGE_LOAD_CONFIG_DIRECTORY64 _load_config_used;
// Size first, DependentLoadFlags sixteenth; everything else zero (no security cookie, no
// exception-handler table: the loader leaves those alone).
__attribute__((section(".ldcfg"), used)) const IMAGE_LOAD_CONFIG_DIRECTORY64 _load_config_used = {
    sizeof(IMAGE_LOAD_CONFIG_DIRECTORY64), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    LOAD_LIBRARY_SEARCH_SYSTEM32,          0, 0, 0, 0};
}

namespace movra::platform {

void RestrictDllSearchToSystem() {
  // Present since Windows 8; a failure leaves the standard order, which still starts.
  (void)SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

}  // namespace movra::platform
