// The bare floor of a UDP DNS forwarder, to price the upstream socket strategy by itself:
// one thread, epoll, recvmmsg/sendmmsg on the client side, no cache, no parsing beyond the ID.
//   --fresh       a new connected socket per upstream exchange (fresh source port each time):
//                 socket, connect, send, epoll add, recv, epoll del, close.
//   --persistent  one connected upstream socket; answers matched to queries by ID.
// Answers that do not arrive within 2 s are dropped. Runs --seconds N (default 600), then prints
// its counters to stderr and exits; SIGINT/SIGTERM end it early.
//   udp_floor --listen 127.0.0.1:PORT --upstream 127.0.0.1:UPORT (--fresh|--persistent)
//             [--seconds N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

namespace {

constexpr int kBatch = 32;
// With kBatch at 32, one event handles at most 8 × 32 = 256 datagrams. The sockets are watched
// level-triggered, so whatever is left unread is reported again by the next epoll_wait.
constexpr int kRoundsPerEvent = 8;  // bounds one source's turn before others are served
// More than the largest UDP payload over IPv4 (65507 bytes), so a whole datagram fits in one slot.
constexpr std::size_t kBufSize = 65536;
constexpr std::uint32_t kIds = 65536;
// One past the last valid table index, so it can't collide with a real ID. This is also why list
// links are 32 bits wide: 65536 does not fit in 16.
constexpr std::uint32_t kNil = kIds;  // list sentinel
constexpr std::int64_t kTimeoutNs = 2'000'000'000;
// epoll tags above every upstream ID.
constexpr std::uint64_t kListenTag = 1U << 20;
constexpr std::uint64_t kUpstreamTag = 1U << 21;

// The handler only stores to this flag, as little else is allowed inside a signal handler. Run
// tests it before each wait.
volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

// Monotonic, so wall clock changes can't move deadlines. The coarse variant is cheap to read and
// advances in ticks of a few milliseconds, which is fine enough against a 2 s timeout.
std::int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool ParseAddr(std::string_view text, sockaddr_in& out) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string host(text.substr(0, colon));
  const std::string port(text.substr(colon + 1));
  char* end = nullptr;
  const long p = std::strtol(port.c_str(), &end, 10);
  // strtol stops at the first character it can't use, so "53x" leaves end on the "x" and is
  // refused. Port 0 is refused too.
  if (port.empty() || *end != '\0' || p <= 0 || p > 65535) return false;
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<std::uint16_t>(p));
  return inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1;
}

// The DNS ID is the first two bytes in network order: 0x12 0x34 reads as 0x1234. The caller must
// have at least two bytes.
std::uint16_t GetId(const unsigned char* msg) {
  return static_cast<std::uint16_t>((msg[0] << 8) | msg[1]);
}

void SetId(unsigned char* msg, std::uint16_t id) {
  msg[0] = static_cast<unsigned char>(id >> 8);
  msg[1] = static_cast<unsigned char>(id & 0xFF);
}

// Batch of datagram slots for recvmmsg/sendmmsg; allocated once.
struct Batch {
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  sockaddr_in addrs[kBatch];
  unsigned char bufs[kBatch][kBufSize];
};

// One upstream exchange in flight, indexed by its upstream ID. Entries also form a list in send
// order; with one fixed timeout that is deadline order, so the sweep only looks at the head.
struct Pending {
  sockaddr_in client;
  std::int64_t deadline_ns;
  int fd;  // --fresh only
  std::uint32_t prev;
  std::uint32_t next;
  std::uint16_t client_id;
  bool in_use;
};

// A query can show up under two counters: it is forwarded first and may later be answered, timed
// out or dropped. Exchanges still in flight when the run ends appear only as forwarded.
struct Counters {
  std::uint64_t received = 0;
  std::uint64_t forwarded = 0;
  std::uint64_t answered = 0;
  std::uint64_t timed_out = 0;
  std::uint64_t dropped = 0;  // malformed, table full, socket or send failure
};

class Forwarder {
 public:
  Forwarder(bool fresh, sockaddr_in upstream) : fresh_(fresh), upstream_(upstream) {
    // fd -1 means that the exchange owns no socket; Release and OnFreshAnswer both test for it.
    for (Pending& p : table_) p = Pending{{}, 0, -1, kNil, kNil, 0, false};
    head_ = tail_ = kNil;
    std::uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, 0) != sizeof seed) seed = static_cast<std::uint64_t>(NowNs());
    // xorshift never leaves an all-zero state, so the low bit is forced on.
    rng_ = seed | 1;
  }

  // Creates the epoll set first because Watch registers into it. Returns false after printing the
  // failing call. In fresh mode upstream_fd_ stays -1, as each exchange brings its own socket.
  bool Open(const sockaddr_in& listen_addr) {
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ < 0) return Perror("epoll_create1");
    listen_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return Perror("socket");
    GrowBuffer(listen_fd_);
    if (bind(listen_fd_, reinterpret_cast<const sockaddr*>(&listen_addr), sizeof listen_addr) != 0)
      return Perror("bind");
    if (!Watch(listen_fd_, kListenTag)) return false;
    if (!fresh_) {
      upstream_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (upstream_fd_ < 0) return Perror("socket");
      GrowBuffer(upstream_fd_);
      // Connecting a UDP socket fixes its peer: the kernel then delivers only datagrams from the
      // upstream, and sends need no address.
      if (connect(upstream_fd_, reinterpret_cast<const sockaddr*>(&upstream_), sizeof upstream_) !=
          0)
        return Perror("connect");
      if (!Watch(upstream_fd_, kUpstreamTag)) return false;
    }
    return true;
  }

  // Each turn waits, dispatches the ready sockets by tag, flushes queued replies and then expires
  // old exchanges. Sweeping last means an answer handled in this turn still counts even if its
  // deadline has just passed.
  void Run(std::int64_t seconds) {
    const std::int64_t end = NowNs() + seconds * 1'000'000'000;
    epoll_event events[256];
    for (std::int64_t now = NowNs(); now < end && g_stop == 0; now = NowNs()) {
      // The + 1 rounds up, so the last fraction of a millisecond doesn't become a zero wait that
      // spins: 2.5 ms left gives 2 + 1 = 3. The cap is one second.
      int wait_ms = static_cast<int>(std::min<std::int64_t>((end - now) / 1'000'000 + 1, 1000));
      if (head_ != kNil) wait_ms = std::min(wait_ms, 100);  // the sweep needs a turn
      const int n = epoll_wait(epfd_, events, 256, wait_ms);
      // On EINTR n is -1, so the dispatch loop is skipped and the loop condition gets to see
      // g_stop.
      if (n < 0 && errno != EINTR) {
        Perror("epoll_wait");
        break;
      }
      // Read once per turn and shared by Allocate and Sweep. Every exchange opened in this turn
      // gets the same deadline, which keeps the list in deadline order.
      now_ = NowNs();
      for (int i = 0; i < n; ++i) {
        const std::uint64_t tag = events[i].data.u64;
        if (tag == kListenTag) {
          OnClients();
        } else if (tag == kUpstreamTag) {
          OnPersistentAnswers();
        } else {
          OnFreshAnswer(static_cast<std::uint32_t>(tag));
        }
      }
      FlushReplies();
      Sweep();
    }
  }

  void Report() const {
    std::fprintf(stderr, "received %llu forwarded %llu answered %llu timed_out %llu dropped %llu\n",
                 static_cast<unsigned long long>(counters_.received),
                 static_cast<unsigned long long>(counters_.forwarded),
                 static_cast<unsigned long long>(counters_.answered),
                 static_cast<unsigned long long>(counters_.timed_out),
                 static_cast<unsigned long long>(counters_.dropped));
  }

 private:
  static bool Perror(const char* what) {
    std::perror(what);
    return false;
  }

  static void GrowBuffer(int fd) {
    const int size = 1 << 20;  // best effort: bursts of a few hundred datagrams
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }

  bool Watch(int fd, std::uint64_t tag) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) return Perror("epoll_ctl");
    return true;
  }

  // xorshift64*: IDs only need to be unpredictable enough for a benchmark.
  std::uint16_t RandomId() {
    rng_ ^= rng_ >> 12;
    rng_ ^= rng_ << 25;
    rng_ ^= rng_ >> 27;
    // The top 16 bits of the 64-bit product become the ID.
    return static_cast<std::uint16_t>((rng_ * 0x2545F4914F6CDD1DULL) >> 48);
  }

  // Returns a free upstream ID, or kNil when 65536 exchanges are in flight.
  std::uint32_t Allocate(const sockaddr_in& client, std::uint16_t client_id) {
    const std::uint16_t start = RandomId();
    for (std::uint32_t k = 0; k < kIds; ++k) {
      const std::uint32_t id = (start + k) & 0xFFFF;
      Pending& p = table_[id];
      if (p.in_use) continue;
      p.client = client;
      p.client_id = client_id;
      p.deadline_ns = now_ + kTimeoutNs;
      p.fd = -1;
      p.in_use = true;
      p.next = kNil;
      p.prev = tail_;
      if (tail_ != kNil) {
        table_[tail_].next = id;
      } else {
        head_ = id;
      }
      tail_ = id;
      return id;
    }
    return kNil;
  }

  // Ends an exchange: closes its socket if it has one and unlinks it from any position in the
  // list. Call it only for an ID in use; a free entry holds stale links, and unlinking it again
  // would corrupt the list.
  void Release(std::uint32_t id) {
    Pending& p = table_[id];
    if (p.fd >= 0) {
      // Deregistration comes before close because it needs the descriptor to be still open.
      epoll_ctl(epfd_, EPOLL_CTL_DEL, p.fd, nullptr);
      close(p.fd);
      p.fd = -1;
    }
    if (p.prev != kNil) {
      table_[p.prev].next = p.next;
    } else {
      // No predecessor means that this entry was the head, so the head moves on. Sweep relies on
      // this to make progress.
      head_ = p.next;
    }
    if (p.next != kNil) {
      table_[p.next].prev = p.prev;
    } else {
      tail_ = p.prev;
    }
    p.in_use = false;
  }

  // Takes queries in batches, gives each an upstream ID in place of the client's own, and sends it
  // on. In fresh mode each query goes out at once; in persistent mode the batch is collected and
  // sent with one call.
  void OnClients() {
    Batch& in = *in_;
    for (int round = 0; round < kRoundsPerEvent; ++round) {
      for (int i = 0; i < kBatch; ++i) {
        in.iov[i] = iovec{in.bufs[i], kBufSize};
        // Reset before each receive, because the kernel writes the address length and flags back
        // into the header.
        in.msgs[i].msg_hdr = msghdr{};
        in.msgs[i].msg_hdr.msg_name = &in.addrs[i];
        in.msgs[i].msg_hdr.msg_namelen = sizeof in.addrs[i];
        in.msgs[i].msg_hdr.msg_iov = &in.iov[i];
        in.msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int n = recvmmsg(listen_fd_, in.msgs, kBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) return;
      counters_.received += static_cast<std::uint64_t>(n);
      int out_n = 0;
      for (int i = 0; i < n; ++i) {
        const unsigned len = in.msgs[i].msg_len;
        unsigned char* msg = in.bufs[i];
        // 12 bytes is the fixed DNS header. The top bit of byte 2 marks a response, so only
        // messages with it clear are taken as queries.
        const bool is_query = len >= 12 && (msg[2] & 0x80) == 0;
        if (!is_query || (in.msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0 ||
            in.msgs[i].msg_hdr.msg_namelen != sizeof(sockaddr_in)) {
          ++counters_.dropped;
          continue;
        }
        const std::uint32_t id = Allocate(in.addrs[i], GetId(msg));
        if (id == kNil) {
          ++counters_.dropped;
          continue;
        }
        SetId(msg, static_cast<std::uint16_t>(id));
        if (fresh_) {
          SendFresh(id, msg, len);
        } else {
          // Points into the receive buffer without copying, so SendPersistent has to run before
          // the next recvmmsg overwrites it.
          up_iov_[out_n] = iovec{msg, len};
          up_msgs_[out_n].msg_hdr = msghdr{};
          up_msgs_[out_n].msg_hdr.msg_iov = &up_iov_[out_n];
          up_msgs_[out_n].msg_hdr.msg_iovlen = 1;
          up_ids_[out_n] = id;
          ++out_n;
        }
      }
      if (out_n > 0) SendPersistent(out_n);
      // A short batch means the socket was drained, which saves a further call just to learn that
      // it is empty.
      if (n < kBatch) return;
    }
  }

  // Takes over an ID that Allocate has just handed out. On any failure the ID is released and the
  // query is counted as dropped.
  void SendFresh(std::uint32_t id, const unsigned char* msg, unsigned len) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      Release(id);
      ++counters_.dropped;
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = id;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&upstream_), sizeof upstream_) != 0 ||
        send(fd, msg, len, 0) != static_cast<ssize_t>(len) ||
        epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      // The table entry still has fd -1 here, so Release won't close this socket and it must be
      // closed by hand.
      close(fd);
      Release(id);
      ++counters_.dropped;
      return;
    }
    table_[id].fd = fd;  // Release deregisters and closes it
    ++counters_.forwarded;
  }

  // sendmmsg may accept only part of the batch, so the loop resumes after the accepted ones. If 7
  // of 10 go out and the next call fails with EAGAIN, forwarded grows by 7 and entries 7 to 9 are
  // released and counted as dropped.
  void SendPersistent(int count) {
    int sent = 0;
    while (sent < count) {
      const int r = sendmmsg(upstream_fd_, up_msgs_ + sent, static_cast<unsigned>(count - sent), 0);
      if (r <= 0) {
        if (r < 0 && errno == EINTR) continue;
        break;
      }
      sent += r;
    }
    counters_.forwarded += static_cast<std::uint64_t>(sent);
    for (int i = sent; i < count; ++i) {  // the socket would not take them: give the IDs back
      Release(up_ids_[i]);
      ++counters_.dropped;
    }
  }

  // Queues `msg` (an answer of `len` bytes) for its client if it carries `expected_id`.
  bool QueueReply(unsigned char* msg, unsigned len, std::uint16_t expected_id) {
    if (len < 12 || (msg[2] & 0x80) == 0 || GetId(msg) != expected_id) return false;
    const Pending& p = table_[expected_id];
    SetId(msg, p.client_id);
    reply_addr_[reply_n_] = p.client;
    reply_iov_[reply_n_] = iovec{msg, len};
    mmsghdr& m = reply_msgs_[reply_n_];
    m.msg_hdr = msghdr{};
    m.msg_hdr.msg_name = &reply_addr_[reply_n_];
    m.msg_hdr.msg_namelen = sizeof(sockaddr_in);
    m.msg_hdr.msg_iov = &reply_iov_[reply_n_];
    m.msg_hdr.msg_iovlen = 1;
    ++reply_n_;
    return true;
  }

  void OnFreshAnswer(std::uint32_t id) {
    if (id >= kIds || !table_[id].in_use || table_[id].fd < 0) return;
    if (reply_n_ == kBatch) FlushReplies();
    // The buffer index follows the reply slot, so replies already queued keep their bytes while
    // this one is received.
    unsigned char* buf = answers_->bufs[reply_n_];
    for (;;) {
      const ssize_t r = recv(table_[id].fd, buf, kBufSize, MSG_DONTWAIT);
      if (r < 0) {
        // The socket is empty or the call was interrupted. The exchange stays open until epoll
        // reports it again or its deadline passes.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        Release(id);  // e.g. ECONNREFUSED from the upstream's ICMP
        ++counters_.dropped;
        return;
      }
      // Anything but the answer to this ID is ignored; the exchange keeps waiting.
      if (QueueReply(buf, static_cast<unsigned>(r), static_cast<std::uint16_t>(id))) {
        Release(id);
        if (reply_n_ == kBatch) FlushReplies();
        return;
      }
    }
  }

  // One socket carries the answers to all exchanges, so the ID in each datagram selects the table
  // entry. A duplicate answer in the same batch finds its entry already released and is skipped.
  void OnPersistentAnswers() {
    Batch& rx = *answers_;
    for (int round = 0; round < kRoundsPerEvent; ++round) {
      FlushReplies();  // reply slots point into rx buffers
      for (int i = 0; i < kBatch; ++i) {
        rx.iov[i] = iovec{rx.bufs[i], kBufSize};
        rx.msgs[i].msg_hdr = msghdr{};
        rx.msgs[i].msg_hdr.msg_iov = &rx.iov[i];
        rx.msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int n = recvmmsg(upstream_fd_, rx.msgs, kBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) return;
      for (int i = 0; i < n; ++i) {
        const unsigned len = rx.msgs[i].msg_len;
        // The length test comes before GetId, which reads the first two bytes.
        if (len < 12 || (rx.msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) continue;
        const std::uint16_t id = GetId(rx.bufs[i]);
        if (!table_[id].in_use) continue;  // late or unsolicited
        if (QueueReply(rx.bufs[i], len, id)) Release(id);
      }
      if (n < kBatch) return;
    }
  }

  // Sends the queued replies through the listening socket, so clients see the address they asked.
  // Replies the socket won't take are counted as dropped and not retried. Afterwards the slots and
  // the buffers behind them are free for reuse.
  void FlushReplies() {
    int sent = 0;
    while (sent < reply_n_) {
      const int r =
          sendmmsg(listen_fd_, reply_msgs_ + sent, static_cast<unsigned>(reply_n_ - sent), 0);
      if (r <= 0) {
        if (r < 0 && errno == EINTR) continue;
        break;
      }
      sent += r;
    }
    counters_.answered += static_cast<std::uint64_t>(sent);
    counters_.dropped += static_cast<std::uint64_t>(reply_n_ - sent);
    reply_n_ = 0;
  }

  // Stops at the first entry that has not expired, since those behind it can't be due earlier.
  void Sweep() {
    while (head_ != kNil && table_[head_].deadline_ns <= now_) {
      Release(head_);
      ++counters_.timed_out;
    }
  }

  const bool fresh_;
  const sockaddr_in upstream_;
  int epfd_ = -1;
  int listen_fd_ = -1;
  int upstream_fd_ = -1;
  std::int64_t now_ = 0;
  std::uint64_t rng_ = 1;
  std::uint32_t head_ = kNil;
  std::uint32_t tail_ = kNil;
  // Held inline, which makes the object several megabytes with 65536 entries; main therefore
  // creates it on the heap.
  Pending table_[kIds];
  std::unique_ptr<Batch> in_ = std::make_unique<Batch>();
  std::unique_ptr<Batch> answers_ = std::make_unique<Batch>();
  mmsghdr up_msgs_[kBatch] = {};
  iovec up_iov_[kBatch] = {};
  // Runs parallel to up_msgs_, so an unsent message can be traced back to the ID to release.
  std::uint32_t up_ids_[kBatch] = {};
  mmsghdr reply_msgs_[kBatch] = {};
  iovec reply_iov_[kBatch] = {};
  sockaddr_in reply_addr_[kBatch] = {};
  int reply_n_ = 0;
  Counters counters_;
};

int Usage() {
  std::fprintf(stderr,
               "usage: udp_floor --listen 127.0.0.1:PORT --upstream 127.0.0.1:UPORT "
               "(--fresh|--persistent) [--seconds N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  sockaddr_in listen_addr{};
  sockaddr_in upstream{};
  bool have_listen = false;
  bool have_upstream = false;
  int mode = -1;  // 1 fresh, 0 persistent
  long seconds = 600;
  // An option that needs a value but comes last falls through to the usage text. If both modes are
  // given, the later one wins.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--listen" && has_value) {
      have_listen = ParseAddr(argv[++i], listen_addr);
      if (!have_listen) return Usage();
    } else if (arg == "--upstream" && has_value) {
      have_upstream = ParseAddr(argv[++i], upstream);
      if (!have_upstream) return Usage();
    } else if (arg == "--fresh") {
      mode = 1;
    } else if (arg == "--persistent") {
      mode = 0;
    } else if (arg == "--seconds" && has_value) {
      char* end = nullptr;
      seconds = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || seconds <= 0) return Usage();
    } else {
      return Usage();
    }
  }
  if (!have_listen || !have_upstream || mode < 0) return Usage();

  struct sigaction sa {};
  sa.sa_handler = OnSignal;  // no SA_RESTART: epoll_wait returns at once
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  auto forwarder = std::make_unique<Forwarder>(mode == 1, upstream);
  if (!forwarder->Open(listen_addr)) return 1;
  forwarder->Run(seconds);
  forwarder->Report();
  return 0;
}
