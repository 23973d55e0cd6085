// The DNS server loop: reads queries from a bound UDP socket or TCP listener, checks each
// message's header, and hands accepted requests to a handler coroutine with a writer for the
// answer.
//
// Threads: Serve is spawned on an io_context that any number of threads may run. Every UDP
// message not answered by quick_answer and every TCP connection runs in its own task on its own
// strand (or, for UDP with single_threaded_executors, on its reader's one-thread executor); the
// handler runs there (co_await this_coro::executor gives it), so a cancellation emitted through
// that executor never races the task's operations. Shutdown
// blocks and is called from a thread that does not run the io_context.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "dns/message.h"

namespace movra::dnsio {

namespace detail {
struct ServerState;
}  // namespace detail

// One end of a DNS exchange.
struct Addr {
  std::string network;  // begins with "udp" or "tcp"
  boost::asio::ip::address ip;
  uint16_t port = 0;

  // host:port, an IPv6 host in brackets.
  std::string String() const;
};

// The way back to the client of one request. Valid only during the handler call; call its
// functions from the handler's own coroutine.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual const Addr& LocalAddr() const = 0;
  virtual const Addr& RemoteAddr() const = 0;
  // Packs and sends m. On TCP the two-byte length prefix goes with it and the write time-out
  // applies; a failed TCP write closes the connection after the handler returns. On UDP m is
  // sent as given (the handler truncates it to the client's size); it fails over 65535 bytes.
  virtual boost::asio::awaitable<Status> WriteMsg(const dns::Message& m) = 0;
};

// Called once per accepted request. An exception drops that message (UDP) or its connection
// (TCP); the server goes on.
using Handler =
    std::function<boost::asio::awaitable<void>(ResponseWriter& w, const dns::Message& request)>;

struct ServerOptions {
  std::string net;  // "udp" or "tcp" (or a name beginning so); empty takes the socket's kind
  Handler handler;
  size_t udp_size = 4096;  // bytes read per datagram, kept within 512..65535
  // TCP only: a UDP read waits for the next datagram, and a datagram send is not timed. A
  // time-out that is not positive takes the default.
  Clock::duration read_timeout = std::chrono::seconds(2);   // first message, and every body
  Clock::duration write_timeout = std::chrono::seconds(2);  // each answer
  Clock::duration idle_timeout = std::chrono::seconds(8);   // between messages
  // Per connection; 0 or less: no limit. At the limit nothing more is read as a query: the
  // stream ends after the answers, and what the client sent beyond is discarded (a client
  // sends those again on a new connection).
  int max_tcp_queries = 128;
  // TCP only: connections open at once on this listener (0 or less: no bound). At the bound the
  // connection idle longest (waiting for its client's next message, the first one included)
  // is closed so that a new client is served; one busy answering a query is never chosen (it is
  // idle again once the answer is on its way).
  // When all are busy, new clients wait in the listen queue until one ends or falls idle. 128
  // keeps two listeners within a 1,024-descriptor budget (README.md, "DNS over TCP").
  int max_tcp_connections = 128;
  // Runs once on the data plane when serving has begun; must not block.
  std::function<void()> notify_started;
  // UDP only, optional: answers an accepted request at once on the reading thread when it can,
  // writing the answer (sent as given) into `answer` and returning true; false passes the
  // request on to the handler as usual. Must not block; runs on several threads at once when
  // udp_readers > 1.
  std::function<bool(std::string_view request, std::string& answer)> quick_answer;
  // Told when such an answer could not be sent ("UDP yazma hatası: ...").
  std::function<void(const Error&)> quick_send_failed;
  // UDP only: reading loops, each taking a batch of datagrams per wake-up where the system can;
  // 1 (or less) where it cannot. When platform::AllowPortSharing was called on the bound
  // socket, each further loop reads a socket of its own bound to the same address; otherwise
  // they share the socket.
  int udp_readers = 1;
  // UDP only, optional: executors for the further reading loops, in turn. Each loop and the
  // tasks of the requests it takes then run there: with an io_context per thread, a reader and
  // its queries stay on one thread instead of handing work between all of them. Empty: the
  // executor Serve runs on.
  std::vector<boost::asio::any_io_executor> reader_executors;
  // UDP only: set when each executor given (Serve's and reader_executors) is run by one thread
  // only. The tasks of requests then run on their reader's executor directly, which serialises
  // them as a strand would, without the strand's cost.
  bool single_threaded_executors = false;
};

// Errors for Error::Is.
const Error& ErrNotServing();      // "DNS sunucusu çalışmıyor"
const Error& ErrAlreadyServing();  // "DNS sunucusu zaten çalışıyor"

class Server {
 public:
  // Takes a socket or listener that is already bound (and listening).
  Server(boost::asio::ip::udp::socket socket, ServerOptions options);
  Server(boost::asio::ip::tcp::acceptor listener, ServerOptions options);
  // Stops reading without waiting; call Shutdown first to wait for the handlers. Must not
  // outlive the io_context that Serve runs on.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound address of the socket or listener.
  const Addr& LocalAddr() const;

  // Serves until Shutdown (success) or a failure of the socket (its error). Returns without
  // waiting for running handlers. Once only. A lack of descriptors or memory is no failure:
  // reading or accepting pauses briefly and goes on (TCP first closes its connection idle
  // longest, which frees a descriptor), and the other listeners keep serving meanwhile.
  boost::asio::awaitable<Status> Serve();

  // Stops accepting and reading, closes idle TCP connections and waits until Serve has
  // returned and every task has ended, then closes the socket. When ctx ends first, returns
  // ctx's error (the remaining tasks run on and the socket closes after them). ErrNotServing
  // when Serve was never started or Shutdown already ran.
  Status Shutdown(const Context& ctx);

 private:
  // Shared with the running tasks, so that none depends on this object.
  std::shared_ptr<detail::ServerState> state_;
};

}  // namespace movra::dnsio
