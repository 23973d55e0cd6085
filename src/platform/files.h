// File helpers that never leave a half-written file behind.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace movra::files {

// Writes data to a uniquely named temporary file in path's directory (the "*" of temp_pattern
// is replaced by a random part, e.g. ".movradns-config-*.tmp"), flushes it to disk, closes it
// and renames it over path. On every failure the temporary file is removed and path is left as
// it was. perm is the new file's permission where the system has them (the umask applies).
// Errors read "<operation> <path>: <system message>", e.g. "open /etc/x.tmp: Permission denied".
Status WriteAtomic(const std::string& path, std::string_view data, std::string_view temp_pattern,
                   int perm = 0644);

// The step of WriteAtomic that failed. Its error also wraps StepError(step), so a caller can
// tell the steps apart with err.Is(files::StepError(files::WriteStep::kSync)).
enum class WriteStep { kCreate, kWrite, kSync, kClose, kReplace };
const Error& StepError(WriteStep step);

// The whole file. A missing file's error Is(ErrNotExist()).
Result<std::string> ReadFile(const std::string& path);

// "file does not exist"; wrapped by the errors of operations that found no file.
const Error& ErrNotExist();

}  // namespace movra::files
