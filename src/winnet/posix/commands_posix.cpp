/*
 * Binds the two system factories to systemd-resolved: resolvectl changes DNS settings, and
 * resolvedAdapterSource lists adapters.
 */
#include "winnet/manager.h"
#include "winnet/resolved.h"

namespace movra::winnet {

std::unique_ptr<DNSCommands> SystemDNSCommands(Runner& runner) {
  return ResolvectlCommands(runner);
}

std::unique_ptr<AdapterSource> SystemAdapterSource(Runner& runner) {
  return std::make_unique<resolvedAdapterSource>(runner);
}

}  // namespace movra::winnet
