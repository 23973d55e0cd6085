#include "platform/dll_search.h"

namespace movra::platform {

// Shared libraries come from the loader's configured paths; nothing to narrow here.
void RestrictDllSearchToSystem() {}

}  // namespace movra::platform
