// The account the process runs as, in the form Windows' Task Scheduler names users.
#pragma once

#include <string>

#include "base/error.h"

namespace movra::platform {

// DOMAIN\user of the process token's user on Windows (the administrator's account when another
// account's credentials were given for elevation); the user name of the effective user ID
// elsewhere.
Result<std::string> CurrentAccountName();

}  // namespace movra::platform
