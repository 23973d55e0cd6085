// Reusable per-thread state of the query path (packing buffers, a settings cache), owned by the
// thread that runs a network loop.
//
// A thread_local with a destructor is not an option: the mingw-w64 runtime (posix threads)
// frees thread_local storage before the destructors of those variables run, so they free freed
// memory at every thread exit. Instead a loop thread makes a ThreadScratch on its own stack for
// as long as it runs; it owns one instance of each kind of state asked for on that thread, and
// only a raw pointer to it is thread_local.
//
//   struct packBuffers { std::string wire; };
//   packBuffers own;  // for threads without a ThreadScratch (tests, helpers): empty, no cost
//   packBuffers& b = ThreadScratch::Or(own);
//
// Threading: a ThreadScratch belongs to the thread that made it; Get and Or see only the
// calling thread's. The state lives until the ThreadScratch goes, which clears the pointer
// first. ThreadScratch objects may nest (the inner one is current until it goes).
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

namespace movra {

class ThreadScratch {
 public:
  ThreadScratch() : outer_(current_) { current_ = this; }
  ~ThreadScratch() {
    current_ = outer_;
    for (const slot& sl : slots_) {
      if (sl.free != nullptr) {
        sl.free(sl.state);
      }
    }
  }
  ThreadScratch(const ThreadScratch&) = delete;
  ThreadScratch& operator=(const ThreadScratch&) = delete;
  ThreadScratch(ThreadScratch&&) = delete;
  ThreadScratch& operator=(ThreadScratch&&) = delete;

  // This thread's T (value-initialised on first use), or nullptr on a thread without a
  // ThreadScratch.
  template <typename T>
  static T* Get() {
    ThreadScratch* const s = current_;
    if (s == nullptr) {
      return nullptr;
    }
    const size_t id = kindOf<T>();
    if (id >= s->slots_.size()) {
      s->slots_.resize(id + 1);
    }
    slot& sl = s->slots_[id];
    if (sl.state == nullptr) {
      sl.state = new T();
      sl.free = [](void* p) { delete static_cast<T*>(p); };
    }
    return static_cast<T*>(sl.state);
  }

  // This thread's T, else fallback.
  template <typename T>
  static T& Or(T& fallback) {
    T* const t = Get<T>();
    return t != nullptr ? *t : fallback;
  }

 private:
  struct slot {
    void* state = nullptr;
    void (*free)(void*) = nullptr;
  };

  template <typename T>
  static size_t kindOf() {
    static const size_t id = next_kind_.fetch_add(1, std::memory_order_relaxed);
    return id;
  }

  // Trivially destructible: nothing runs at thread exit.
  static inline constinit thread_local ThreadScratch* current_ = nullptr;
  static inline std::atomic<size_t> next_kind_{0};

  ThreadScratch* outer_;
  std::vector<slot> slots_;
};

}  // namespace movra
