#include "cmd/movradns/run.h"
#include "platform/dll_search.h"
#include "platform/platform.h"
#include "platform/rlimit.h"

int main(int argc, char** argv) {
  // Before anything loads a DLL by name.
  movra::platform::RestrictDllSearchToSystem();
  movra::platform::InitStdStreams();
  // Before anything opens a descriptor. A refusal leaves the limit as it was, which still works.
  (void)movra::platform::RaiseOpenFileLimit();
  return movra::cmd::run(movra::platform::ProcessArgs(argc, argv));
}
