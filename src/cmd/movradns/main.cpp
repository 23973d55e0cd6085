/*
 * Sets up the standard streams, then exits with run's code.
 */
#include "cmd/movradns/run.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  movra::platform::InitStdStreams();
  return movra::cmd::run(movra::platform::ProcessArgs(argc, argv));
}
