#include "dnsio/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/asio_context.h"
#include "base/context.h"
#include "base/format.h"
#include "dns/message.h"
#include "platform/platform.h"
#include "platform/socket.h"

#if __has_include(<sys/resource.h>)
#include <sys/resource.h>
#endif

namespace movra::dnsio {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr auto kGenerous = std::chrono::seconds(30);  // for what should come at once
constexpr auto kWait = std::chrono::seconds(10);      // a test's bound on a closing it awaits
constexpr auto kLong = std::chrono::hours(1);         // a time-out no test reaches
constexpr auto kShort = std::chrono::milliseconds(100);
// Makes co_await hand back the error code in a tuple instead of throwing, so a cancelled timer
// wait simply ends and the handler goes on.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::ip::address Loopback() { return asio::ip::make_address_v4("127.0.0.1"); }

// A one-shot event: a context that ends when fired.
class Event {
 public:
  // Delegates to the private constructor because one WithCancel call yields both the context and
  // the function that ends it, and the two must stay a pair.
  Event() : Event(WithCancel(Context::Background())) {}
  // The fixture's teardown fires gates that a test may have fired already, so firing twice has to
  // be harmless. It is const so that it can be reached through a const zone.
  void Fire() const { fire_(); }
  // Returns true once the event has fired. A limit of zero makes it a poll, which the shutdown
  // test uses to show that something has already happened.
  bool WaitFor(Clock::duration limit) const { return ctx_.WaitFor(limit); }
  const Context& context() const { return ctx_; }

 private:
  explicit Event(std::pair<Context, CancelFunc> p)
      : ctx_(std::move(p.first)), fire_(std::move(p.second)) {}
  Context ctx_;
  CancelFunc fire_;
};

// An io_context run by several threads, so that tasks really run at once.
class IoThreads {
 public:
  // The work guard keeps run() from returning while nothing is queued; without it the threads
  // could end before the first server is spawned.
  explicit IoThreads(int n) : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this] { io_.run(); });
    }
  }
  // stop() abandons whatever is still pending, so tasks that must finish have to be waited for
  // earlier, through Shutdown. The join has to come before the members go, since destroying a
  // joinable std::thread terminates the program.
  ~IoThreads() {
    work_.reset();
    io_.stop();
    for (std::thread& t : threads_) {
      t.join();
    }
  }
  // The threads capture this, so the object must stay at one address. The fixture therefore keeps
  // its extra instances in a deque, which does not move elements when it grows.
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;
  asio::io_context& io() { return io_; }

 private:
  // Declared first, so it is built before the guard and the threads that use it and destroyed
  // after them.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Lets a client work out the expected address from the name alone, so a reply that was mixed up
// with another query shows. A name that starts with q and ends in .test. needs a digit after the
// q, or std::stoi throws; quick.test must therefore be answered by the quick hook and not get
// here.
std::array<uint8_t, 4> AddressFor(std::string_view name) {
  // q<N>.test. → 10.0.N/256.N%256
  if (name.starts_with("q") && name.ends_with(".test.")) {
    const int n = std::stoi(std::string(name.substr(1)));
    return {10, 0, static_cast<uint8_t>(n / 256), static_cast<uint8_t>(n % 256)};
  }
  return {192, 0, 2, 1};
}

// The handler of the tests. It knows:
//   q<N>.test   A 10.0.N/256.N%256, after a short pause as if it had asked upstream
//   block.test  waits until the gate opens, then answers
//   throw.test  throws
//   large.test  about 4 KB of TXT records (more than a client's usual UDP size)
//   big.test    over 65535 bytes, so the write fails
//   any other   A 192.0.2.1
class TestZone {
 public:
  // Holds copies, because the writer and the addresses it returns are valid only during the
  // handler call. Names are stored with their final dot.
  struct Seen {
    std::string name;
    Addr local;
    Addr remote;
  };

  // The lambda is a plain function that returns Answer's awaitable, so the running coroutine holds
  // the zone's pointer and does not depend on the lambda. The zone itself must outlive the
  // handlers.
  Handler handler() {
    return [this](ResponseWriter& w, const dns::Message& req) { return Answer(w, req); };
  }

  // Returns a copy made under the lock, since handlers on other threads may still be appending.
  std::vector<Seen> seen() const {
    const std::lock_guard lock(mu_);
    return seen_;
  }
  // Stays nullopt until a big.test write has been tried, which tells "not attempted" from a write
  // that returned a status.
  std::optional<Status> big_write() const {
    const std::lock_guard lock(mu_);
    return big_write_;
  }

  Event entered;   // block.test has arrived
  Event gate;      // lets block.test go on
  Event finished;  // block.test has been answered

 private:
  asio::awaitable<void> Answer(ResponseWriter& w, const dns::Message& req) {
    // front() needs at least one question. The server's header check turns away messages without
    // one before the handler is called.
    const dns::Record& q = req.Questions().front();
    const std::string name = req.Owner(q).ToString();
    {
      // The lock has a scope of its own so that it is released before the first co_await. A
      // coroutine may resume on another thread, and a mutex must be unlocked by the thread that
      // locked it.
      const std::lock_guard lock(mu_);
      seen_.push_back({name, w.LocalAddr(), w.RemoteAddr()});
    }
    if (name == "throw.test.") {
      throw std::runtime_error("handler failure");
    }
    // This is the executor that serialises the request's task. The timers and the gate's
    // cancellation below run through it, so they do not race each other.
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    if (name == "block.test.") {
      entered.Fire();
      // Ties the gate to the timer wait: firing the gate cancels it. The error is discarded
      // through kTuple, so an opened gate leads straight on to the answer.
      AsioCancellation until_open(gate.context(), ex);
      asio::steady_timer timer(ex, kLong);
      co_await timer.async_wait(until_open.Bind(kTuple));
    } else if (name.starts_with("q")) {
      // Suspends the task so that other requests get to run in between; the load and ordering
      // tests then see handlers that really overlap.
      asio::steady_timer timer(ex, 2ms);
      co_await timer.async_wait(kTuple);
    }
    dns::Message reply;
    // Copying the request's header keeps its id, which the tests use to match a reply with its
    // query, and its opcode.
    reply.header = req.header;
    reply.header.response = true;
    reply.CopyRecord(dns::Section::kQuestion, req, q);
    if (name == "large.test." || name == "big.test.") {
      // For large.test, 20 records of one 200-byte string give 20 * 201 = 4020 bytes of data, as
      // every string carries a length byte. For big.test one record holds 130 * 256 = 33280 bytes,
      // which still fits the 16-bit record length, but 20 of them are far past 65535 for the
      // message.
      const std::string chunk(name == "large.test." ? 200 : 255, 'x');
      // The views point into chunk, which must stay alive until TXTRdata has built the record
      // data.
      const std::vector<std::string_view> strings(name == "large.test." ? 1 : 130, chunk);
      for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(reply.AddRecord(dns::Section::kAnswer, name, dns::type::kTXT, dns::cls::kIN, 60,
                                    *dns::TXTRdata(strings)));
      }
    } else {
      EXPECT_TRUE(reply.AddRecord(dns::Section::kAnswer, name, dns::type::kA, dns::cls::kIN, 60,
                                  dns::ARdata(AddressFor(name))));
    }
    const Status written = co_await w.WriteMsg(reply);
    // big.test is the one name whose write is meant to fail, so its status is kept for the test to
    // inspect instead of being checked here.
    if (name != "big.test.") {
      EXPECT_TRUE(written) << name << ": " << written.error().Text();
    } else {
      const std::lock_guard lock(mu_);
      big_write_ = written;
    }
    if (name == "block.test.") {
      // Fired after WriteMsg has completed, so a test that sees this event knows the answer was
      // already handed to the socket.
      finished.Fire();
    }
  }

  // Guards seen_ and big_write_, which handlers write on the io threads and tests read on their
  // own. Mutable so that the const getters can lock it.
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  std::optional<Status> big_write_;
};

enum class Net { kUdp, kTcp };

// A server on 127.0.0.1 port 0, serving on io from construction until Shutdown.
// This process's UDP sockets on 127.0.0.1:port. The system's table
// is read in pieces, so sockets that other processes open and close meanwhile can make a read
// show one of ours twice or not at all: read until two reads agree.
int SocketsOnPort(uint16_t port) {
  std::set<std::string> own;  // socket inodes
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with("socket:[") && target.ends_with("]")) {
      own.insert(target.substr(8, target.size() - 9));
    }
  }
  const std::string local = Sprintf("0100007F:%04X", port);
  const auto read = [&] {
    std::ifstream table("/proc/net/udp");
    std::set<std::string> found;
    for (std::string line; std::getline(table, line);) {
      std::istringstream fields(line);
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      std::string slot, addr, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> addr >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (addr == local && own.contains(inode)) {
        found.insert(inode);
      }
    }
    return found;
  };
  std::set<std::string> last = read();
  for (int i = 0; i < 10; ++i) {
    std::set<std::string> next = read();
    if (next == last) {
      break;
    }
    last = std::move(next);
  }
  return static_cast<int>(last.size());
}

class Running {
 public:
  // share_port: the UDP socket is bound ready for readers with sockets of their own.
  Running(asio::io_context& io, Net net, ServerOptions o, bool share_port = false) {
    o.notify_started = [this] { started_.Fire(); };
    if (net == Net::kUdp) {
      // Bound alone first, so on a port no other socket holds, then opened to sharing.
      udp::socket sock(io, udp::endpoint(Loopback(), 0));
      if (share_port) {
        EXPECT_TRUE(platform::AllowPortSharing(sock.native_handle()));
      }
      server_.emplace(std::move(sock), std::move(o));
    } else {
      server_.emplace(tcp::acceptor(io, tcp::endpoint(Loopback(), 0)), std::move(o));
    }
    auto done = std::make_shared<std::promise<Status>>();
    served_ = done->get_future();
    asio::co_spawn(io, server_->Serve(), [done](const std::exception_ptr& e, Status st) {
      done->set_value(e ? Status(Fail("Serve threw")) : std::move(st));
    });
  }

  bool WaitStarted() const { return started_.WaitFor(kGenerous); }
  Server& server() { return *server_; }
  // The socket was bound to port 0, so this is the number the system picked. It is known from
  // construction on, before serving has begun.
  uint16_t port() const { return server_->LocalAddr().port; }
  // Serve's result, once it has returned.
  std::future<Status>& served() { return served_; }

 private:
  Event started_;
  std::optional<Server> server_;
  // get() empties the future, so a test can read Serve's result only once.
  std::future<Status> served_;
};

class DnsioServerTest : public ::testing::Test {
 protected:
  // Opens the gates first, or Shutdown would wait for blocked handlers until its time runs out.
  // Its result is ignored because a test may have shut the server down already, which gives
  // ErrNotServing. Clearing runs_ here destroys the servers while the io threads are still
  // running.
  ~DnsioServerTest() override {
    for (const TestZone& z : zones_) {
      z.gate.Fire();
    }
    for (const std::unique_ptr<Running>& r : runs_) {
      (void)r->server().Shutdown(WithTimeout(Context::Background(), kGenerous).first);
    }
    runs_.clear();
  }

  // The deque keeps earlier zones in place as new ones are added, so references to them, and the
  // pointers held by handlers, stay valid.
  TestZone& NewZone() { return zones_.emplace_back(); }

  ServerOptions Options() { return Options(zone_); }
  // Puts the three time-outs out of reach and lifts the query limit, so a connection ends for one
  // of these reasons only when the test lowers that setting itself.
  ServerOptions Options(TestZone& zone) {
    ServerOptions o;
    o.handler = zone.handler();
    o.read_timeout = kLong;
    o.write_timeout = kLong;
    o.idle_timeout = kLong;
    o.max_tcp_queries = 0;
    return o;
  }

  // Datagrams to a server with readers on sockets of their own, from many clients.
  void ReadersServe(const ServerOptions& o, int readers, asio::io_context* io);

  // A started server, on io_ unless io is given.
  Running& Start(Net net, ServerOptions o, bool share_port = false,
                 asio::io_context* io = nullptr) {
    // The vector may move its pointers when it grows, but not the Running objects behind them, so
    // references returned earlier stay good.
    runs_.push_back(
        std::make_unique<Running>(io != nullptr ? *io : io_.io(), net, std::move(o), share_port));
    // Waits until the server reports that it serves, so the caller can send or count sockets at
    // once.
    EXPECT_TRUE(runs_.back()->WaitStarted());
    return *runs_.back();
  }
  Running& Start(Net net) { return Start(net, Options()); }

  // Before the io_context, so that handlers never outlive them.
  std::deque<TestZone> zones_;
  // The default zone. Several servers within one test may share it, and then its record of seen
  // requests mixes them all.
  TestZone& zone_ = NewZone();
  IoThreads io_{4};
  // io_contexts of a thread each for further readers; they outlive the servers using them.
  std::deque<IoThreads> reader_io_;
  // Declared last and so destroyed first, before the io_contexts and zones that the servers use.
  std::vector<std::unique_ptr<Running>> runs_;
};

// --- Messages --------------------------------------------------------------------------------

constexpr uint16_t kQR = 0x8000, kAA = 0x0400, kTC = 0x0200, kRD = 0x0100, kZ = 0x0040,
                   kAD = 0x0020, kCD = 0x0010;
// The opcode sits in bits 11 to 14 of the flags word: opcode 2 becomes 0x1000.
constexpr uint16_t Opcode(uint16_t op) { return static_cast<uint16_t>(op << 11); }

// Reads two bytes, the high one first. The casts to uint8_t matter where char is signed, since a
// byte such as 0x81 would otherwise be sign-extended and spoil the result. The caller must make
// sure that at + 1 is inside b, because nothing here checks it.
uint16_t Get16(std::string_view b, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(b[at]) << 8) |
                               static_cast<uint8_t>(b[at + 1]));
}

// Writes the 12-byte header by hand, with the counts in the order question, answer, authority,
// additional. The counts need not match what follows, which lets a test announce a question that
// is missing or unreadable.
std::string Header(uint16_t id, uint16_t flags, std::array<uint16_t, 4> counts) {
  std::string out;
  for (uint16_t v : {id, flags, counts[0], counts[1], counts[2], counts[3]}) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xff));
  }
  return out;
}

// The rejection cases below expect RD in the reply to a query built here, so they rely on
// SetQuestion setting that flag.
dns::Message QueryMsg(std::string_view name, uint16_t id, uint16_t type = dns::type::kA) {
  dns::Message m;
  EXPECT_TRUE(m.SetQuestion(name, type));
  m.header.id = id;
  return m;
}

// A message that does not pack is recorded as a failure and yields an empty string, so the test
// goes on to its other checks.
std::string Packed(const dns::Message& m) {
  Result<std::string> wire = m.Pack();
  EXPECT_TRUE(wire) << wire.error().Text();
  return wire.value_or("");
}

std::string Query(std::string_view name, uint16_t id, uint16_t type = dns::type::kA) {
  return Packed(QueryMsg(name, id, type));
}

// wire with these header flag bits set as well.
std::string WithFlags(std::string wire, uint16_t flags) {
  // The flags are bytes 2 and 3, after the id. The bits are only added: a query with RD (0x0100)
  // and kQR gives 0x8100.
  const uint16_t v = Get16(wire, 2) | flags;
  wire[2] = static_cast<char>(v >> 8);
  wire[3] = static_cast<char>(v & 0xff);
  return wire;
}

// The A address of a reply's first answer, as text.
std::string FirstA(const dns::Message& m) {
  // Each problem returns a text of its own instead of crashing, so a failed comparison with an
  // address shows what was wrong.
  if (m.Answers().empty()) {
    return "(no answer)";
  }
  const auto a = dns::ParseA(m.Rdata(m.Answers().front()));
  if (!a) {
    return "(not A)";
  }
  return std::to_string((*a)[0]) + "." + std::to_string((*a)[1]) + "." + std::to_string((*a)[2]) +
         "." + std::to_string((*a)[3]);
}

// --- Clients ---------------------------------------------------------------------------------

struct Received {
  error_code ec;  // timed_out when nothing came in time
  std::string data;
};

// Runs the operation that start begins on io until it completes or limit passes.
template <typename Socket, typename Start>
error_code RunWithin(asio::io_context& io, Socket& s, Clock::duration limit, Start start) {
  // The completion handler writes to these two locals by reference, so the operation must have
  // completed before this function returns.
  error_code result;
  bool done = false;
  start([&](const error_code& ec, size_t) {
    result = ec;
    done = true;
  });
  // The context counts as stopped once an earlier run has used up its work, and run_for would then
  // return at once without doing anything.
  io.restart();
  io.run_for(limit);
  if (!done) {
    error_code ignored;
    s.cancel(ignored);
    io.restart();
    // Runs until the cancelled operation has called its handler. Returning without this would
    // leave a handler that later writes to locals, and to a caller's buffer, that no longer exist.
    io.run();
    return asio::error::timed_out;
  }
  return result;
}

// Connects its socket, so the system delivers only datagrams that come from the server's address
// and port.
class UdpClient {
 public:
  explicit UdpClient(uint16_t port) : socket_(io_, udp::endpoint(Loopback(), 0)) {
    socket_.connect(udp::endpoint(Loopback(), port));
  }
  void Send(std::string_view wire) { socket_.send(asio::buffer(wire)); }
  Received Receive(Clock::duration limit = kGenerous) {
    // Large enough for the biggest UDP message, so a reply is not cut by the client.
    std::string buf(65535, '\0');
    size_t got = 0;
    const error_code ec = RunWithin(io_, socket_, limit, [&](auto done) {
      // Wraps the completion handler to keep the byte count, which RunWithin does not pass on.
      socket_.async_receive(asio::buffer(buf), [&got, done](const error_code& e, size_t n) {
        got = n;
        done(e, n);
      });
    });
    buf.resize(ec ? 0 : got);
    return {ec, std::move(buf)};
  }
  uint16_t local_port() const { return socket_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  udp::socket socket_;
};

class TcpClient {
 public:
  explicit TcpClient(uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(Loopback(), port), connect_error_);
  }
  // Opened, with every descriptor it needs, but connected only by Connect.
  TcpClient() : socket_(io_, tcp::v4()) {}
  void Connect(uint16_t port) { socket_.connect(tcp::endpoint(Loopback(), port), connect_error_); }
  const error_code& connect_error() const { return connect_error_; }
  void SendRaw(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  static std::string Frame(std::string_view msg) {
    std::string out{static_cast<char>(msg.size() >> 8), static_cast<char>(msg.size() & 0xff)};
    return out.append(msg);
  }
  void Send(std::string_view msg) { SendRaw(Frame(msg)); }
  void CloseSending() { socket_.shutdown(tcp::socket::shutdown_send); }
  // The next framed message.
  Received Receive(Clock::duration limit = kGenerous) {
    std::array<uint8_t, 2> len{};
    if (error_code ec = Read(asio::buffer(len), limit)) {
      return {ec, ""};
    }
    std::string body(static_cast<size_t>(len[0] << 8 | len[1]), '\0');
    error_code ec = Read(asio::buffer(body), limit);
    return {ec, ec ? "" : body};
  }
  // What ends the stream: eof when the server closes it.
  error_code ReadEnd(Clock::duration limit = kWait) {
    std::array<char, 1> b{};
    error_code ec = Read(asio::buffer(b), limit);
    return ec ? ec : asio::error::already_connected;  // a byte came instead
  }
  uint16_t local_port() const { return socket_.local_endpoint().port(); }
  // Before Connect: a receive window of the system's least size, so that answers the client
  // has not read yet back up in the server's send queue.
  void ShrinkReceiveWindow() { socket_.set_option(asio::socket_base::receive_buffer_size(1)); }

 private:
  error_code Read(asio::mutable_buffer buf, Clock::duration limit) {
    // async_read completes when the buffer is full or the stream fails, so a message that arrives
    // in pieces still comes back whole.
    return RunWithin(io_, socket_, limit, [&](auto done) { asio::async_read(socket_, buf, done); });
  }
  asio::io_context io_;
  tcp::socket socket_;
  error_code connect_error_;
};

// One exchange of a client over net.
class Client {
 public:
  // Exactly one of the two clients is created, and the other methods pick it by testing udp_. Over
  // TCP the messages are framed and unframed by TcpClient, so tests pass plain DNS messages for
  // both.
  Client(Net net, uint16_t port) {
    if (net == Net::kUdp) {
      udp_.emplace(port);
    } else {
      tcp_.emplace(port);
    }
  }
  void Send(std::string_view wire) { udp_ ? udp_->Send(wire) : tcp_->Send(wire); }
  Received Receive(Clock::duration limit = kGenerous) {
    return udp_ ? udp_->Receive(limit) : tcp_->Receive(limit);
  }

 private:
  std::optional<UdpClient> udp_;
  std::optional<TcpClient> tcp_;
};

// A failed receive or unpack is recorded and gives an empty message, so the checks that follow
// fail in the ordinary way instead of reading a missing value.
dns::Message Parse(const Received& r) {
  EXPECT_FALSE(r.ec) << r.ec.message();
  Result<dns::Message> m = dns::Message::Unpack(r.data);
  EXPECT_TRUE(m) << (m ? "" : m.error().Text());
  return m.value_or(dns::Message{});
}

// --- Real clients ----------------------------------------------------------------------------

bool OnPath(const std::string& program) {
  namespace fs = std::filesystem;
  const std::string path = platform::Getenv("PATH").value_or("");
  const char sep = fs::path::preferred_separator == '\\' ? ';' : ':';
  size_t start = 0;
  // Walks the list piece by piece: "/bin:/usr/bin" has 13 characters, giving "/bin" from 0 to 4
  // and "/usr/bin" from 5 to 13, after which start is 14 and the loop ends. Empty pieces are
  // skipped.
  while (start <= path.size()) {
    size_t end = path.find(sep, start);
    if (end == std::string::npos) {
      end = path.size();
    }
    const fs::path dir(path.substr(start, end - start));
    // The overloads with an error code report an unreadable or missing directory as "not a file"
    // instead of throwing.
    std::error_code ec;
    if (!dir.empty() && (fs::is_regular_file(dir / program, ec) ||
                         fs::is_regular_file(dir / (program + ".exe"), ec))) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// What program printed (both streams) when run with args; nullopt when it is not installed.
std::optional<std::string> RunTool(const std::string& program, const std::string& args) {
  if (!OnPath(program)) {
    return std::nullopt;
  }
  // The line is run by the shell without quoting, so program and args must not hold characters
  // that the shell treats specially. The second stream is merged in so that a tool's error message
  // shows up in the failed comparison.
  const std::string command = program + " " + args + " 2>&1";
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) {
    return "popen failed";
  }
  std::string out;
  std::array<char, 4096> buf{};
  while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) {
    out.append(buf.data(), n);
  }
  // The exit status is dropped; the tests judge a tool by its output alone.
  pclose(p);
  return out;
}

// A final newline does not add an empty line: "a\nb\n" gives "a" and "b". Empty lines in between
// are kept.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST_F(DnsioServerTest, RealClientsGetAnswers) {
  struct Case {
    std::string name;
    Net net;
    std::string program;
    std::string args;  // after the server and port
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"dig over UDP", Net::kUdp, "dig", "+tries=1 +time=2 +short www.test A", {"192.0.2.1"}},
      {"kdig over UDP", Net::kUdp, "kdig", "+retry=0 +time=2 +short q7.test A", {"10.0.0.7"}},
      {"dig over TCP", Net::kTcp, "dig", "+tcp +tries=1 +time=2 +short q300.test A", {"10.0.1.44"}},
      {"kdig: three queries on one TCP connection",
       Net::kTcp,
       "kdig",
       "+tcp +keepopen +retry=0 +time=2 +short q1.test A q2.test A q3.test A",
       {"10.0.0.1", "10.0.0.2", "10.0.0.3"}},
      {"dig: two queries on one TCP connection",
       Net::kTcp,
       "dig",
       "+tcp +keepopen +tries=1 +time=2 +short q4.test A q5.test A",
       {"10.0.0.4", "10.0.0.5"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Running& run = Start(tc.net);
    // Tells dig to ignore the user's .digrc, whose settings could change the output. kdig is run
    // without it.
    const std::string flags = tc.program == "dig" ? "-r " : "";
    const std::optional<std::string> out =
        RunTool(tc.program, flags + "@127.0.0.1 -p " + std::to_string(run.port()) + " " + tc.args);
    if (!out) {
      // Skipping leaves the whole test, so the comparison of ports after the loop runs only when
      // both tools are there.
      GTEST_SKIP() << tc.program << " is not installed";
    }
    EXPECT_EQ(Lines(*out), tc.lines) << *out;
  }
  // Queries sent with +keepopen shared one connection: one remote port each time.
  std::map<std::string, uint16_t> remote;
  // The client's port stands for its connection, since a second connection made while the first is
  // open would come from another port.
  for (const TestZone::Seen& s : zone_.seen()) {
    remote[s.name] = s.remote.port;
    EXPECT_TRUE(s.local.network.starts_with(s.remote.network)) << s.name;
  }
  EXPECT_EQ(remote["q1.test."], remote["q2.test."]);
  EXPECT_EQ(remote["q1.test."], remote["q3.test."]);
  EXPECT_EQ(remote["q4.test."], remote["q5.test."]);
}

TEST_F(DnsioServerTest, RealClientsSeeRejections) {
  struct Case {
    std::string name;
    Net net;
    std::string args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"unsupported opcode over UDP", Net::kUdp, "+opcode=status www.test A",
       "opcode: STATUS, status: NOTIMP"},
      {"no question over TCP", Net::kTcp, "+tcp +header-only", "opcode: QUERY, status: FORMERR"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Running& run = Start(tc.net);
    const std::optional<std::string> out = RunTool(
        "dig", "-r @127.0.0.1 -p " + std::to_string(run.port()) + " +tries=1 +time=2 " + tc.args);
    if (!out) {
      GTEST_SKIP() << "dig is not installed";
    }
    EXPECT_THAT(*out, HasSubstr(tc.want));
  }
}

// --- The header check ------------------------------------------------------------------------

TEST_F(DnsioServerTest, HeaderCheckBeforeTheHandler) {
  enum class What { kDrop, kReject, kAnswer };
  struct Case {
    std::string name;
    std::string wire;  // id 0x0101
    What what;
    uint16_t reply_flags = 0;  // of a rejection, whose record sections are empty
    // The questions a rejection keeps, as they came, and their bytes.
    uint16_t questions = 0;
    size_t question_bytes = 0;
    // The OPT record a rejection carries: none, or ours with the request's DO bit.
    enum class Opt { kNone, kPlain, kDO } opt = Opt::kNone;
  };
  // "rejected.test" A; a second question ("y.test") points at the first one's "test".
  constexpr size_t kOne = 15 + 4, kTwo = kOne + 4 + 4;
  constexpr uint16_t kId = 0x0101;
  // A query that the check must turn away, or let through, after edit.
  const auto build = [](std::string_view name, const std::function<void(dns::Message&)>& edit) {
    dns::Message m = QueryMsg(name, kId);
    edit(m);
    return Packed(m);
  };
  const auto with = [&](const std::function<void(dns::Message&)>& edit) {
    return build("rejected.test", edit);
  };
  const auto accepted = [&](const std::function<void(dns::Message&)>& edit) {
    return build("accepted.test", edit);
  };
  const std::string a_rdata = dns::ARdata({192, 0, 2, 9});
  const auto add = [&](dns::Section s, int n) {
    return [&, s, n](dns::Message& m) {
      for (int i = 0; i < n; ++i) {
        EXPECT_TRUE(m.AddRecord(s, "x.test", dns::type::kA, dns::cls::kIN, 60, a_rdata));
      }
    };
  };
  const std::vector<Case> cases = {
      {"response flag set", WithFlags(Query("rejected.test", kId), kQR), What::kDrop},
      {"shorter than a header", std::string("\x01\x01\x00\x00\x00", 5), What::kDrop},
      {"opcode STATUS: NOTIMP, opcode kept",
       with([](dns::Message& m) { m.header.opcode = dns::opcode::kStatus; }), What::kReject,
       kQR | Opcode(dns::opcode::kStatus) | kRD | dns::rcode::kNotImp, 1, kOne},
      {"opcode UPDATE with many records: NOTIMP before the counts",
       Header(kId, Opcode(dns::opcode::kUpdate), {1, 3, 3, 3}), What::kReject,
       kQR | Opcode(dns::opcode::kUpdate) | dns::rcode::kNotImp},
      {"no question: AA and Z cleared, RD, CD, AD and TC kept",
       WithFlags(with([](dns::Message& m) { m.ClearSection(dns::Section::kQuestion); }),
                 kAA | kZ | kCD | kAD | kTC),
       What::kReject, kQR | kRD | kCD | kAD | kTC | dns::rcode::kFormErr},
      {"two questions",
       with([](dns::Message& m) { EXPECT_TRUE(m.AddQuestion("y.test", dns::type::kA)); }),
       What::kReject, kQR | kRD | dns::rcode::kFormErr, 2, kTwo},
      {"NOTIFY with two questions: FORMERR with opcode QUERY", with([](dns::Message& m) {
         m.header.opcode = dns::opcode::kNotify;
         EXPECT_TRUE(m.AddQuestion("y.test", dns::type::kSOA));
       }),
       What::kReject, kQR | kRD | dns::rcode::kFormErr, 2, kTwo},
      {"two answer records", with(add(dns::Section::kAnswer, 2)), What::kReject,
       kQR | kRD | dns::rcode::kFormErr, 1, kOne},
      {"opcode STATUS with EDNS and DO: our OPT with DO", with([](dns::Message& m) {
         m.header.opcode = dns::opcode::kStatus;
         m.SetEdns0(4096, true);
       }),
       What::kReject, kQR | Opcode(dns::opcode::kStatus) | kRD | dns::rcode::kNotImp, 1, kOne,
       Case::Opt::kDO},
      {"two answer records and EDNS after them: our OPT", with([&](dns::Message& m) {
         add(dns::Section::kAnswer, 2)(m);
         m.SetEdns0(512, false);
       }),
       What::kReject, kQR | kRD | dns::rcode::kFormErr, 1, kOne, Case::Opt::kPlain},
      {"two authority records", with(add(dns::Section::kAuthority, 2)), What::kReject,
       kQR | kRD | dns::rcode::kFormErr, 1, kOne},
      {"three additional records", with(add(dns::Section::kAdditional, 3)), What::kReject,
       kQR | kRD | dns::rcode::kFormErr, 1, kOne},
      {"garbage after a valid header", Header(kId, kRD, {1, 0, 0, 0}) + "\xc0\xff\x07",
       What::kReject, kQR | kRD | dns::rcode::kFormErr},
      {"question missing", Header(kId, kRD | kCD, {1, 0, 0, 0}), What::kReject,
       kQR | kRD | kCD | dns::rcode::kFormErr},
      {"NOTIFY with one answer record", accepted([&](dns::Message& m) {
         m.header.opcode = dns::opcode::kNotify;
         add(dns::Section::kAnswer, 1)(m);
       }),
       What::kAnswer},
      {"one authority record", accepted(add(dns::Section::kAuthority, 1)), What::kAnswer},
      {"two additional records, one of them OPT", accepted([&](dns::Message& m) {
         add(dns::Section::kAdditional, 1)(m);
         m.SetEdns0(1232, false);
       }),
       What::kAnswer},
  };
  constexpr uint16_t kAfterId = 0x7777;
  const std::string after = Query("after.test", kAfterId);
  for (Net net : {Net::kUdp, Net::kTcp}) {
    Running& run = Start(net);
    for (const Case& tc : cases) {
      SCOPED_TRACE((net == Net::kUdp ? "UDP: " : "TCP: ") + tc.name);
      Client client(net, run.port());
      client.Send(tc.wire);
      // A following query shows the server is alive and nothing came for a dropped message.
      client.Send(after);
      std::vector<Received> replies = {client.Receive()};
      if (tc.what != What::kDrop) {
        replies.push_back(client.Receive());
      }
      if (tc.what == What::kAnswer) {
        // Over UDP the two tasks may answer in either order.
        std::ranges::sort(replies, {}, [](const Received& r) { return r.data; });
      }
      const dns::Message last = Parse(replies.back());
      EXPECT_EQ(last.header.id, kAfterId);
      EXPECT_EQ(FirstA(last), "192.0.2.1");
      if (tc.what == What::kReject) {
        EXPECT_FALSE(replies[0].ec);
        std::string opt;
        if (tc.opt != Case::Opt::kNone) {
          opt = std::string("\0\0\x29\x04\xd0\0\0", 7) +
                (tc.opt == Case::Opt::kDO ? '\x80' : '\0') + std::string(3, '\0');
        }
        const uint16_t additional = opt.empty() ? 0 : 1;
        EXPECT_EQ(replies[0].data, Header(kId, tc.reply_flags, {tc.questions, 0, 0, additional}) +
                                       tc.wire.substr(dns::kHeaderSize, tc.question_bytes) + opt);
      }
      if (tc.what == What::kAnswer) {
        const dns::Message m = Parse(replies[0]);
        EXPECT_EQ(m.header.id, kId);
        EXPECT_TRUE(m.header.response);
        EXPECT_EQ(m.header.opcode, Get16(tc.wire, 2) >> 11 & 0xf);
        EXPECT_EQ(FirstA(m), "192.0.2.1");
      }
    }
  }
  // Only accepted messages reached the handler.
  for (const TestZone::Seen& s : zone_.seen()) {
    EXPECT_NE(s.name, "rejected.test.") << "a rejected message reached the handler";
  }
}

TEST_F(DnsioServerTest, UdpReadSizeBoundsEachDatagram) {
  // A query of about 1000 bytes (an EDNS padding option) read 512 bytes at a time is cut short:
  // it cannot be answered. With room for it, it is.
  dns::Message padded = QueryMsg("www.test", 0x0202);
  padded.AddEdnsOption(12, std::string(1000, '\0'));
  const std::string wire = Packed(padded);
  for (size_t size : {size_t{512}, size_t{4096}}) {
    SCOPED_TRACE(size);
    ServerOptions o = Options();
    // 512 is the smallest size the server keeps; a lower value would be raised to it.
    o.udp_size = size;
    Running& run = Start(Net::kUdp, o);
    UdpClient client(run.port());
    client.Send(wire);
    client.Send(Query("after.test", 0x7777));
    const dns::Message first = Parse(client.Receive());
    if (size == 512) {
      // Some systems report the cut and the server reads on; others deliver the first bytes.
      if (first.header.id != 0x7777) {
        EXPECT_EQ(first.header.rcode, dns::rcode::kFormErr);
      }
    } else {
      EXPECT_EQ(first.header.id, 0x0202);
      EXPECT_EQ(FirstA(first), "192.0.2.1");
    }
  }
}

// --- The response writer ---------------------------------------------------------------------

TEST_F(DnsioServerTest, WriterAddressesAndNetwork) {
  for (Net net : {Net::kUdp, Net::kTcp}) {
    Running& run = Start(net);
    uint16_t client_port = 0;
    if (net == Net::kUdp) {
      UdpClient c(run.port());
      // Read while the client still exists, since the socket is gone after this block and the port
      // is needed for the comparison below.
      client_port = c.local_port();
      c.Send(Query("addr-udp.test", 1));
      EXPECT_EQ(Parse(c.Receive()).header.id, 1);
    } else {
      TcpClient c(run.port());
      client_port = c.local_port();
      c.Send(Query("addr-tcp.test", 2));
      EXPECT_EQ(Parse(c.Receive()).header.id, 2);
    }
    // Both servers share the zone, so a different name for each network finds the right entry in
    // its list.
    const std::string name = net == Net::kUdp ? "addr-udp.test." : "addr-tcp.test.";
    const std::string network = net == Net::kUdp ? "udp" : "tcp";
    bool found = false;
    for (const TestZone::Seen& s : zone_.seen()) {
      if (s.name != name) {
        continue;
      }
      found = true;
      EXPECT_EQ(s.local.network, network);
      EXPECT_EQ(s.local.String(), "127.0.0.1:" + std::to_string(run.port()));
      EXPECT_EQ(s.remote.network, network);
      EXPECT_EQ(s.remote.String(), "127.0.0.1:" + std::to_string(client_port));
    }
    EXPECT_TRUE(found) << name;
    EXPECT_EQ(run.server().LocalAddr().network, network);
  }
}

TEST_F(DnsioServerTest, UdpWriterSendsWhatItIsGiven) {
  Running& run = Start(Net::kUdp);
  UdpClient client(run.port());
  // Over 4 KB, far above 512: the handler decides on truncation, the writer does not.
  client.Send(Query("large.test", 3, dns::type::kTXT));
  const Received r = client.Receive();
  const dns::Message m = Parse(r);
  // The record data alone comes to 4020 bytes, so anything shorter would mean that records were
  // lost.
  EXPECT_GT(r.data.size(), 4000u);
  EXPECT_FALSE(m.header.truncated);
  EXPECT_EQ(m.Answers().size(), 20u);

  // Over 65535 bytes: the write fails and nothing is sent.
  client.Send(Query("big.test", 4, dns::type::kTXT));
  client.Send(Query("after.test", 5));
  EXPECT_EQ(Parse(client.Receive()).header.id, 5);
  ASSERT_TRUE(zone_.big_write());
  EXPECT_TRUE(zone_.big_write()->error().Is(dns::ErrMessageTooLarge()));
}

TEST_F(DnsioServerTest, HandlerThatThrowsLosesOnlyItsMessage) {
  for (Net net : {Net::kUdp, Net::kTcp}) {
    SCOPED_TRACE(net == Net::kUdp ? "UDP" : "TCP");
    Running& run = Start(net);
    if (net == Net::kUdp) {
      UdpClient c(run.port());
      c.Send(Query("throw.test", 1));
      c.Send(Query("after.test", 2));
      // The first reply that arrives belongs to the second query, so nothing was sent for the one
      // whose handler threw.
      EXPECT_EQ(Parse(c.Receive()).header.id, 2);
    } else {
      // The connection ends; a new one is served.
      TcpClient c(run.port());
      c.Send(Query("throw.test", 1));
      EXPECT_EQ(c.ReadEnd(), asio::error::eof);
      TcpClient next(run.port());
      next.Send(Query("after.test", 2));
      EXPECT_EQ(Parse(next.Receive()).header.id, 2);
    }
  }
}

// --- TCP connections -------------------------------------------------------------------------

TEST_F(DnsioServerTest, TcpQueriesOnOneConnectionAreAnsweredInOrder) {
  Running& run = Start(Net::kTcp);
  TcpClient c(run.port());
  std::string pipelined;
  // Ids run from 1 to 5 and the names are q11 to q55, so id 3 must bring 10.0.0.33. Each handler
  // pauses, so answers could come back out of order if the server ran these queries side by side
  // without ordering them.
  for (uint16_t i = 1; i <= 5; ++i) {
    pipelined += TcpClient::Frame(Query("q" + std::to_string(i * 11) + ".test", i));
  }
  c.SendRaw(pipelined);  // all at once
  for (uint16_t i = 1; i <= 5; ++i) {
    const dns::Message m = Parse(c.Receive());
    EXPECT_EQ(m.header.id, i);
    EXPECT_EQ(FirstA(m), "10.0.0." + std::to_string(i * 11));
  }
}

TEST_F(DnsioServerTest, TcpConnectionEnds) {
  struct Case {
    std::string name;
    Clock::duration read_timeout;
    Clock::duration idle_timeout;
    int max_queries;
    int answered;      // queries sent and answered one by one first
    std::string tail;  // then sent, and the server must close the connection
  };
  // The first query is read within the read time-out, the next within the idle one: where the
  // client must send one in time, the time-out leaves a loaded machine room for it.
  constexpr auto kRoom = std::chrono::seconds(2);
  // In most cases the limit expected to act is short and the other is an hour, so if the wrong one
  // applied, ReadEnd would give up after 10 seconds with timed_out instead of eof. A tail of one
  // zero byte is half a length prefix; 00 20 is a complete one that announces 32 bytes which do
  // not follow.
  const std::vector<Case> cases = {
      {"nothing sent: the read time-out", kShort, kLong, 0, 0, ""},
      {"a length and then silence: the read time-out", kShort, kLong, 0, 0, std::string(1, '\0')},
      {"half a length: the read time-out", kShort, kLong, 0, 0, std::string("\x00\x20", 2)},
      {"a later length and then silence: the read time-out, not the idle one", kRoom, kLong, 0, 2,
       std::string("\x00\x20", 2)},
      {"idle after an answer: the idle time-out", kLong, kShort, 0, 1, ""},
      {"the query limit", kLong, kLong, 3, 3, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ServerOptions o = Options();
    o.read_timeout = tc.read_timeout;
    o.idle_timeout = tc.idle_timeout;
    o.max_tcp_queries = tc.max_queries;
    Running& run = Start(Net::kTcp, o);
    TcpClient c(run.port());
    ASSERT_FALSE(c.connect_error());
    for (int i = 0; i < tc.answered; ++i) {
      // Waits for each answer before the next query, so the server is between messages, or has
      // reached its limit, when the tail is sent.
      c.Send(Query("www.test", static_cast<uint16_t>(i)));
      EXPECT_EQ(Parse(c.Receive()).header.id, i);
    }
    if (!tc.tail.empty()) {
      c.SendRaw(tc.tail);
    }
    EXPECT_EQ(c.ReadEnd(), asio::error::eof);
  }
}

// Waits until the server's end of the loopback connection from client_port to server_port
// has left the established state (it closed, or shut its sending side); false after limit.
// True at once where the system's table cannot be read.
bool ServerEndLeftEstablished(uint16_t server_port, uint16_t client_port, Clock::duration limit) {
  if (!std::filesystem::exists("/proc/net/tcp")) {
    return true;
  }
  const std::string local = Sprintf("0100007F:%04X", server_port);
  const std::string remote = Sprintf("0100007F:%04X", client_port);
  const auto established = [&] {
    std::ifstream table("/proc/net/tcp");
    for (std::string line; std::getline(table, line);) {
      std::istringstream fields(line);
      std::string slot, addr, peer, state;
      fields >> slot >> addr >> peer >> state;
      if (addr == local && peer == remote && state == "01") {
        return true;
      }
    }
    return false;
  };
  for (const auto until = Clock::now() + limit; established();) {
    if (Clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A client that pipelines past the query limit in one write: each query up to the limit is
// answered once, in order, and the connection then ends in order (end of stream, no reset),
// even when the client reads the answers only after the server has finished with it. Queries
// beyond the limit are not taken: the client sends them again on a new connection.
TEST_F(DnsioServerTest, PipeliningPastTheQueryLimitAnswersEveryQueryUpToItThenCloses) {
  constexpr int kLimit = 128;
  constexpr int kSent = 140;
  ServerOptions o = Options();
  o.max_tcp_queries = kLimit;
  Running& run = Start(Net::kTcp, o);
  TcpClient c;
  c.ShrinkReceiveWindow();
  c.Connect(run.port());
  ASSERT_FALSE(c.connect_error());
  std::string pipelined;
  for (int i = 0; i < kSent; ++i) {
    pipelined += TcpClient::Frame(Query("www.test", static_cast<uint16_t>(i)));
  }
  c.SendRaw(pipelined);
  ASSERT_TRUE(ServerEndLeftEstablished(run.port(), c.local_port(), kGenerous));
  for (int i = 0; i < kLimit; ++i) {
    const Received r = c.Receive();
    ASSERT_FALSE(r.ec) << "answer " << i << ": " << r.ec.message();
    EXPECT_EQ(Parse(r).header.id, i);
  }
  EXPECT_EQ(c.ReadEnd(), asio::error::eof);
  EXPECT_EQ(zone_.seen().size(), static_cast<size_t>(kLimit));
}

// --- The bound on TCP connections -----------------------------------------------------------

// A query on c that must be answered.
void ExpectAnswered(TcpClient& c, uint16_t id) {
  c.Send(Query("www.test", id));
  const Received r = c.Receive();
  ASSERT_FALSE(r.ec) << "query " << id << ": " << r.ec.message();
  EXPECT_EQ(Parse(r).header.id, id);
}

TEST_F(DnsioServerTest, AtTheConnectionBoundTheConnectionIdleLongestGivesWay) {
  struct Case {
    std::string name;
    int bound;
    bool answered_first;  // each connection is answered once before the next opens
  };
  const std::vector<Case> cases = {
      {"answered connections", 8, true},
      {"connections that never sent a message", 8, false},
      {"the default bound", ServerOptions{}.max_tcp_connections, true},
  };
  constexpr int kNewcomers = 3;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ServerOptions o = Options();
    o.max_tcp_connections = tc.bound;
    Running& run = Start(Net::kTcp, o);
    std::deque<TcpClient> old;  // oldest first: the listener takes them in turn
    for (int i = 0; i < tc.bound; ++i) {
      ASSERT_FALSE(old.emplace_back(run.port()).connect_error());
      if (tc.answered_first) {
        ExpectAnswered(old.back(), static_cast<uint16_t>(i));
      }
    }
    // Each newcomer is answered, and the oldest idle connection has closed for it.
    std::deque<TcpClient> newcomers;
    for (int i = 0; i < kNewcomers; ++i) {
      ExpectAnswered(newcomers.emplace_back(run.port()), static_cast<uint16_t>(1000 + i));
      EXPECT_EQ(old[static_cast<size_t>(i)].ReadEnd(), asio::error::eof) << "oldest " << i;
    }
    // The others are still served.
    for (size_t i = kNewcomers; i < old.size(); ++i) {
      ExpectAnswered(old[i], static_cast<uint16_t>(2000 + i));
    }
  }
}

TEST_F(DnsioServerTest, ABusyConnectionIsNotEvictedBeforeIdleOnes) {
  ServerOptions o = Options();
  o.max_tcp_connections = 4;
  Running& run = Start(Net::kTcp, o);
  TcpClient busy(run.port());  // the oldest, waiting for an answer held upstream
  busy.Send(Query("block.test", 1));
  ASSERT_TRUE(zone_.entered.WaitFor(kGenerous));
  std::deque<TcpClient> idle;
  for (uint16_t i = 0; i < 3; ++i) {
    ExpectAnswered(idle.emplace_back(run.port()), 10 + i);
  }
  std::deque<TcpClient> newcomers;
  for (uint16_t i = 0; i < 3; ++i) {
    ExpectAnswered(newcomers.emplace_back(run.port()), 20 + i);
    EXPECT_EQ(idle[i].ReadEnd(), asio::error::eof) << "idle " << i;
  }
  zone_.gate.Fire();
  EXPECT_EQ(Parse(busy.Receive()).header.id, 1);
}

TEST_F(DnsioServerTest, WhenEveryConnectionIsBusyANewClientWaitsForOneToFallIdle) {
  ServerOptions o = Options();
  o.max_tcp_connections = 1;
  Running& run = Start(Net::kTcp, o);
  TcpClient busy(run.port());
  busy.Send(Query("block.test", 1));
  ASSERT_TRUE(zone_.entered.WaitFor(kGenerous));
  TcpClient waiting(run.port());
  waiting.Send(Query("www.test", 2));
  EXPECT_EQ(waiting.Receive(kShort * 5).ec, asio::error::timed_out) << "served beyond the bound";

  // Answered, the busy connection falls idle and gives way.
  zone_.gate.Fire();
  EXPECT_EQ(Parse(busy.Receive()).header.id, 1);
  EXPECT_EQ(Parse(waiting.Receive()).header.id, 2);
  EXPECT_EQ(busy.ReadEnd(), asio::error::eof);
}

TEST_F(DnsioServerTest, ShutdownEndsTheWaitForRoom) {
  ServerOptions o = Options();
  o.max_tcp_connections = 1;
  Running& run = Start(Net::kTcp, o);
  TcpClient busy(run.port());
  busy.Send(Query("block.test", 1));
  ASSERT_TRUE(zone_.entered.WaitFor(kGenerous));
  TcpClient waiting(run.port());
  waiting.Send(Query("www.test", 2));
  EXPECT_EQ(waiting.Receive(kShort * 5).ec, asio::error::timed_out) << "served beyond the bound";

  std::future<Status> shutdown = std::async(std::launch::async, [&run] {
    return run.server().Shutdown(WithTimeout(Context::Background(), kGenerous).first);
  });
  ASSERT_EQ(run.served().wait_for(kGenerous), std::future_status::ready);
  EXPECT_TRUE(run.served().get());
  const error_code end = waiting.ReadEnd();
  EXPECT_TRUE(end == asio::error::eof || end == asio::error::connection_reset) << end.message();
  zone_.gate.Fire();
  EXPECT_TRUE(shutdown.get());
  EXPECT_EQ(Parse(busy.Receive()).header.id, 1);
}

// Takes every descriptor this process may still open, first lowering its soft limit to a few
// more than are open, so that few are taken; gives them back (and the limit) on Release.
class DescriptorHog {
 public:
  DescriptorHog() = default;
  ~DescriptorHog() { Release(); }
  DescriptorHog(const DescriptorHog&) = delete;
  DescriptorHog& operator=(const DescriptorHog&) = delete;

  // False where the limit cannot be lowered (no such limit, or no way to count what is open).
  bool Exhaust() {
    if (!LowerLimit()) {
      return false;
    }
    for (error_code ec; !ec;) {
      held_.emplace_back(io_).open(udp::v4(), ec);
      if (ec) {
        held_.pop_back();
        return ec == asio::error::no_descriptors;
      }
    }
    return false;
  }

  void Release() {
    held_.clear();
#if __has_include(<sys/resource.h>)
    if (saved_) {
      EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &*saved_), 0);
      saved_.reset();
    }
#endif
  }

 private:
  bool LowerLimit() {
#if __has_include(<sys/resource.h>)
    if (!std::filesystem::exists("/proc/self/fd")) {
      return false;
    }
    auto it = std::filesystem::directory_iterator("/proc/self/fd");
    const auto open = static_cast<rlim_t>(std::distance(it, std::filesystem::directory_iterator()));
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) {
      return false;
    }
    saved_ = lim;
    lim.rlim_cur = std::min(lim.rlim_cur, open + 32);
    return setrlimit(RLIMIT_NOFILE, &lim) == 0;
#else
    return false;
#endif
  }

  asio::io_context io_;
  std::deque<udp::socket> held_;
#if __has_include(<sys/resource.h>)
  std::optional<rlimit> saved_;
#endif
};

TEST_F(DnsioServerTest, AcceptingGoesOnWhenDescriptorsRunOut) {
  Running& udp_run = Start(Net::kUdp);
  Running& tcp_run = Start(Net::kTcp);
  // Every client socket is open before the descriptors run out.
  UdpClient udp(udp_run.port());
  TcpClient first;
  TcpClient second;
  // Held busy throughout, so never closed for want of descriptors. Answered once first (as is
  // a datagram), so that no code runs for the first time while no descriptor is free: the
  // sanitizers' checks of a first run need some.
  udp.Send(Query("www.test", 8));
  EXPECT_EQ(Parse(udp.Receive()).header.id, 8);
  TcpClient busy(tcp_run.port());
  ExpectAnswered(busy, 9);
  busy.Send(Query("block.test", 7));
  ASSERT_TRUE(zone_.entered.WaitFor(kGenerous));
  {
    SCOPED_TRACE("no idle connection to close");
    DescriptorHog hog;
    if (!hog.Exhaust()) {
      GTEST_SKIP() << "this system's descriptor limit cannot be lowered";
    }
    first.Connect(tcp_run.port());
    ASSERT_FALSE(first.connect_error());  // the system completes it; the server cannot accept
    first.Send(Query("www.test", 1));
    EXPECT_EQ(first.Receive(kShort * 5).ec, asio::error::timed_out) << "accepted regardless";
    // UDP answers meanwhile.
    udp.Send(Query("www.test", 2));
    EXPECT_EQ(Parse(udp.Receive()).header.id, 2);
    hog.Release();
    EXPECT_EQ(Parse(first.Receive()).header.id, 1);
  }
  {
    SCOPED_TRACE("the idle connection gives its descriptor");
    DescriptorHog hog;
    ASSERT_TRUE(hog.Exhaust());
    // While no client waits, the idle connection stays, though accepting keeps failing.
    EXPECT_EQ(first.ReadEnd(kShort * 3), asio::error::timed_out);
    ExpectAnswered(first, 10);
    second.Connect(tcp_run.port());
    ASSERT_FALSE(second.connect_error());
    second.Send(Query("www.test", 3));
    EXPECT_EQ(Parse(second.Receive()).header.id, 3);
  }
  // first was closed for second; read only now, since the sanitizers' first look at the end of
  // a stream needs a free descriptor.
  EXPECT_EQ(first.ReadEnd(), asio::error::eof);
  EXPECT_EQ(tcp_run.served().wait_for(0s), std::future_status::timeout) << "serving ended";
  zone_.gate.Fire();
  EXPECT_EQ(Parse(busy.Receive()).header.id, 7);
  ExpectAnswered(second, 4);
  TcpClient third(tcp_run.port());
  ExpectAnswered(third, 5);
}

// --- Load ------------------------------------------------------------------------------------

TEST_F(DnsioServerTest, ConcurrentQueriesAreAnsweredCorrectly) {
  Running& udp_run = Start(Net::kUdp);
  Running& tcp_run = Start(Net::kTcp);
  constexpr size_t kUdpClients = 50, kTcpClients = 10, kPerConnection = 5;
  // Query n asks for q<n>.test with id n and must get 10.0.n/256.n%256 back.
  const auto answer = [](const Received& r, size_t n) -> std::string {
    Result<dns::Message> m = dns::Message::Unpack(r.data);
    // A reply with the wrong id becomes "bad reply", so an answer delivered to the wrong client
    // fails even when its address looks plausible.
    return m && m->header.id == n ? FirstA(*m) : "bad reply";
  };
  const auto query = [](size_t n) {
    return Query("q" + std::to_string(n) + ".test", static_cast<uint16_t>(n));
  };
  // Sized before the threads start, and each thread writes only its own slots, so no lock is
  // needed. The joins below make the results visible to the test thread.
  std::vector<std::string> udp_answers(kUdpClients), tcp_answers(kTcpClients * kPerConnection);
  std::vector<std::thread> clients;
  for (size_t i = 0; i < kUdpClients; ++i) {
    clients.emplace_back([&, i] {
      UdpClient c(udp_run.port());
      c.Send(query(i));
      udp_answers[i] = answer(c.Receive(), i);
    });
  }
  for (size_t i = 0; i < kTcpClients; ++i) {
    clients.emplace_back([&, i] {
      TcpClient c(tcp_run.port());
      std::string pipelined;
      for (size_t k = 0; k < kPerConnection; ++k) {
        // TCP queries are numbered from 256 so that their answers fall in 10.0.1.x, apart from the
        // UDP ones in 10.0.0.x. Client 3's query 2 is 256 + 17 = 273, which must bring 10.0.1.17.
        pipelined += TcpClient::Frame(query(256 + i * kPerConnection + k));
      }
      c.SendRaw(pipelined);
      for (size_t k = 0; k < kPerConnection; ++k) {
        const size_t n = i * kPerConnection + k;
        tcp_answers[n] = answer(c.Receive(), 256 + n);
      }
    });
  }
  for (std::thread& t : clients) {
    t.join();
  }
  for (size_t i = 0; i < udp_answers.size(); ++i) {
    EXPECT_EQ(udp_answers[i], "10.0.0." + std::to_string(i)) << i;
  }
  for (size_t i = 0; i < tcp_answers.size(); ++i) {
    EXPECT_EQ(tcp_answers[i], "10.0.1." + std::to_string(i)) << i;
  }
}

// --- Serve and Shutdown ----------------------------------------------------------------------

// Datagrams the quick hook answers go back at once, as it wrote them, from every reader; the
// others (and every TCP message) reach the handler; Shutdown ends all readers.
TEST_F(DnsioServerTest, QuickAnswersBesideTheHandler) {
  for (const int readers : {1, 3}) {
    SCOPED_TRACE(readers);
    // Atomic because the hook may run on several reading threads at once. The hook refers to this
    // local, so the server has to be shut down before the loop pass ends.
    std::atomic<int> quick_calls{0};
    ServerOptions o = Options();
    o.udp_readers = readers;
    o.quick_answer = [&quick_calls](std::string_view request, std::string& answer) {
      ++quick_calls;
      const Result<dns::Message> m = dns::Message::Unpack(request);
      // Indexing the first question relies on the header check, which the hook's requests have
      // already passed.
      if (!m || m->Owner(m->Questions()[0]).ToString() != "quick.test.") {
        return false;
      }
      // Two id bytes and a word are not a valid DNS message, which shows that the server sends the
      // hook's bytes as they are.
      answer = std::string(request.substr(0, 2)) + "quick";
      return true;
    };
    Running& run = Start(Net::kUdp, o);
    constexpr int kClients = 6;
    std::vector<std::unique_ptr<Client>> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.push_back(std::make_unique<Client>(Net::kUdp, run.port()));
    }
    for (int round = 0; round < 20; ++round) {
      for (int c = 0; c < kClients; ++c) {
        // Ids do not repeat within a server's run: round 2, client 3 gives 2 * 6 + 3 + 1 = 16, and
        // the last one is 120. A late reply from an earlier round would therefore be noticed.
        const auto id = static_cast<uint16_t>(round * kClients + c + 1);
        clients[c]->Send(Query(c % 2 == 0 ? "quick.test" : "www.test", id));
      }
      for (int c = 0; c < kClients; ++c) {
        const auto id = static_cast<uint16_t>(round * kClients + c + 1);
        const Received r = clients[c]->Receive();
        ASSERT_FALSE(r.ec) << r.ec.message();
        ASSERT_GE(r.data.size(), 2u);
        EXPECT_EQ(Get16(r.data, 0), id);
        if (c % 2 == 0) {
          EXPECT_EQ(r.data.substr(2), "quick");
        } else {
          EXPECT_EQ(FirstA(Parse(r)), "192.0.2.1");
        }
      }
    }
    // The hook is asked once for each datagram, including those it passes on to the handler: 20
    // rounds of 6 make 120.
    EXPECT_EQ(quick_calls.load(), 20 * kClients);
    for (const TestZone::Seen& seen : zone_.seen()) {
      EXPECT_NE(seen.name, "quick.test.") << "a quick answer also reached the handler";
    }
    EXPECT_TRUE(run.server().Shutdown(WithTimeout(Context::Background(), kGenerous).first));
    ASSERT_EQ(run.served().wait_for(kGenerous), std::future_status::ready);
    EXPECT_TRUE(run.served().get());
  }
}

// The UDP sockets bound to 127.0.0.1:port, as the system lists them.

// On a port bound for sharing every reader gets a socket of its own: whichever of them the
// system hands a client's datagrams to answers them, and Shutdown closes them all.
TEST_F(DnsioServerTest, ReadersWithSocketsOfTheirOwn) {
  if (!platform::HasDatagramBatches() || !std::filesystem::exists("/proc/net/udp")) {
    GTEST_SKIP() << "one socket serves all readers here";
  }
  constexpr int kReaders = 4;
  // The further readers on the server's own executor, or each on an io_context of its own
  // thread, which then also runs the tasks of the requests it took; with every executor run by
  // one thread, those tasks go without strands.
  struct Case {
    const char* name;
    bool own_threads;
    bool single_threaded;
  };
  for (const Case& c : {Case{"shared executor", false, false}, Case{"own threads", true, false},
                        Case{"one thread each, no strands", true, true}}) {
    SCOPED_TRACE(c.name);
    const bool own_threads = c.own_threads;
    ServerOptions o = Options();
    o.udp_readers = kReaders;
    o.single_threaded_executors = c.single_threaded;
    // When tasks run without strands, Serve's own executor must have one thread as well, so it
    // gets a separate io_context instead of the fixture's four-thread one.
    asio::io_context* serve_io = c.single_threaded ? &reader_io_.emplace_back(1).io() : nullptr;
    std::vector<asio::io_context*> readers_io;
    if (own_threads) {
      // Starts at 1 because the first reading loop stays on the executor that Serve runs on,
      // leaving three further loops to place.
      for (int i = 1; i < kReaders; ++i) {
        readers_io.push_back(&reader_io_.emplace_back(1).io());
        o.reader_executors.push_back(readers_io.back()->get_executor());
      }
    }
    std::atomic<int> quick_on_own{0};
    std::atomic<int> tasks_on_own{0};
    // Tells whether the calling thread is running one of the further readers' io_contexts. It
    // copies the list, so it has to be created after the list is filled; with the shared executor
    // the list is empty and the answer is false.
    const auto on_own = [readers_io] {
      return std::any_of(readers_io.begin(), readers_io.end(), [](asio::io_context* r) {
        return r->get_executor().running_in_this_thread();
      });
    };
    o.quick_answer = [&quick_on_own, on_own](std::string_view request, std::string& answer) {
      quick_on_own += on_own() ? 1 : 0;
      answer = std::string(request.substr(0, 2)) + "quick";
      return request.size() % 2 == 0;  // the others go to the handler
    };
    Handler zone_handler = std::move(o.handler);
    // This lambda is a coroutine itself, so its captures live in the function object and must
    // outlast each call. The counters are locals of the test, and the Shutdown in ReadersServe
    // waits for the tasks that use them.
    o.handler = [&tasks_on_own, on_own, zone_handler](
                    ResponseWriter& w, const dns::Message& m) -> asio::awaitable<void> {
      tasks_on_own += on_own() ? 1 : 0;
      co_await zone_handler(w, m);
    };
    ReadersServe(o, kReaders, serve_io);
    // With executors of their own, some datagrams must have reached the further readers; with the
    // shared one, neither counter may have moved.
    EXPECT_EQ(quick_on_own > 0, own_threads);
    EXPECT_EQ(tasks_on_own > 0, own_threads);
  }
}

void DnsioServerTest::ReadersServe(const ServerOptions& o, int readers, asio::io_context* io) {
  Running& run = Start(Net::kUdp, o, /*share_port=*/true, io);
  const uint16_t port = run.port();
  // Counts this process's sockets bound to the server's port. The clients' sockets come later and
  // have ports of their own.
  EXPECT_EQ(SocketsOnPort(port), readers);
  // Many source ports, so that the system spreads them over the sockets.
  constexpr int kClients = 24;
  std::vector<std::unique_ptr<Client>> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::make_unique<Client>(Net::kUdp, port));
  }
  for (int round = 0; round < 4; ++round) {
    for (int c = 0; c < kClients; ++c) {
      clients[c]->Send(Query(c % 2 == 0 ? "www.test" : "ww.test",
                             static_cast<uint16_t>(round * kClients + c + 1)));
    }
    for (int c = 0; c < kClients; ++c) {
      const Received r = clients[c]->Receive();
      ASSERT_FALSE(r.ec) << "client " << c << ": " << r.ec.message();
      // Only the id is compared, because the hook's answers are not DNS messages that could be
      // parsed.
      EXPECT_EQ(Get16(r.data, 0), round * kClients + c + 1);
    }
  }
  EXPECT_TRUE(run.server().Shutdown(WithTimeout(Context::Background(), kGenerous).first));
  ASSERT_EQ(run.served().wait_for(kGenerous), std::future_status::ready);
  EXPECT_TRUE(run.served().get());
  // Checked right after Shutdown, which must have closed the further readers' sockets as well as
  // the first one before it returns.
  EXPECT_EQ(SocketsOnPort(port), 0);
  // No socket of the server is left to keep the port: one that does not share can take it.
  udp::socket after(io_.io(), udp::v4());
  error_code ec;
  after.bind(udp::endpoint(Loopback(), port), ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST_F(DnsioServerTest, ShutdownWaitsForRunningHandlers) {
  for (Net net : {Net::kUdp, Net::kTcp}) {
    SCOPED_TRACE(net == Net::kUdp ? "UDP" : "TCP");
    TestZone& zone = NewZone();  // its events fire once
    Running& run = Start(net, Options(zone));
    Client busy(net, run.port());
    busy.Send(Query("block.test", 1));
    // The handler must be running before Shutdown starts, or there would be nothing for it to wait
    // for.
    ASSERT_TRUE(zone.entered.WaitFor(kGenerous));
    std::optional<TcpClient> idle;
    if (net == Net::kTcp) {
      idle.emplace(run.port());
      // After one full exchange this connection is waiting between messages, which is the state
      // Shutdown should close without waiting for a time-out.
      idle->Send(Query("www.test", 2));
      EXPECT_EQ(Parse(idle->Receive()).header.id, 2);
    }

    // Shutdown blocks until the handler ends, and the test thread is the one that opens the gate,
    // so the call needs a thread of its own.
    std::future<Status> shutdown = std::async(std::launch::async, [&run] {
      return run.server().Shutdown(WithTimeout(Context::Background(), kGenerous).first);
    });
    // Reading stops at once: Serve returns, an idle connection is closed.
    ASSERT_EQ(run.served().wait_for(kGenerous), std::future_status::ready);
    EXPECT_TRUE(run.served().get());
    if (idle) {
      EXPECT_EQ(idle->ReadEnd(), asio::error::eof);
      EXPECT_TRUE(TcpClient(run.port()).connect_error()) << "still accepting";
    }
    // The handler has not finished, so neither has Shutdown.
    EXPECT_EQ(shutdown.wait_for(0s), std::future_status::timeout);

    zone.gate.Fire();
    const Status st = shutdown.get();
    EXPECT_TRUE(st) << st.error().Text();
    EXPECT_TRUE(zone.finished.WaitFor(0s)) << "Shutdown returned before the handler ended";
    // The running handler answered.
    EXPECT_EQ(Parse(busy.Receive()).header.id, 1);

    // Nothing answers on the port any more.
    if (net == Net::kUdp) {
      UdpClient late(run.port());
      late.Send(Query("www.test", 3));
      // Any error is accepted: either half a second passes in silence, or the system reports at
      // once that the port is closed.
      const Received r = late.Receive(kShort * 5);
      EXPECT_TRUE(r.ec) << "answered after Shutdown";
    } else {
      EXPECT_TRUE(TcpClient(run.port()).connect_error());
    }
  }
}

TEST_F(DnsioServerTest, ShutdownReturnsTheContextErrorWhenHandlersOutlastIt) {
  struct Case {
    std::string name;
    std::function<Context()> ctx;
    const Error& want;
  };
  // The contexts are made by functions so that the 100 ms deadline starts when Shutdown is called
  // and not when the table is built.
  const std::vector<Case> cases = {
      {"deadline", [] { return WithTimeout(Context::Background(), kShort).first; },
       ErrDeadlineExceeded()},
      {"already cancelled",
       [] {
         auto [ctx, cancel] = WithCancel(Context::Background());
         cancel();
         return ctx;
       },
       ErrCanceled()},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestZone& zone = NewZone();
    Running& run = Start(Net::kUdp, Options(zone));
    UdpClient client(run.port());
    client.Send(Query("block.test", 1));
    ASSERT_TRUE(zone.entered.WaitFor(kGenerous));

    const Status st = run.server().Shutdown(tc.ctx());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(tc.want)) << st.error().Text();
    // Shutdown has run: it does not run again.
    EXPECT_TRUE(run.server().Shutdown(Context::Background()).error().Is(ErrNotServing()));

    // The handler runs on and its answer still goes out.
    zone.gate.Fire();
    // The server must keep its socket open for the running handler even though Shutdown has
    // already returned an error.
    EXPECT_EQ(Parse(client.Receive()).header.id, 1);
    ASSERT_TRUE(zone.finished.WaitFor(kGenerous));
    ASSERT_EQ(run.served().wait_for(kGenerous), std::future_status::ready);
    EXPECT_TRUE(run.served().get());
  }
}

TEST_F(DnsioServerTest, ServeAndShutdownOutOfTurn) {
  // Never served.
  Server idle(udp::socket(io_.io(), udp::endpoint(Loopback(), 0)), Options());
  const Status never = idle.Shutdown(Context::Background());
  ASSERT_FALSE(never);
  EXPECT_TRUE(never.error().Is(ErrNotServing()));
  EXPECT_EQ(never.error().Text(), "DNS sunucusu çalışmıyor");

  Running& run = Start(Net::kTcp);
  // Spawns another Serve on the same server and waits for its result. The promise is a local that
  // the completion handler refers to, so the wait must come before the return.
  const auto serve_again = [&] {
    std::promise<Status> p;
    std::future<Status> f = p.get_future();
    asio::co_spawn(io_.io(), run.server().Serve(),
                   [&p](const std::exception_ptr&, Status st) { p.set_value(std::move(st)); });
    EXPECT_EQ(f.wait_for(kGenerous), std::future_status::ready);
    return f.get();
  };
  const Status twice = serve_again();
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().Is(ErrAlreadyServing()));

  EXPECT_TRUE(run.server().Shutdown(Context::Background()));
  EXPECT_TRUE(run.server().Shutdown(Context::Background()).error().Is(ErrNotServing()));
  // After Shutdown a further Serve is refused with a message of its own, different from the one
  // for a server that is still serving.
  const Status after = serve_again();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text(), "DNS sunucusu kapatıldı");
}

TEST_F(DnsioServerTest, ServeRefusesAMismatchedNetworkName) {
  ServerOptions o = Options();
  // A UDP socket with a TCP name: the constructor accepts the pair, and the mismatch is reported
  // as Serve's result.
  o.net = "tcp";
  Server s(udp::socket(io_.io(), udp::endpoint(Loopback(), 0)), o);
  std::promise<Status> p;
  std::future<Status> f = p.get_future();
  asio::co_spawn(io_.io(), s.Serve(),
                 [&p](const std::exception_ptr&, Status st) { p.set_value(std::move(st)); });
  ASSERT_EQ(f.wait_for(kGenerous), std::future_status::ready);
  const Status st = f.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "DNS sunucusu: ağ adı \"tcp\" soket türüyle uyuşmuyor");
}

}  // namespace
}  // namespace movra::dnsio
