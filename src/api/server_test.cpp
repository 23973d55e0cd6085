/*
 * Sends requests to a running Server over loopback connections and compares the answers with
 * expected ones: status, headers, exact body bytes, and the text of the Backend calls they led to.
 * FakeBackend stands behind the server; the test thread sets its answers and reads its call list
 * while server threads call into it, so its state sits under one mutex. ApiTest starts a fresh
 * server for each test, and StartWith swaps in one with other limits. Tests about concurrency go
 * in steps: hold CheckAll, wait until the fake or the server's network figures show the wanted
 * state, act, then release. The ApiServerTest cases build servers by hand to check New, Start and
 * the choice of port, with PortBlock keeping ports busy.
 */
#include "api/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/assets.h"
#include "api/test_support/http_client.h"
#include "base/format.h"
#include "testutil/log_lines.h"

namespace movra::api {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using httptest::Fetch;
using httptest::Headers;
using httptest::HttpConnection;
using httptest::HttpResponse;
using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Upper bound for the waits on the fake and on the network figures. It is a guard and not an
// expected duration: a passing test goes on as soon as its condition holds.
constexpr auto kGuard = std::chrono::seconds(60);

// A Backend that records its calls as text and answers as told. CheckAll can be held until the
// test releases it or the request's context ends.
class FakeBackend : public Backend {
 public:
  // Returns a copy made under the lock, so a test can walk the list while server threads go on
  // adding to it.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Sets what State returns from now on. The PUT routes depend on this too, since a record's
  // current "enabled" value is looked up there when the body leaves it out.
  void SetState(Json state) {
    std::lock_guard lock(mu_);
    state_ = std::move(state);
  }
  // Every operation that can fail fails with err.
  void SetError(std::optional<Error> err) {
    // Stays in force for later calls until it is set again; nullopt turns failing off. CheckAll
    // reads it when it wakes, so an error set while a check is held still counts.
    std::lock_guard lock(mu_);
    err_ = std::move(err);
  }
  // The two values are independent on purpose: a test can give a last number below that of the
  // newest entry, or above it, to see which one the answer reports.
  void SetLogs(uint64_t last_seq, std::vector<logstore::Entry> logs) {
    std::lock_guard lock(mu_);
    last_seq_ = last_seq;
    logs_ = std::move(logs);
  }
  void SetCacheStats(cache::Stats stats) {
    std::lock_guard lock(mu_);
    stats_ = stats;
  }

  // CheckAll blocks until ReleaseCheck or the end of its context.
  void HoldCheck() {
    // Has to come before the request that starts the check, because CheckAll looks at the flag
    // once it runs and goes straight through when it is not set.
    std::lock_guard lock(mu_);
    hold_check_ = true;
  }
  // Lets go the check now being held and also later ones, since the flag stays false until the
  // next HoldCheck.
  void ReleaseCheck() {
    std::lock_guard lock(mu_);
    hold_check_ = false;
    cv_.notify_all();
  }
  // (The waits give up after a minute so that a fault fails the test instead of hanging it.)
  void WaitCheckEntered() {
    // Returns once CheckAll has been entered at least once. The flag is never cleared, so this
    // tells something about the first check of a backend and returns at once afterwards.
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kGuard, [this] { return check_entered_; })) {
      ADD_FAILURE() << "CheckAll was not called";
    }
  }
  // What CheckAll returned, once it has.
  std::optional<Error> WaitCheckDone() {
    // Like WaitCheckEntered, this works for the first check only, as check_done_ stays set.
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kGuard, [this] { return check_done_; })) {
      ADD_FAILURE() << "CheckAll did not return";
      // An empty optional means that the check succeeded, so a wait that ran out returns an error
      // instead; otherwise a test expecting success would read it as one.
      return Error("CheckAll did not return");
    }
    return check_result_;
  }

  // The call is recorded before the error is looked at, so a failing operation still shows up in
  // Calls. The id and priority set on success differ from anything a client can send, which lets a
  // test see that the answer holds the returned record and not an echo of the request.
  Result<config::Rule> AddRule(config::Rule rule) override {
    std::lock_guard lock(mu_);
    calls_.push_back("AddRule " + describe(rule));
    if (err_) {
      return Fail(*err_);
    }
    rule.id = "rule_new";
    rule.priority = 7;
    return rule;
  }
  Result<config::ServerConfig> AddServer(config::ServerConfig server) override {
    std::lock_guard lock(mu_);
    calls_.push_back("AddServer " + describe(server));
    if (err_) {
      return Fail(*err_);
    }
    server.id = "srv_new";
    return server;
  }
  // Runs on a server thread and blocks while the check is held. It marks its entry, waits for the
  // release or the end of ctx, stores its result for WaitCheckDone and returns the same result.
  // The OnDone callback exists only to wake the wait, as a context that ends does not notify cv_
  // by itself.
  Status CheckAll(const Context& ctx) override {
    // Registered before the lock is taken: the callback takes it.
    DoneRegistration done = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    // Declared after the registration, so on return the mutex is released first and the
    // registration goes second; the callback needs that mutex.
    std::unique_lock lock(mu_);
    calls_.emplace_back("CheckAll");
    // Set and announced before the wait below; a test blocked in WaitCheckEntered would otherwise
    // not learn that the check is being held.
    check_entered_ = true;
    cv_.notify_all();
    // The predicate is tested before the first sleep, so a check that is not held, or whose
    // context has already ended, passes without waiting.
    cv_.wait(lock, [&] { return !hold_check_ || ctx.Done(); });
    // The context's error comes first and the one from SetError is used only when the context is
    // still alive. A cancelled check therefore reports the cancellation even if the fake was told
    // to fail.
    check_result_ = ctx.Err();
    if (!check_result_) {
      check_result_ = err_;
    }
    check_done_ = true;
    cv_.notify_all();
    if (check_result_) {
      return Fail(*check_result_);
    }
    return Ok();
  }
  // Leaves logs_ as it is. The empty "logs" list in the answer to DELETE is thus the server's own
  // and not something read back from here.
  uint64_t ClearLogs() override {
    std::lock_guard lock(mu_);
    calls_.emplace_back("ClearLogs");
    return last_seq_;
  }
  // These one-line operations go through record, which writes down the name and arguments and then
  // applies the error from SetError.
  Status DeleteRule(const std::string& id) override { return record("DeleteRule " + id); }
  Status DeleteServer(const std::string& id) override { return record("DeleteServer " + id); }
  cache::Stats FlushCache() override {
    std::lock_guard lock(mu_);
    calls_.emplace_back("FlushCache");
    return stats_;
  }
  Status Install() override { return record("Install"); }
  Status Uninstall() override { return record("Uninstall"); }
  // Not recorded, like State: both are plain reads that the server may make on the way to an
  // answer, and an entry in the list would upset tests that expect exactly one call or none.
  uint64_t LastLogSeq() override {
    std::lock_guard lock(mu_);
    return last_seq_;
  }
  // Returns the entries numbered strictly above after, in the order given to SetLogs. With entries
  // 8 and 9, after=7 gives both, 8 gives the second, and 9 gives none.
  std::vector<logstore::Entry> Logs(uint64_t after) override {
    std::lock_guard lock(mu_);
    calls_.push_back(Sprintf("Logs %d", after));
    std::vector<logstore::Entry> out;
    for (const logstore::Entry& e : logs_) {
      if (e.seq > after) {
        out.push_back(e);
      }
    }
    return out;
  }
  Status MoveRule(const std::string& id, int step) override {
    return record(Sprintf("MoveRule %s %d", id, step));
  }
  Status OpenUIWindow() override { return record("OpenUIWindow"); }
  Status RequestElevation() override { return record("RequestElevation"); }
  Status RestoreDNS() override { return record("RestoreDNS"); }
  Status SetAutoDNS(bool on) override { return record(Sprintf("SetAutoDNS %t", on)); }
  Status SetStartWithWindows(bool on) override {
    return record(Sprintf("SetStartWithWindows %t", on));
  }
  Json State() override {
    std::lock_guard lock(mu_);
    return state_;
  }
  // Returns the record under the ID from the path, whatever the record itself held, so the answer
  // shows which ID was addressed.
  Result<config::Rule> UpdateRule(const std::string& id, config::Rule rule) override {
    std::lock_guard lock(mu_);
    calls_.push_back("UpdateRule " + id + " " + describe(rule));
    if (err_) {
      return Fail(*err_);
    }
    rule.id = id;
    return rule;
  }
  Result<config::ServerConfig> UpdateServer(const std::string& id,
                                            config::ServerConfig server) override {
    std::lock_guard lock(mu_);
    calls_.push_back("UpdateServer " + id + " " + describe(server));
    if (err_) {
      return Fail(*err_);
    }
    server.id = id;
    return server;
  }
  // Flattens the settings into one line in a fixed order. A missing network part reads "none",
  // which keeps it apart from one that is present with empty fields, written as "||false|0".
  Status UpdateSettings(const SettingsUpdate& u) override {
    std::string network = "none";
    if (u.network) {
      network = Sprintf("%s|%s|%t|%d", u.network->listen_addr, u.network->fallback_addr,
                        u.network->listen_ipv6, u.network->api_port);
    }
    return record(Sprintf("UpdateSettings %t %d %d %d %d %t %d %d %d network=%s", u.filter_aaaa,
                          u.rtt_interval_sec, u.cache_size, u.min_ttl_sec, u.max_ttl_sec,
                          u.serve_stale, u.stale_ttl_sec, u.hedge_ms, u.query_timeout_ms, network));
  }

 private:
  // Empty fields are written out as well, as in "id= pattern=a", so a test can see that a value
  // was not sent and not merely overlook it.
  static std::string describe(const config::Rule& r) {
    return Sprintf("id=%s pattern=%s action=%s server_id=%s block_mode=%s priority=%d enabled=%t",
                   r.id, r.pattern, r.action.str(), r.server_id, r.block_mode, r.priority,
                   r.enabled);
  }
  // Each bootstrap address stands in its own brackets, so two addresses cannot be taken for one
  // long one, and an empty list leaves nothing after "bootstrap=".
  static std::string describe(const config::ServerConfig& s) {
    std::string bootstrap;
    for (const std::string& b : s.bootstrap) {
      bootstrap += "[" + b + "]";
    }
    return Sprintf("id=%s name=%s protocol=%s address=%s bootstrap=%s enabled=%t", s.id, s.name,
                   s.protocol.str(), s.address, bootstrap, s.enabled);
  }
  // Takes the lock itself and must not be called with mu_ held, as std::mutex cannot be locked
  // twice by one thread.
  Status record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    if (err_) {
      return Fail(*err_);
    }
    return Ok();
  }

  // Guards the fields that follow. It is mutable because Calls is const and still has to lock.
  mutable std::mutex mu_;
  // One condition variable serves both directions: tests waiting for the check to enter or finish,
  // and the check waiting for its release. That is why it is woken with notify_all and each wait
  // has its own predicate.
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  Json state_ = Json::object();
  std::optional<Error> err_;
  uint64_t last_seq_ = 0;
  std::vector<logstore::Entry> logs_;
  cache::Stats stats_;
  // Progress of the check: hold_check_ is switched by the test, while the next two are set by
  // CheckAll and are not cleared again.
  bool hold_check_ = false;
  bool check_entered_ = false;
  bool check_done_ = false;
  std::optional<Error> check_result_;
};

// Listeners on consecutive loopback ports that nobody else holds, as another program would.
class PortBlock {
 public:
  // Tries up to 100 random bases and keeps the first whose whole run could be taken. Bases end at
  // 60000, so a run of 21 reaches 60020 at most and stays within the valid port numbers.
  explicit PortBlock(int count) {
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> pick(20000, 60000);
    for (int attempt = 0; attempt < 100; ++attempt) {
      base_ = pick(rng);
      if (TryHold(count)) {
        return;
      }
      // A failed attempt may have taken the first few ports of its run. They are let go before the
      // next base is tried, so listeners_[i] stays the holder of base_ + i, which ReleaseFrom
      // relies on.
      listeners_.clear();
    }
    ADD_FAILURE() << "no run of " << count << " free loopback ports";
  }
  int base() const { return base_; }
  // Lets the ports from base + from on go.
  void ReleaseFrom(int from) { listeners_.resize(static_cast<size_t>(from)); }

 private:
  // Takes the ports one after another and stops at the first that cannot be opened, bound or
  // listened on. Listeners already taken stay in listeners_ for the constructor to drop.
  bool TryHold(int count) {
    for (int i = 0; i < count; ++i) {
      auto a = std::make_unique<tcp::acceptor>(io_);
      boost::system::error_code ec;
      a->open(tcp::v4(), ec);
      if (!ec) {
        a->bind(
            tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(base_ + i)),
            ec);
      }
      if (!ec) {
        a->listen(asio::socket_base::max_listen_connections, ec);
      }
      if (ec) {
        return false;
      }
      listeners_.push_back(std::move(a));
    }
    return true;
  }

  // Declared before the listeners so that it is destroyed after them: an acceptor must not outlive
  // the io_context it was made with.
  asio::io_context io_;
  int base_ = 0;
  std::vector<std::unique_ptr<tcp::acceptor>> listeners_;
};

// A free loopback port (the server takes the next one if it is gone by then).
int FreePort() {
  // Binding to port 0 makes the system pick a free port. The acceptor closes on return, which is
  // what leaves that port open for the server to bind.
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// The last argument turns exceptions off: text that is not JSON gives a discarded value, for which
// is_object is false, so a bad answer fails an expectation and does not end the test with a throw.
Json ParseBody(const HttpResponse& r) { return Json::parse(r.body, nullptr, false); }

// Gives the text of the "error" member, or else a marker that quotes the whole body, so a failed
// comparison shows what the server really sent. The contains test has to come before j["error"],
// because looking up a missing key in a const value is undefined.
std::string ErrorOf(const HttpResponse& r) {
  const Json j = ParseBody(r);
  return j.is_object() && j.contains("error") && j["error"].is_string()
             ? j["error"].get<std::string>()
             : "<no error member in: " + r.body + ">";
}

// A started server with a fake backend.
class ApiTest : public ::testing::Test {
 protected:
  // Each test starts with the default limits. A test that needs others calls StartWith again
  // before it does anything else, which throws this first server away.
  void SetUp() override { StartWith({}); }

  // Replaces the server with a started one of these limits.
  void StartWith(Limits limits) {
    // The old server goes first; its destructor closes its connections and waits for running
    // calls, so nothing of it touches the backend later. The backend itself is kept, along with
    // its recorded calls and flags.
    server_.reset();
    Result<std::unique_ptr<Server>> s =
        Server::New(backend_, FreePort(), "", testutil::LoggerTo(lines_), limits);
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    ASSERT_TRUE(server_->Start());
    // Read back from the server and not taken from FreePort, since Start may have moved on to a
    // later port. The Host headers built in these tests have to name the port really bound.
    port_ = server_->Port();
  }

  // Waits until the network side's figures satisfy holds (they change on its own thread).
  bool WaitNetwork(const std::function<bool(const NetworkStats&)>& holds) const {
    // Polls about once a millisecond, because the server offers these figures only as a snapshot
    // and has nothing to wait on. The steady clock keeps the deadline right when the system time
    // is changed.
    const auto end = std::chrono::steady_clock::now() + kGuard;
    while (!holds(server_->Network())) {
      if (std::chrono::steady_clock::now() > end) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // The bytes of a health check request, for tests that write it on a connection of their own:
  // they can then leave the answer unread, or close the connection while the check runs.
  std::string CheckRequest() const {
    return Sprintf(
        "POST /api/servers/check HTTP/1.1\r\nHost: %s\r\n"
        "X-Movra-Token: %s\r\nContent-Length: 0\r\n\r\n",
        Host(), server_->Token());
  }

  std::string Host() const { return Sprintf("127.0.0.1:%d", port_); }
  // Takes the headers by value and adds the token at the end, so a caller can pass a temporary
  // list with its own Host.
  Headers WithToken(Headers h = {}) const {
    h.emplace_back("X-Movra-Token", server_->Token());
    return h;
  }
  // A request with the token.
  HttpResponse Call(std::string_view method, std::string_view target,
                    std::optional<std::string_view> body = std::nullopt) {
    // A failed exchange is reported here, and an empty HttpResponse is returned so that the test
    // can go on with its other cases. The message is evaluated only when the expectation fails, so
    // error() is not asked of a good result.
    Result<HttpResponse> r = Fetch(port_, method, target, WithToken(), body);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : HttpResponse{};
  }
  // Sends just the headers in h and adds no token, which makes it the helper for routes that are
  // open to all and for requests that must be refused.
  HttpResponse CallWith(std::string_view method, std::string_view target, const Headers& h,
                        std::optional<std::string_view> body = std::nullopt) {
    Result<HttpResponse> r = Fetch(port_, method, target, h, body);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : HttpResponse{};
  }
  // Raw bytes on a fresh connection and the one answer.
  HttpResponse Raw(std::string_view bytes, bool head = false) {
    // Passes the bytes on untouched, so a test can send what a proper client would not, such as a
    // request without Host or an absolute target. The head flag tells the reader that the answer
    // has no body, whatever its Content-Length says.
    HttpConnection c(port_);
    EXPECT_TRUE(c.Write(bytes));
    Result<HttpResponse> r = c.Read(head);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : HttpResponse{};
  }

  // Outlives the servers that StartWith replaces, so expectations set on it before a restart still
  // hold afterwards.
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  std::shared_ptr<testutil::LogLines> lines_ = std::make_shared<testutil::LogLines>();
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

// Covers the check that keeps a page under another host name from talking to the panel. The token
// is sent in each table case, so a 403 can only come from the Host check.
TEST_F(ApiTest, HostMustNameTheBoundLoopbackAddress) {
  struct Case {
    std::string host;
    std::string target;
    int status;
  };
  // A name without the port is refused, and so are the right address with the next port and
  // "localhost." with a trailing dot. Letter case does not matter, and [::1] is accepted by name
  // although the server listens on 127.0.0.1.
  const std::vector<Case> cases{
      {"localhost", "/", 403},
      {"127.0.0.1", "/", 403},
      {"192.168.1.20:" + std::to_string(port_), "/", 403},
      {"192.168.1.20:" + std::to_string(port_), "/api/health", 403},
      {"127.0.0.1:" + std::to_string(port_ + 1), "/", 403},
      {"evil.test:" + std::to_string(port_), "/api/state", 403},
      {"localhost.:" + std::to_string(port_), "/", 403},
      {"127.0.0.1:" + std::to_string(port_), "/", 200},
      {"localhost:" + std::to_string(port_), "/", 200},
      {"LocalHost:" + std::to_string(port_), "/api/health", 200},
      {"[::1]:" + std::to_string(port_), "/api/state", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + c.target);
    const HttpResponse r = CallWith("GET", c.target, WithToken({{"Host", c.host}}));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(ErrorOf(r), "geçersiz Host başlığı");
    }
  }
  // The accepted /api/state request leaves no trace here, because the fake does not record State.
  EXPECT_THAT(backend_->Calls(), IsEmpty());

  // The host of an absolute request target counts, not the Host header; HTTP/1.0 may leave
  // Host out, and then fails the check.
  const std::string absolute =
      Sprintf("GET http://evil.test:%d/ HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n", port_, port_);
  // The target names evil.test while the Host header names the right address, so 403 shows that
  // the target wins. The next request turns this round: a good target with "Host: x" gets 200.
  EXPECT_EQ(Raw(absolute).status, 403);
  EXPECT_EQ(
      Raw(Sprintf("GET http://127.0.0.1:%d/api/health HTTP/1.1\r\nHost: x\r\n\r\n", port_)).status,
      200);
  // HTTP/1.0 permits a request without Host, so this one is well formed and is refused by the
  // check with 403. The same request as HTTP/1.1 is malformed and gets 400.
  EXPECT_EQ(Raw("GET / HTTP/1.0\r\n\r\n").status, 403);
}

// For each file, GET and HEAD must agree on type and length, the body must match byte for byte,
// and other methods get 405 with an Allow header.
TEST_F(ApiTest, ServesThePageAndItsFiles) {
  struct Case {
    std::string path;
    std::string content_type;
    std::string bytes;
  };
  std::string page(IndexHTML());
  // Builds the expected page by putting the token where the placeholder stands; 15 is the length
  // of the placeholder. If the page lacked it, find would give npos and replace would throw, so
  // the test cannot pass without one.
  page.replace(page.find("__MOVRA_TOKEN__"), 15, server_->Token());
  const std::vector<Case> cases{
      {"/", "text/html; charset=utf-8", page},
      {"/index.html", "text/html; charset=utf-8", page},
      {"/favicon.ico", "image/x-icon", std::string(FaviconICO())},
      {"/assets/app.js", "application/javascript; charset=utf-8", std::string(AppJS())},
      {"/assets/logo.png", "image/png", std::string(LogoPNG())},
      {"/assets/styles.css", "text/css; charset=utf-8", std::string(StylesCSS())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // No token needed.
    HttpResponse get = CallWith("GET", c.path, {});
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.Header("Content-Type"), c.content_type);
    // The length counts bytes and not characters, which matters for text outside ASCII and for the
    // images.
    EXPECT_EQ(get.Header("Content-Length"), std::to_string(c.bytes.size()));
    EXPECT_EQ(get.body, c.bytes);

    HttpResponse head = CallWith("HEAD", c.path, {});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.Header("Content-Type"), c.content_type);
    // HEAD reports the length that GET would send, while its own body is empty.
    EXPECT_EQ(head.Header("Content-Length"), std::to_string(c.bytes.size()));
    EXPECT_EQ(head.body, "");

    for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
      HttpResponse other = CallWith(method, c.path, {});
      EXPECT_EQ(other.status, 405) << method;
      EXPECT_EQ(other.Header("Allow"), "GET, HEAD") << method;
      EXPECT_EQ(ErrorOf(other), "yalnızca GET desteklenir") << method;
    }
  }
  // Checks that the token ended up in the meta element; the comparison above would pass wherever
  // in the page the placeholder stood.
  EXPECT_THAT(page, HasSubstr("<meta name=\"movra-token\" content=\"" + server_->Token() + "\">"));

  // A HEAD answer has no body even on a kept-alive connection: the next answer reads cleanly.
  HttpConnection c(port_);
  // Had the server sent a body after this HEAD, those bytes would still be on the connection and
  // the next read would take them for the start of the health answer.
  Result<HttpResponse> head = c.Do("HEAD", "/");
  ASSERT_TRUE(head) << head.error().Text();
  Result<HttpResponse> health = c.Do("GET", "/api/health");
  ASSERT_TRUE(health) << health.error().Text();
  EXPECT_EQ(health->status, 200);
}

// No token is sent, so a 404 instead of a 401 also shows that these paths count as outside the
// API. That includes "/api" without its slash and "/API/health", as paths are case-sensitive.
TEST_F(ApiTest, OtherPathsOutsideTheApiAreNotFound) {
  for (const char* path :
       {"/index.htm", "/assets/", "/assets/app.js/", "/api", "/API/health", "/static/x", "*"}) {
    SCOPED_TRACE(path);
    const HttpResponse r = CallWith("GET", path, {});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(ErrorOf(r), "sayfa bulunamadı");
  }
  // The query is not part of the path.
  EXPECT_EQ(CallWith("GET", "/favicon.ico?v=2", {}).status, 200);
}

// Health is the one API route that answers without a token, and it takes GET alone: even HEAD is
// refused.
TEST_F(ApiTest, HealthNeedsNoTokenAndOnlyGet) {
  const HttpResponse ok = CallWith("GET", "/api/health", {});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(ok.body, "{\"status\":\"ok\",\"version\":\"1.0.0\"}\n");

  for (const char* method : {"HEAD", "POST", "DELETE"}) {
    SCOPED_TRACE(method);
    // Sent with the token, so nothing but the method can be the reason for the refusal.
    const HttpResponse r = Call(method, "/api/health");
    EXPECT_EQ(r.status, 405);
    // This route's 405 has no Allow header, unlike those of the page files and the other API
    // routes.
    EXPECT_FALSE(r.Has("Allow"));
    // A HEAD answer has no body, so there is no error text to compare.
    if (std::string_view(method) != "HEAD") {
      EXPECT_EQ(ErrorOf(r), "yalnızca GET desteklenir");
    }
  }
}

// Tries tokens that are absent, empty, too short, too long, or of the right length with one digit
// changed at either end. The last two would slip through a comparison that looked at only part of
// the token.
TEST_F(ApiTest, ApiRoutesNeedTheToken) {
  const std::string token = server_->Token();
  ASSERT_EQ(token.size(), 64u);
  std::string last_changed = token;
  // Puts '0' in place of the last digit, or '1' when it already is '0', so the changed token
  // differs from the real one whatever digits the run drew.
  last_changed.back() = last_changed.back() == '0' ? '1' : '0';
  std::string first_changed = token;
  first_changed.front() = first_changed.front() == '0' ? '1' : '0';
  struct Case {
    std::string name;
    std::optional<std::string> token;  // absent: no header
  };
  const std::vector<Case> cases{
      {"no header", std::nullopt},
      {"empty", ""},
      {"one byte short", token.substr(0, 63)},
      {"one byte more", token + "0"},
      {"last byte differs", last_changed},
      {"first byte differs", first_changed},
      {"a token of another run", std::string(64, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Headers h;
    if (c.token) {
      h.emplace_back("X-Movra-Token", *c.token);
    }
    // The unknown route must answer 401 as well: the token is checked before the route is looked
    // up, so a caller without it cannot learn which routes exist. With the token the same path
    // gives 404 at the end of the test.
    for (const char* target : {"/api/state", "/api/no-such-route"}) {
      const HttpResponse r = CallWith("GET", target, h);
      EXPECT_EQ(r.status, 401) << target;
      EXPECT_EQ(ErrorOf(r), "yetkisiz istek: geçerli X-Movra-Token gerekli") << target;
    }
  }
  EXPECT_THAT(backend_->Calls(), IsEmpty());
  EXPECT_EQ(Call("GET", "/api/state").status, 200);
  EXPECT_EQ(Call("GET", "/api/no-such-route").status, 404);
}

// Goes through pages, API answers and each kind of refusal, because these answers come from
// different places in the server and each has to carry the same fixed headers.
TEST_F(ApiTest, EveryAnswerCarriesTheSecurityHeaders) {
  // Makes the DELETE and the health check of the table fail. The state route still gives 200, as
  // State has no way to fail.
  backend_->SetError(Error("arka uç hatası"));
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    Headers headers;
    std::optional<std::string> body;
    int status;
  };
  const Headers token = WithToken();
  const std::vector<Case> cases{
      {"page", "GET", "/", {}, std::nullopt, 200},
      {"page head", "HEAD", "/", {}, std::nullopt, 200},
      {"script", "GET", "/assets/app.js", {}, std::nullopt, 200},
      {"health", "GET", "/api/health", {}, std::nullopt, 200},
      {"state", "GET", "/api/state", token, std::nullopt, 200},
      {"wrong host", "GET", "/", {{"Host", "localhost"}}, std::nullopt, 403},
      {"no token", "GET", "/api/state", {}, std::nullopt, 401},
      {"unknown page", "GET", "/nope", {}, std::nullopt, 404},
      {"unknown route", "GET", "/api/nope", token, std::nullopt, 404},
      {"page method", "POST", "/", {}, std::nullopt, 405},
      {"route method", "PUT", "/api/state", token, std::nullopt, 405},
      {"bad body", "POST", "/api/rules", token, "{", 400},
      {"backend error", "DELETE", "/api/rules/r1", token, std::nullopt, 400},
      {"health check error", "POST", "/api/servers/check", token, std::nullopt, 500},
  };
  const std::vector<std::pair<std::string, std::string>> want{
      {"Content-Security-Policy",
       "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src "
       "'self'; font-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
       "frame-ancestors 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Permissions-Policy", "camera=(), microphone=(), geolocation=()"},
      {"Cache-Control", "no-store"},
  };
  const auto check = [&](const HttpResponse& r) {
    for (const auto& [name, value] : want) {
      EXPECT_EQ(r.Header(name), value) << name;
    }
    // Header gives back a single value, so the loop counts the fields themselves: a route that
    // added its own Cache-Control next to the fixed one would show up as 2.
    int cache_control = 0;
    for (const auto& [name, value] : r.headers) {
      cache_control += name == "Cache-Control" ? 1 : 0;
    }
    EXPECT_EQ(cache_control, 1);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse r = CallWith(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r.status, c.status);
    check(r);
  }
  {
    SCOPED_TRACE("a request without Host");
    // This request is refused as malformed before any route is chosen, yet the answer must carry
    // the headers too.
    const HttpResponse r = Raw("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(r.status, 400);
    check(r);
  }
}

// Covers how a path is matched before its method. "/api/rules/move" has one segment after "rules",
// so "move" is a rule ID there and allows PUT and DELETE, while "/api/rules/r1/move" is the move
// route. "servers/check" allows only POST, even for PUT and DELETE. Lower-case "get" is refused
// because methods are case-sensitive.
TEST_F(ApiTest, WrongMethodNamesTheRouteMethods) {
  struct Case {
    std::string method;
    std::string target;
    std::string allow;
  };
  const std::vector<Case> cases{
      {"POST", "/api/logs", "GET, DELETE"},
      {"HEAD", "/api/logs", "GET, DELETE"},
      {"PUT", "/api/logs", "GET, DELETE"},
      {"POST", "/api/state", "GET"},
      {"get", "/api/state", "GET"},
      {"GET", "/api/rules", "POST"},
      {"PUT", "/api/servers", "POST"},
      {"POST", "/api/settings", "PUT"},
      {"GET", "/api/cache/flush", "POST"},
      {"GET", "/api/servers/check", "POST"},
      {"PUT", "/api/servers/check", "POST"},
      {"DELETE", "/api/servers/check", "POST"},
      {"GET", "/api/system/open-ui", "POST"},
      {"GET", "/api/system/elevate", "POST"},
      {"PUT", "/api/system/install", "POST"},
      {"GET", "/api/system/uninstall", "POST"},
      {"GET", "/api/system/restore-dns", "POST"},
      {"GET", "/api/system/auto-dns", "POST"},
      {"DELETE", "/api/system/startup", "POST"},
      {"GET", "/api/rules/r1/move", "POST"},
      {"POST", "/api/rules/move", "PUT, DELETE"},
      {"GET", "/api/servers/s1", "PUT, DELETE"},
      {"POST", "/api/servers/s1", "PUT, DELETE"},
      {"GET", "/api/rules/r1", "PUT, DELETE"},
      {"PATCH", "/api/rules/r1", "PUT, DELETE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // The same valid body goes with each request, so a body that could not be decoded is ruled out
    // as the cause.
    const HttpResponse r = Call(c.method, c.target, "{\"enabled\":true}");
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.Header("Allow"), c.allow);
    // The answer to HEAD has no body in which to look for the error text.
    if (c.method != "HEAD") {
      EXPECT_EQ(ErrorOf(r), "bu uç nokta için desteklenmeyen HTTP metodu");
    }
  }
  EXPECT_THAT(backend_->Calls(), IsEmpty());
}

// Sends each request and checks which backend call it led to, with which decoded arguments, or
// that it led to none.
TEST_F(ApiTest, RoutesAndIDs) {
  struct Case {
    std::string method;
    std::string target;
    std::optional<std::string> body;
    int status;
    std::string call;   // the backend call made, empty for none
    std::string error;  // the error text of a refused request
  };
  // The double decoding in numbers: "50%2525" becomes "50%25" with the path and "50%" with the ID,
  // while "%25zz" becomes "%zz", which the second step cannot decode, hence 400. "a%2Fb" is
  // already "a/b" when the route is split, so it has two segments and gets 404. A plus sign stays
  // a plus sign.
  const std::vector<Case> cases{
      // "servers/check" is the health check, never a server called "check".
      {"POST", "/api/servers/check", std::nullopt, 200, "CheckAll", ""},
      {"POST", "/api/servers/check/", std::nullopt, 200, "CheckAll", ""},
      {"DELETE", "/api/servers/chec", std::nullopt, 200, "DeleteServer chec", ""},
      // IDs: the request path is decoded, and the ID once more.
      {"DELETE", "/api/servers/srv%20one", std::nullopt, 200, "DeleteServer srv one", ""},
      {"DELETE", "/api/rules/rule%5F1", std::nullopt, 200, "DeleteRule rule_1", ""},
      {"DELETE", "/api/rules/a+b", std::nullopt, 200, "DeleteRule a+b", ""},
      {"DELETE", "/api/rules/50%2525", std::nullopt, 200, "DeleteRule 50%", ""},
      {"DELETE", "/api/servers/%25zz", std::nullopt, 400, "", "geçersiz sunucu kimliği"},
      {"DELETE", "/api/rules/%25zz", std::nullopt, 400, "", "geçersiz kural kimliği"},
      {"POST", "/api/rules/%25zz/move", "{\"direction\":\"up\"}", 400, "",
       "geçersiz kural kimliği"},
      // An ID is one segment.
      {"DELETE", "/api/rules/a%2Fb", std::nullopt, 404, "", "API uç noktası bulunamadı"},
      {"DELETE", "/api/rules/a/b", std::nullopt, 404, "", "API uç noktası bulunamadı"},
      {"DELETE", "/api/servers//x", std::nullopt, 404, "", "API uç noktası bulunamadı"},
      // A trailing slash names the list, which has no ID.
      {"DELETE", "/api/servers/", std::nullopt, 405, "",
       "bu uç nokta için desteklenmeyen HTTP metodu"},
      {"PUT", "/api/rules/", "{}", 405, "", "bu uç nokta için desteklenmeyen HTTP metodu"},
      {"POST", "/api/rules//move", "{\"direction\":\"up\"}", 404, "", "API uç noktası bulunamadı"},
      {"POST", "/api/system/reboot", std::nullopt, 404, "", "API uç noktası bulunamadı"},
      {"GET", "/api/", std::nullopt, 404, "", "API uç noktası bulunamadı"},
      // Slashes around the route do not matter.
      {"GET", "/api///state//", std::nullopt, 200, "", ""},
      // Moves.
      {"POST", "/api/rules/r1/move", "{\"direction\":\" Down \"}", 200, "MoveRule r1 1", ""},
      {"POST", "/api/rules/a%20b/move", "{\"direction\":\"UP\"}", 200, "MoveRule a b -1", ""},
      {"POST", "/api/rules/move/move", "{\"direction\":\"up\"}", 200, "MoveRule move -1", ""},
      {"POST", "/api/rules/r1/move", "{\"direction\":\"left\"}", 400, "",
       "direction alanı up veya down olmalıdır"},
      {"POST", "/api/rules/r1/move", "{}", 400, "", "direction alanı up veya down olmalıdır"},
      // Routes without a body.
      {"POST", "/api/system/open-ui", std::nullopt, 200, "OpenUIWindow", ""},
      {"POST", "/api/system/elevate", std::nullopt, 200, "RequestElevation", ""},
      {"POST", "/api/system/install", std::nullopt, 200, "Install", ""},
      {"POST", "/api/system/uninstall", std::nullopt, 200, "Uninstall", ""},
      {"POST", "/api/system/restore-dns", std::nullopt, 200, "RestoreDNS", ""},
      {"POST", "/api/cache/flush", std::nullopt, 200, "FlushCache", ""},
      // Switches.
      {"POST", "/api/system/auto-dns", "{\"enabled\":true}", 200, "SetAutoDNS true", ""},
      {"POST", "/api/system/auto-dns", "{\"enabled\":false}", 200, "SetAutoDNS false", ""},
      {"POST", "/api/system/startup", "{\"enabled\":true}", 200, "SetStartWithWindows true", ""},
      {"POST", "/api/system/auto-dns", "{}", 400, "", "enabled alanı gerekli"},
      {"POST", "/api/system/startup", "{\"enabled\":null}", 400, "", "enabled alanı gerekli"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // The list of calls grows through the whole table, so each case compares against its length
    // just before the request.
    auto before = backend_->Calls().size();
    const HttpResponse r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    const std::vector<std::string> calls = backend_->Calls();
    if (c.call.empty()) {
      EXPECT_EQ(calls.size(), before);
    } else {
      // Has to be an ASSERT: if no call was made, the next line would look at the call of an
      // earlier case, or at the end of an empty list.
      ASSERT_EQ(calls.size(), before + 1);
      EXPECT_EQ(calls.back(), c.call);
    }
    if (!c.error.empty()) {
      EXPECT_EQ(ErrorOf(r), c.error);
    } else if (c.status == 200 && !c.call.starts_with("FlushCache") && c.call != "") {
      // Routes that only do something answer with this bare body. The cache flush adds its figures
      // and the state route returns the state, so both are left out by the condition above.
      EXPECT_EQ(r.body, "{\"ok\":true}\n");
    }
  }
}

// Leaving out "enabled" when editing must not switch a disabled record on by accident, so the
// server takes the value from the current state; a new record, or one not found there, counts as
// enabled.
TEST_F(ApiTest, PutWithoutEnabledKeepsTheCurrentState) {
  // One disabled and one enabled record of each kind. The tests also use IDs that are not here,
  // such as "r-of", the beginning of "r-off": it must count as unknown, so a comparison of
  // prefixes would be caught.
  backend_->SetState(Json::parse(R"({
    "servers": [{"id": "s-off", "enabled": false}, {"id": "s-on", "enabled": true}],
    "rules": [{"id": "r-off", "enabled": false}, {"id": "r-on", "enabled": true}]
  })"));
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    std::string call_prefix;
    bool enabled;
  };
  const std::string rule = R"("pattern":"*.ads.test","action":"block","block_mode":"nxdomain")";
  const std::string server = R"("name":"Yerel","protocol":"udp","address":"127.0.0.1:5300")";
  // An explicit null reads the same as a missing key: for "r-off" it keeps false. An explicit true
  // or false wins over the stored value in both directions.
  const std::vector<Case> cases{
      {"PUT", "/api/rules/r-off", "{" + rule + "}", "UpdateRule r-off", false},
      {"PUT", "/api/rules/r-on", "{" + rule + "}", "UpdateRule r-on", true},
      {"PUT", "/api/rules/r-of", "{" + rule + "}", "UpdateRule r-of", true},
      {"PUT", "/api/rules/r-gone", "{" + rule + "}", "UpdateRule r-gone", true},
      {"PUT", "/api/rules/r-off", "{" + rule + ",\"enabled\":null}", "UpdateRule r-off", false},
      {"PUT", "/api/rules/r-off", "{" + rule + ",\"enabled\":true}", "UpdateRule r-off", true},
      {"PUT", "/api/rules/r-on", "{" + rule + ",\"enabled\":false}", "UpdateRule r-on", false},
      {"PUT", "/api/servers/s-off", "{" + server + "}", "UpdateServer s-off", false},
      {"PUT", "/api/servers/s-on", "{" + server + "}", "UpdateServer s-on", true},
      {"PUT", "/api/servers/s-gone", "{" + server + "}", "UpdateServer s-gone", true},
      {"PUT", "/api/servers/s-on", "{" + server + ",\"enabled\":false}", "UpdateServer s-on",
       false},
      {"POST", "/api/rules", "{" + rule + "}", "AddRule", true},
      {"POST", "/api/rules", "{" + rule + ",\"enabled\":false}", "AddRule", false},
      {"POST", "/api/servers", "{" + server + "}", "AddServer", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    const HttpResponse r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string call = backend_->Calls().back();
    // The added space ends the ID, so "UpdateRule r-of" does not match a call for "r-off".
    EXPECT_THAT(call, StartsWith(c.call_prefix + " "));
    EXPECT_THAT(call, HasSubstr(c.enabled ? "enabled=true" : "enabled=false"));
  }
}

// Compares whole bodies, so the order of the keys, the optional keys that are left out when empty,
// and the closing line feed are part of what is checked.
TEST_F(ApiTest, AnswersCarryTheStoredRecords) {
  HttpResponse r = Call("POST", "/api/rules",
                        R"({"pattern":"*.ads.test","action":"block","block_mode":"nxdomain"})");
  EXPECT_EQ(r.status, 200);
  // The request named neither id nor priority, so the backend gets an empty id and priority 0. The
  // answer then shows "rule_new" and 7, the values the backend gave back, and has no "server_id"
  // as that is empty.
  EXPECT_EQ(backend_->Calls().back(),
            "AddRule id= pattern=*.ads.test action=block server_id= block_mode=nxdomain "
            "priority=0 enabled=true");
  EXPECT_EQ(r.body, R"({"ok":true,"rule":{"id":"rule_new","pattern":"*.ads.test","action":"block",)"
                    R"("block_mode":"nxdomain","priority":7,"enabled":true}})"
                    "\n");

  r = Call("PUT", "/api/rules/r9",
           R"({"pattern":"corp.test","action":"server","server_id":"srv_1","enabled":false})");
  // Here it is "block_mode" that is empty and therefore missing, while priority 0 and enabled
  // false are still written.
  EXPECT_EQ(r.body, R"({"ok":true,"rule":{"id":"r9","pattern":"corp.test","action":"server",)"
                    R"("server_id":"srv_1","priority":0,"enabled":false}})"
                    "\n");

  r = Call("POST", "/api/servers",
           R"({"name":"Örnek","protocol":"doh","address":"https://dns.test/dns-query",)"
           R"("bootstrap":["192.0.2.1","2001:db8::1"]})");
  EXPECT_EQ(backend_->Calls().back(),
            "AddServer id= name=Örnek protocol=doh address=https://dns.test/dns-query "
            "bootstrap=[192.0.2.1][2001:db8::1] enabled=true");
  EXPECT_EQ(r.body,
            R"({"ok":true,"server":{"id":"srv_new","name":"Örnek","protocol":"doh",)"
            R"("address":"https://dns.test/dns-query","bootstrap":["192.0.2.1","2001:db8::1"],)"
            R"("enabled":true}})"
            "\n");

  r = Call("PUT", "/api/servers/s1", R"({"name":"U","protocol":"udp","address":"192.0.2.9"})");
  // The server was sent without bootstrap addresses, so the answer has no "bootstrap" key at all,
  // not an empty list.
  EXPECT_EQ(r.body,
            R"({"ok":true,"server":{"id":"s1","name":"U","protocol":"udp","address":"192.0.2.9",)"
            R"("enabled":true}})"
            "\n");

  cache::Stats stats;
  stats.entries = 3;
  stats.hits = 10;
  backend_->SetCacheStats(stats);
  r = Call("POST", "/api/cache/flush");
  EXPECT_EQ(ParseBody(r)["ok"], true);
  EXPECT_EQ(ParseBody(r)["cache"]["entries"], 3);
  EXPECT_EQ(ParseBody(r)["cache"]["hits"], 10);

  // The odd member "x" shows that the state is passed on whole and in its own key order, without
  // the server having to know its keys.
  backend_->SetState(Json::parse(R"({"version":"1.0.0","servers":[],"rules":[],"x":{"y":[1,2]}})"));
  r = Call("GET", "/api/state");
  EXPECT_EQ(r.body, R"({"version":"1.0.0","servers":[],"rules":[],"x":{"y":[1,2]}})"
                    "\n");

  r = Call("PUT", "/api/settings",
           R"({"filter_aaaa":true,"rtt_interval_sec":20,"cache_size":100,"min_ttl_sec":5,)"
           R"("max_ttl_sec":600,"serve_stale":true,"stale_ttl_sec":60,"hedge_ms":250,)"
           R"("query_timeout_ms":3000,"network":{"listen_addr":"127.0.0.1:53",)"
           R"("fallback_addr":"127.0.0.1:5353","listen_ipv6":true,"api_port":19851}})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  // Each setting has a value of its own, apart from the switches, so two fields that were mixed up
  // would show in this line.
  EXPECT_EQ(backend_->Calls().back(),
            "UpdateSettings true 20 100 5 600 true 60 250 3000 "
            "network=127.0.0.1:53|127.0.0.1:5353|true|19851");
  // Absent keys read as false or 0, and no network.
  Call("PUT", "/api/settings", R"({"cache_size":7})");
  EXPECT_EQ(backend_->Calls().back(), "UpdateSettings false 0 7 0 0 false 0 0 0 network=none");
}

// What the backend says reaches the user word for word, with status 400, from each route that can
// fail. The bodies are as small as the decoder accepts, so the error is the backend's and not one
// about the request.
TEST_F(ApiTest, BackendErrorsAreShownAsTheyAre) {
  // Holds the characters that the answer must escape: angle brackets, the ampersand and the line
  // separator U+2028.
  backend_->SetError(Error("kural bulunamadı: <b>r1</b> & \u2028"));
  for (const auto& [method, target, body] :
       std::vector<std::tuple<std::string, std::string, std::optional<std::string>>>{
           {"POST", "/api/rules", "{}"},
           {"PUT", "/api/rules/r1", "{}"},
           {"DELETE", "/api/rules/r1", std::nullopt},
           {"POST", "/api/servers", "{}"},
           {"PUT", "/api/servers/s1", "{}"},
           {"DELETE", "/api/servers/s1", std::nullopt},
           {"PUT", "/api/settings", "{}"},
           {"POST", "/api/rules/r1/move", "{\"direction\":\"up\"}"},
           {"POST", "/api/system/open-ui", std::nullopt},
           {"POST", "/api/system/elevate", std::nullopt},
           {"POST", "/api/system/install", std::nullopt},
           {"POST", "/api/system/uninstall", std::nullopt},
           {"POST", "/api/system/restore-dns", std::nullopt},
           {"POST", "/api/system/auto-dns", "{\"enabled\":true}"},
           {"POST", "/api/system/startup", "{\"enabled\":false}"},
       }) {
    SCOPED_TRACE(Sprintf("%s %s", method, target));
    const HttpResponse r = Call(method, target, body);
    EXPECT_EQ(r.status, 400);
    // Markup characters never reach the page as they are.
    EXPECT_EQ(r.body,
              "{\"error\":\"kural bulunamadı: \\u003cb\\u003er1\\u003c/b\\u003e \\u0026 "
              "\\u2028\"}\n");
    // Escaping changes only how the text is written: once parsed, it is the original message
    // again.
    EXPECT_EQ(ErrorOf(r), "kural bulunamadı: <b>r1</b> & \u2028");
  }

  // The health check differs from the other routes: its failure is a 500, and the backend's text
  // follows a fixed introduction.
  const HttpResponse check = Call("POST", "/api/servers/check");
  EXPECT_EQ(check.status, 500);
  EXPECT_EQ(ErrorOf(check), "sağlık testi tamamlanamadı: kural bulunamadı: <b>r1</b> & \u2028");
}

// A refused body must not reach the backend, and its error must say why. Status 200 stands for the
// few forms that are tolerated.
TEST_F(ApiTest, RequestBodiesAreDecodedStrictly) {
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string error;  // exact, or a prefix when it ends with ": "
  };
  // The introduction shared by the decoding errors. Its ending ": " also tells the loop below to
  // compare only the beginning, as the rest depends on the decoder.
  const std::string bad = "geçersiz JSON gövdesi: ";
  const std::string one = "JSON gövdesi tek bir nesne içermelidir";
  // Keys outside the request's own set are refused, even "id" and "priority", which a rule does
  // have. Key case is ignored and white space after the object is allowed. Integers must be
  // written plainly, so 1.5 and 1e3 fail, and must fit in 64 bits: 9223372036854775808 is one too
  // large, while -9223372036854775808 is the smallest that fits.
  const std::vector<Case> cases{
      {"POST", "/api/rules", R"({"pattern":"a","extra":1})", 400, bad},
      {"POST", "/api/rules", R"({"pattern":"a","priority":1})", 400, bad},
      {"POST", "/api/rules", R"({"pattern":"a","id":"x"})", 400, bad},
      {"POST", "/api/rules", R"({"pattern":"a"}{"pattern":"b"})", 400, one},
      {"POST", "/api/rules", R"({"pattern":"a"} [])", 400, one},
      {"POST", "/api/rules", R"({"pattern":"a"} x)", 400, one},
      {"POST", "/api/rules", "{\"pattern\":\"a\"} \r\n\t ", 200, ""},
      {"POST", "/api/rules", R"({"Pattern":"a"})", 200, ""},
      {"POST", "/api/rules", "", 400, "geçersiz JSON gövdesi: EOF"},
      {"POST", "/api/rules", " \n ", 400, "geçersiz JSON gövdesi: EOF"},
      {"POST", "/api/rules", R"({"pattern":)", 400, bad},
      {"POST", "/api/rules", R"({"enabled":"yes"})", 400, bad},
      {"POST", "/api/rules", R"({"pattern":5})", 400, bad},
      {"POST", "/api/rules", R"([{"pattern":"a"}])", 400, bad},
      {"POST", "/api/rules", R"("a")", 400, bad},
      {"POST", "/api/servers", R"({"name":"a","bootstrap":"192.0.2.1"})", 400, bad},
      {"POST", "/api/servers", R"({"name":"a","bootstrap":[1]})", 400, bad},
      {"PUT", "/api/servers/s1", R"({"name":"a","weight":2})", 400, bad},
      {"PUT", "/api/settings", R"({"cache_size":1.5})", 400, bad},
      {"PUT", "/api/settings", R"({"cache_size":1e3})", 400, bad},
      {"PUT", "/api/settings", R"({"cache_size":9223372036854775808})", 400, bad},
      {"PUT", "/api/settings", R"({"cache_size":"5"})", 400, bad},
      {"PUT", "/api/settings", R"({"auto_apply_dns":true})", 400, bad},
      {"PUT", "/api/settings", R"({"network":{"api_port":19851,"bogus":1}})", 400, bad},
      {"PUT", "/api/settings", R"({"network":[]})", 400, bad},
      {"PUT", "/api/settings", R"({"cache_size":-9223372036854775808})", 200, ""},
      {"POST", "/api/system/auto-dns", R"({"enabled":1})", 400, bad},
      {"POST", "/api/system/auto-dns", R"({"enabled":true,"now":true})", 400, bad},
      {"POST", "/api/rules/r1/move", R"({"direction":"up","by":2})", 400, bad},
      // Deep nesting is refused without harm, whole or cut off.
      {"POST", "/api/rules", std::string(300000, '[') + std::string(300000, ']'), 400, bad},
      {"POST", "/api/rules", "{\"pattern\":" + std::string(500000, '['), 400, bad},
  };
  for (const Case& c : cases) {
    // Some bodies are hundreds of kilobytes long, so the trace shows the first 80 bytes at most.
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body.substr(0, 80));
    const size_t before = backend_->Calls().size();
    const HttpResponse r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.error.ends_with(": ")) {
      EXPECT_THAT(ErrorOf(r), StartsWith(c.error));
      // Asks for a reason after the introduction, whatever its wording.
      EXPECT_GT(ErrorOf(r).size(), c.error.size());
    } else if (!c.error.empty()) {
      EXPECT_EQ(ErrorOf(r), c.error);
    }
    if (c.status != 200) {
      EXPECT_EQ(backend_->Calls().size(), before) << "the backend was called";
    }
  }
}

// Nested arrays in a member followed by others once killed the process (90,000 levels, 180 KB,
// did it in the program; 500,000 fill the body limit and do it on any thread here): the JSON
// library copies a member's value recursively as the object grows. Every body route refuses
// such nesting before parsing, with the decode text, and the server goes on answering.
TEST_F(ApiTest, DeeplyNestedBodiesAreRefusedBeforeParsing) {
  // A million bytes, a little below the body limit of 1,048,577, so the whole text is read and the
  // refusal is due to the nesting and not to a cut.
  const std::string deep = std::string(500000, '[') + std::string(500000, ']');
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    std::string error;
  };
  const std::string too_deep = "geçersiz JSON gövdesi: JSON nesting deeper than 64 levels at byte ";
  // The byte is the place of the bracket that opens level 65, counted from 1. In the first body
  // nine bytes come before the array and the object is level 1, so the 64th bracket is at 9 + 64 =
  // 73. In the settings body 16 bytes and two objects come first, giving 16 + 63 = 79. A bare
  // array gives 65. The last body has one object and 63 arrays, exactly 64 levels, and passes this
  // check.
  const std::vector<Case> cases{
      {"POST", "/api/rules", R"({"extra":)" + deep + R"(,"pattern":"a","action":"auto"})",
       too_deep + "73"},
      {"POST", "/api/servers", R"({"name":"a","bootstrap":)" + deep + R"(,"protocol":"udp"})",
       too_deep + "88"},
      {"PUT", "/api/settings", R"({"network":{"x":)" + deep + R"(,"api_port":19851}})",
       too_deep + "79"},
      {"POST", "/api/system/auto-dns", deep, too_deep + "65"},
      // Nesting within the bound reaches the strict decoder, which names the wrong type.
      {"POST", "/api/rules", R"({"pattern":)" + std::string(63, '[') + std::string(63, ']') + "}",
       "geçersiz JSON gövdesi: json: cannot unmarshal array into field pattern of type string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body.substr(0, 40));
    const size_t before = backend_->Calls().size();
    const HttpResponse r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(ErrorOf(r), c.error);
    EXPECT_EQ(backend_->Calls().size(), before) << "the backend was called";
  }
  // A server that had died on one of these bodies could not answer this.
  EXPECT_EQ(Call("GET", "/api/state", "").status, 200);
}

// Checks both sides of the body limit, and then that the unread rest of a long body does not get
// in the way of the next request.
TEST_F(ApiTest, BodiesAreReadUpToTheLimit) {
  // {"pattern":"aaa…"} of exactly n bytes.
  const auto object = [](size_t n) {
    const std::string head = R"({"pattern":")";
    const std::string tail = R"("})";
    // Head and tail take 12 and 2 bytes, so n must be at least 14; a smaller n would wrap round to
    // a huge count of letters.
    return head + std::string(n - head.size() - tail.size(), 'a') + tail;
  };
  // The longest body that is read whole: 1,048,577 bytes, of which 1,048,563 are the pattern.
  const std::string exact = object(kMaxBodyBytes);
  ASSERT_EQ(exact.size(), 1048577u);
  HttpResponse r = Call("POST", "/api/rules", exact);
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(backend_->Calls().back(),
              HasSubstr("pattern=" + std::string(exact.size() - 14, 'a') + " "));

  // One byte more cuts the closing brace off.
  r = Call("POST", "/api/rules", object(kMaxBodyBytes + 1));
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(ErrorOf(r), StartsWith("geçersiz JSON gövdesi: "));

  // What lies beyond the limit is never looked at.
  std::string padded = R"({"pattern":"b"})";
  // Spaces fill the body up to the limit, and the extra objects start right behind it. Had they
  // been read, the answer would be the error about more than one object.
  padded.resize(kMaxBodyBytes, ' ');
  padded += "{}{}{}";
  r = Call("POST", "/api/rules", padded);
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(backend_->Calls().back(), HasSubstr("pattern=b "));

  // The connection stays usable after a large body.
  HttpConnection c(port_);
  // Over two million bytes, about half of them past the limit. The server has to take these off
  // the connection as well, or it would read them as the start of the next request.
  Result<HttpResponse> big = c.Do("POST", "/api/rules", WithToken(), padded + padded);
  ASSERT_TRUE(big) << big.error().Text();
  EXPECT_EQ(big->status, 200);
  Result<HttpResponse> next = c.Do("GET", "/api/state", WithToken());
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(next->status, 200);
}

// Covers how "after" is read and how "last_seq" is worked out, including that bad values are
// refused before the backend is asked.
TEST_F(ApiTest, LogsAfterASequenceNumber) {
  logstore::Entry e8;
  e8.seq = 8;
  e8.domain = "a.test";
  logstore::Entry e9;
  e9.seq = 9;
  e9.domain = "b.test";
  backend_->SetLogs(3, {e8, e9});
  struct Case {
    std::string query;
    int status;
    std::string call;
  };
  // The value is decoded first, so "%38" is 8, while "+4" becomes a space and 4 and is refused, as
  // is "%2B3" with its real plus sign. Missing and empty both mean 0, the first of two values
  // counts, and leading zeros are decimal. The largest 64-bit number passes; one more is refused
  // and not wrapped to 0.
  const std::vector<Case> cases{
      {"", 200, "Logs 0"},
      {"?after=5", 200, "Logs 5"},
      {"?after=", 200, "Logs 0"},
      {"?after=%38", 200, "Logs 8"},
      {"?x=1&after=9&after=2", 200, "Logs 9"},
      {"?after=18446744073709551615", 200, "Logs 18446744073709551615"},
      {"?after=007", 200, "Logs 7"},
      {"?after=18446744073709551616", 400, ""},
      {"?after=-1", 400, ""},
      {"?after=%2B3", 400, ""},
      {"?after=3.0", 400, ""},
      {"?after=abc", 400, ""},
      {"?after=+4", 400, ""},
      {"?after=0x10", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const size_t before = backend_->Calls().size();
    const HttpResponse r = Call("GET", "/api/logs" + c.query);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(ErrorOf(r), "after parametresi geçersiz");
      EXPECT_EQ(backend_->Calls().size(), before);
    } else {
      EXPECT_EQ(backend_->Calls().back(), c.call);
    }
  }

  // "last_seq" is the larger of LastLogSeq and the last entry's number; "logs" is a list.
  Json j = ParseBody(Call("GET", "/api/logs?after=7"));
  // LastLogSeq says 3 while the newest entry is number 9, so the larger one, 9, is reported. A
  // client that used the smaller number as its next "after" would get the same entries again.
  EXPECT_EQ(j["last_seq"], 9);
  ASSERT_EQ(j["logs"].size(), 2u);
  EXPECT_EQ(j["logs"][0]["seq"], 8);
  EXPECT_EQ(j["logs"][1]["domain"], "b.test");
  EXPECT_EQ(j.begin().key(), "logs");

  backend_->SetLogs(12, {e8, e9});
  // Now LastLogSeq is the larger, 12 against 9, and it is reported even when no entry is newer
  // than the one asked for.
  EXPECT_EQ(ParseBody(Call("GET", "/api/logs"))["last_seq"], 12);
  j = ParseBody(Call("GET", "/api/logs?after=9"));
  EXPECT_EQ(j["last_seq"], 12);
  // With nothing to report the list is still there as an empty array, not null, so the page can
  // loop over it without a test.
  EXPECT_TRUE(j["logs"].is_array());
  EXPECT_TRUE(j["logs"].empty());

  const HttpResponse cleared = Call("DELETE", "/api/logs");
  EXPECT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.body, "{\"ok\":true,\"last_seq\":12,\"logs\":[]}\n");
  EXPECT_EQ(backend_->Calls().back(), "ClearLogs");
}

// The log answer is written without a JSON tree; it must read back as the entries' own JSON
// and keep the markup-safe escaping of every other answer.
TEST_F(ApiTest, LogsReadBackAsTheEntries) {
  // Texts that a hand-written JSON writer can get wrong: quotes, markup, control characters,
  // separators, letters outside ASCII and the empty string. The one with a zero byte is given its
  // length, 7, since the literal would otherwise end at that byte.
  const std::vector<std::string> texts{"plain.test",
                                       "qu\"ote\\back",
                                       "<script>&amp;</script>",
                                       "line\nfeed\ttab\r\b\f",
                                       std::string("nul\0x\x01\x1f", 7),
                                       "Türkçe ğüşıöç İ",
                                       "sep\u2028par\u2029",
                                       "emoji \U0001F600",
                                       "\x7f del",
                                       ""};
  const std::vector<double> durations{0, 1, 0.001, 0.5, 12.345, 1234.5, 2e-3, 99999.999, 1e-7};
  std::vector<logstore::Entry> entries;
  uint64_t seq = 100;
  // Runs to the longer of the two lists, ten texts against nine durations, and the shorter one
  // starts again from its beginning. The entries are numbered 101 to 110.
  for (size_t i = 0; i < std::max(texts.size(), durations.size()); ++i) {
    logstore::Entry e;
    e.seq = ++seq;
    e.time =
        WallTime(std::chrono::nanoseconds(1'700'000'000'123'456'789 + static_cast<int64_t>(i)));
    const std::string& t = texts[i % texts.size()];
    e.domain = t;
    e.qtype = "A";
    e.server = t;
    e.duration_ms = durations[i % durations.size()];
    e.cache = "HIT";
    e.rcode = "NOERROR";
    // Rule and detail are filled at different intervals, so entries with both, with one and with
    // neither occur.
    e.rule = i % 2 == 0 ? t : "";
    e.detail = i % 3 == 0 ? t : "";
    entries.push_back(e);
  }
  backend_->SetLogs(5, entries);
  const HttpResponse r = Call("GET", "/api/logs");
  ASSERT_EQ(r.status, 200);
  // The expected value goes through the entries' own JSON conversion, the one the server's writer
  // has to agree with. Here last_seq is 110, the last entry's number, since the fake reports only
  // 5.
  Json want = Json::object();
  want["logs"] = entries;
  want["last_seq"] = seq;
  EXPECT_EQ(Json::parse(r.body), want);
  EXPECT_EQ(r.body.back(), '\n');
  // Searches the raw bytes, because parsing would hide whether a character came escaped or as it
  // is.
  for (std::string_view raw : {"<", ">", "&", "\u2028", "\u2029"}) {
    EXPECT_EQ(r.body.find(raw), std::string::npos) << raw;
  }

  // Byte for byte as a JSON tree writes it, numbers included.
  logstore::Entry one;
  // Rule and detail stay empty and must be missing from the output below, and the whole number 2
  // must be written as 2.0, as the JSON library writes a floating-point value.
  one.seq = 7;
  one.time = WallTime(std::chrono::nanoseconds(0));
  one.domain = "a.test";
  one.qtype = "AAAA";
  one.server = "Yerel";
  one.duration_ms = 2;
  one.cache = "MISS";
  one.rcode = "NOERROR";
  backend_->SetLogs(7, {one});
  EXPECT_EQ(Call("GET", "/api/logs").body,
            "{\"logs\":[{\"seq\":7,\"time\":\"1970-01-01T00:00:00Z\",\"domain\":\"a.test\","
            "\"qtype\":\"AAAA\",\"server\":\"Yerel\",\"duration_ms\":2.0,\"cache\":\"MISS\","
            "\"rcode\":\"NOERROR\"}],\"last_seq\":7}\n");

  // Text that is not UTF-8 is replaced, not passed on.
  one.domain = "bad\xff\xfe.test";
  // Each of the two invalid bytes becomes one replacement character. Passed on as they are, they
  // would make the whole answer invalid JSON.
  backend_->SetLogs(7, {one});
  const Json bad = Json::parse(Call("GET", "/api/logs").body);
  EXPECT_EQ(bad["logs"][0]["domain"], "bad\uFFFD\uFFFD.test");
}

// While one check is held, routes that run on the network side and routes that go through the
// workers must both still answer.
TEST_F(ApiTest, ASlowBackendCallDoesNotHoldOthersUp) {
  backend_->HoldCheck();
  std::future<Result<HttpResponse>> check = std::async(std::launch::async, [this] {
    return Fetch(port_, "POST", "/api/servers/check", WithToken());
  });
  // Makes sure that the check is really blocked before the other requests are sent; without this
  // they might finish before it had begun.
  backend_->WaitCheckEntered();

  EXPECT_EQ(CallWith("GET", "/api/health", {}).status, 200);
  EXPECT_EQ(Call("GET", "/api/state").status, 200);
  EXPECT_EQ(Call("POST", "/api/system/open-ui").status, 200);

  backend_->ReleaseCheck();
  Result<HttpResponse> r = check.get();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"ok\":true}\n");
}

// The client is the only one waiting for this check, so its leaving must end the context that
// CheckAll runs under, even though the check is never released.
TEST_F(ApiTest, AClientThatGoesAwayCancelsItsHealthCheck) {
  backend_->HoldCheck();
  HttpConnection c(port_);
  ASSERT_TRUE(
      c.Write(Sprintf("POST /api/servers/check HTTP/1.1\r\nHost: %s\r\n"
                      "X-Movra-Token: %s\r\nContent-Length: 0\r\n\r\n",
                      Host(), server_->Token())));
  backend_->WaitCheckEntered();
  c.Close();
  // The result comes from the fake and not from the network, since the client that asked is gone.
  const std::optional<Error> err = backend_->WaitCheckDone();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is(ErrCanceled())) << err->Text();
  // The server goes on serving.
  EXPECT_EQ(CallWith("GET", "/api/health", {}).status, 200);
}

// One connection carries several requests in turn, then two sent together, and ends when the
// client asks for it.
TEST_F(ApiTest, ConnectionsAreKeptAliveAndPipelined) {
  HttpConnection c(port_);
  for (int i = 0; i < 3; ++i) {
    Result<HttpResponse> r = c.Do("GET", "/api/state", WithToken());
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->Header("Connection"), "close");
  }
  // Two requests in one write: two answers, in order.
  ASSERT_TRUE(
      c.Write(Sprintf("GET /api/health HTTP/1.1\r\nHost: %s\r\n\r\n"
                      "DELETE /api/logs HTTP/1.1\r\nHost: %s\r\nX-Movra-Token: %s\r\n\r\n",
                      Host(), Host(), server_->Token())));
  // The first answer must be that of the health request, although the second request was already
  // there: answers have to come in the order of the requests.
  Result<HttpResponse> first = c.Read();
  Result<HttpResponse> second = c.Read();
  ASSERT_TRUE(first && second);
  EXPECT_THAT(first->body, HasSubstr("\"status\":\"ok\""));
  EXPECT_THAT(second->body, HasSubstr("\"logs\":[]"));

  // "Connection: close" is honoured.
  Result<HttpResponse> last = c.Do("GET", "/api/health", {{"Connection", "close"}});
  ASSERT_TRUE(last) << last.error().Text();
  EXPECT_TRUE(c.WaitClosed());
}

// After such a request the server cannot tell where the next one would start, so it answers and
// then closes the connection.
TEST_F(ApiTest, MalformedRequestsEndTheConnection) {
  struct Case {
    std::string name;
    std::string bytes;
    int status;
  };
  // The doubled percent sign is for Sprintf; "/api/%zz" is what goes out. The last header field
  // alone is 1 MiB long, so the block as a whole is beyond the limit.
  const std::vector<Case> cases{
      {"no Host", "GET /api/health HTTP/1.1\r\n\r\n", 400},
      {"two Hosts",
       Sprintf("GET /api/health HTTP/1.1\r\nHost: %s\r\nHost: %s\r\n\r\n", Host(), Host()), 400},
      {"bad escape in the path", Sprintf("GET /api/%%zz HTTP/1.1\r\nHost: %s\r\n\r\n", Host()),
       400},
      {"not HTTP", "HELLO\r\n\r\n", 400},
      {"header over 1 MiB",
       Sprintf("GET / HTTP/1.1\r\nHost: %s\r\nX-Big: %s\r\n\r\n", Host(),
               std::string(1 << 20, 'x')),
       431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection conn(port_);
    ASSERT_TRUE(conn.Write(c.bytes));
    Result<HttpResponse> r = conn.Read();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_TRUE(conn.WaitClosed());
  }
  // Just under the header limit passes, also in a single field.
  EXPECT_EQ(Raw(Sprintf("GET /api/health HTTP/1.1\r\nHost: %s\r\nX-Big: %s\r\n\r\n", Host(),
                        std::string(size_t{1000} * 1000, 'x')))
                .status,
            200);
}

// Sends a request line without the blank line that would end the header, then nothing more.
TEST_F(ApiTest, AnUnfinishedHeaderIsCutOff) {
  HttpConnection c(port_);
  ASSERT_TRUE(c.Write("GET /api/health HTTP/1.1\r\n"));
  // Closed by the header time-out, without an answer.
  EXPECT_TRUE(c.WaitClosed());
}

TEST_F(ApiTest, ShutdownClosesIdleConnections) {
  // One finished request leaves this connection open and idle, the kind that Shutdown may close
  // without waiting.
  HttpConnection idle(port_);
  Result<HttpResponse> r = idle.Do("GET", "/api/health");
  ASSERT_TRUE(r) << r.error().Text();

  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
  EXPECT_TRUE(server_->Shutdown(ctx));
  cancel();
  EXPECT_TRUE(idle.WaitClosed());
  // Nothing listens on the port any more, so a new client cannot get through.
  EXPECT_FALSE(Fetch(port_, "GET", "/api/health"));
  // The server does not start again.
  Status again = server_->Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "kontrol paneli zaten çalışıyor");
}

// The check is in progress when Shutdown is called from another thread. The client must still get
// its full answer, and Shutdown must report success.
TEST_F(ApiTest, ShutdownWaitsForTheRequestInProgress) {
  backend_->HoldCheck();
  std::future<Result<HttpResponse>> check = std::async(std::launch::async, [this] {
    return Fetch(port_, "POST", "/api/servers/check", WithToken());
  });
  backend_->WaitCheckEntered();
  std::future<Status> shutdown = std::async(std::launch::async, [this] {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
    Status st = server_->Shutdown(ctx);
    cancel();
    return st;
  });
  // The release may come before or after Shutdown has begun to wait; the outcome expected below is
  // the same in either order.
  backend_->ReleaseCheck();
  Result<HttpResponse> r = check.get();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(shutdown.get());
}

// The other way out: with a context that has ended, Shutdown does not wait for the held check but
// cuts it off and returns the context's error.
TEST_F(ApiTest, ShutdownPastItsDeadlineClosesEverything) {
  backend_->HoldCheck();
  HttpConnection c(port_);
  ASSERT_TRUE(
      c.Write(Sprintf("POST /api/servers/check HTTP/1.1\r\nHost: %s\r\n"
                      "X-Movra-Token: %s\r\nContent-Length: 0\r\n\r\n",
                      Host(), server_->Token())));
  backend_->WaitCheckEntered();

  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the call, so the deadline has passed from the start and the test does not
  // depend on timing.
  cancel();
  Status st = server_->Shutdown(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrCanceled()));
  // The request's context ends, and its connection closes without an answer.
  const std::optional<Error> err = backend_->WaitCheckDone();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is(ErrCanceled()));
  // The connection was closed under the request, so there is an error here and not a half-finished
  // or late answer.
  EXPECT_FALSE(c.Read());
}

// Six clients use a server for three, one after another, each finishing a request before the next
// connects. The order in which they fell idle is therefore the order of the vector.
TEST_F(ApiTest, IdleConnectionsGiveWayOldestFirstAtTheBound) {
  StartWith({.max_connections = 3});
  std::vector<std::unique_ptr<HttpConnection>> idle;
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    idle.push_back(std::make_unique<HttpConnection>(port_));
    Result<HttpResponse> r = idle.back()->Do("GET", "/api/health");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 200);
  }
  // Each connection past the third closed the one idle longest.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(idle[i]->WaitClosed());
  }
  // A new client is served, and the oldest of the rest gives way to it.
  EXPECT_EQ(CallWith("GET", "/api/health", {}).status, 200);
  EXPECT_TRUE(idle[3]->WaitClosed());
  // The two newest must still be usable, which shows that no more were closed than needed.
  for (int i = 4; i < 6; ++i) {
    SCOPED_TRACE(i);
    Result<HttpResponse> r = idle[i]->Do("GET", "/api/health");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 200);
  }
  const NetworkStats stats = server_->Network();
  // Three for the clients numbered 3 to 5 and one for the extra request, making four.
  EXPECT_EQ(stats.evicted, 4u);
  // An upper bound and not an exact figure, because the server may or may not have noticed yet
  // that the extra client has gone.
  EXPECT_LE(stats.connections, 3u);
}

// Connections with a request being served are not closed for a newcomer; it has to wait until one
// of them ends and then gets its answer.
TEST_F(ApiTest, AtTheBoundWithEveryConnectionBusyANewClientWaitsForOneToEnd) {
  StartWith({.max_connections = 2});
  backend_->HoldCheck();
  std::vector<std::future<Result<HttpResponse>>> checks;
  for (int i = 0; i < 2; ++i) {
    checks.push_back(std::async(std::launch::async, [this] {
      return Fetch(port_, "POST", "/api/servers/check", WithToken());
    }));
  }
  // Both places must be taken by waiting checks before the third client comes. If one were not yet
  // there, the newcomer could take its place and the test would show nothing.
  ASSERT_TRUE(WaitNetwork([](const NetworkStats& s) { return s.check_waiters == 2; }));
  // Connected and asking while both are busy: neither is cut for it.
  HttpConnection late(port_);
  // Only the sending is checked here; the answer is read after the release, when there is room
  // again.
  ASSERT_TRUE(late.Write(Sprintf("GET /api/health HTTP/1.1\r\nHost: %s\r\n\r\n", Host())));
  backend_->ReleaseCheck();
  for (auto& check : checks) {
    Result<HttpResponse> r = check.get();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 200);
  }
  Result<HttpResponse> r = late.Read();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
}

// Many unfinished headers together must not use more memory than the budget allows, though each of
// them alone would be accepted.
TEST_F(ApiTest, HeaderMemoryIsBoundedAcrossConnections) {
  constexpr size_t kBudget = size_t{1} << 20;
  constexpr int kClients = 24;
  StartWith({.header_budget = kBudget});
  // Each sends 200 KiB of a header it never finishes, well under the per-request limit.
  const std::string unfinished =
      Sprintf("GET / HTTP/1.1\r\nHost: %s\r\nX-Big: %s", Host(), std::string(200 << 10, 'x'));
  std::vector<std::unique_ptr<HttpConnection>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<HttpConnection>(port_));
    (void)clients.back()->Write(unfinished);  // a refused one may be closed while writing
  }
  int refused = 0;
  // Collects how each client ended. The count must match the server's own figure further down, so
  // a refusal that was counted but not answered would be noticed.
  for (int i = kClients - 1; i >= 0; --i) {
    // An answer is a 431; the others end without one at the header time-out.
    if (Result<HttpResponse> r = clients[i]->Read()) {
      SCOPED_TRACE(i);
      EXPECT_EQ(r->status, 431);
      // This refusal is plain text and not the JSON error of the API, as it is given before there
      // is a whole request.
      EXPECT_EQ(r->body, "431 Request Header Fields Too Large");
      ++refused;
    }
  }
  // The budget held a handful; everyone else was refused instead of growing the total.
  EXPECT_GE(refused, kClients - 8);
  const NetworkStats stats = server_->Network();
  EXPECT_EQ(stats.header_refused, static_cast<uint64_t>(refused));
  // The most that can be held is the budget plus each client's own share: 1024 KiB + 24 × 16 KiB =
  // 1408 KiB.
  EXPECT_LE(stats.header_bytes_peak, kBudget + kClients * kConnectionHeaderBytes);
  clients.clear();
  // Memory of closed connections must go back to the budget in full; a remainder would make the
  // server refuse more and more over time.
  EXPECT_TRUE(WaitNetwork([](const NetworkStats& s) { return s.header_bytes == 0; }));
  // A request of ordinary size is served again.
  EXPECT_EQ(CallWith("GET", "/api/health", {}).status, 200);
}

// With a single worker, twelve checks that each held one would block every other backend call.
// They must wait elsewhere and share one run of CheckAll.
TEST_F(ApiTest, ConcurrentHealthChecksShareOneCheckAndHoldNoWorker) {
  constexpr int kRequests = 12;
  StartWith({.workers = 1});
  backend_->HoldCheck();
  std::vector<std::future<Result<HttpResponse>>> checks;
  for (int i = 0; i < kRequests; ++i) {
    checks.push_back(std::async(std::launch::async, [this] {
      return Fetch(port_, "POST", "/api/servers/check", WithToken());
    }));
  }
  backend_->WaitCheckEntered();
  // The one worker is free while the checks wait: the state comes before any of them ends.
  EXPECT_EQ(Call("GET", "/api/state").status, 200);
  // A wait of zero seconds only asks whether the future is ready. It must not be, which proves
  // that the state was answered while the checks were still waiting.
  EXPECT_EQ(checks.back().wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Each request must have joined before the release; one that came after the check had ended
  // would start a second one and spoil the count below. The lambda can use kRequests without
  // capturing it because it is constexpr.
  ASSERT_TRUE(WaitNetwork([](const NetworkStats& s) { return s.check_waiters == kRequests; }));
  backend_->ReleaseCheck();
  for (auto& check : checks) {
    Result<HttpResponse> r = check.get();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "{\"ok\":true}\n");
  }
  const std::vector<std::string> calls = backend_->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "CheckAll"), 1);
}

// The client that started the check leaves and the one that joined later stays. The check belongs
// to both, so it must go on for the second and end without a cancellation.
TEST_F(ApiTest, ASharedCheckEndsOnlyWhenEveryWaitingClientHasGone) {
  backend_->HoldCheck();
  HttpConnection leaving(port_);
  ASSERT_TRUE(leaving.Write(CheckRequest()));
  backend_->WaitCheckEntered();
  HttpConnection staying(port_);
  ASSERT_TRUE(staying.Write(CheckRequest()));
  // The second client must have joined before the first leaves; otherwise the first would be the
  // last one waiting and its leaving would cancel the check.
  ASSERT_TRUE(WaitNetwork([](const NetworkStats& s) { return s.check_waiters == 2; }));
  leaving.Close();
  ASSERT_TRUE(WaitNetwork([](const NetworkStats& s) { return s.check_waiters == 1; }));
  backend_->ReleaseCheck();
  // An empty result means that the context was still alive when the check was released.
  EXPECT_FALSE(backend_->WaitCheckDone().has_value());
  Result<HttpResponse> r = staying.Read();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
}

// The one result is handed to each waiting client, also when it is a failure, and the check is not
// tried again for each of them.
TEST_F(ApiTest, AFailedSharedCheckIsReportedToEveryWaitingClient) {
  backend_->HoldCheck();
  backend_->SetError(Error("yoklama bozuldu"));
  std::vector<std::unique_ptr<HttpConnection>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<HttpConnection>(port_));
    ASSERT_TRUE(clients.back()->Write(CheckRequest()));
  }
  ASSERT_TRUE(WaitNetwork([](const NetworkStats& s) { return s.check_waiters == 3; }));
  backend_->ReleaseCheck();
  for (auto& c : clients) {
    Result<HttpResponse> r = c->Read();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(ErrorOf(*r), "sağlık testi tamamlanamadı: yoklama bozuldu");
  }
  const std::vector<std::string> calls = backend_->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "CheckAll"), 1);
}

// The allowed ports run from 1024 to 65535, and each end is tried on both sides. Nothing is bound,
// as New only checks its arguments, so it does not matter whether these ports are free.
TEST(ApiServerTest, NewChecksItsArguments) {
  auto backend = std::make_shared<FakeBackend>();
  struct Case {
    std::shared_ptr<Backend> backend;
    int64_t port;
    std::string error;
  };
  const std::vector<Case> cases{
      {nullptr, 20000, "API arka ucu gerekli"},
      {backend, 1023, "arayüz portu 1024-65535 aralığında olmalıdır"},
      {backend, 65536, "arayüz portu 1024-65535 aralığında olmalıdır"},
      {backend, -1, "arayüz portu 1024-65535 aralığında olmalıdır"},
      {backend, std::numeric_limits<int64_t>::max(),
       "arayüz portu 1024-65535 aralığında olmalıdır"},
      {backend, 1024, ""},
      {backend, 65535, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    Result<std::unique_ptr<Server>> s = Server::New(c.backend, c.port, "", nullptr);
    if (c.error.empty()) {
      EXPECT_TRUE(s);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), c.error);
    }
  }
}

// White space around a given token is removed, and a token of nothing but white space counts as
// none. Two servers without a given token must not draw the same one.
TEST(ApiServerTest, TokenIsGivenOrFreshPerServer) {
  auto backend = std::make_shared<FakeBackend>();
  Result<std::unique_ptr<Server>> given = Server::New(backend, 20000, " \tgiven\n", nullptr);
  ASSERT_TRUE(given);
  EXPECT_EQ((*given)->Token(), "given");

  Result<std::unique_ptr<Server>> a = Server::New(backend, 20000, "  ", nullptr);
  Result<std::unique_ptr<Server>> b = Server::New(backend, 20000, "", nullptr);
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)->Token().size(), 64u);
  EXPECT_EQ((*a)->Token().find_first_not_of("0123456789abcdef"), std::string::npos)
      << (*a)->Token();
  EXPECT_NE((*a)->Token(), (*b)->Token());
  // Not started: no port, no URL; shutting down does nothing.
  EXPECT_EQ((*a)->Port(), 0);
  EXPECT_EQ((*a)->URL(), "");
  EXPECT_TRUE((*a)->Shutdown());
}

// Takes 21 ports in a row, the wanted one and the 20 that may follow it, and then frees all but
// the first. This way the next port is known to be free when the server tries it.
TEST(ApiServerTest, BusyPortMovesToTheNextOne) {
  PortBlock block(21);
  const int base = block.base();
  block.ReleaseFrom(1);  // only the first stays busy
  auto lines = std::make_shared<testutil::LogLines>();
  Result<std::unique_ptr<Server>> s =
      Server::New(std::make_shared<FakeBackend>(), base, "", testutil::LoggerTo(lines));
  ASSERT_TRUE(s);
  Server& server = **s;
  ASSERT_TRUE(server.Start());
  EXPECT_EQ(server.Port(), base + 1);
  EXPECT_EQ(server.URL(), Sprintf("http://127.0.0.1:%d", base + 1));
  // Exactly two lines in this order: the change of port first, then the address under which the
  // panel can be reached.
  EXPECT_THAT(lines->Get(),
              ElementsAre(Sprintf("Kontrol paneli portu %d kullanımda; %d portu kullanılıyor", base,
                                  base + 1),
                          Sprintf("Kontrol paneli hazır: http://127.0.0.1:%d", base + 1)));
  Result<HttpResponse> r = Fetch(base + 1, "GET", "/api/health");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);

  // A second Start on a running server is refused.
  Status again = server.Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "kontrol paneli zaten çalışıyor");
}

// With the whole range of 21 ports taken, Start has to fail, and its error names the range and the
// last port it tried.
TEST(ApiServerTest, StartFailsWhenAllPortsAreBusy) {
  PortBlock block(21);
  const int base = block.base();
  auto lines = std::make_shared<testutil::LogLines>();
  Result<std::unique_ptr<Server>> s =
      Server::New(std::make_shared<FakeBackend>(), base, "", testutil::LoggerTo(lines));
  ASSERT_TRUE(s);
  Status st = (*s)->Start();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(),
              StartsWith(Sprintf("kontrol paneli portu bağlanamadı (%d-%d): listen tcp "
                                 "127.0.0.1:%d: ",
                                 base, base + 20, base + 20)));
  // A failed start must leave nothing behind: no line saying that the panel is ready, and no port.
  EXPECT_THAT(lines->Get(), IsEmpty());
  EXPECT_EQ((*s)->Port(), 0);
  // Nothing was started, so a later Start may still succeed once a port is free.
  block.ReleaseFrom(20);
  ASSERT_TRUE((*s)->Start());
  EXPECT_EQ((*s)->Port(), base + 20);
}

// A port of 0 is not refused as too small but stands for 19850, so the range that Start tries is
// 19850 to 19870.
TEST(ApiServerTest, PortZeroMeansTheDefaultRange) {
  Result<std::unique_ptr<Server>> s = Server::New(std::make_shared<FakeBackend>(), 0, "", nullptr);
  ASSERT_TRUE(s);
  // The machine may use these ports itself: either outcome names the default range.
  if (Status st = (*s)->Start(); st) {
    EXPECT_GE((*s)->Port(), 19850);
    EXPECT_LE((*s)->Port(), 19870);
  } else {
    EXPECT_THAT(st.error().Text(), HasSubstr("(19850-19870)"));
  }
}

}  // namespace
}  // namespace movra::api
