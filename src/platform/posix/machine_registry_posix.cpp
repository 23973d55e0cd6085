/*
 * Answers both machine registry queries with a "not supported" error and ignores their arguments.
 * The attached detail names kOpenKey as the failed step, so a caller that inspects it sees a
 * failure before any name or value was read.
 */
#include "platform/machine_registry.h"

namespace movra::platform {
namespace {

Error NotSupported(MachineRegistryFailure::Step step) {
  return Error::WithDetail("not supported", MachineRegistryFailure{step});
}

}  // namespace

Result<std::vector<std::string>> MachineSubKeyNames(std::string_view /*path*/,
                                                    uint32_t /*access*/) {
  return Fail(NotSupported(MachineRegistryFailure::Step::kOpenKey));
}

Result<std::vector<std::string>> MachineStringValues(std::string_view /*path*/,
                                                     const std::vector<std::string>& /*names*/) {
  return Fail(NotSupported(MachineRegistryFailure::Step::kOpenKey));
}

}  // namespace movra::platform
