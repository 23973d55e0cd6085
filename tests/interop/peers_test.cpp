// The real executable against strict peers on loopback: a real unbound upstream behind it, a
// real unbound forwarder with use-caps-for-id and its hardening in front of it, and dig, kdig,
// dnsperf and dnspython (dnspython_peer.py client and pipeline) as clients. Every answer must
// carry its request's ID, flags and question byte for byte, and an OPT record exactly when the
// request had one, on cache misses and hits alike.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "platform/process.h"
#include "subprocess.h"
#include "testutil/temp_dir.h"
#include "testutil/unbound.h"

namespace movra::e2e {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kExe = MOVRADNS_EXE;
const std::string kPython = MOVRA_PYTHON;
const std::string kPeer = DNSPYTHON_PEER;
const std::string kUnbound = UNBOUND_EXE;

constexpr int kOurUdpSize = 1232;  // what the service advertises in its OPT records
constexpr int kNames = 60;         // n1.test ... n60.test, each A 192.0.2.<i> upstream

std::string Name(int i) { return Sprintf("n%d.test.", i); }
std::string Address(int i) { return Sprintf("192.0.2.%d", i); }

// The upstream's extra names: the tables below need a fresh name per row.
std::string UpstreamNames() {
  std::string out;
  for (int i = 1; i <= kNames; ++i) {
    out += Sprintf("  local-data: \"%s 300 IN A %s\"\n", Name(i), Address(i));
  }
  return out;
}

// name with its letters in one of several patterns: 0 lower case, 1 and 2 alternating from
// the second or the first letter, 3 upper case.
std::string Cased(std::string name, int pattern) {
  int letter = 0;
  for (char& c : name) {
    if (std::isalpha(static_cast<unsigned char>(c)) == 0) {
      continue;
    }
    const bool upper = pattern == 3 || (pattern != 0 && (letter + pattern) % 2 == 0);
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    ++letter;
  }
  return name;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) {
    out += "\n  " + l;
  }
  return out;
}

bool Connects(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// False once the process has ended (a zombie counts as ended).
bool Alive(const Process& p) {
  std::ifstream stat("/proc/" + std::to_string(p.pid()) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t paren = line.rfind(") ");
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

// Polls until the port takes TCP connections; false when the process ends first or after 20 s.
bool WaitForPort(const Process& p, uint16_t port) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    if (Connects(port)) {
      return true;
    }
    if (!Alive(p)) {
      return false;
    }
    std::this_thread::sleep_for(10ms);  // a poll: nothing tells us when a port opens
  }
  return false;
}

struct Output {
  bool ran = false;
  std::string out;
  std::string err;
};

Output RunTool(const std::string& program, const std::vector<std::string>& args) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 25s);
  auto r = platform::RunProcess(ctx, program, args);
  cancel();
  if (!r) {
    return {false, "", r.error().Text()};
  }
  return {true, r->stdout_data, r->stderr_data};
}

// One way of asking with dig or kdig.
enum class Edns : uint8_t { kNone, kPlain, kDo };
struct Form {
  std::string client;  // "dig" or "kdig"
  bool tcp = false;
  Edns edns = Edns::kNone;
  bool cookie = false;
};

std::string Describe(const Form& f) {
  return f.client + (f.tcp ? " +tcp" : " +notcp") +
         (f.edns == Edns::kNone ? " +noedns"
          : f.edns == Edns::kDo ? " +dnssec"
                                : " +edns") +
         (f.cookie ? " +cookie" : " +nocookie");
}

// Both clients over both transports, without EDNS, with it and with DO, with and without a
// cookie (which needs EDNS).
std::vector<Form> Forms() {
  std::vector<Form> forms;
  for (const char* client : {"dig", "kdig"}) {
    for (const bool tcp : {false, true}) {
      forms.push_back({client, tcp, Edns::kNone, false});
      for (const Edns e : {Edns::kPlain, Edns::kDo}) {
        forms.push_back({client, tcp, e, false});
        forms.push_back({client, tcp, e, true});
      }
    }
  }
  return forms;
}

// The same client and transport with the other EDNS choice, and no cookie.
Form OtherEdns(const Form& f) {
  return {f.client, f.tcp, f.edns == Edns::kNone ? Edns::kPlain : Edns::kNone, false};
}

// What dig or kdig printed of an answer.
struct Reply {
  std::string status;
  std::string question;  // the owner as printed (kdig prints it in lower case)
  bool opt = false;
  int version = -1;
  bool do_bit = false;
  int udp_size = 0;
  std::vector<std::string> addresses;
  std::vector<std::string> warnings;
  std::string text;
};

Reply Parse(const Output& o) {
  Reply r;
  r.text = o.out + o.err;
  std::smatch m;
  static const std::regex kStatus(R"(status: ([A-Z]+))");
  static const std::regex kDigOpt(R"(; EDNS: version: (\d+), flags:([^;]*); udp: (\d+))");
  static const std::regex kKdigOpt(R"(;; Version: (\d+); flags:([^;]*); UDP size: (\d+) B)");
  if (std::regex_search(o.out, m, kStatus)) {
    r.status = m[1];
  }
  if (std::regex_search(o.out, m, kDigOpt) || std::regex_search(o.out, m, kKdigOpt)) {
    r.opt = true;
    r.version = std::stoi(m[1]);
    r.do_bit = m[2].str().find("do") != std::string::npos;
    r.udp_size = std::stoi(m[3]);
  }
  std::istringstream lines(o.out + "\n" + o.err);
  std::string section;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("WARNING") != std::string::npos || line.find("Warning") != std::string::npos) {
      r.warnings.push_back(line);
    }
    if (line.find(" SECTION:") != std::string::npos) {
      section = line.find("QUESTION") != std::string::npos ? "question"
                : line.find("ANSWER") != std::string::npos ? "answer"
                                                           : "";
      continue;
    }
    if (line.empty()) {
      section.clear();
      continue;
    }
    std::istringstream words(line.substr(line.find_first_not_of("; ")));
    std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
    if (section == "question" && !w.empty()) {
      r.question = w[0];
    } else if (section == "answer" && w.size() >= 5 && w[3] == "A") {
      r.addresses.push_back(w[4]);
    }
  }
  return r;
}

Reply Ask(const Form& f, uint16_t port, const std::string& name) {
  std::vector<std::string> args = {"@127.0.0.1", "-p", std::to_string(port)};
  if (f.client == "dig") {
    args.insert(args.end(), {"+tries=1", "+time=3"});
  } else {
    args.insert(args.end(), {"+retry=0", "+time=3"});
  }
  args.emplace_back(f.tcp ? "+tcp" : "+notcp");
  if (f.edns == Edns::kNone) {
    args.emplace_back("+noedns");
  } else {
    args.emplace_back("+edns=0");
    if (f.edns == Edns::kDo) {
      args.emplace_back("+dnssec");
    }
  }
  args.emplace_back(f.cookie ? "+cookie" : "+nocookie");
  args.insert(args.end(), {name, "A"});
  return Parse(RunTool(f.client, args));
}

// Every way r falls short of the answer to f's query for asked: NOERROR with the one address,
// the question in the letter case asked (dig shows it), an OPT record exactly when asked with
// one, with the request's DO bit (and our UDP size when ours is true), and no warnings.
std::vector<std::string> Problems(const Form& f, const std::string& asked, const Reply& r,
                                  const std::string& address, bool ours) {
  std::vector<std::string> p;
  if (r.status != "NOERROR") {
    p.push_back("status " + (r.status.empty() ? std::string("(no answer)") : r.status));
  }
  if (r.addresses != std::vector<std::string>{address}) {
    p.push_back("addresses other than " + address);
  }
  if (f.client == "dig" && r.question != asked) {
    p.push_back("question " + r.question + ", asked " + asked);
  }
  if (r.opt != (f.edns != Edns::kNone)) {
    p.emplace_back(r.opt ? "OPT record present, none asked" : "no OPT record, asked with one");
  }
  if (r.opt && f.edns != Edns::kNone) {
    if (r.version != 0) {
      p.push_back(Sprintf("EDNS version %d", r.version));
    }
    if (r.do_bit != (f.edns == Edns::kDo)) {
      p.emplace_back("DO not echoed");
    }
    if (ours && r.udp_size != kOurUdpSize) {
      p.push_back(Sprintf("UDP size %d", r.udp_size));
    }
  }
  for (const std::string& w : r.warnings) {
    p.push_back("the client warns: " + w);
  }
  return p;
}

// A real unbound upstream with the test zones, the real executable in a fresh data folder
// with that upstream in its configuration file and, on request, a real unbound forwarder in
// front of it.
class PeersTest : public testutil::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (!testutil::Unbound::Available() || ::access(kUnbound.c_str(), X_OK) != 0) {
      GTEST_SKIP() << "unbound is not installed (scripts/deps.sh test)";
    }
    std::filesystem::create_directory(In("upstream"));
    auto u = testutil::Unbound::Start(In("upstream"), UpstreamNames());
    ASSERT_TRUE(u) << u.error().Text();
    upstream_ = std::move(*u);

    std::filesystem::create_directory(In("data"));
    std::ofstream(In("data/movradns.config.json"))
        << R"({"servers":[{"name":"Yerel","protocol":"udp","address":")" + upstream_->Address() +
               R"(","enabled":true}]})";
    port_ = FreePort();
    const std::vector<std::string> args = {
        "--no-tray",         "--no-ipv6",
        "--data-dir",        In("data"),
        "--listen",          "127.0.0.1:" + std::to_string(port_),
        "--fallback-listen", "127.0.0.1:" + std::to_string(FreePort()),
        "--api-port",        std::to_string(FreePort()),
        "--run-seconds",     "120"};
    movra_ = std::make_unique<Process>(
        kExe, args, std::map<std::string, std::optional<std::string>>{{"MOVRADNS_NO_DIALOG", "1"}});
    ASSERT_TRUE(WaitForPort(*movra_, port_)) << movra_->Wait(5s).err;
  }

  void TearDown() override {
    downstream_.reset();
    movra_.reset();
    upstream_.reset();
    TempDirTest::TearDown();
  }

  // Starts unbound forwarding every name to the service, with 0x20 and its hardening on and
  // nothing cached, so that every query it gets reaches the service.
  void StartDownstream() {
    std::filesystem::create_directory(In("downstream"));
    for (int attempt = 0; attempt < 3; ++attempt) {
      downstream_port_ = FreePort();
      const std::string conf = In("downstream/unbound.conf");
      std::ofstream(conf) << Sprintf(R"(server:
  verbosity: 2
  use-syslog: no
  logfile: "%s"
  username: ""
  chroot: ""
  directory: "%s"
  pidfile: "%s/unbound.pid"
  do-daemonize: no
  so-reuseport: no
  num-threads: 1
  interface: 127.0.0.1@%d
  port: %d
  do-ip6: no
  access-control: 127.0.0.0/8 allow
  module-config: "iterator"
  do-not-query-localhost: no
  use-caps-for-id: yes
  harden-glue: yes
  harden-below-nxdomain: yes
  harden-referral-path: yes
  harden-algo-downgrade: yes
  harden-large-queries: yes
  harden-short-bufsize: yes
  harden-dnssec-stripped: no
  qname-minimisation: no
  cache-max-ttl: 0
  cache-max-negative-ttl: 0
  local-zone: "test." nodefault
forward-zone:
  name: "."
  forward-addr: 127.0.0.1@%d
)",
                                     Log(), In("downstream"), In("downstream"), downstream_port_,
                                     downstream_port_, port_);
      downstream_ = std::make_unique<Process>(kUnbound, std::vector<std::string>{"-d", "-c", conf});
      if (WaitForPort(*downstream_, downstream_port_)) {
        return;
      }
      downstream_.reset();  // the port was taken meanwhile: another one
    }
    FAIL() << "the forwarding unbound did not start:\n" << Slurp(Log());
  }

  std::string Log() const { return In("downstream/unbound.log"); }
  static std::string Slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // The forwarder's log lines about answers it refused for their question's letter case.
  std::vector<std::string> CaseRejections() const {
    std::vector<std::string> out;
    std::istringstream lines(Slurp(Log()));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("0x20") != std::string::npos) {
        out.push_back(line);
      }
    }
    return out;
  }

  // dnspython's verdicts on the answers to cases (see dnspython_peer.py), or nullopt after
  // reporting why there are none.
  std::optional<json> Peer(const std::vector<std::string>& args) {
    std::vector<std::string> all = {kPeer};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(In("peer-out.json"));
    const Output o = RunTool(kPython, all);
    std::ifstream f(In("peer-out.json"));
    json j = json::parse(f, nullptr, false);
    if (!o.ran || j.is_discarded()) {
      ADD_FAILURE() << kPython << " " << kPeer << " " << args[0] << " failed: " << o.err
                    << "\ndnspython is a required test dependency: scripts/deps.sh test";
      return std::nullopt;
    }
    return j;
  }

  void ExpectStrictClientAccepts(const json& cases) {
    std::ofstream(In("cases.json")) << cases.dump();
    const auto verdicts = Peer({"client", std::to_string(port_), In("cases.json")});
    ASSERT_TRUE(verdicts.has_value());
    ASSERT_EQ(verdicts->size(), cases.size());
    for (const json& v : *verdicts) {
      const auto problems = v["problems"].get<std::vector<std::string>>();
      EXPECT_TRUE(problems.empty()) << v["label"].get<std::string>() << ":" << Join(problems);
    }
  }

  std::unique_ptr<testutil::Unbound> upstream_;
  std::unique_ptr<Process> movra_;
  std::unique_ptr<Process> downstream_;
  uint16_t port_ = 0;
  uint16_t downstream_port_ = 0;
};

// One case of the strict client: a query over transport, with EDNS version edns (-1: none).
json Case(const std::string& label, const std::string& name, const char* transport, int edns,
          bool do_bit = false) {
  return {
      {"label", Sprintf("%s %s %s edns=%d%s", label, transport, name, edns, do_bit ? " do" : "")},
      {"name", name},
      {"transport", transport},
      {"edns", edns},
      {"do", do_bit},
      {"rcode", 0}};
}

TEST_F(PeersTest, AForwarderWithCapsForIdAcceptsEveryAnswerOnMissesAndHits) {
  ASSERT_NO_FATAL_FAILURE(StartDownstream());
  int i = 0;
  for (const Form& f : Forms()) {
    const std::string name = Name(++i);
    SCOPED_TRACE(Describe(f) + " " + name);
    // The first reaches the upstream, the second is answered from the service's cache; the
    // forwarder asks in a letter case of its own choosing each time.
    for (const char* step : {"miss", "hit"}) {
      const size_t before = CaseRejections().size();
      const std::string asked = Cased(name, step[0] == 'm' ? 1 : 2);
      const Reply r = Ask(f, downstream_port_, asked);
      EXPECT_TRUE(Problems(f, asked, r, Address(i), false).empty())
          << step << ":" << Join(Problems(f, asked, r, Address(i), false)) << "\n"
          << r.text;
      const std::vector<std::string> rejections = CaseRejections();
      EXPECT_EQ(rejections.size(), before)
          << step << ": the forwarder refused the answer for its question's letter case:"
          << Join({rejections.begin() + static_cast<std::ptrdiff_t>(before), rejections.end()});
    }
  }
}

TEST_F(PeersTest, DigAndKdigGetTheirOwnQuestionAndOptOnMissesAndHits) {
  int i = 0;
  for (const Form& f : Forms()) {
    const std::string name = Name(++i);
    SCOPED_TRACE(Describe(f) + " " + name);
    const Form other = OtherEdns(f);
    const struct {
      const Form& form;
      int pattern;
      const char* what;
    } steps[] = {{f, 1, "miss"}, {f, 2, "hit"}, {other, 3, "hit after a different EDNS"}};
    for (const auto& s : steps) {
      const std::string asked = Cased(name, s.pattern);
      const Reply r = Ask(s.form, port_, asked);
      const auto p = Problems(s.form, asked, r, Address(i), true);
      EXPECT_TRUE(p.empty()) << s.what << " by " << Describe(s.form) << ":" << Join(p) << "\n"
                             << r.text;
    }
  }
}

TEST_F(PeersTest, EveryAnswerCarriesAnOptRecordExactlyWhenItsRequestDid) {
  json cases = json::array();
  int i = 0;
  // Each name asked in turn with different EDNS choices: the first misses, the others hit.
  const std::vector<std::pair<int, bool>> orders[] = {
      {{-1, false}, {0, false}, {0, true}, {-1, false}},
      {{0, true}, {-1, false}, {0, false}},
      {{0, false}, {0, true}, {-1, false}},
  };
  for (const char* transport : {"udp", "tcp"}) {
    for (const auto& order : orders) {
      const std::string name = Name(++i);
      for (const auto& [edns, do_bit] : order) {
        json c = Case("n", name, transport, edns, do_bit);
        c["addresses"] = {Address(i)};
        cases.push_back(std::move(c));
      }
    }
  }
  // Truncated answers too (big.test holds about 2 KB), then the whole set over TCP.
  for (const auto& [edns, do_bit] :
       std::vector<std::pair<int, bool>>{{0, false}, {-1, false}, {0, true}}) {
    json c = Case("truncated", "big.test.", "udp", edns, do_bit);
    c["type"] = "TXT";
    c["truncated"] = true;
    cases.push_back(std::move(c));
  }
  for (const int edns : {-1, 0}) {
    json c = Case("whole", "big.test.", "tcp", edns);
    c["type"] = "TXT";
    c["truncated"] = false;
    c["answers"] = 8;
    cases.push_back(std::move(c));
  }
  ExpectStrictClientAccepts(cases);
}

TEST_F(PeersTest, EveryAnswerEchoesItsQuestionByteForByte) {
  json cases = json::array();
  int i = 0;
  for (const char* transport : {"udp", "tcp"}) {
    const std::string name = Name(++i);
    const std::string absent = Sprintf("absent%d.test.", i);
    for (const int pattern : {1, 2, 3, 0}) {
      json c = Case("present", Cased(name, pattern), transport, 0);
      c["addresses"] = {Address(i)};
      cases.push_back(std::move(c));
      // A negative answer, cached with the upstream's SOA.
      json n = Case("absent", Cased(absent, pattern), transport, 0);
      n["rcode"] = 3;
      n["addresses"] = json::array();
      cases.push_back(std::move(n));
    }
  }
  ExpectStrictClientAccepts(cases);
}

TEST_F(PeersTest, RejectionsKeepTheirQuestionAndOpt) {
  json cases = json::array();
  for (const char* transport : {"udp", "tcp"}) {
    for (const int edns : {-1, 0}) {
      for (const int opcode : {1, 2, 5}) {  // IQUERY, STATUS, UPDATE (dnspython reads no other)
        json c = Case(Sprintf("opcode %d", opcode), "WwW.TeSt.", transport, edns);
        c["opcode"] = opcode;
        if (opcode == 5) {
          c["type"] = "SOA";  // the zone of an update, which dnspython reads no other way
        }
        c["rcode"] = 4;  // NOTIMP
        cases.push_back(std::move(c));
      }
      // A query with two records in its answer section is malformed.
      json c = Case("two answer records", "WwW.TeSt.", transport, edns);
      c["request_answers"] = 2;
      c["rcode"] = 1;  // FORMERR
      cases.push_back(std::move(c));
    }
  }
  ExpectStrictClientAccepts(cases);
}

TEST_F(PeersTest, TwoOptRecordsAreFormerrAndEdnsAboveVersionZeroIsBadvers) {
  json cases = json::array();
  for (const char* transport : {"udp", "tcp"}) {
    json two = Case("two OPT records", "WwW.TeSt.", transport, 0);
    two["two_opts"] = true;
    two["rcode"] = 1;  // FORMERR
    cases.push_back(std::move(two));
    for (const bool do_bit : {false, true}) {
      // The answer carries an OPT record of version 0 (checked for every answer).
      json v1 = Case("EDNS version 1", "wWw.tEsT.", transport, 1, do_bit);
      v1["rcode"] = 16;  // BADVERS
      cases.push_back(std::move(v1));
    }
  }
  ExpectStrictClientAccepts(cases);
}

// Over one connection a client may send far more queries than the service takes from it; a
// client that pipelines asks again, on a new connection, what a closed one left unanswered.
TEST_F(PeersTest, PipelinedTcpQueriesPastTheConnectionLimitAreEachAnsweredOnce) {
  constexpr int kQueries = 6400;
  const auto result = Peer({"pipeline", std::to_string(port_), std::to_string(kQueries), "300",
                            "www.test.,n1.test.,v4only.test."});
  ASSERT_TRUE(result.has_value());
  const auto per_connection = (*result)["per_connection"].get<std::vector<int>>();
  std::string counts;
  for (const int n : per_connection) {
    counts += " " + std::to_string(n);
  }
  EXPECT_EQ((*result)["answered"], kQueries) << "answers per connection:" << counts;
  EXPECT_TRUE((*result)["problems"].empty()) << (*result)["problems"].dump(1);
  // Each closed connection answered every query up to the limit before it closed.
  for (size_t k = 0; k + 1 < per_connection.size(); ++k) {
    EXPECT_GE(per_connection[k], 128)
        << "connection " << k << "; answers per connection:" << counts;
  }
}

// dnsperf writes queries on a connection until a write fails and never asks again what a
// closed connection left unanswered, so it counts as lost the queries it wrote after the
// service's limit: a few for each reconnection, whatever the server (dnsdist with the same
// limit loses as many), each lost query holding its place in the window until it times out.
// What it receives must all be good answers.
TEST_F(PeersTest, DnsperfOverPipelinedTcpGetsOnlyGoodAnswersAcrossReconnections) {
  {
    std::ofstream data(In("queries.txt"));
    for (int i = 1; i <= 8; ++i) {
      data << Name(i) << " A\n";
    }
  }
  // 6,400 queries over one connection at a time, 200 in flight; a slow build stops sooner.
  constexpr int kRuns = 800;
  const Output o = RunTool("dnsperf", {"-s", "127.0.0.1", "-p", std::to_string(port_), "-m", "tcp",
                                       "-c", "1", "-q", "200", "-t", "1", "-l", "15", "-n",
                                       std::to_string(kRuns), "-d", In("queries.txt")});
  ASSERT_TRUE(o.ran) << o.err << "\ndnsperf is a required test dependency: scripts/deps.sh test";
  const std::string stats = o.out.substr(std::min(o.out.find("Statistics:"), o.out.size()));
  std::smatch m;
  const auto number = [&](const char* pattern) {
    return std::regex_search(stats, m, std::regex(pattern)) ? std::stol(m[1]) : -1L;
  };
  const long sent = number(R"(Queries sent:\s+(\d+))");
  const long completed = number(R"(Queries completed:\s+(\d+))");
  const long lost = number(R"(Queries lost:\s+(\d+))");
  const long noerror = number(R"(NOERROR (\d+))");
  const long reconnections = number(R"(Reconnections:\s+(\d+))");
  EXPECT_GT(sent, 2 * 128L) << stats;
  EXPECT_EQ(noerror, completed) << "answers other than NOERROR:\n" << stats;
  EXPECT_EQ(completed + lost, sent) << stats;
  // The limit was crossed, and each crossing lost at most the queries in flight.
  EXPECT_GE(reconnections, 1) << stats;
  EXPECT_LE(lost, (reconnections + 1) * 200) << stats;
}

}  // namespace
}  // namespace movra::e2e
