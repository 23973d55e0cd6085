#include "base/context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace movra {

const Error& ErrCanceled() {
  // Leaked so that static destructors elsewhere may still cancel contexts.
  static const Error* err = new Error("context canceled");
  return *err;
}

const Error& ErrDeadlineExceeded() {
  static const Error* err = new Error("context deadline exceeded");
  return *err;
}

namespace {

Clock::time_point SaturatingAdd(Clock::time_point t, Clock::duration d) {
  if (d > Clock::duration::zero() && t > Clock::time_point::max() - d) {
    return Clock::time_point::max();
  }
  if (d < Clock::duration::zero() && t < Clock::time_point::min() - d) {
    return Clock::time_point::min();
  }
  return t + d;
}

}  // namespace

namespace detail {

struct ContextState {
  // What runs when the context ends: a user callback, or a child to end with the same error.
  struct Entry {
    std::function<void()> fn;
    std::weak_ptr<ContextState> child;
  };

  ContextState(bool ends, std::optional<Clock::time_point> when) : can_end(ends), deadline(when) {}
  ContextState(const ContextState&) = delete;
  ContextState& operator=(const ContextState&) = delete;

  ~ContextState() {
    // A child dropped while still live leaves its parent's list.
    if (parent) {
      parent->Remove(id_in_parent, /*wait_if_running=*/false);
    }
  }

  // The caller holds a reference, so the state outlives the callbacks it runs.
  void End(const Error& e) noexcept {
    if (!can_end) {
      return;
    }
    {
      std::lock_guard lock(mu);
      if (err) {
        return;
      }
      err.emplace(e);
      runner = std::this_thread::get_id();
      done.store(true, std::memory_order_release);
    }
    cv.notify_all();
    // Only the winning End and the destructor touch parent after construction.
    if (std::shared_ptr<ContextState> p = std::move(parent)) {
      p->Remove(id_in_parent, /*wait_if_running=*/false);
    }
    RunEntries();
  }

  void RunEntries() noexcept {
    for (;;) {
      std::map<uint64_t, Entry>::node_type node;
      {
        std::lock_guard lock(mu);
        if (entries.empty()) {
          return;
        }
        node = entries.extract(entries.begin());
        running_id = node.key();
      }
      Entry& entry = node.mapped();
      if (entry.fn) {
        entry.fn();
      } else if (std::shared_ptr<ContextState> c = entry.child.lock()) {
        c->End(*err);
      }
      // Captures die before Reset may return.
      node = {};
      {
        std::lock_guard lock(mu);
        running_id = 0;
      }
      cv.notify_all();
    }
  }

  // Returns the entry's id, or 0 when the context has already ended (entry left untouched).
  uint64_t Add(Entry& entry) {
    std::lock_guard lock(mu);
    if (err) {
      return 0;
    }
    uint64_t id = ++next_id;
    entries.emplace(id, std::move(entry));
    return id;
  }

  void Remove(uint64_t id, bool wait_if_running) {
    // Declared before the lock: whatever the entry captured is destroyed unlocked.
    std::map<uint64_t, Entry>::node_type node;
    std::unique_lock lock(mu);
    auto it = entries.find(id);
    if (it != entries.end()) {
      node = entries.extract(it);
      return;
    }
    if (wait_if_running && running_id == id && runner != std::this_thread::get_id()) {
      cv.wait(lock, [&] { return running_id != id; });
    }
  }

  // Attaches child under this context: ends it now if this one already ended.
  void AttachChild(const std::shared_ptr<ContextState>& self,
                   const std::shared_ptr<ContextState>& child) {
    if (!can_end) {
      return;
    }
    {
      std::lock_guard lock(mu);
      if (!err) {
        uint64_t id = ++next_id;
        entries.emplace(id, Entry{nullptr, child});
        // Set under our lock: whoever later ends the child has synchronised with it.
        child->parent = self;
        child->id_in_parent = id;
        return;
      }
    }
    child->End(*err);
  }

  const bool can_end;
  const std::optional<Clock::time_point> deadline;

  // err is written once, under mu, before done is set; readers that saw done may read it.
  std::atomic<bool> done{false};
  std::optional<Error> err;

  std::mutex mu;
  std::condition_variable cv;  // signals the end and each finished callback
  std::map<uint64_t, Entry> entries;
  uint64_t next_id = 0;
  uint64_t running_id = 0;  // the entry being run by End, 0 when none
  std::thread::id runner;   // the thread running End

  // Kept so that a live child holds its ancestors, through which the end travels.
  std::shared_ptr<ContextState> parent;
  uint64_t id_in_parent = 0;
};

namespace {

// One thread serves every deadline: a min-heap of weak references, so that a context that ended
// or was dropped costs nothing but its entry until the entry is popped or compacted away.
class DeadlineTimer {
 public:
  // Leaked: contexts may be created and ended during static destruction.
  static DeadlineTimer& Instance() {
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  void Add(Clock::time_point when, std::weak_ptr<ContextState> state) {
    std::vector<std::shared_ptr<ContextState>> seen;  // released after the lock
    {
      std::lock_guard lock(mu_);
      if (stopped_) {
        // The process is exiting; nobody is left to observe this deadline.
        return;
      }
      if (heap_.size() >= compact_at_) {
        CompactLocked(seen);
      }
      heap_.push_back(Item{when, std::move(state)});
      std::push_heap(heap_.begin(), heap_.end(), Later);
      if (!thread_.joinable()) {
        thread_ = std::thread([this] { Run(); });
      }
      if (heap_.front().when != when) {
        return;
      }
    }
    cv_.notify_one();
  }

  void Shutdown() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_one();
    if (!thread_.joinable()) {
      return;
    }
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // exit() called from a callback on the timer thread
    } else {
      thread_.join();
    }
    std::lock_guard lock(mu_);
    heap_.clear();
  }

  size_t Size() {
    std::lock_guard lock(mu_);
    return heap_.size();
  }

 private:
  static constexpr size_t kMinCompact = 1024;

  struct Item {
    Clock::time_point when;
    std::weak_ptr<ContextState> state;
  };
  static bool Later(const Item& a, const Item& b) { return a.when > b.when; }

  DeadlineTimer() = default;

  // Drops entries of contexts that ended or are gone; amortised O(1) per Add since the next
  // compaction waits until the heap has doubled.
  void CompactLocked(std::vector<std::shared_ptr<ContextState>>& seen) {
    seen.reserve(heap_.size());
    std::erase_if(heap_, [&](const Item& item) {
      std::shared_ptr<ContextState> s = item.state.lock();
      bool dead = !s || s->done.load(std::memory_order_acquire);
      if (s) {
        seen.push_back(std::move(s));
      }
      return dead;
    });
    std::make_heap(heap_.begin(), heap_.end(), Later);
    if (heap_.capacity() > 4 * heap_.size() + kMinCompact) {
      heap_.shrink_to_fit();
    }
    compact_at_ = std::max(kMinCompact, 2 * heap_.size());
  }

  void Run() {
    std::vector<std::weak_ptr<ContextState>> due;
    std::unique_lock lock(mu_);
    while (!stopped_) {
      if (heap_.empty()) {
        cv_.wait(lock);
        continue;
      }
      Clock::time_point now = Clock::now();
      Clock::time_point next = heap_.front().when;
      if (next > now) {
        cv_.wait_until(lock, next);
        continue;
      }
      while (!heap_.empty() && heap_.front().when <= now) {
        std::pop_heap(heap_.begin(), heap_.end(), Later);
        due.push_back(std::move(heap_.back().state));
        heap_.pop_back();
      }
      lock.unlock();
      for (const std::weak_ptr<ContextState>& w : due) {
        if (std::shared_ptr<ContextState> s = w.lock()) {
          s->End(ErrDeadlineExceeded());
        }
      }
      due.clear();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Item> heap_;
  size_t compact_at_ = kMinCompact;
  bool stopped_ = false;
  std::thread thread_;
};

// Stops and joins the timer thread at exit. Constructed with this file's statics, so it runs
// after the destructors of statics created later (those may still use deadlines).
struct TimerShutdown {
  TimerShutdown() = default;
  TimerShutdown(const TimerShutdown&) = delete;
  TimerShutdown& operator=(const TimerShutdown&) = delete;
  ~TimerShutdown() { DeadlineTimer::Instance().Shutdown(); }
};
TimerShutdown timer_shutdown;

}  // namespace

size_t RegisteredCount(const Context& ctx) {
  std::lock_guard lock(ctx.state_->mu);
  return ctx.state_->entries.size();
}

size_t DeadlineQueueSize() { return DeadlineTimer::Instance().Size(); }

}  // namespace detail

// DoneRegistration

DoneRegistration::DoneRegistration(DoneRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

DoneRegistration::~DoneRegistration() { Reset(); }

void DoneRegistration::Reset() {
  std::shared_ptr<detail::ContextState> state = std::move(state_);
  uint64_t id = std::exchange(id_, 0);
  if (state) {
    state->Remove(id, /*wait_if_running=*/true);
  }
}

// Context

Context Context::Background() {
  static const auto* state = new std::shared_ptr<detail::ContextState>(
      std::make_shared<detail::ContextState>(false, std::nullopt));
  return Context(*state);
}

std::optional<Error> Context::Err() const {
  if (!state_->done.load(std::memory_order_acquire)) {
    return std::nullopt;
  }
  return state_->err;
}

bool Context::Done() const { return state_->done.load(std::memory_order_acquire); }

std::optional<Clock::time_point> Context::Deadline() const { return state_->deadline; }

DoneRegistration Context::OnDone(std::function<void()> fn) const {
  if (!fn || !state_->can_end) {
    return {};
  }
  detail::ContextState::Entry entry{std::move(fn), {}};
  if (uint64_t id = state_->Add(entry); id != 0) {
    return DoneRegistration(state_, id);
  }
  entry.fn();
  return {};
}

bool Context::WaitFor(Clock::duration timeout) const {
  if (Done()) {
    return true;
  }
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_until(lock, SaturatingAdd(Clock::now(), timeout),
                               [&] { return state_->err.has_value(); });
}

void Context::Wait() const {
  if (Done()) {
    return;
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->err.has_value(); });
}

// CancelFunc

void CancelFunc::operator()() const {
  // A local reference: a callback may destroy this CancelFunc while the context ends.
  if (std::shared_ptr<detail::ContextState> state = state_) {
    state->End(ErrCanceled());
  }
}

// Derivation

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto child = std::make_shared<detail::ContextState>(true, parent.state_->deadline);
  parent.state_->AttachChild(parent.state_, child);
  return {Context(child), CancelFunc(child)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  if (parent.state_->deadline && *parent.state_->deadline < deadline) {
    return WithCancel(parent);
  }
  auto child = std::make_shared<detail::ContextState>(true, deadline);
  parent.state_->AttachChild(parent.state_, child);
  if (deadline <= Clock::now()) {
    child->End(ErrDeadlineExceeded());
  } else if (!child->done.load(std::memory_order_acquire)) {
    detail::DeadlineTimer::Instance().Add(deadline, child);
  }
  return {Context(child), CancelFunc(child)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, SaturatingAdd(Clock::now(), timeout));
}

Context WithoutCancel(const Context& /*parent*/) {
  // Without values, a context that never ends and has no deadline is Background.
  return Context::Background();
}

}  // namespace movra
