// Where TLS clients find the system's trusted root certificates.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace movra::platform {

// True where the system keeps its trusted roots in a store of its own that TLS libraries do not
// read by themselves (Windows); false where the libraries' default file locations hold them.
bool RootsInSystemStore();

// The certificates (DER) of the system's store of trusted roots; empty where RootsInSystemStore
// is false.
Result<std::vector<std::string>> SystemRootCertificates();

}  // namespace movra::platform
