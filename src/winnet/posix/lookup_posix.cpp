/*
 * Answers port owner lookups by passing both arguments on to lookupPortOwnerProc.
 */
#include "winnet/port_owner.h"

namespace movra::winnet {

std::string LookupPortOwner(int port, std::string_view network) {
  return lookupPortOwnerProc(port, network);
}

}  // namespace movra::winnet
