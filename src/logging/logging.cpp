#include "logging/logging.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/stderr.h"

namespace movra::logging {
namespace {

// Past the C library's stream: a writer stuck on a full pipe must not hold the lock that the
// process's exit takes to flush its standard streams.
class StderrWriter final : public Writer {
 public:
  Result<size_t> Write(std::string_view bytes) override { return platform::WriteStderr(bytes); }
};

// Writes the prefix of t into buf and returns its length.
size_t FormatPrefixTo(char* buf, size_t size, WallTime t) {
  const platform::LocalTime lt = platform::ToLocalTime(t);
  const int n = std::snprintf(buf, size, "%04d/%02d/%02d %02d:%02d:%02d.%06d ", lt.year, lt.month,
                              lt.day, lt.hour, lt.minute, lt.second, lt.microsecond);
  return n < 0 ? 0 : std::min(static_cast<size_t>(n), size - 1);
}

std::string Stamped(std::string_view msg) {
  char prefix[40];
  const size_t n = FormatPrefixTo(prefix, sizeof prefix, Now());
  std::string line;
  line.reserve(n + msg.size() + 1);
  line.append(prefix, n);
  line.append(msg);
  if (line.empty() || line.back() != '\n') {
    line.push_back('\n');
  }
  return line;
}

}  // namespace

std::shared_ptr<Writer> Stderr() {
  static const auto writer = std::make_shared<StderrWriter>();
  return writer;
}

std::string FormatPrefix(WallTime t) {
  char buf[40];
  return {buf, FormatPrefixTo(buf, sizeof buf, t)};
}

// The lines between Print and the writer thread. A fixed ring of lines: queuing moves the line
// into a slot and allocates nothing more.
struct Logger::Queue {
  struct Slot {
    std::string line;
    uint64_t dropped_before = 0;  // lines lost just before this one
  };

  Queue(std::shared_ptr<Writer> writer, const LoggerOptions& o)
      : dst(std::move(writer)), max_bytes(o.max_bytes), ring(std::max<size_t>(o.max_lines, 1)) {}

  // Without mu. A line the Writer fails on, or throws on, is lost alone.
  void WriteLine(std::string_view line) const {
    try {
      (void)dst->Write(line);
    } catch (...) {  // NOLINT(bugprone-empty-catch): there is nowhere left to report it
    }
  }
  void WriteDropped(uint64_t n) const { WriteLine(Stamped(Sprintf(kDroppedLines, n))); }

  // The writer thread's loop: takes every queued line at once and writes them in order.
  void Run() {
    std::vector<Slot> batch;  // keeps its capacity from one round to the next
    std::unique_lock lock(mu);
    for (;;) {
      writer_idle = true;
      wake.wait(lock, [this] { return count > 0 || pending_dropped > 0 || stopping; });
      writer_idle = false;
      if (count == 0 && pending_dropped == 0) {
        break;  // stopping, and everything is written
      }
      for (; count > 0; --count) {
        batch.push_back(std::move(ring[head]));
        ring[head].line.clear();
        head = (head + 1) % ring.size();
      }
      bytes = 0;
      // Drops not yet followed by a queued line came after every line taken.
      const uint64_t tail_dropped = std::exchange(pending_dropped, 0);
      lock.unlock();
      uint64_t reported_now = tail_dropped;
      for (const Slot& s : batch) {
        if (s.dropped_before > 0) {
          WriteDropped(s.dropped_before);
          reported_now += s.dropped_before;
        }
        WriteLine(s.line);
      }
      if (tail_dropped > 0) {
        WriteDropped(tail_dropped);
      }
      lock.lock();
      written += batch.size();
      reported += reported_now;
      batch.clear();
      progress.notify_all();
    }
    exited = true;
    progress.notify_all();
  }

  const std::shared_ptr<Writer> dst;
  const size_t max_bytes;

  std::mutex mu;
  std::condition_variable wake;      // the writer waits for lines here
  std::condition_variable progress;  // Flush and the end wait for the writer here
  std::vector<Slot> ring;
  size_t head = 0;
  size_t count = 0;
  size_t bytes = 0;
  uint64_t pending_dropped = 0;  // dropped since the last queued line
  uint64_t queued = 0;           // lines accepted, ever
  uint64_t written = 0;          // lines handed to the Writer, ever
  uint64_t dropped = 0;          // lines dropped, ever
  uint64_t reported = 0;         // dropped lines reported, ever
  bool writer_idle = false;
  bool stopping = false;
  bool exited = false;
  bool threaded = false;  // false when no writer thread could be started
  std::mutex direct_mu;   // serialises writes when there is no writer thread
};

Logger::Logger(std::shared_ptr<Writer> dst, LoggerOptions opts)
    : q_(std::make_shared<Queue>(std::move(dst), opts)), stop_patience_(opts.stop_patience) {
  try {
    writer_ = std::thread([q = q_] { q->Run(); });
    q_->threaded = true;
  } catch (const std::system_error&) {  // NOLINT(bugprone-empty-catch)
    // No thread to be had (the system is out of them): lines are written by their callers.
  }
}

Logger::~Logger() {
  if (!writer_.joinable()) {
    return;
  }
  std::unique_lock lock(q_->mu);
  q_->stopping = true;
  q_->wake.notify_one();
  const bool ended = q_->progress.wait_for(lock, stop_patience_, [this] { return q_->exited; });
  lock.unlock();
  if (ended) {
    writer_.join();
  } else {
    // Stuck in a write that may never return: it keeps the queue alive by itself.
    writer_.detach();
  }
}

void Logger::Print(std::string_view msg) {
  std::string line = Stamped(msg);
  Queue& q = *q_;
  if (!q.threaded) {
    std::lock_guard lock(q.direct_mu);
    q.WriteLine(line);
    return;
  }
  bool wake = false;
  {
    std::lock_guard lock(q.mu);
    if (q.count == q.ring.size() || (q.count > 0 && q.bytes + line.size() > q.max_bytes)) {
      ++q.pending_dropped;
      ++q.dropped;
      return;  // the line is freed after the lock is released
    }
    const size_t bytes = line.size();
    Queue::Slot& slot = q.ring[(q.head + q.count) % q.ring.size()];
    slot.line = std::move(line);
    slot.dropped_before = std::exchange(q.pending_dropped, 0);
    ++q.count;
    q.bytes += bytes;
    ++q.queued;
    wake = q.writer_idle;
  }
  if (wake) {
    q.wake.notify_one();
  }
}

bool Logger::Flush(std::chrono::milliseconds limit) {
  Queue& q = *q_;
  if (!q.threaded) {
    return true;
  }
  std::unique_lock lock(q.mu);
  const uint64_t lines = q.queued;
  const uint64_t dropped = q.dropped;
  return q.progress.wait_for(lock, limit,
                             [&] { return q.written >= lines && q.reported >= dropped; });
}

}  // namespace movra::logging
