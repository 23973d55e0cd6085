/*
 * Gives a named system mutex a movable owner: Acquire passes a new handle to a Lock, and a zero
 * handle_, which moves and Release leave behind, means nothing is held.
 */
#include "singleinstance/singleinstance.h"

#include <utility>

#include "base/format.h"
#include "platform/named_mutex.h"

namespace movra::singleinstance {

Lock::Lock(Lock&& other) noexcept : handle_(std::exchange(other.handle_, 0)) {}

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    // The lock held so far is closed first, as overwriting its handle would leak it.
    Release();
    handle_ = std::exchange(other.handle_, 0);
  }
  return *this;
}

void Lock::Release() { platform::CloseNamedMutex(std::exchange(handle_, 0)); }

Result<AcquireResult> Acquire(std::string_view name) {
  auto created = platform::CreateNamedMutex(name);
  if (!created) {
    if (created.error().As<platform::InvalidMutexName>() != nullptr) {
      return Fail(Errorf("mutex adı: %w", created.error()));
    }
    return Fail(Errorf("tek örnek kilidi: %w", created.error()));
  }
  if (created->already_exists) {
    // Closed at once, so that a refused caller keeps no handle to the name.
    platform::CloseNamedMutex(created->handle);
    return AcquireResult{.lock = Lock(), .already_exists = true};
  }
  return AcquireResult{.lock = Lock(created->handle), .already_exists = false};
}

}  // namespace movra::singleinstance
