// Turns the requested data directory into one that exists and is writable, falling back to a
// sibling and then to a private folder under the temporary directory, and says why.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace movra::datadir {

struct Attempt {
  std::string path;
  std::string label;  // path with private roots replaced by variable names
  std::string error;  // Turkish reason; empty for the selected candidate
  bool selected = false;
  bool temporary = false;
};

struct Resolution {
  std::string dir;
  std::string requested;
  std::string label;
  std::string requested_label;
  bool fallback = false;  // dir differs from requested
  bool temporary = false;
  std::string reason;             // set only with fallback
  std::vector<Attempt> attempts;  // in order, the selected one last
};

// Every candidate failed. ErrorValue() is the error returned by Resolve; its Text is the long
// explanation and it carries this record (err.As<datadir::Error>()).
struct Error {
  std::string requested_label;
  std::vector<Attempt> attempts;

  std::string Text() const;
  movra::Error ErrorValue() const;
};

// "hedef bir dosya, dizin değil".
const movra::Error& ErrNotDirectory();
// The temporary candidate exists but belongs to someone else or others may write to it.
const movra::Error& ErrNotPrivate();

struct candidate {
  std::string path;
  bool temporary = false;
};

using Probe = std::function<Status(const std::string& dir, int perm)>;

Result<Resolution> Resolve(std::string_view requested);
Result<Resolution> resolve(std::string_view requested, std::string_view temp_root,
                           const Probe& probe);
std::vector<candidate> buildCandidates(std::string_view requested, std::string_view temp_root);
// Creates path (with perm) when missing and proves it writable. A link or junction, even to a
// directory, is not a directory. When perm grants nothing to group and others, an existing
// directory must also be owned by the current user and writable by nobody else.
Status ensureWritableDirectory(const std::string& path, int perm);
std::string describeCause(const movra::Error* err);
// The text for a recognised Windows error code in err's chain.
std::pair<std::string, bool> platformErrorText(const movra::Error& err);

}  // namespace movra::datadir
