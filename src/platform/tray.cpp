#include "platform/tray.h"

#include <utility>

namespace movra::platform {

void ClickQueue::Push() {
  {
    std::lock_guard lock(mu_);
    ++pending_;
  }
  // Held while notifying, so that replacing the notification waits for a call in progress.
  std::lock_guard lock(notify_mu_);
  if (notify_) {
    notify_();
  }
}

bool ClickQueue::TryPop() {
  std::lock_guard lock(mu_);
  if (pending_ == 0) {
    return false;
  }
  --pending_;
  return true;
}

void ClickQueue::SetNotify(std::function<void()> notify) {
  std::lock_guard lock(notify_mu_);
  notify_ = std::move(notify);
}

}  // namespace movra::platform
