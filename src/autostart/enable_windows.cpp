#include <chrono>

#include "autostart/autostart.h"
#include "install/install.h"
#include "platform/account.h"
#include "platform/platform.h"

namespace movra::autostart {
namespace {

constexpr auto kTimeLimit = std::chrono::seconds(20);

}  // namespace

Status Enable(std::string_view exe_path, const std::vector<std::string>& args) {
  if (Status s = validateExePath(exe_path); !s) {
    return s;
  }
  const auto [ctx, cancel] = WithTimeout(Context::Background(), kTimeLimit);
  winnet::execRunner run;
  TaskEnv env;
  env.elevated = platform::IsElevated();
  env.user_id = platform::CurrentAccountName().value_or("");
  env.installed_exe = install::DefaultPaths().exe_path;
  const Status s = enableWith(ctx, run, env, exe_path, args);
  cancel();
  if (!s) {
    return s;
  }
  (void)disableLegacyRegistry();
  return Ok();
}

Status Disable() {
  // The query and the delete share these 20 seconds.
  const auto [ctx, cancel] = WithTimeout(Context::Background(), kTimeLimit);
  winnet::execRunner run;
  const Status s = disableWith(ctx, run, platform::IsElevated());
  cancel();
  if (!s) {
    return s;
  }
  (void)disableLegacyRegistry();
  return Ok();
}

}  // namespace movra::autostart
