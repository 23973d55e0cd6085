#include "platform/registry.h"

namespace movra::platform {

Status DeleteCurrentUserValue(std::string_view /*key*/, std::string_view /*name*/) { return Ok(); }

}  // namespace movra::platform
