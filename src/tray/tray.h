// The notification-area icon: shows whether the system DNS is redirected and offers the common
// actions in a short menu. It does nothing by itself: every action and every piece of status
// comes from the callbacks the caller binds.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "logging/logging.h"
#include "platform/tray.h"

namespace movra::tray {

// The automatic-DNS status the icon and the menu show.
struct Status {
  bool auto_desired = false;     // the user switched automatic DNS on
  bool auto_active = false;      // the system DNS is redirected now
  bool auto_compatible = false;  // automatic DNS can be used now
  std::string auto_reason{};     // why it cannot, when not compatible; may be empty
  std::string auto_error{};      // the last automatic-DNS error; empty when none
  std::string dns_addr{};        // the local DNS address shown; empty means 127.0.0.1
};

// Any member may be empty: its menu item then does nothing (an empty quit quits the icon).
// The actions run on short-lived threads of their own, so they must tolerate running
// concurrently with each other and with status.
struct Callbacks {
  std::function<::movra::Status()> open_window;  // its error is ignored
  std::function<void()> toggle_dns;
  std::function<void()> restore_dns;
  std::function<void()> flush_cache;
  std::function<void()> quit;            // asks the whole program to stop
  std::function<void()> on_session_end;  // runs when the icon's message loop ends
  std::function<Status()> status;
  logging::LoggerPtr logger;
};

// The three icon files carried in the program.
enum class Icon { kActive, kPassive, kWarning };
std::string_view IconBytes(Icon icon);

struct Timings {
  // After the context ends, how long to wait for the icon to become ready before quitting it.
  Clock::duration quit_grace = std::chrono::seconds(2);
  // When the icon is not ready after this long, that is logged once.
  Clock::duration ready_warning = std::chrono::seconds(5);
  // The status is read again this often.
  Clock::duration refresh = std::chrono::seconds(2);
};

// Shows the icon and blocks the calling thread, which runs the icon's message loop, until that
// loop ends: through quit, the end of the user's session, or (2 seconds after) the end of ctx.
// A close request from outside (taskkill, an installer) is taken as a click on quit.
// Every thread it started has ended when it returns. On a system without a notification area
// the icon never appears and Run simply waits for ctx to end.
void Run(const Context& ctx, const Callbacks& callbacks);
// The same on a given facility, with the given timings.
void Run(const Context& ctx, const Callbacks& callbacks, platform::TrayFacility& facility,
         const Timings& timings = {});

}  // namespace movra::tray
