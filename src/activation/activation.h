// The hand-over to a running instance: the owner of a data folder leaves a small hint file
// (its process id and control-panel address); a second start reads it and asks the owner,
// over its loopback control panel, to open its window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace movra::activation {

// What a hint file holds.
struct Hint {
  int64_t pid = 0;
  std::string ui_url;
};

// Hint files of one folder. Every operation is safe to call from any thread and any process:
// a hint is replaced by rename, so a reader sees the old or the new file, never part of one.
class Manager {
 public:
  explicit Manager(std::string dir) : dir_(std::move(dir)) {}
  const std::string& dir() const { return dir_; }

  // Publishes this process's hint, replacing an older one. The folder is created (0700) when
  // missing.
  Status Write(std::string_view key, std::string_view ui_url, int64_t pid) const;
  // The hint as stored.
  Result<Hint> Read(std::string_view key) const;
  // Removes the hint only when it names pid; another process's hint stays.
  Status Remove(std::string_view key, int64_t pid) const;
  // Asks the instance the hint names to open its control-panel window. Only a loopback
  // address is ever contacted; each HTTP exchange ends within 4 seconds.
  Status Activate(std::string_view key) const;

  // "MovraDNS-<key>.runtime.json" in the folder; a key must be hexadecimal digits, so it can
  // never lead out of the folder.
  Result<std::string> hintPath(std::string_view key) const;

 private:
  std::string dir_;
};

// A manager of dir; a blank dir means the per-user runtime folder (platform::RuntimeDir).
Manager New(std::string_view dir);

// "http://<host>:<port>" of a control-panel URL that is plain HTTP to 127.0.0.1, localhost or
// ::1 on a port from 1024 to 65535, with no user information, query, fragment or path other
// than "/".
Result<std::string> loopbackBaseURL(std::string_view url);

// Calls read until it reports the end (0) or limit bytes have arrived; whatever lies beyond the
// limit is never read. read fills as much of its buffer as it has and returns the count.
using Reader = std::function<Result<size_t>(std::span<char>)>;
Result<std::string> readLimited(const Reader& read, size_t limit);

}  // namespace movra::activation
