#include "platform/registry.h"

namespace movra::platform {

Status DeleteCurrentUserValue(std::string_view /*key*/, std::string_view /*name*/) { return Ok(); }

Status SetMachineValues(std::string_view /*key*/, const std::vector<RegistryValue>& /*values*/) {
  return Ok();
}

Status DeleteMachineKey(std::string_view /*key*/) { return Ok(); }

Result<std::vector<RegistryValue>> MachineValues(std::string_view /*key*/) {
  return Fail("not supported");
}

}  // namespace movra::platform
