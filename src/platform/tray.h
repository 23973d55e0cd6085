// The notification-area (tray) icon with its popup menu. On Windows this is a shell
// notification icon; on a system without a notification area (Linux, for now) the facility
// never becomes ready and its Run only waits for Quit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace movra::platform {

// The clicks of one menu item, taken one by one in order. Thread-safe: the facility pushes from
// its message loop, a reader takes from any thread.
class ClickQueue {
 public:
  void Push();
  // Takes one pending click; false when there is none.
  bool TryPop();
  // Called after every Push, so that one reader can wait on several queues at once; it must
  // not use this queue. Once SetNotify returns, the previous one is not running and will not
  // run again (so a reader can detach before it goes away).
  void SetNotify(std::function<void()> notify);

 private:
  std::mutex mu_;
  uint64_t pending_ = 0;
  std::mutex notify_mu_;
  std::function<void()> notify_;
};

// One entry of the menu. Every setter may be called from any thread; the change shows in the
// open menu or the next one opened.
class TrayItem {
 public:
  virtual ~TrayItem() = default;
  virtual void SetTitle(std::string_view title) = 0;
  virtual void SetTooltip(std::string_view tooltip) = 0;
  virtual void Check() = 0;
  virtual void Uncheck() = 0;
  virtual void Enable() = 0;
  virtual void Disable() = 0;
  ClickQueue& Clicks() { return clicks_; }

 private:
  ClickQueue clicks_;
};

class TrayFacility {
 public:
  virtual ~TrayFacility() = default;

  // False where the system has no notification area: the icon would never appear.
  virtual bool Available() const { return true; }

  // Runs the icon's message loop on the calling thread. Calls ready (on this thread) once the
  // icon can be used, and exit when the loop ends, after Quit or at the end of the user's
  // session; returns after exit. Calls close (on this thread, each time) when the system or
  // another program asks the program to close (taskkill, an installer): the caller is expected
  // to quit; the loop goes on until Quit. A facility runs once.
  virtual void Run(std::function<void()> ready, std::function<void()> exit,
                   std::function<void()> close) = 0;
  // Ends the message loop, from any thread, before or during Run; later calls do nothing.
  virtual void Quit() = 0;

  // The remaining operations may be called from any thread once ready has been called.
  // ico: the bytes of a Windows .ico file; the facility picks the image it needs.
  virtual void SetIcon(std::string_view ico) = 0;
  virtual void SetTooltip(std::string_view text) = 0;
  // Items live as long as the facility.
  virtual TrayItem& AddMenuItem(std::string_view title, std::string_view tooltip) = 0;
  virtual TrayItem& AddCheckboxItem(std::string_view title, std::string_view tooltip,
                                    bool checked) = 0;
  virtual void AddSeparator() = 0;
};

// The system's facility. Where there is no notification area, Run never calls ready and
// returns (after calling exit) only when Quit is called.
std::unique_ptr<TrayFacility> NewTrayFacility();

}  // namespace movra::platform
