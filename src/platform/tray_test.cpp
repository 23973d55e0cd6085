#include "platform/tray.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include <filesystem>
#include <fstream>

#include "platform/path.h"
#include "platform/platform.h"
#include "platform/shell.h"
#include "platform/windows/owner_window.h"
#include "platform/windows/tray_icon.h"
#endif

namespace movra::platform {
namespace {

using namespace std::chrono_literals;

TEST(ClickQueueTest, DeliversEachClickOnceAndNotifies) {
  ClickQueue q;
  std::atomic<int> notified{0};
  q.SetNotify([&] { ++notified; });
  EXPECT_FALSE(q.TryPop());
  std::vector<std::jthread> clickers;
  for (int i = 0; i < 4; ++i) {
    clickers.emplace_back([&] {
      for (int j = 0; j < 100; ++j) {
        q.Push();
      }
    });
  }
  clickers.clear();
  int taken = 0;
  while (q.TryPop()) {
    ++taken;
  }
  EXPECT_EQ(taken, 400);
  EXPECT_EQ(notified, 400);
}

// Quit may come before Run, from another thread, and more than once; Run then ends at once
// with the exit operation and never reports ready.
TEST(TrayFacilityTest, QuitBeforeRunEndsItAtOnce) {
  auto tray = NewTrayFacility();
  tray->Quit();
  tray->Quit();
  int ready = 0;
  int exits = 0;
  tray->Run([&] { ++ready; }, [&] { ++exits; }, [] {});
  EXPECT_EQ(ready, 0);
  EXPECT_EQ(exits, 1);
}

// A tiny .ico with images of the given sizes (32-bit, classic form), each filled with one colour
// so that the chosen one can be told apart.
std::string MakeIco(const std::vector<int>& sizes) {
  auto put16 = [](std::string& s, uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
  };
  auto put32 = [&](std::string& s, uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
  };
  std::string head;
  std::string body;
  put16(head, 0);
  put16(head, 1);
  put16(head, static_cast<uint32_t>(sizes.size()));
  size_t offset = 6 + 16 * sizes.size();
  for (int s : sizes) {
    std::string img;
    put32(img, 40);
    put32(img, s);
    put32(img, 2 * s);
    put16(img, 1);
    put16(img, 32);
    for (int i = 0; i < 6; ++i) {
      put32(img, 0);
    }
    for (int p = 0; p < s * s; ++p) {
      img += std::string{'\x10', static_cast<char>(s), '\x30', '\xFF'};
    }
    img.append(static_cast<size_t>((s + 31) / 32) * 4 * static_cast<size_t>(s), '\0');
    head += static_cast<char>(s);
    head += static_cast<char>(s);
    head += std::string(2, '\0');
    put16(head, 1);
    put16(head, 32);
    put32(head, static_cast<uint32_t>(img.size()));
    put32(head, static_cast<uint32_t>(offset));
    offset += img.size();
    body += img;
  }
  return head + body;
}

#ifdef _WIN32

int IconWidth(HICON icon) {
  ICONINFO info{};
  if (!GetIconInfo(icon, &info)) {
    return 0;
  }
  BITMAP bm{};
  GetObjectW(info.hbmColor, sizeof(bm), &bm);
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  return bm.bmWidth;
}

TEST(TrayIconTest, PicksTheImageOfTheRequestedSize) {
  const std::string ico = MakeIco({16, 32, 48});
  for (int want : {16, 32, 48}) {
    HICON icon = win::IconFromIco(ico, want, want);
    ASSERT_NE(icon, nullptr) << want;
    EXPECT_EQ(IconWidth(icon), want);
    DestroyIcon(icon);
  }
  std::string cursor = ico;
  cursor[2] = 2;
  std::string beyond = ico;
  beyond[6 + 16 * 2 + 15] = '\x7F';  // the 48-pixel image lies past the end
  for (const std::string& bad :
       {std::string(), ico.substr(0, 20), cursor, beyond, ico.substr(0, ico.size() - 1)}) {
    HICON icon = win::IconFromIco(bad, 48, 48);
    EXPECT_EQ(icon, nullptr) << bad.size();
    if (icon != nullptr) {
      DestroyIcon(icon);
    }
  }
}

// The real notification icon. It needs a shell tray, which under Wine needs an X display.
// This process's tray window: other test programs on the same display have windows of the class.
HWND OwnTrayWindow() {
  struct Search {
    DWORD pid = GetCurrentProcessId();
    HWND found = nullptr;
  } search;
  EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        auto* s = reinterpret_cast<Search*>(p);
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        wchar_t cls[64] = {};
        if (pid == s->pid && GetClassNameW(w, cls, 64) > 0 &&
            std::wstring_view(cls) == L"MovraDNSTrayWindow") {
          s->found = w;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

class RealTrayTest : public ::testing::Test {
 protected:
  void Start() {
    runner_ = std::jthread([this] {
      tray_->Run(
          [this] {
            std::lock_guard lock(mu_);
            ready_ = true;
            cv_.notify_all();
          },
          [this] {
            std::lock_guard lock(mu_);
            ++exits_;
            cv_.notify_all();
          },
          [this] {
            std::lock_guard lock(mu_);
            ++closes_;
            cv_.notify_all();
          });
      std::lock_guard lock(mu_);
      returned_ = true;
      cv_.notify_all();
    });
  }
  bool WaitReady() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [this] { return ready_; });
  }
  bool WaitReturned() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [this] { return returned_; });
  }
  bool WaitCloses(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [this, n] { return closes_ >= n; });
  }
  void TearDown() override { tray_->Quit(); }

  std::unique_ptr<TrayFacility> tray_ = NewTrayFacility();
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool returned_ = false;
  int exits_ = 0;
  int closes_ = 0;
  std::jthread runner_;
};

constexpr const char* kNoTray =
    "the icon did not become ready within 30 s: no notification area (under Wine the tray needs "
    "an X display; run with DISPLAY set, e.g. under Xvfb)";

TEST_F(RealTrayTest, ShowsTheIconAndQuitsFromAnotherThread) {
  Start();
  ASSERT_TRUE(WaitReady()) << kNoTray;
  const std::string ico = MakeIco({16, 20, 24, 32, 40, 48});
  tray_->SetIcon(ico);
  tray_->SetIcon("not an icon");  // kept out: the last good one stays
  tray_->SetTooltip("MovraDNS — Yerel DNS: 127.0.0.1 çalışıyor");
  tray_->SetTooltip(std::string(300, 'x'));  // longer than the shell takes
  TrayItem& open = tray_->AddMenuItem("Pencereyi Aç", "MovraDNS kontrol panelini aç");
  tray_->AddSeparator();
  TrayItem& check = tray_->AddCheckboxItem("Otomatik DNS: Pasif", "ipucu", false);
  open.SetTitle("A & B");
  check.Check();
  check.Disable();
  check.SetTooltip("başka");
  check.Uncheck();
  check.Enable();
  // The window of the icon is there while it runs.
  EXPECT_NE(OwnTrayWindow(), nullptr);
  std::jthread quitter([this] {
    tray_->Quit();
    tray_->Quit();
  });
  ASSERT_TRUE(WaitReturned());
  std::lock_guard lock(mu_);
  EXPECT_EQ(exits_, 1);
}

TEST_F(RealTrayTest, SessionEndRunsTheExitOperationBeforeReturning) {
  Start();
  ASSERT_TRUE(WaitReady()) << kNoTray;
  HWND window = OwnTrayWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(SendMessageW(window, WM_QUERYENDSESSION, 0, 0), TRUE);
  SendMessageW(window, WM_ENDSESSION, TRUE, 0);
  {
    // The system may end the process as soon as WM_ENDSESSION returns.
    std::lock_guard lock(mu_);
    EXPECT_EQ(exits_, 1);
  }
  ASSERT_TRUE(WaitReturned());
  std::lock_guard lock(mu_);
  EXPECT_EQ(exits_, 1);
}

// What taskkill (without /F) and installers send: the window stays, the close operation runs
// (the program then quits), and the loop ends only with Quit.
TEST_F(RealTrayTest, CloseRequestRunsTheCloseOperationAndKeepsTheWindow) {
  Start();
  ASSERT_TRUE(WaitReady()) << kNoTray;
  const HWND window = OwnTrayWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(SendMessageW(window, WM_CLOSE, 0, 0), 0);
  ASSERT_TRUE(PostMessageW(window, WM_CLOSE, 0, 0));
  ASSERT_TRUE(WaitCloses(2));
  EXPECT_TRUE(IsWindow(window));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(exits_, 0);
    EXPECT_FALSE(returned_);
  }
  tray_->Quit();
  ASSERT_TRUE(WaitReturned());
  std::lock_guard lock(mu_);
  EXPECT_EQ(exits_, 1);
  EXPECT_FALSE(IsWindow(window));
}

// Explorer restarted (its icons are gone) and broadcast TaskbarCreated: the icon comes back.
TEST_F(RealTrayTest, TaskbarCreatedAddsTheIconAgain) {
  Start();
  ASSERT_TRUE(WaitReady()) << kNoTray;
  const HWND window = OwnTrayWindow();
  ASSERT_NE(window, nullptr);
  auto icon_exists = [window] {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof(nid);
    nid.hWnd = window;
    nid.uID = 1;
    nid.uFlags = NIF_TIP;
    wcscpy(nid.szTip, L"MovraDNS");
    return Shell_NotifyIconW(NIM_MODIFY, &nid) != FALSE;
  };
  ASSERT_TRUE(icon_exists());
  const UINT taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  for (const bool explorer_lost_it : {true, false}) {
    SCOPED_TRACE(explorer_lost_it ? "icon gone" : "icon still there");
    if (explorer_lost_it) {
      NOTIFYICONDATAW nid{};
      nid.cbSize = sizeof(nid);
      nid.hWnd = window;
      nid.uID = 1;
      ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &nid));
      ASSERT_FALSE(icon_exists());
    }
    SendMessageW(window, taskbar_created, 0, 0);
    EXPECT_TRUE(icon_exists());
  }
}

// The elevation prompt needs an owner: the tray's window while the tray runs, none after.
TEST_F(RealTrayTest, TheTrayWindowOwnsThePromptsWhileItRuns) {
  EXPECT_EQ(win::OwnerWindow(), nullptr);
  EXPECT_FALSE(win::ForegroundOwner());
  Start();
  ASSERT_TRUE(WaitReady()) << kNoTray;
  const HWND window = OwnTrayWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(win::OwnerWindow(), window);
  // Whether Windows grants the foreground depends on the desktop; the request must not hang.
  (void)win::ForegroundOwner();
  tray_->Quit();
  ASSERT_TRUE(WaitReturned());
  EXPECT_EQ(win::OwnerWindow(), nullptr);
}

std::string Helper() {
  auto exe = ExecutablePath();
  EXPECT_TRUE(exe.has_value());
  return path::Join(path::Dir(exe.value_or("")), MOVRA_PROCESS_HELPER);
}

// A fresh file path in the temporary folder; true once the helper wrote it.
struct Marker {
  Marker() {
    path = (std::filesystem::temp_directory_path() /
            ("movra-shell-" + std::to_string(GetCurrentProcessId()) + "-" +
             std::to_string(GetTickCount64()) + ".txt"))
               .string();
    std::filesystem::remove(path);
  }
  ~Marker() { std::filesystem::remove(path); }
  bool WaitWritten() const {
    for (int i = 0; i < 300; ++i) {  // polled: the started program reports nothing else
      std::ifstream in(path);
      std::string text;
      if (in >> text && text == "started") {
        return true;
      }
      Sleep(100);
    }
    return false;
  }
  std::string path;
};

// The elevation request goes through ShellExecuteEx owned by the tray's window; with the tray
// running, the program is started (here with the plain "open" verb: Wine has no consent).
TEST_F(RealTrayTest, ShellRequestsRunWithTheTrayWindowAsOwner) {
  Start();
  ASSERT_TRUE(WaitReady()) << kNoTray;
  ASSERT_NE(win::OwnerWindow(), nullptr);
  const Marker marker;
  const ShellExecuteResult r =
      ShellExecuteVerb("open", Helper(), "touch " + QuoteWindowsArg(marker.path), "", 1);
  EXPECT_GT(r.code, 32) << r.last_error << " " << r.error_text;
  EXPECT_TRUE(marker.WaitWritten());
}

// Through the desktop shell (the unelevated start of an elevated process): the program runs,
// or the error names the step that failed, so that the caller can fall back and say why.
TEST(ShellStartTest, StartsThroughTheDesktopShellOrSaysWhichStepFailed) {
  const Marker marker;
  const Status st = StartThroughShell(Helper(), {"touch", marker.path});
  if (st) {
    EXPECT_TRUE(marker.WaitWritten());
  } else {
    EXPECT_THAT(st.error().Text(),
                ::testing::StartsWith("start " + Helper() + " through the desktop shell: "));
    std::cout << "desktop shell start unavailable here: " << st.error().Text() << "\n";
  }
}

#else

// Without a notification area the icon never becomes ready; Run waits for Quit.
TEST(TrayFacilityTest, WithoutNotificationAreaRunWaitsForQuit) {
  auto tray = NewTrayFacility();
  std::atomic<int> ready{0};
  std::atomic<int> exits{0};
  std::atomic<bool> returned{false};
  std::jthread runner([&] {
    tray->Run([&] { ++ready; }, [&] { ++exits; }, [] {});
    returned = true;
  });
  // The rest of the interface is harmless meanwhile.
  tray->SetIcon(MakeIco({16}));
  tray->SetTooltip("MovraDNS");
  TrayItem& item = tray->AddCheckboxItem("Otomatik DNS: Pasif", "", false);
  item.Check();
  tray->AddSeparator();
  EXPECT_FALSE(returned);
  std::jthread quitter([&] { tray->Quit(); });
  runner.join();
  EXPECT_EQ(ready, 0);
  EXPECT_EQ(exits, 1);
  tray->Quit();  // again, harmlessly
}

#endif

}  // namespace
}  // namespace movra::platform
