// No notification area here: the icon never becomes ready and Run only waits for Quit, so the
// program runs on without an icon until it is asked to stop.
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/tray.h"

namespace movra::platform {
namespace {

class noItem final : public TrayItem {
 public:
  void SetTitle(std::string_view) override {}
  void SetTooltip(std::string_view) override {}
  void Check() override {}
  void Uncheck() override {}
  void Enable() override {}
  void Disable() override {}
};

class noTray final : public TrayFacility {
 public:
  bool Available() const override { return false; }
  void Run(std::function<void()> /*ready*/, std::function<void()> exit,
           std::function<void()> /*close*/) override {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return quit_; });
    }
    if (exit) {
      exit();
    }
  }
  void Quit() override {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
  }
  void SetIcon(std::string_view) override {}
  void SetTooltip(std::string_view) override {}
  TrayItem& AddMenuItem(std::string_view, std::string_view) override { return add(); }
  TrayItem& AddCheckboxItem(std::string_view, std::string_view, bool) override { return add(); }
  void AddSeparator() override {}

 private:
  TrayItem& add() {
    std::lock_guard lock(mu_);
    return items_.emplace_back();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  std::deque<noItem> items_;  // stable addresses
};

}  // namespace

std::unique_ptr<TrayFacility> NewTrayFacility() { return std::make_unique<noTray>(); }

}  // namespace movra::platform
