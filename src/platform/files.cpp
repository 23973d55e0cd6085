/*
 * Replaces a file by building a complete temporary copy beside it and renaming that copy over the
 * target. WriteAtomic creates, writes, syncs, closes and renames in that order, so the new content
 * has been flushed before the target's name leads to it. A failure at any of these steps passes
 * through AtStep, which keeps the system's text and adds the step's identity. Once the temporary
 * file exists, failures go through Abandon as well, which removes it.
 */
#include "platform/files.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>

#include "platform/file_ops.h"
#include "platform/path.h"

namespace movra::files {
namespace ops {

Error PathError(std::string_view op, std::string_view path, std::string_view message,
                ErrorKind kind) {
  std::string text;
  // The 3 extra characters are the space after op and the ": " before message.
  text.reserve(op.size() + path.size() + message.size() + 3);
  text.append(op).append(" ").append(path).append(": ").append(message);
  switch (kind) {
    case ErrorKind::kExists:
      return ErrorBuilder::WithCauses(std::move(text), {ErrExist()});
    case ErrorKind::kNotExist:
      return ErrorBuilder::WithCauses(std::move(text), {ErrNotExist()});
    case ErrorKind::kOther:
      break;
  }
  return Error(std::move(text));
}

const Error& ErrExist() {
  // Allocated once and never freed, so the reference stays valid even while other statics are
  // destroyed at exit.
  static const Error* const kErr = new Error("file already exists");
  return *kErr;
}

}  // namespace ops

namespace {

constexpr int kCreateAttempts = 16;

// Each step can be undone (an addition, xor-shifts, odd multipliers), so different inputs give
// different 64-bit results.
uint64_t SplitMix64(uint64_t x) {
  x += 0x9e3779b97f4a7c15;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9;
  x = (x ^ (x >> 27)) * 0x94d049bb133111eb;
  return x ^ (x >> 31);
}

uint64_t ProcessSeed() {
  uint64_t seed =
      static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  try {
    std::random_device rd;
    seed ^= (static_cast<uint64_t>(rd()) << 32) | rd();
  } catch (...) {
    // No entropy source: the clock alone still varies between processes, and the exclusive
    // create catches any clash.
  }
  return seed;
}

// Different for every call in this process, unpredictable across processes.
std::string RandomPart() {
  // Set up once, by whichever thread comes first. The atomic counter then gives concurrent callers
  // different inputs; relaxed order is enough because no other data depends on it.
  static const uint64_t seed = ProcessSeed();
  static std::atomic<uint64_t> counter{0};
  const uint64_t r = SplitMix64(seed + counter.fetch_add(1, std::memory_order_relaxed));
  return std::to_string(static_cast<uint32_t>(r));
}

bool HasSeparator(std::string_view s) {
  for (const char c : s) {
    // On POSIX a backslash is an ordinary file name character, so it counts only in Windows style.
    if (c == '/' || (c == '\\' && path::NativeStyle() == path::Style::kWindows)) {
      return true;
    }
  }
  return false;
}

// err with its own text, also wrapping the identity of the step that failed.
Error AtStep(WriteStep step, const Error& err) {
  // Listing err as a cause keeps its own identities, such as ErrNotExist(), visible to Is.
  return ErrorBuilder::WithCauses(err.Text(), {err, StepError(step)});
}

// Closes (if still open) and removes the temporary file after a failure, then returns err.
std::unexpected<Error> Abandon(ops::NativeFile* file, const std::string& temp, WriteStep step,
                               const Error& err) {
  // A null file means Close was already called. It releases the handle even when it fails, so a
  // second call could hit a handle reused elsewhere.
  if (file != nullptr) {
    (void)ops::Close(*file, temp);
  }
  (void)ops::Remove(temp);
  return Fail(AtStep(step, err));
}

}  // namespace

const Error& ErrNotExist() {
  static const Error* const kErr = new Error("file does not exist");
  return *kErr;
}

const Error& StepError(WriteStep step) {
  static const Error* const kErrs[] = {
      new Error("create temporary file"), new Error("write temporary file"),
      new Error("sync temporary file"),   new Error("close temporary file"),
      new Error("replace file"),
  };
  // The value is used as an index, so the array must keep the order of WriteStep's enumerators.
  return *kErrs[static_cast<size_t>(step)];
}

Status WriteAtomic(const std::string& path, std::string_view data, std::string_view temp_pattern,
                   int perm) {
  if (HasSeparator(temp_pattern)) {
    return Fail(AtStep(WriteStep::kCreate,
                       ops::PathError("createtemp", temp_pattern, "pattern contains path separator",
                                      ops::ErrorKind::kOther)));
  }
  // The random part replaces the last "*", or follows the pattern when it has none.
  std::string_view prefix = temp_pattern;
  std::string_view suffix;
  // With "a*b*.tmp" the prefix is "a*b" and the suffix ".tmp"; the first star stays as text.
  if (const size_t star = temp_pattern.rfind('*'); star != std::string_view::npos) {
    prefix = temp_pattern.substr(0, star);
    suffix = temp_pattern.substr(star + 1);
  }

  // Same directory as path, so that the rename stays on one file system.
  const std::string dir = path::Dir(path);
  std::string temp;
  Result<ops::NativeFile> file = Fail("no attempt made");
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    std::string name(prefix);
    name.append(RandomPart()).append(suffix);
    temp = path::Join(dir, name);
    file = ops::CreateNew(temp, perm);
    // Only a name clash is worth another name; success or any other error ends the loop.
    if (file.has_value() || !file.error().Is(ops::ErrExist())) {
      break;
    }
  }
  if (!file.has_value()) {
    return Fail(AtStep(WriteStep::kCreate, file.error()));
  }

  if (Status s = ops::WriteAll(*file, data, temp); !s) {
    return Abandon(&*file, temp, WriteStep::kWrite, s.error());
  }
  if (Status s = ops::Sync(*file, temp); !s) {
    return Abandon(&*file, temp, WriteStep::kSync, s.error());
  }
  if (Status s = ops::Close(*file, temp); !s) {
    return Abandon(nullptr, temp, WriteStep::kClose, s.error());
  }
  if (Status s = ops::Replace(temp, path); !s) {
    return Abandon(nullptr, temp, WriteStep::kReplace, s.error());
  }
  // The rename is already done, so nothing from here on turns the result into a failure.
  ops::SyncDir(dir);
  return Ok();
}

Result<std::string> ReadFile(const std::string& path) { return ops::ReadAll(path); }

}  // namespace movra::files
