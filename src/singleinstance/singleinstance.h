// The lock that lets only one process serve a data folder: a named system mutex that the
// first creator holds until it releases it or ends (also by a crash).
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace movra::singleinstance {

struct AcquireResult;

// A held lock, or none. Moving passes the hold on; destruction releases it.
class Lock {
 public:
  Lock() = default;
  Lock(Lock&& other) noexcept;
  Lock& operator=(Lock&& other) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock() { Release(); }

  // Closes the handle once; later calls, and calls on none, do nothing.
  void Release();
  bool Held() const { return handle_ != 0; }

 private:
  friend Result<AcquireResult> Acquire(std::string_view name);
  explicit Lock(intptr_t handle) : handle_(handle) {}
  intptr_t handle_ = 0;
};

struct AcquireResult {
  Lock lock;  // none when already_exists
  // Another process holds the name (also when the system refuses us access to its mutex, as
  // to an elevated instance's of an older copy); never an error.
  bool already_exists = false;
};

// Creates the named mutex. Errors: "mutex adı: %w" when the system cannot take the name,
// "tek örnek kilidi: %w" for any other failure.
Result<AcquireResult> Acquire(std::string_view name);

}  // namespace movra::singleinstance
