// Where the process looks for the DLLs it loads.
#pragma once

namespace movra::platform {

// Windows: DLLs loaded by name come from System32 only, never from the executable's folder or
// the working directory (a planted DLL there would run with the program's rights). The imports
// of the executable itself are restricted at link time; this covers later loads. Call first
// thing in main. Elsewhere nothing.
void RestrictDllSearchToSystem();

}  // namespace movra::platform
