/*
 * Runs the real tray loop on a background thread against a scripted tray facility and checks what
 * it shows, logs and calls. A test sets callbacks and timings first, because the run copies them
 * as it starts, and then fires ready, clicks items, asks for a close or ends the session. The fake
 * records each change under one mutex and wakes its condition variable, so tests wait for a state
 * instead of sleeping. Ending the context or quitting the fake lets the run return and its thread
 * be joined. The last two tests start no loop and read the icon bytes directly.
 */
#include "tray/tray.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace movra::tray {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kPatience = 20s;  // how long a test waits for an event before failing
constexpr std::string_view kAutoTip = "Sistem DNS'ini 127.0.0.1 adresine yönlendir veya geri yükle";

// Compares the whole image, so the first of two identical icons would win; bytes that match none
// of the three give "unknown", which no expectation accepts.
std::string RoleOf(std::string_view ico) {
  if (ico == IconBytes(Icon::kActive)) {
    return "active";
  }
  if (ico == IconBytes(Icon::kPassive)) {
    return "passive";
  }
  if (ico == IconBytes(Icon::kWarning)) {
    return "warning";
  }
  return "unknown";
}

// One menu row as it was last set. Rows start enabled because the calls that add them carry no
// such flag, and a separator keeps its texts empty.
struct ItemView {
  bool separator = false;
  std::string title{};
  std::string tooltip{};
  bool checked = false;
  bool enabled = true;
};

// Declared early because an item points to its tray while the tray stores items by value; the
// item's method bodies follow once both types are complete.
class FakeTray;

// Holds no texts or flags itself, only the index of its row in the tray's menu_. Rows are only
// ever appended, so the index stays right.
class FakeItem final : public platform::TrayItem {
 public:
  FakeItem(FakeTray* tray, size_t index) : tray_(tray), index_(index) {}
  void SetTitle(std::string_view title) override;
  void SetTooltip(std::string_view tooltip) override;
  void Check() override;
  void Uncheck() override;
  void Enable() override;
  void Disable() override;

 private:
  template <typename F>
  void change(F&& fn);
  FakeTray* tray_;
  size_t index_;
};

// Records what the tray shows; the test decides when the icon becomes ready, what is clicked
// and when the session ends.
class FakeTray final : public platform::TrayFacility {
 public:
  // Blocks like a real message loop and calls back on the caller's thread. A quit or session end
  // is looked at before anything else, so a ready or close still pending at that moment is
  // dropped.
  void Run(std::function<void()> ready, std::function<void()> exit,
           std::function<void()> close) override {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock,
               [this] { return ready_wanted_ || close_wanted_ > 0 || quit_ || session_end_; });
      if (quit_ || session_end_) {
        break;
      }
      // Like the message loop: one event at a time, on this thread.
      const bool want_close = close_wanted_ > 0;
      // Closes are counted while ready is a flag: two requests give two close calls unless the
      // loop ends in between, but two ready signals before delivery merge into one. With both
      // pending, close goes first.
      if (want_close) {
        --close_wanted_;
      } else {
        ready_wanted_ = false;
      }
      // The callbacks must run unlocked: the ready callback adds items and sets the icon, which
      // lock mu_ again, and a std::mutex cannot be taken twice by one thread.
      lock.unlock();
      if (want_close) {
        close();
      } else {
        ready();
      }
      lock.lock();
    }
    lock.unlock();
    // Reached once per run, after a quit and after a session end alike.
    exit();
  }
  // The flag stays set, so a Quit that comes before Run makes the loop end at once. The count
  // tells a quit from a session end, and the time lets a test measure the grace.
  void Quit() override {
    std::lock_guard lock(mu_);
    quit_ = true;
    ++quit_calls_;
    quit_at_ = Clock::now();
    cv_.notify_all();
  }
  void SetIcon(std::string_view ico) override {
    std::lock_guard lock(mu_);
    icons_.push_back(RoleOf(ico));
    cv_.notify_all();
  }
  void SetTooltip(std::string_view text) override {
    std::lock_guard lock(mu_);
    tooltips_.emplace_back(text);
    cv_.notify_all();
  }
  platform::TrayItem& AddMenuItem(std::string_view title, std::string_view tooltip) override {
    return add(title, tooltip, false);
  }
  platform::TrayItem& AddCheckboxItem(std::string_view title, std::string_view tooltip,
                                      bool checked) override {
    return add(title, tooltip, checked);
  }
  // Takes a slot in items_ as well, as a null pointer, so that menu_ and items_ keep the same
  // indexes.
  void AddSeparator() override {
    std::lock_guard lock(mu_);
    menu_.push_back(ItemView{.separator = true});
    items_.push_back(nullptr);
  }

  // ---- The test's side.
  void FireReady() {
    std::lock_guard lock(mu_);
    ready_wanted_ = true;
    cv_.notify_all();
  }
  void EndSession() {
    std::lock_guard lock(mu_);
    session_end_ = true;
    cv_.notify_all();
  }
  // Another program asks the program to close (WM_CLOSE on Windows).
  void RequestClose() {
    std::lock_guard lock(mu_);
    ++close_wanted_;
    cv_.notify_all();
  }
  // Clicks the menu entry with this title (as built, before any refresh renamed it).
  void Click(std::string_view title) {
    // The item must already be built, otherwise the assertion below fails. The click goes into the
    // item's own queue, not through Run's events, so the tray's task threads pick it up.
    platform::TrayItem* item = nullptr;
    {
      std::lock_guard lock(mu_);
      for (size_t i = 0; i < built_titles_.size(); ++i) {
        if (built_titles_[i] == title) {
          item = items_[i];
        }
      }
    }
    ASSERT_NE(item, nullptr) << title;
    item->Clicks().Push();
  }
  // Wakes WaitUntil for a condition outside the tray.
  void Poke() {
    // The change must be made before this call. Taking the lock keeps the notification from
    // falling between a waiter's check of its condition and its sleep, where it would be lost.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  // Checks pred at once and after each notification, and returns false if it still fails when
  // kPatience runs out. pred runs with mu_ held, so it must use the fields directly: Read or Click
  // inside it would deadlock. It may read a StatusSource, whose lock is never held while taking
  // this one.
  template <typename P>
  bool WaitUntil(P pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return pred(*this); });
  }
  // The plain auto return type makes a copy, so what leaves the lock is a value and not a
  // reference into the fields.
  template <typename F>
  auto Read(F fn) {
    std::lock_guard lock(mu_);
    return fn(*this);
  }

  // Guarded by mu_ although public; while a run is going, reach these fields through Read or
  // WaitUntil. The icons and tooltips are kept as a history, oldest first.
  std::vector<std::string> icons_;
  std::vector<std::string> tooltips_;
  std::vector<ItemView> menu_;
  int quit_calls_ = 0;
  Clock::time_point quit_at_;

 private:
  friend class FakeItem;
  platform::TrayItem& add(std::string_view title, std::string_view tooltip, bool checked) {
    std::lock_guard lock(mu_);
    // The index is taken before the row is appended, so it is the row the item will own: 0 for the
    // first item and 2 for the checkbox that follows a separator.
    auto& item = owned_.emplace_back(this, menu_.size());
    menu_.push_back(
        ItemView{.title = std::string(title), .tooltip = std::string(tooltip), .checked = checked});
    items_.push_back(&item);
    // Fills the gap a separator leaves. With one item and one separator there is one title; adding
    // the checkbox makes menu_ three long, so entry 1 becomes empty and the last entry is row 2.
    built_titles_.resize(menu_.size());
    built_titles_.back() = std::string(title);
    return item;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_wanted_ = false;
  int close_wanted_ = 0;
  bool quit_ = false;
  bool session_end_ = false;
  // A deque, because appending to it leaves references to earlier elements valid; the tray code
  // and items_ keep pointers to these items.
  std::deque<FakeItem> owned_;
  std::vector<platform::TrayItem*> items_;
  std::vector<std::string> built_titles_;
};

// The one path by which items alter their row: it edits under the tray's lock and then wakes
// waiters, so a test waiting on a title or check mark sees the change.
template <typename F>
void FakeItem::change(F&& fn) {
  std::lock_guard lock(tray_->mu_);
  fn(tray_->menu_[index_]);
  tray_->cv_.notify_all();
}
void FakeItem::SetTitle(std::string_view title) {
  change([&](ItemView& v) { v.title = std::string(title); });
}
void FakeItem::SetTooltip(std::string_view tooltip) {
  // The text is copied because the view is good only during the call; a refresh may pass a reason
  // taken from its own local status.
  change([&](ItemView& v) { v.tooltip = std::string(tooltip); });
}
void FakeItem::Check() {
  change([](ItemView& v) { v.checked = true; });
}
void FakeItem::Uncheck() {
  change([](ItemView& v) { v.checked = false; });
}
void FakeItem::Enable() {
  change([](ItemView& v) { v.enabled = true; });
}
void FakeItem::Disable() {
  change([](ItemView& v) { v.enabled = false; });
}

// Gathers the log as one string with the date and time left in. Searches therefore start their
// text with the space that ends that prefix, which also pins the start of the message.
class LineSink final : public logging::Writer {
 public:
  Result<size_t> Write(std::string_view bytes) override {
    {
      std::lock_guard lock(mu_);
      text_ += bytes;
    }
    cv_.notify_all();
    return bytes.size();
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Returns at once when the text has already arrived, so it does not matter whether the line was
  // logged before or after the call.
  bool WaitFor(std::string_view part) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return text_.find(part) != std::string::npos; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

// A status the test changes, counting how often it is read.
class StatusSource {
 public:
  // Wakes nothing: the tray shows the new status only at its next refresh, from a tick or after an
  // action.
  void Set(Status st) {
    std::lock_guard lock(mu_);
    st_ = std::move(st);
  }
  Status Get() {
    std::lock_guard lock(mu_);
    // Counted as a refresh begins, before it has shown anything. Refreshes run one at a time, so n
    // reads in one run prove only that n - 1 of them have finished.
    ++reads_;
    return st_;
  }
  int Reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }

 private:
  std::mutex mu_;
  // A test that sets no status gets an enabled, unchecked automatic-DNS item.
  Status st_{.auto_compatible = true};
  int reads_ = 0;
};

class TrayTest : public ::testing::Test {
 protected:
  TrayTest() {
    std::tie(ctx_, cancel_) = WithCancel(Context::Background());
    sink_ = std::make_shared<LineSink>();
    cb_.logger = std::make_shared<logging::Logger>(sink_);
    cb_.status = [this] { return status_.Get(); };
    cb_.on_session_end = [this] { ++session_ends_; };
  }
  // Lets a run end even when a failed assertion left the test early: the context ends and the fake
  // loop breaks, after which destroying runner_ can join it.
  ~TrayTest() override {
    cancel_();
    tray_.Quit();
  }
  // Everything logged so far, once the logger has written it.
  std::string Logged() {
    EXPECT_TRUE(cb_.logger->Flush());
    return sink_->Text();
  }
  // The new thread reads ctx_, cb_ and timings_ from the fixture, so a test must finish changing
  // them before this call.
  void Start() {
    runner_ = std::jthread([this] {
      tray::Run(ctx_, cb_, tray_, timings_);
      returned_ = true;
    });
  }
  // Makes the icon ready and waits for the first refresh (it ends with a tooltip of its own).
  void StartReady() {
    Start();
    // May come before the runner has reached the loop; the flag waits there until the loop looks.
    tray_.FireReady();
    // The first tooltip is set as the icon becomes ready, the second is the last step of the first
    // refresh. Two tooltips therefore mean that the item's title, check mark and the icon have
    // settled too.
    ASSERT_TRUE(tray_.WaitUntil([](FakeTray& t) { return t.tooltips_.size() >= 2; }));
  }
  // Returns once tray::Run has returned. It has no time limit, so a run that does not end hangs
  // the test here, and it may be called only once per Start.
  void Join() { runner_.join(); }
  ItemView AutoItem() {
    // Row 2 is the automatic-DNS checkbox, after the open item and a separator.
    return tray_.Read([](FakeTray& t) { return t.menu_[2]; });
  }

  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  std::shared_ptr<LineSink> sink_;
  StatusSource status_;
  Callbacks cb_;
  // Only the tests about time shorten these; an hour keeps the others to one refresh.
  Timings timings_{.refresh = std::chrono::hours(1)};
  FakeTray tray_;
  // Atomic because the callback that counts runs on the runner's thread.
  std::atomic<int> session_ends_{0};
  std::atomic<bool> returned_{false};
  // Declared last so that it is destroyed, and thereby joined, first, while the tray, callbacks
  // and status the run uses still exist.
  std::jthread runner_;
};

TEST_F(TrayTest, ReadyBuildsTheMenuAndLogs) {
  StartReady();
  const auto menu = tray_.Read([](FakeTray& t) { return t.menu_; });
  // Must hold before the loop, which uses the menu's size to index want. An empty title in want
  // marks a separator.
  ASSERT_EQ(menu.size(), 7u);
  const std::pair<std::string, std::string> want[] = {
      {"Pencereyi Aç", "MovraDNS kontrol panelini aç"},
      {"", ""},
      {"Otomatik DNS: Pasif", std::string(kAutoTip)},
      {"DNS Ayarlarını Geri Yükle", "Sistem DNS ayarlarını önceki değerlerine döndür"},
      {"Önbelleği Temizle", "DNS önbelleğindeki tüm kayıtları temizle"},
      {"", ""},
      {"Çıkış (DNS Geri Yükle)", "MovraDNS'den çık ve sistem DNS ayarlarını geri yükle"},
  };
  for (size_t i = 0; i < menu.size(); ++i) {
    EXPECT_EQ(menu[i].separator, want[i].first.empty()) << i;
    EXPECT_EQ(menu[i].title, want[i].first) << i;
    EXPECT_EQ(menu[i].tooltip, want[i].second) << i;
  }
  EXPECT_EQ(tray_.Read([](FakeTray& t) { return t.tooltips_.front(); }), "MovraDNS");
  EXPECT_THAT(Logged(), HasSubstr(" Sistem tepsisi hazır\n"));
}

// Each case gets its own tray and context and is judged after a single refresh, so nothing shown
// for one status carries over to the next.
TEST_F(TrayTest, RefreshShowsTheStatus) {
  const std::string pending_tip = "MovraDNS — Yerel DNS: 127.0.0.1";
  auto runes = [](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
      // This letter takes two bytes in UTF-8, so 96 of them are 192 bytes: a limit counted in
      // bytes would cut the text that must stay whole.
      s += "ş";
    }
    return s;
  };
  struct Case {
    std::string name;
    Status status;
    std::string title;
    bool checked;
    bool enabled;
    std::string item_tip;
    std::string icon;
    std::string tooltip;
  };
  // The last two cases sit on either side of the error limit: 96 code points are shown whole,
  // while 97 are cut to 95 plus the ellipsis, 96 again. "pending" shows that an item that is on
  // stays enabled even when automatic DNS is not compatible.
  const Case cases[] = {
      {"idle",
       {.auto_compatible = true},
       "Otomatik DNS: Pasif",
       false,
       true,
       std::string(kAutoTip),
       "passive",
       pending_tip},
      {"own address",
       {.auto_compatible = true, .dns_addr = "127.0.0.1:5353"},
       "Otomatik DNS: Pasif",
       false,
       true,
       std::string(kAutoTip),
       "passive",
       "MovraDNS — Yerel DNS: 127.0.0.1:5353"},
      {"pending",
       {.auto_desired = true},
       "Otomatik DNS: Aktif",
       true,
       true,
       std::string(kAutoTip),
       "warning",
       pending_tip},
      {"unavailable",
       {},
       "Otomatik DNS: Kullanılamıyor",
       false,
       false,
       "Otomatik DNS için yönetici izni ve etkin bir sunucu gerekir",
       "passive",
       pending_tip},
      {"unavailable with reason",
       {.auto_reason = "Yönetici izni yok"},
       "Otomatik DNS: Kullanılamıyor",
       false,
       false,
       "Yönetici izni yok",
       "passive",
       pending_tip},
      {"active but not desired",
       {.auto_active = true},
       "Otomatik DNS: Aktif",
       true,
       true,
       std::string(kAutoTip),
       "active",
       "MovraDNS — Sistem DNS 127.0.0.1 üzerinden yönlendiriliyor"},
      {"desired and active",
       {.auto_desired = true, .auto_active = true, .auto_compatible = true},
       "Otomatik DNS: Aktif",
       true,
       true,
       std::string(kAutoTip),
       "active",
       "MovraDNS — Sistem DNS 127.0.0.1 üzerinden yönlendiriliyor"},
      {"error wins",
       {.auto_desired = true, .auto_active = true, .auto_error = "erişim reddedildi"},
       "Otomatik DNS: Aktif",
       true,
       true,
       std::string(kAutoTip),
       "warning",
       "MovraDNS — Sistem DNS hatası: erişim reddedildi"},
      {"error of 96 code points",
       {.auto_compatible = true, .auto_error = runes(96)},
       "Otomatik DNS: Pasif",
       false,
       true,
       std::string(kAutoTip),
       "warning",
       "MovraDNS — Sistem DNS hatası: " + runes(96)},
      {"error of 97 code points",
       {.auto_compatible = true, .auto_error = runes(97)},
       "Otomatik DNS: Pasif",
       false,
       true,
       std::string(kAutoTip),
       "warning",
       "MovraDNS — Sistem DNS hatası: " + runes(95) + "…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTray tray;
    status_.Set(c.status);
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::jthread runner([&] { tray::Run(ctx, cb_, tray, timings_); });
    tray.FireReady();
    ASSERT_TRUE(tray.WaitUntil([](FakeTray& t) { return t.tooltips_.size() >= 2; }));
    const ItemView item = tray.Read([](FakeTray& t) { return t.menu_[2]; });
    EXPECT_EQ(item.title, c.title);
    EXPECT_EQ(item.checked, c.checked);
    EXPECT_EQ(item.enabled, c.enabled);
    EXPECT_EQ(item.tooltip, c.item_tip);
    const auto icons = tray.Read([](FakeTray& t) { return t.icons_; });
    ASSERT_FALSE(icons.empty());
    EXPECT_EQ(icons.front(), "passive");  // shown as the icon becomes ready
    EXPECT_EQ(icons.back(), c.icon);
    // The passive icon is set at ready and remembered, so the first refresh adds a second entry
    // only when the status calls for another icon.
    EXPECT_EQ(icons.size(), c.icon == "passive" ? 1u : 2u);
    EXPECT_EQ(tray.Read([](FakeTray& t) { return t.tooltips_.back(); }), c.tooltip);
    // Needed before the closing brace: the runner's destructor joins the thread, and this is what
    // ends its loop.
    cancel();
  }
}

TEST_F(TrayTest, UnchangedStatusSetsTheIconOnce) {
  status_.Set({.auto_desired = true, .auto_active = true, .auto_compatible = true});
  timings_.refresh = 5ms;
  StartReady();
  // The counter lives outside the tray, but each refresh sets a tooltip, and that notification has
  // the count checked again. Ten reads mean at least nine finished refreshes.
  ASSERT_TRUE(tray_.WaitUntil([this](FakeTray&) { return status_.Reads() >= 10; }));
  EXPECT_THAT(tray_.Read([](FakeTray& t) { return t.icons_; }), ElementsAre("passive", "active"));
  // A change is shown by the next tick.
  status_.Set({.auto_compatible = true});
  ASSERT_TRUE(tray_.WaitUntil([](FakeTray& t) { return t.icons_.size() == 3; }));
  const int reads = status_.Reads();
  // Gives a fourth icon the chance to appear: several more refreshes pass with the status
  // unchanged.
  ASSERT_TRUE(tray_.WaitUntil([&](FakeTray&) { return status_.Reads() >= reads + 5; }));
  EXPECT_THAT(tray_.Read([](FakeTray& t) { return t.icons_; }),
              ElementsAre("passive", "active", "passive"));
}

TEST_F(TrayTest, QuitWithoutQuitCallbackEndsTheIconLoop) {
  StartReady();
  tray_.Click("Çıkış (DNS Geri Yükle)");
  Join();
  EXPECT_EQ(session_ends_, 1);
  // One call, from the quit item itself. The loop's end then raises the done signal, so the thread
  // that watches the context returns without quitting again.
  EXPECT_EQ(tray_.Read([](FakeTray& t) { return t.quit_calls_; }), 1);
  EXPECT_FALSE(ctx_.Done());
}

// The icon is ready, so the thread watching the context skips the grace and quits the facility as
// soon as the callback has ended the context.
TEST_F(TrayTest, QuitCallbackStopsTheProgramAndTheIcon) {
  cb_.quit = cancel_;  // the program's quit ends the context, which ends the icon
  StartReady();
  tray_.Click("Çıkış (DNS Geri Yükle)");
  Join();
  EXPECT_TRUE(ctx_.Done());
  EXPECT_EQ(session_ends_, 1);
}

// taskkill or an installer asks the program to close: that is the quit item's action, with
// the program's whole stop, whether or not the icon ever became ready.
TEST_F(TrayTest, CloseRequestQuitsLikeTheQuitItem) {
  std::atomic<int> quits{0};
  // Calls cancel_ through the fixture rather than a copy, so that each round below ends its own
  // context and not the first round's.
  cb_.quit = [this, &quits] {
    ++quits;
    cancel_();
  };
  // Matters only in the round without ready, where the context's end is followed by the full grace
  // before the icon is quit.
  timings_.quit_grace = 100ms;
  for (const bool ready : {true, false}) {
    SCOPED_TRACE(ready ? "icon ready" : "icon never ready");
    FakeTray tray;
    // A cancelled context stays ended, so the second round needs a fresh one.
    std::tie(ctx_, cancel_) = WithCancel(Context::Background());
    quits = 0;
    session_ends_ = 0;
    std::jthread runner([&] { tray::Run(ctx_, cb_, tray, timings_); });
    if (ready) {
      tray.FireReady();
      ASSERT_TRUE(tray.WaitUntil([](FakeTray& t) { return t.tooltips_.size() >= 2; }));
    }
    tray.RequestClose();
    tray.RequestClose();  // a second request while the stop runs is harmless
    runner.join();
    EXPECT_TRUE(ctx_.Done());
    // One or two: the second request is delivered only if the loop has not ended by then. The
    // facility is still quit once, because only the thread watching the context does it here.
    EXPECT_GE(quits, 1);
    EXPECT_EQ(session_ends_, 1);
    EXPECT_EQ(tray.Read([](FakeTray& t) { return t.quit_calls_; }), 1);
  }
  EXPECT_THAT(Logged(), HasSubstr(" Kapatma isteği alındı; MovraDNS kapanıyor\n"));
}

TEST_F(TrayTest, CloseRequestWithoutQuitCallbackEndsTheIconLoop) {
  StartReady();
  tray_.RequestClose();
  Join();
  EXPECT_EQ(session_ends_, 1);
  EXPECT_EQ(tray_.Read([](FakeTray& t) { return t.quit_calls_; }), 1);
  EXPECT_FALSE(ctx_.Done());
}

TEST_F(TrayTest, SessionEndCallsOnSessionEnd) {
  StartReady();
  tray_.EndSession();
  Join();
  EXPECT_EQ(session_ends_, 1);
  // The loop ended by itself, and its exit callback raised the done signal, so there was nothing
  // left to quit.
  EXPECT_EQ(tray_.Read([](FakeTray& t) { return t.quit_calls_; }), 0);
}

TEST_F(TrayTest, ContextEndQuitsAnIconThatNeverBecameReady) {
  timings_.quit_grace = 100ms;
  Start();
  // Taken before the cancel, so the measured gap includes the whole grace and cannot come out
  // shorter than it.
  const auto cancelled = Clock::now();
  cancel_();
  Join();
  EXPECT_EQ(session_ends_, 1);
  const auto [quits, at] =
      tray_.Read([](FakeTray& t) { return std::pair(t.quit_calls_, t.quit_at_); });
  EXPECT_EQ(quits, 1);
  EXPECT_GE(at - cancelled, timings_.quit_grace);  // it gave the icon its chance first
}

TEST_F(TrayTest, ContextEndQuitsAReadyIconAtOnce) {
  // Ready has already been signalled when the context ends, so the wait for it returns at once
  // however long the grace is.
  timings_.quit_grace = std::chrono::hours(1);
  StartReady();
  cancel_();
  Join();  // would take an hour if it waited for the grace
  EXPECT_EQ(session_ends_, 1);
}

TEST_F(TrayTest, SlowStartIsLoggedOnce) {
  // Only the delay is shortened; the message is fixed text and says 5 seconds whatever the timing.
  timings_.ready_warning = 50ms;
  Start();
  const std::string line =
      " Sistem tepsisi 5 saniye içinde başlatılamadı; DNS ve kontrol paneli arka planda "
      "çalışmaya devam ediyor\n";
  ASSERT_TRUE(sink_->WaitFor(line)) << sink_->Text();
  // The program goes on without the icon; a late ready still builds it.
  tray_.FireReady();
  ASSERT_TRUE(tray_.WaitUntil([](FakeTray& t) { return t.menu_.size() == 7; }));
  cancel_();
  Join();
  const std::string text = Logged();
  // The first and last occurrence are the same place, so the line appears once; the wait above has
  // already shown that it is there.
  EXPECT_EQ(text.find(line), text.rfind(line));
}

TEST_F(TrayTest, ReadyInTimeLogsNoWarning) {
  timings_.ready_warning = std::chrono::hours(1);
  StartReady();
  cancel_();
  Join();  // the watcher ended with ready, not after an hour
  EXPECT_THAT(Logged(), Not(HasSubstr("başlatılamadı")));
}

// Where the system has no notification area the run only waits for its end: it builds nothing,
// logs nothing and leaves the DNS restore to the ordinary stop.
TEST_F(TrayTest, WithoutNotificationAreaRunOnlyWaitsForTheEnd) {
  if (platform::NewTrayFacility()->Available()) {
    GTEST_SKIP() << "this system has a notification area";
  }
  // Uses the two-argument Run, which makes the system's own facility, so the fixture's Start and
  // fake tray play no part.
  std::jthread runner([this] {
    tray::Run(ctx_, cb_);
    returned_ = true;
  });
  cancel_();
  runner.join();
  EXPECT_TRUE(returned_);
  EXPECT_EQ(session_ends_, 0);
  EXPECT_EQ(Logged(), "");
}

// Each action runs on its own thread: a slow one holds up neither the menu nor the others, and
// the refresh after it shows what it changed.
TEST_F(TrayTest, ActionsRunOnTheirOwn) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> toggles{0}, flushes{0}, opens{0}, restores{0};
  cb_.toggle_dns = [&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    // Set before the callback returns, because the refresh that follows it reads the status anew.
    status_.Set({.auto_desired = true, .auto_active = true, .auto_compatible = true});
    ++toggles;
  };
  cb_.flush_cache = [&] {
    ++flushes;
    // Flushing the cache causes no refresh and so no change in the tray; without this the waiting
    // test would not look at the counter again.
    tray_.Poke();
  };
  cb_.open_window = [&] {
    ++opens;
    tray_.Poke();
    return ::movra::Status();
  };
  cb_.restore_dns = [&] { ++restores; };  // the refresh after it wakes the test
  // Lets the toggle finish however the test ends, so that the run can return.
  struct Releaser {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& release;
    void operator()() {
      {
        std::lock_guard lock(mu);
        release = true;
      }
      cv.notify_all();
    }
    // Runs when the test body is left, before the fixture joins the runner. Without it, a failed
    // assertion would leave the toggle blocked and the join waiting for it. A second release
    // changes nothing.
    ~Releaser() { (*this)(); }
  } releaser{mu, cv, release};
  StartReady();
  tray_.Click("Otomatik DNS: Pasif");
  tray_.Click("Önbelleği Temizle");
  tray_.Click("Pencereyi Aç");
  tray_.Click("Pencereyi Aç");
  tray_.Click("DNS Ayarlarını Geri Yükle");
  // The held toggle cannot have refreshed yet, so the two reads are the start-up refresh and the
  // one after the restore.
  ASSERT_TRUE(tray_.WaitUntil([&](FakeTray&) {
    return flushes == 1 && opens == 2 && restores == 1 && status_.Reads() >= 2;
  }));  // a refresh followed the restore
  EXPECT_EQ(toggles, 0);
  EXPECT_FALSE(AutoItem().checked);
  releaser();
  // The mark appears only in the refresh after the toggle. That refresh sets the title before the
  // mark, and the toggle is counted before it, so both checks below hold without another wait.
  ASSERT_TRUE(tray_.WaitUntil([](FakeTray& t) { return t.menu_[2].checked; }));
  EXPECT_EQ(AutoItem().title, "Otomatik DNS: Aktif");
  EXPECT_EQ(toggles, 1);
  cancel_();
  Join();
}

TEST_F(TrayTest, MissingCallbacksLeaveTheirItemsInert) {
  // Clears the fixture's status and logger too. Without a status a refresh returns early and sets
  // no tooltip, so StartReady would wait in vain for a second one.
  cb_ = Callbacks{};
  Start();
  tray_.FireReady();
  // Seven rows mean that the quit item, added last, exists and can be clicked. The tasks look at
  // the queues before they sleep, so a click made before they start is still found.
  ASSERT_TRUE(tray_.WaitUntil([](FakeTray& t) { return t.menu_.size() == 7; }));
  for (const char* title :
       {"Pencereyi Aç", "Otomatik DNS: Pasif", "DNS Ayarlarını Geri Yükle", "Önbelleği Temizle"}) {
    tray_.Click(title);
  }
  tray_.Click("Çıkış (DNS Geri Yükle)");
  Join();  // quit still ends the icon loop
  EXPECT_EQ(tray_.Read([](FakeTray& t) { return t.tooltips_; }),
            std::vector<std::string>{"MovraDNS"});
  EXPECT_EQ(AutoItem().title, "Otomatik DNS: Pasif");
}

// What the program carries: three distinct icons of six 32-bit images each.
TEST(TrayIcons, SixClassicImagesOfTheListedSizes) {
  auto u16 = [](std::string_view b, size_t at) {
    // The bytes go through uint8_t because char may be signed, and a byte of 0x80 or more would
    // then spoil the combined value. The low byte comes first.
    return static_cast<uint32_t>(static_cast<uint8_t>(b[at]) |
                                 (static_cast<uint8_t>(b[at + 1]) << 8));
  };
  auto u32 = [&](std::string_view b, size_t at) { return u16(b, at) | (u16(b, at + 2) << 16); };
  const uint32_t sizes[] = {16, 20, 24, 32, 40, 48};
  for (Icon icon : {Icon::kActive, Icon::kPassive, Icon::kWarning}) {
    const std::string_view b = IconBytes(icon);
    SCOPED_TRACE(RoleOf(b));
    ASSERT_EQ(b.size(), 26054u);
    EXPECT_EQ(u16(b, 0), 0u);
    EXPECT_EQ(u16(b, 2), 1u);  // an icon, not a cursor
    ASSERT_EQ(u16(b, 4), 6u);
    // Image data begins after the 6-byte header and six 16-byte directory entries, at offset 102.
    size_t next = 6 + 16 * 6;
    for (size_t i = 0; i < 6; ++i) {
      const size_t e = 6 + 16 * i;
      const uint32_t s = sizes[i];
      EXPECT_EQ(static_cast<uint8_t>(b[e]), s);
      EXPECT_EQ(static_cast<uint8_t>(b[e + 1]), s);
      EXPECT_EQ(u16(b, e + 6), 32u);
      const uint32_t bytes = u32(b, e + 8);
      // A 40-byte header, four bytes per pixel, then a one-bit mask whose rows are padded to four
      // bytes. For 48 pixels that is 40 + 9216 + 8 * 48 = 9640; for 20 pixels a mask row takes 4
      // bytes.
      EXPECT_EQ(bytes, 40 + 4 * s * s + (s + 31) / 32 * 4 * s);
      // The images must follow one another without gaps, in directory order. It stops the test on
      // a mismatch because next is used as a read offset just below.
      ASSERT_EQ(u32(b, e + 12), next);
      EXPECT_EQ(u32(b, next), 40u);        // BITMAPINFOHEADER
      EXPECT_EQ(u32(b, next + 4), s);      // width
      EXPECT_EQ(u32(b, next + 8), 2 * s);  // colour and mask rows
      EXPECT_EQ(u16(b, next + 14), 32u);   // bits per pixel
      next += bytes;
    }
    EXPECT_EQ(next, b.size());
  }
  EXPECT_NE(IconBytes(Icon::kActive), IconBytes(Icon::kPassive));
  EXPECT_NE(IconBytes(Icon::kActive), IconBytes(Icon::kWarning));
}

// The drawing tells the roles apart: a coloured or a white emblem, and an orange badge at the
// lower right only on the warning.
TEST(TrayIcons, RolesLookApart) {
  // The 48-pixel image is the last; rows are stored bottom-up as BGRA.
  auto pixel = [](Icon icon, int x, int y) {
    const std::string_view b = IconBytes(icon);
    // Steps back from the end over the last image, 9640 bytes, and then past its 40-byte header:
    // 26054 - 9640 + 40 = 16454.
    const size_t start = b.size() - (40 + 4 * 48 * 48 + 2 * 4 * 48) + 40;
    // Flips y, since the bottom row is stored first: pixel (24, 24) lies in stored row 23, at (23
    // * 48 + 24) * 4 = 4512 bytes from start.
    const size_t at = start + 4 * (static_cast<size_t>(47 - y) * 48 + x);
    // Reorders the stored bytes to red, green, blue, alpha, the order in which the checks below
    // index them.
    return std::array<int, 4>{static_cast<uint8_t>(b[at + 2]), static_cast<uint8_t>(b[at + 1]),
                              static_cast<uint8_t>(b[at]), static_cast<uint8_t>(b[at + 3])};
  };
  const auto active = pixel(Icon::kActive, 24, 24);
  EXPECT_EQ(active[3], 255);
  EXPECT_GT(active[2], active[1] + 60);  // blue to magenta: much more blue than green
  EXPECT_EQ(pixel(Icon::kPassive, 24, 24), (std::array<int, 4>{255, 255, 255, 255}));
  EXPECT_EQ(pixel(Icon::kActive, 0, 0)[3], 0);  // transparent corner
  const auto badge = pixel(Icon::kWarning, 42, 36);
  EXPECT_EQ(badge[3], 255);
  EXPECT_GT(badge[0], 200);  // orange: red high, green middling, blue low
  EXPECT_LT(badge[2], 80);
  // The same spot on the active icon differs, so the orange belongs to the badge and not to the
  // emblem.
  EXPECT_NE(pixel(Icon::kActive, 42, 36), badge);
}

}  // namespace
}  // namespace movra::tray
