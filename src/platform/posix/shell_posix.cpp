#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "platform/fs.h"
#include "platform/path.h"
#include "platform/platform.h"
#include "platform/shell.h"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace movra::platform {

ShellExecuteResult ShellExecuteVerb(std::string_view /*verb*/, std::string_view /*file*/,
                                    std::string_view /*params*/, std::string_view /*dir*/,
                                    int /*show*/) {
  return ShellExecuteResult{0, 50, "The request is not supported."};
}

Status StartThroughShell(const std::string& program, const std::vector<std::string>& /*args*/) {
  return Fail("start " + program + " through the desktop shell: not supported");
}

std::optional<std::string> LookPath(std::string_view name) {
  const auto usable = [](const std::string& p) {
    auto info = Stat(p);
    return info && info->type == EntryType::kFile && info->executable;
  };
  // A slash makes the name a path: it is tested as it stands and PATH is not consulted.
  if (name.find('/') != std::string_view::npos) {
    return usable(std::string(name)) ? std::optional<std::string>(name) : std::nullopt;
  }
  const std::string search = Getenv("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  size_t start = 0;
  // The bound includes the size so that an empty last entry counts: for "/bin:" the second round
  // starts at 5, the size, and tries the current directory.
  while (start <= search.size()) {
    size_t end = search.find(':', start);
    if (end == std::string::npos) {
      end = search.size();
    }
    const std::string dir = search.substr(start, end - start);
    const std::string candidate = path::Join(dir.empty() ? "." : dir, name);
    if (usable(candidate)) {
      return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

Status StartDetached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(program);
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once owned is complete, since a later growth could move the strings.
  for (std::string& a : owned) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  // Not waited for: the caller (a relaunch) ends soon, and init adopts the child.
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so the message is made from rc and not from
  // errno.
  if (rc != 0) {
    return Fail("start " + program + ": " + std::system_category().message(rc));
  }
  return Ok();
}

}  // namespace movra::platform
