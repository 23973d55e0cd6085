#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/account.h"

namespace movra::platform {

Result<std::string> CurrentAccountName() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* result = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_name != nullptr && result->pw_name[0] != '\0') {
    return std::string(result->pw_name);
  }
  return std::to_string(geteuid());
}

}  // namespace movra::platform
