// Any bytes as a UDP query, held against the full way (differential):
// - whatever the quick path's parser takes, the full decoder takes too, with the same ID, flags,
//   name, type, class, DO bit, UDP size and cacheability;
// - whatever the server answers on the quick path (a block rule, the AAAA filter, a cache hit
//   on the fixture below), ServeDNS answers the same message for the same query;
// - both carry the query's question byte for byte and an OPT record exactly when the query had
//   one (UDP size 1232, version 0, no options, the query's DO bit), whatever the letter case
//   and the EDNS of the answers stored.
// The low bit of the query's ID picks a server with the AAAA filter on.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/cache.h"
#include "config/config.h"
#include "dns/message.h"
#include "dnsio/server.h"
#include "dnsserver/quick.h"
#include "dnsserver/server.h"
#include "fuzz_support.h"
#include "router/router.h"

namespace movra::dnsserver {

// The private quick path, for this target only.
struct QuickAnswerProbe {
  static bool Answer(Server& s, std::string_view wire, std::string& answer) {
    return s.quickAnswer(wire, answer);
  }
};

}  // namespace movra::dnsserver

namespace {

namespace asio = boost::asio;
namespace dns = movra::dns;
using movra::fuzz::Check;

// A UDP client's side: keeps what the handler sends.
class Writer final : public movra::dnsio::ResponseWriter {
 public:
  Writer() {
    local_.network = "udp";
    local_.ip = asio::ip::make_address("127.0.0.1");
    local_.port = 53;
    remote_ = local_;
    remote_.port = 40000;
  }
  const movra::dnsio::Addr& LocalAddr() const override { return local_; }
  const movra::dnsio::Addr& RemoteAddr() const override { return remote_; }
  asio::awaitable<movra::Status> WriteMsg(const dns::Message& m) override {
    movra::Result<std::string> packed = m.Pack();
    Check(packed.has_value());
    sent.push_back(std::move(*packed));
    co_return movra::Ok();
  }
  std::vector<std::string> sent;

 private:
  movra::dnsio::Addr local_;
  movra::dnsio::Addr remote_;
};

std::string A(uint8_t last) { return std::string{'\xc0', '\x00', '\x02', static_cast<char>(last)}; }

// The cached answers: names of both cases of DO, both filter marks and both routes.
void Fill(movra::cache::Cache& cache) {
  struct Fixture {
    std::string_view name;
    uint16_t type;
    uint16_t rcode;
  };
  // Stored as a first asker of mixed case would have them; some with the upstream's OPT.
  const Fixture fixtures[] = {
      {"a.test.", dns::type::kA, dns::rcode::kNoError},
      {"A.Test.", dns::type::kAAAA, dns::rcode::kNoError},
      {"a.TEST.", dns::type::kTXT, dns::rcode::kNoError},
      {"Srv.test.", dns::type::kA, dns::rcode::kNoError},
      {"nx.test.", dns::type::kA, dns::rcode::kNXDomain},
  };
  for (const Fixture& f : fixtures) {
    dns::Message m;
    m.header.response = true;
    m.header.recursion_desired = true;
    m.header.recursion_available = true;
    m.header.rcode = f.rcode;
    Check(m.AddQuestion(f.name, f.type).has_value());
    if (f.rcode == dns::rcode::kNXDomain) {
      using namespace std::string_literals;
      const std::string soa = "\x02ns\x04test\0\x04mail\x04test\0"s +
                              "\0\0\0\1\0\0\x0e\x10\0\0\x07\x08\0\x09\x3a\x80\0\0\x01\x2c"s;
      Check(m.AddRecord(dns::Section::kAuthority, "test.", dns::type::kSOA, dns::cls::kIN, 300, soa)
                .has_value());
    } else if (f.type == dns::type::kA) {
      Check(
          m.AddRecord(dns::Section::kAnswer, f.name, f.type, dns::cls::kIN, 300, A(1)).has_value());
      Check(
          m.AddRecord(dns::Section::kAnswer, f.name, f.type, dns::cls::kIN, 300, A(2)).has_value());
    } else if (f.type == dns::type::kAAAA) {
      Check(m.AddRecord(dns::Section::kAnswer, f.name, f.type, dns::cls::kIN, 300,
                        std::string("\x20\x01\x0d\xb8", 4) + std::string(12, '\x01'))
                .has_value());
    } else {
      // About 1,300 bytes: more than a plain 512-byte UDP answer holds.
      for (int i = 0; i < 10; ++i) {
        Check(m.AddRecord(dns::Section::kAnswer, f.name, f.type, dns::cls::kIN, 300,
                          std::string(1, '\x7f') + std::string(127, static_cast<char>('a' + i)))
                  .has_value());
      }
    }
    if (f.type != dns::type::kA) {
      m.SetEdns0(4096, true);
      m.AddEdnsOption(15, std::string("\0\x03", 2));
    }
    for (const bool do_bit : {false, true}) {
      for (const std::string_view route : {"auto|f0", "auto|f1", "server:s1|f0", "server:s1|f1"}) {
        Check(cache.Set(movra::cache::Key(f.name, f.type, dns::cls::kIN, do_bit, route), &m,
                        "Fixture", cache.Generation()));
      }
    }
  }
}

struct World {
  asio::io_context io{1};
  std::shared_ptr<movra::cache::Cache> cache;
  std::shared_ptr<movra::router::Engine> router;
  std::unique_ptr<movra::dnsserver::Server> servers[2];  // AAAA filter off, on

  World() {
    const movra::Clock::time_point now = movra::Clock::time_point{} + std::chrono::hours(1);
    cache = std::make_shared<movra::cache::Cache>(1000, movra::cache::Duration{},
                                                  movra::cache::Duration{}, false,
                                                  movra::cache::Duration{}, [now] { return now; });
    Fill(*cache);
    std::vector<movra::config::Rule> rules(3);
    rules[0] = {"r1", "blocked.test", "block", "", "", 1, true};
    rules[1] = {"r2", "*.empty.test", "block", "", "empty", 2, true};
    rules[2] = {"r3", "srv.test", "server", "s1", "", 3, true};
    auto engine = movra::router::Engine::New(rules);
    Check(engine.has_value());
    router = std::move(*engine);
    for (const bool filter : {false, true}) {
      movra::dnsserver::Options o;
      o.cache = cache;
      o.router = router;
      o.executor = io.get_executor();
      o.get_settings = [filter] {
        movra::config::Settings s = movra::config::DefaultSettings();
        s.filter_aaaa = filter;
        return s;
      };
      o.port_owner = [](int, std::string_view) { return std::string(); };
      servers[filter ? 1 : 0] = std::make_unique<movra::dnsserver::Server>(std::move(o));
    }
  }
};

World& TheWorld() {
  static World* const world = new World();  // lives to the end: the fuzzer exits at any time
  return *world;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view wire(reinterpret_cast<const char*>(data), size);
  movra::dnsserver::quickQuery q;
  if (!movra::dnsserver::parseQuick(wire, q)) {
    return 0;
  }
  movra::Result<dns::Message> full = dns::Message::Unpack(wire);
  Check(full.has_value());
  const dns::Message& m = *full;
  Check(m.header.id == q.id && !m.header.response && m.header.opcode == dns::opcode::kQuery);
  Check(m.header.recursion_desired == ((q.flags & 0x0100) != 0));
  Check(m.header.checking_disabled == ((q.flags & 0x0010) != 0));
  Check(m.Questions().size() == 1 && m.Answers().empty() && m.Authority().empty());
  const dns::Record& question = m.Questions()[0];
  Check(m.Owner(question).ToString() == std::string_view(q.name.data(), q.name_size));
  Check(question.type == q.qtype && question.klass == q.qclass);
  const std::optional<dns::Edns> edns = m.Edns0();
  Check(edns.has_value() == q.has_opt);
  if (edns) {
    Check(edns->udp_size == q.udp_size && edns->do_bit == q.do_bit && edns->version == 0);
  }
  Check(movra::dnsserver::hasNonCacheableEDNS(m) == q.uncacheable_option);

  World& world = TheWorld();
  movra::dnsserver::Server& server = *world.servers[q.id & 1];
  std::string quick;
  if (!movra::dnsserver::QuickAnswerProbe::Answer(server, wire, quick)) {
    return 0;
  }
  Writer w;
  world.io.restart();
  asio::co_spawn(world.io, server.ServeDNS(w, m), asio::detached);
  world.io.run();
  Check(w.sent.size() == 1);
  movra::Result<dns::Message> a = dns::Message::Unpack(quick);
  movra::Result<dns::Message> b = dns::Message::Unpack(w.sent[0]);
  Check(a.has_value() && b.has_value());
  Check(*a == *b);
  Check(quick.size() >= dns::kHeaderSize + q.question.size() &&
        std::string_view(quick).substr(dns::kHeaderSize, q.question.size()) == q.question);
  size_t opts = 0;
  for (const dns::Record& r : a->Additional()) {
    opts += r.type == dns::type::kOPT ? 1 : 0;
  }
  Check(opts == (q.has_opt ? 1 : 0));
  if (const std::optional<dns::Edns> e = a->Edns0()) {
    Check(e->udp_size == 1232 && e->version == 0 && e->options.empty() && e->do_bit == q.do_bit);
  }
  return 0;
}
