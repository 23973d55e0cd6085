/*
 * Implements Unbound where the server cannot run: both ways to start fail with the same error.
 */
#include "testutil/unbound.h"

namespace movra::testutil {

bool Unbound::Available() { return false; }

Result<std::unique_ptr<Unbound>> Unbound::Start(const std::string& /*dir*/,
                                                std::string_view /*extra_server*/) {
  return Fail("unbound does not run on this platform");
}

Result<std::unique_ptr<Unbound>> Unbound::StartWith(const std::string& /*dir*/,
                                                    const UnboundOptions& /*options*/) {
  return Fail("unbound does not run on this platform");
}

Result<std::map<std::string, double>> Unbound::Stats() const {
  return Fail("unbound does not run on this platform");
}

// The constructor is private and neither start function here creates an object, so there is no
// process to stop.
Unbound::~Unbound() = default;

std::string Unbound::Address() const { return {}; }

}  // namespace movra::testutil
