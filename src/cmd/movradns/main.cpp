#include "cmd/movradns/run.h"
#include "platform/platform.h"
#include "platform/rlimit.h"

int main(int argc, char** argv) {
  movra::platform::InitStdStreams();
  // Before anything opens a descriptor. A refusal leaves the limit as it was, which still works.
  (void)movra::platform::RaiseOpenFileLimit();
  return movra::cmd::run(movra::platform::ProcessArgs(argc, argv));
}
