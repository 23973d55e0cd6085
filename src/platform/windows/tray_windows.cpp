// The shell notification icon: a hidden top-level window owns the icon (a message-only window
// would miss the "TaskbarCreated" broadcast and the session-end messages), every shell call
// runs on the thread of Run, and other threads hand their changes over by posting a message.
#include <windows.h>
// After windows.h:
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/tray.h"
#include "platform/windows/owner_window.h"
#include "platform/windows/tray_icon.h"
#include "platform/windows/wide.h"

namespace movra::platform {
namespace win {

// Builds a resource group directory from the file's entries, lets the system choose an image
// number, then maps that number back to the file entry and creates the icon from its bytes.
// Counts, sizes and offsets come from the input, so each is checked before it guides a read.
HICON IconFromIco(std::string_view ico, int cx, int cy) {
  const auto* p = reinterpret_cast<const uint8_t*>(ico.data());
  // Byte-wise little-endian reads work at any alignment: the bytes 34 12 give 0x1234.
  auto u16 = [p](size_t at) { return static_cast<uint16_t>(p[at] | (p[at + 1] << 8)); };
  auto u32 = [&u16](size_t at) { return static_cast<uint32_t>(u16(at) | (u16(at + 2) << 16)); };
  if (ico.size() < 6 || u16(0) != 0 || u16(2) != 1) {
    return nullptr;
  }
  const size_t count = u16(4);
  // A 6-byte header and 16 bytes per entry: two images need at least 38 bytes.
  if (count == 0 || ico.size() < 6 + 16 * count) {
    return nullptr;
  }
  // The shell's chooser reads a resource group directory: the file's entries with the image
  // offset replaced by a 16-bit image number.
  std::vector<BYTE> group(6 + 14 * count);
  std::memcpy(group.data(), p, 6);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* e = p + 6 + 16 * i;
    BYTE* g = group.data() + 6 + 14 * i;
    // These 12 bytes have the same layout in both forms. A group entry then ends with a 2-byte
    // number where the file has a 4-byte offset, hence 14 bytes against 16.
    std::memcpy(g, e, 12);  // width, height, colours, reserved, planes, bit count, byte count
    // Numbers start at 1, because 0 from the chooser means failure.
    const auto id = static_cast<uint16_t>(i + 1);
    g[12] = static_cast<BYTE>(id & 0xFF);
    g[13] = static_cast<BYTE>(id >> 8);
  }
  const int id = LookupIconIdFromDirectoryEx(group.data(), TRUE, cx, cy, LR_DEFAULTCOLOR);
  if (id < 1 || static_cast<size_t>(id) > count) {
    return nullptr;
  }
  // For id 2 the entry is at 22, its size field at 30 and its offset field at 34.
  const size_t entry = 6 + 16 * static_cast<size_t>(id - 1);
  const size_t size = u32(entry + 8);
  const size_t offset = u32(entry + 12);
  // Checking offset first keeps the subtraction from wrapping. In a 1000-byte file, offset 900
  // leaves 100 bytes, so size 200 is refused.
  if (size < sizeof(BITMAPINFOHEADER) || offset > ico.size() || size > ico.size() - offset) {
    return nullptr;
  }
  std::vector<BYTE> image(p + offset, p + offset + size);  // aligned for the header reads
  return CreateIconFromResourceEx(image.data(), static_cast<DWORD>(image.size()), TRUE, 0x00030000,
                                  cx, cy, LR_DEFAULTCOLOR);
}

}  // namespace win

namespace {

constexpr UINT kIconMsg = WM_APP + 1;    // the icon's mouse notifications
constexpr UINT kUpdateMsg = WM_APP + 2;  // the icon or the tooltip changed
constexpr UINT kQuitMsg = WM_APP + 3;
constexpr UINT kForegroundMsg = WM_APP + 4;  // another thread wants the window in front
// Together with the window this identifies the icon to the shell, so add, modify and delete must
// all use it.
constexpr UINT kIconId = 1;
constexpr UINT_PTR kRetryTimer = 1;
constexpr UINT kRetryMs = 1000;
constexpr wchar_t kClassName[] = L"MovraDNSTrayWindow";

// The tray's window while its loop runs: the owner of the program's system prompts.
std::atomic<HWND> g_owner{nullptr};

// On the window's own thread. Windows lets a process take the foreground only in certain
// cases; with its input attached to the foreground window's thread, this thread shares that
// window's foreground rights for the moment of the call.
bool TakeForeground(HWND hwnd) {
  const HWND front = GetForegroundWindow();
  if (front == hwnd) {
    return true;
  }
  const DWORD self = GetCurrentThreadId();
  const DWORD other = front != nullptr ? GetWindowThreadProcessId(front, nullptr) : 0;
  const bool attached = other != 0 && other != self && AttachThreadInput(self, other, TRUE) != 0;
  SetForegroundWindow(hwnd);
  if (attached) {
    AttachThreadInput(self, other, FALSE);
  }
  return GetForegroundWindow() == hwnd;
}

class winTray;

// One menu row. A separator has a null item, so it never reports a click.
struct entry {
  bool separator = false;
  bool checkbox = false;
  std::string title{};
  std::string tooltip{};  // kept for the interface; classic popup menus show no item tooltips
  bool checked = false;
  bool enabled = true;
  TrayItem* item = nullptr;
};

// A handle to one row. It keeps an index, not a pointer, because entries_ may move its elements
// when it grows; the index holds since rows are only appended. Changes show the next time the menu
// opens.
class winItem final : public TrayItem {
 public:
  winItem(winTray* tray, size_t index) : tray_(tray), index_(index) {}
  void SetTitle(std::string_view title) override;
  void SetTooltip(std::string_view tooltip) override;
  void Check() override;
  void Uncheck() override;
  void Enable() override;
  void Disable() override;

 private:
  winTray* tray_;
  size_t index_;
};

// szTip holds 127 UTF-16 units and the terminator; a surrogate pair is never split.
void CopyTip(std::wstring_view tip, wchar_t (&out)[128]) {
  size_t n = std::min<size_t>(tip.size(), 127);
  // With 130 units and a high surrogate at index 126, n drops from 127 to 126.
  if (n < tip.size() && n > 0 && tip[n - 1] >= 0xD800 && tip[n - 1] <= 0xDBFF) {
    --n;
  }
  tip.copy(out, n);
  out[n] = L'\0';
}

// A title that is not valid UTF-8 shows as "?", and "Q&A" becomes "Q&&A" so that the ampersand is
// drawn.
std::wstring MenuText(std::string_view title) {
  std::wstring w = win::ToWide(title).value_or(L"?");
  // "&" marks a mnemonic in menus; a literal one is doubled.
  std::wstring out;
  for (wchar_t c : w) {
    out += c;
    if (c == L'&') {
      out += L'&';
    }
  }
  return out;
}

class winTray final : public TrayFacility {
 public:
  ~winTray() override {
    if (icon_ != nullptr) {
      DestroyIcon(icon_);
    }
  }

  void Run(std::function<void()> ready, std::function<void()> exit,
           std::function<void()> close) override {
    ready_ = std::move(ready);
    exit_ = std::move(exit);
    close_ = std::move(close);
    const HWND hwnd = createWindow();
    bool quit_first = false;
    {
      std::lock_guard lock(mu_);
      hwnd_ = hwnd;
      quit_first = quit_;
    }
    if (hwnd == nullptr || quit_first) {
      // Without a window there can be no icon: wait for Quit like a system without a tray.
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return quit_; });
      hwnd_ = nullptr;
      lock.unlock();
      if (hwnd != nullptr) {
        DestroyWindow(hwnd);
      }
      callExit();
      return;
    }
    taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
    if (taskbar_created_ != 0) {
      // An elevated process would not receive Explorer's broadcast from the lower integrity
      // level otherwise, and its icon would stay gone after Explorer restarts.
      ChangeWindowMessageFilterEx(hwnd, taskbar_created_, MSGFLT_ALLOW, nullptr);
    }
    g_owner.store(hwnd);
    if (!tryAdd()) {
      SetTimer(hwnd, kRetryTimer, kRetryMs, nullptr);
    }
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    removeIcon();
    g_owner.store(nullptr);
    {
      std::lock_guard lock(mu_);
      hwnd_ = nullptr;
    }
    DestroyWindow(hwnd);
    callExit();
  }

  void Quit() override {
    HWND hwnd = nullptr;
    {
      std::lock_guard lock(mu_);
      if (quit_) {
        return;
      }
      quit_ = true;
      hwnd = hwnd_;
    }
    // Wakes a Run that waits without a message loop; the posted message below ends one that has a
    // loop.
    cv_.notify_all();
    if (hwnd != nullptr) {
      PostMessageW(hwnd, kQuitMsg, 0, 0);
    }
  }

  // Only stores the bytes; decoding is left to the thread of Run. A second call before that
  // replaces the first.
  void SetIcon(std::string_view ico) override {
    std::lock_guard lock(mu_);
    pending_icon_ = std::string(ico);
    postUpdateLocked();
  }

  void SetTooltip(std::string_view text) override {
    std::lock_guard lock(mu_);
    pending_tip_ = win::ToWide(text).value_or(L"");
    postUpdateLocked();
  }

  TrayItem& AddMenuItem(std::string_view title, std::string_view tooltip) override {
    return add(title, tooltip, false, false);
  }
  TrayItem& AddCheckboxItem(std::string_view title, std::string_view tooltip,
                            bool checked) override {
    return add(title, tooltip, true, checked);
  }
  void AddSeparator() override {
    std::lock_guard lock(mu_);
    entries_.push_back(entry{.separator = true});
  }

  // fn runs with mu_ held, so it must not call back into the tray: the mutex is not recursive.
  template <typename F>
  void change(size_t index, F&& fn) {
    std::lock_guard lock(mu_);
    fn(entries_[index]);
  }

 private:
  // One lock spans both insertions, so entries_.size() is still the index of the new row.
  // Separators count as rows: after two items and a separator the next index is 3, although items_
  // holds two.
  TrayItem& add(std::string_view title, std::string_view tooltip, bool checkbox, bool checked) {
    std::lock_guard lock(mu_);
    auto& item = items_.emplace_back(this, entries_.size());
    entries_.push_back(entry{.checkbox = checkbox,
                             .title = std::string(title),
                             .tooltip = std::string(tooltip),
                             .checked = checked,
                             .item = &item});
    return item;
  }

  // The caller holds mu_. Posting does not wait for the window's thread, which itself needs mu_ in
  // applyUpdate.
  void postUpdateLocked() {
    if (hwnd_ != nullptr) {
      PostMessageW(hwnd_, kUpdateMsg, 0, 0);
    }
  }

  HWND createWindow() {
    const HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &winTray::proc;
    wc.hInstance = inst;
    wc.lpszClassName = kClassName;
    if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return nullptr;
    }
    return CreateWindowExW(0, kClassName, L"MovraDNS", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                           inst, this);
  }

  // The icon and tip go into every request, so an icon added again after an Explorer restart
  // regains its current look.
  NOTIFYICONDATAW data(UINT flags) const {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof(nid);
    nid.hWnd = window_;
    nid.uID = kIconId;
    nid.uFlags = flags | NIF_ICON | NIF_TIP;
    nid.uCallbackMessage = kIconMsg;
    nid.hIcon = icon_ != nullptr ? icon_ : LoadIconW(nullptr, IDI_APPLICATION);
    CopyTip(tip_, nid.szTip);
    return nid;
  }

  // Adds the icon; the first success makes the facility ready.
  bool tryAdd() {
    NOTIFYICONDATAW nid = data(NIF_MESSAGE);
    if (Shell_NotifyIconW(NIM_ADD, &nid) == FALSE) {
      return false;
    }
    added_ = true;
    if (!ready_called_) {
      // Later additions come through here again, but the callback must run only once.
      ready_called_ = true;
      if (ready_) {
        ready_();
      }
    }
    return true;
  }

  void removeIcon() {
    if (added_) {
      NOTIFYICONDATAW nid = data(0);
      Shell_NotifyIconW(NIM_DELETE, &nid);
      added_ = false;
    }
  }

  void callExit() {
    if (!exit_called_) {
      exit_called_ = true;
      if (exit_) {
        exit_();
      }
    }
  }

  // Takes the pending values under the lock, then decodes and calls the shell outside it. When
  // several messages are queued, the first takes the newest values and a later one may find none.
  void applyUpdate() {
    std::optional<std::string> ico;
    std::optional<std::wstring> tip;
    {
      std::lock_guard lock(mu_);
      std::swap(ico, pending_icon_);
      std::swap(tip, pending_tip_);
    }
    if (ico) {
      const HICON h =
          win::IconFromIco(*ico, GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON));
      // Unusable bytes leave the current icon in place.
      if (h != nullptr) {
        if (icon_ != nullptr) {
          DestroyIcon(icon_);
        }
        icon_ = h;
      }
    }
    if (tip) {
      tip_ = std::move(*tip);
    }
    // While no icon is added, the new values wait in icon_ and tip_ for tryAdd.
    if (added_) {
      NOTIFYICONDATAW nid = data(0);
      Shell_NotifyIconW(NIM_MODIFY, &nid);
    }
  }

  void showMenu() {
    std::vector<entry> shown;
    {
      std::lock_guard lock(mu_);
      // The menu works on a copy, so the lock is free while it is open. The item pointers in the
      // copy stay valid, as items_ never shrinks.
      shown = entries_;
    }
    if (shown.empty()) {
      return;
    }
    const HMENU menu = CreatePopupMenu();
    if (menu == nullptr) {
      return;
    }
    for (size_t i = 0; i < shown.size(); ++i) {
      const entry& e = shown[i];
      if (e.separator) {
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        continue;
      }
      UINT flags = MF_STRING;
      flags |= e.checked ? MF_CHECKED : MF_UNCHECKED;
      flags |= e.enabled ? MF_ENABLED : MF_GRAYED;
      // Ids are the row index plus one, because 0 means nothing was picked: the third row has id 3
      // and is found again as shown[2].
      AppendMenuW(menu, flags, i + 1, MenuText(e.title).c_str());
    }
    POINT pt{};
    GetCursorPos(&pt);
    // Without the foreground the menu would not close when the user clicks elsewhere.
    SetForegroundWindow(window_);
    const int cmd = static_cast<int>(TrackPopupMenu(
        menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, pt.x, pt.y, 0, window_, nullptr));
    PostMessageW(window_, WM_NULL, 0, 0);
    DestroyMenu(menu);
    if (cmd > 0 && static_cast<size_t>(cmd) <= shown.size() && shown[cmd - 1].item != nullptr) {
      shown[cmd - 1].item->Clicks().Push();
    }
  }

  LRESULT handle(UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
      case kIconMsg:
        if (LOWORD(lp) == WM_LBUTTONUP || LOWORD(lp) == WM_RBUTTONUP ||
            LOWORD(lp) == WM_CONTEXTMENU) {
          showMenu();
        }
        return 0;
      case kUpdateMsg:
        applyUpdate();
        return 0;
      case kQuitMsg:
        PostQuitMessage(0);
        return 0;
      case kForegroundMsg:
        return TakeForeground(window_) ? 1 : 0;
      case WM_CLOSE:
        // taskkill without /F and installers ask this way; DefWindowProc would destroy the
        // window and leave the program running without its icon. A close request is a quit.
        if (close_) {
          close_();
        } else {
          PostQuitMessage(0);
        }
        return 0;
      case WM_TIMER:
        if (wp == kRetryTimer && tryAdd()) {
          KillTimer(window_, kRetryTimer);
        }
        return 0;
      case WM_QUERYENDSESSION:
        return TRUE;
      case WM_ENDSESSION:
        // The process may be ended as soon as this returns, so the exit operation runs now.
        if (wp != FALSE) {
          removeIcon();
          callExit();
          PostQuitMessage(0);
        }
        return 0;
      default:
        break;
    }
    if (msg == taskbar_created_ && taskbar_created_ != 0) {
      // Explorer restarted: the icon is gone and must be added again. The broadcast also
      // comes when the icon survived (a display change), and NIM_ADD fails for an icon that
      // exists: remove it first.
      NOTIFYICONDATAW nid = data(0);
      Shell_NotifyIconW(NIM_DELETE, &nid);
      added_ = false;
      if (!tryAdd()) {
        SetTimer(window_, kRetryTimer, kRetryMs, nullptr);
      }
      return 0;
    }
    return DefWindowProcW(window_, msg, wp, lp);
  }

  // Links the window to its object: CreateWindowExW passes the object as the create parameter,
  // WM_NCCREATE stores it in the window, and later messages fetch it. Messages that arrive before
  // WM_NCCREATE find null and get default handling.
  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* self = static_cast<winTray*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
      self->window_ = hwnd;
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<winTray*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self == nullptr) {
      return DefWindowProcW(hwnd, msg, wp, lp);
    }
    return self->handle(msg, wp, lp);
  }

  // Shared with other threads.
  std::mutex mu_;
  std::condition_variable cv_;
  HWND hwnd_ = nullptr;  // while the message loop runs
  bool quit_ = false;
  std::optional<std::string> pending_icon_;
  std::optional<std::wstring> pending_tip_;
  std::vector<entry> entries_;
  std::deque<winItem> items_;  // stable addresses

  // The thread of Run only.
  HWND window_ = nullptr;
  UINT taskbar_created_ = 0;
  HICON icon_ = nullptr;
  std::wstring tip_;
  bool added_ = false;
  bool ready_called_ = false;
  bool exit_called_ = false;
  std::function<void()> ready_;
  std::function<void()> exit_;
  std::function<void()> close_;
};

void winItem::SetTitle(std::string_view title) {
  tray_->change(index_, [&](entry& e) { e.title = std::string(title); });
}
void winItem::SetTooltip(std::string_view tooltip) {
  tray_->change(index_, [&](entry& e) { e.tooltip = std::string(tooltip); });
}
void winItem::Check() {
  tray_->change(index_, [](entry& e) { e.checked = true; });
}
void winItem::Uncheck() {
  tray_->change(index_, [](entry& e) { e.checked = false; });
}
void winItem::Enable() {
  tray_->change(index_, [](entry& e) { e.enabled = true; });
}
void winItem::Disable() {
  tray_->change(index_, [](entry& e) { e.enabled = false; });
}

}  // namespace

namespace win {

HWND OwnerWindow() { return g_owner.load(); }

bool ForegroundOwner() {
  const HWND owner = g_owner.load();
  if (owner == nullptr) {
    return false;
  }
  DWORD_PTR result = 0;
  return SendMessageTimeoutW(owner, kForegroundMsg, 0, 0, SMTO_ABORTIFHUNG, 1000, &result) != 0 &&
         result != 0;
}

}  // namespace win

// Creates no window or icon yet; both come with Run.
std::unique_ptr<TrayFacility> NewTrayFacility() { return std::make_unique<winTray>(); }

}  // namespace movra::platform
