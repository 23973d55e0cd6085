/*
 * Supplies the Windows side of the DNS commands and the adapter source, both working through the
 * caller's runner.
 */
#include "winnet/manager.h"
#include "winnet/resolved.h"

namespace movra::winnet {

std::unique_ptr<DNSCommands> SystemDNSCommands(Runner& runner) { return NetshCommands(runner); }

std::unique_ptr<AdapterSource> SystemAdapterSource(Runner& runner) {
  return std::make_unique<systemAdapterSource>(&runner);
}

}  // namespace movra::winnet
