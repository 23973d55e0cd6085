// A scripted DNS server on loopback for tests that need an upstream to misbehave in ways a
// real resolver never does (wrong ids, silence, truncation without a TCP side). It runs on its
// own thread; the test decides each reply.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace movra::testutil {

struct FakeReply {
  std::optional<std::string> wire;  // nothing: stay silent
  std::chrono::milliseconds delay{0};
  // Set: the reply also waits until this context ends, so the test decides when it goes out.
  std::optional<Context> hold{};
};

struct FakeRequest {
  std::string wire;
  bool tcp = false;
};

// The certificate chain and key (PEM) a DNS-over-TLS fake presents.
struct FakeTls {
  std::string cert_pem;
  std::string key_pem;
};

class FakeUpstream {
 public:
  using Responder = std::function<FakeReply(const FakeRequest&)>;

  // Listens on UDP (and on TCP when tcp is set) at host:port; port 0 picks one (the same port
  // for both). Aborts the test setup with an exception when binding fails.
  FakeUpstream(std::string host, uint16_t port, bool tcp, Responder respond);
  // The same, with TLS on the TCP side (DNS over TLS; requests read there count as tcp).
  FakeUpstream(std::string host, uint16_t port, FakeTls tls, Responder respond);
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  uint16_t port() const;
  // "host:port" with brackets for IPv6.
  std::string Address() const;
  std::vector<FakeRequest> Requests() const;
  // Blocks until n requests have arrived or the limit passes; true when they have.
  bool WaitForRequests(size_t n, std::chrono::milliseconds limit) const;

  // A reply to request: same id and question, QR set, with the given rcode and TC flag, and
  // one A record 192.0.2.1 for the question unless truncated.
  static std::string Answer(std::string_view request, int rcode = 0, bool truncated = false);

 private:
  void Start(std::string host, uint16_t port, bool tcp, Responder respond);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace movra::testutil
