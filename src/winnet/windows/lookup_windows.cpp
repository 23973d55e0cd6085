/*
 * Answers port-owner lookups by handing them to the netstat variant.
 */
#include "winnet/port_owner.h"

namespace movra::winnet {

std::string LookupPortOwner(int port, std::string_view network) {
  return lookupPortOwnerNetstat(port, network);
}

}  // namespace movra::winnet
