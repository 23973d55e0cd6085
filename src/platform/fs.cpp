/*
 * Builds random names for temporary files and manages who owns an open file. A File holds a
 * handle, or -1 for none; a move takes the handle and leaves -1 behind, so two objects never close
 * the same one.
 */
#include "platform/fs.h"

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "platform/fs_internal.h"
#include "platform/platform.h"

namespace movra::platform {

namespace fs_internal {

std::string TempName(std::string_view pattern) {
  uint32_t r = 0;
  // The exclusive create catches a clash, so a failed random source only costs a retry.
  (void)RandomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&r), sizeof r));
  std::string name;
  // With r = 7, "x-*.tmp" becomes "x-7.tmp" and plain "x" becomes "x7".
  if (const size_t star = pattern.rfind('*'); star != std::string_view::npos) {
    name.append(pattern.substr(0, star)).append(std::to_string(r)).append(pattern.substr(star + 1));
  } else {
    name.append(pattern).append(std::to_string(r));
  }
  return name;
}

}  // namespace fs_internal

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  // Without this test a self-move would close the object's own file.
  if (this != &other) {
    if (handle_ != -1) {
      (void)Close();
    }
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

// A Close failure is lost here, so a caller who needs the result must call Close itself.
File::~File() {
  if (handle_ != -1) {
    (void)Close();
  }
}

}  // namespace movra::platform
