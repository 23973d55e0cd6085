#include <string>
#include <vector>

#include "cmd/movradns/run.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return movra::cmd::run(args);
}
