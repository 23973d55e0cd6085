#include "upstream/udp_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "base/format.h"
#include "testutil/fake_upstream.h"
#include "testutil/temp_dir.h"
#include "testutil/unbound.h"
#include "upstream/io.h"
#include "upstream/test_run.h"

namespace movra::upstream {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using testutil::FakeReply;
using testutil::FakeRequest;
using testutil::FakeUpstream;

// An id of 0 asks the client to choose one; a test that looks at the id passes its own.
dns::Message Query(std::string_view name, uint16_t type, uint16_t id = 0) {
  dns::Message q;
  EXPECT_TRUE(q.SetQuestion(name, type));
  q.header.id = id;
  return q;
}

// Goes through NewClient with the protocol "udp", so the choice of client by protocol is covered
// too.
ClientPtr MustClient(std::string address, std::vector<std::string> bootstrap = {}) {
  config::ServerConfig s{"id", "Test", "udp", std::move(address), std::move(bootstrap), true};
  Result<ClientPtr> c = NewClient(s);
  EXPECT_TRUE(c.has_value()) << c.error().Text();
  return c.value_or(nullptr);
}

// The io_context lives for this one call. The same client can be used again with another, since it
// takes its executor from the running coroutine.
Result<dns::Message> Exchange(Client& c, const Context& ctx, const dns::Message& q) {
  asio::io_context io;
  return testing::RunOn(io, c.Exchange(ctx, q));
}

// The id is the first two bytes, high byte first: 0x10 0xE1 gives 4096 + 225 = 4321. The casts to
// uint8_t keep a byte such as 0xE1 from being sign-extended where char is signed.
uint16_t IdOf(std::string_view wire) {
  return static_cast<uint16_t>((static_cast<uint8_t>(wire[0]) << 8) |
                               static_cast<uint8_t>(wire[1]));
}

class UnboundClientTest : public testutil::TempDirTest {
 protected:
  void SetUp() override {
    if (!testutil::Unbound::Available()) {
      GTEST_SKIP() << "unbound does not run on this platform";
    }
    // Comes after the skip, so a platform without unbound does no set-up work; dir_ is used right
    // after it.
    TempDirTest::SetUp();
    Result<std::unique_ptr<testutil::Unbound>> u = testutil::Unbound::Start(dir_);
    ASSERT_TRUE(u.has_value()) << u.error().Text();
    unbound_ = std::move(*u);
  }
  std::string Port() const { return std::to_string(unbound_->port()); }

  // Owned by the test, which may reset it to take the server down halfway.
  std::unique_ptr<testutil::Unbound> unbound_;
};

TEST_F(UnboundClientTest, AnswersOverUdpAndFollowsCnames) {
  ClientPtr c = MustClient(unbound_->Address());
  dns::Message q = Query("www.test.", dns::type::kA, 777);
  Result<dns::Message> a = Exchange(*c, Context::Background(), q);
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  EXPECT_EQ(a->header.id, 777);
  ASSERT_EQ(a->Answers().size(), 1u);
  EXPECT_EQ(dns::ParseA(a->Rdata(a->Answers()[0])), (std::array<uint8_t, 4>{192, 0, 2, 1}));

  a = Exchange(*c, Context::Background(), Query("a.chain.test.", dns::type::kA));
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  // Two steps of the chain and the address itself: the alias asked for comes first and the A
  // record last.
  ASSERT_EQ(a->Answers().size(), 3u);
  EXPECT_EQ(a->Answers()[0].type, dns::type::kCNAME);
  EXPECT_EQ(a->Answers()[2].type, dns::type::kA);

  a = Exchange(*c, Context::Background(), Query("nx.test.", dns::type::kA));
  // A name that does not exist is still a successful exchange; the verdict is in the rcode, and
  // the SOA comes in the authority section.
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  EXPECT_EQ(a->header.rcode, dns::rcode::kNXDomain);
  ASSERT_EQ(a->Authority().size(), 1u);
  EXPECT_EQ(a->Authority()[0].type, dns::type::kSOA);
}

TEST_F(UnboundClientTest, TruncatedAnswerIsRepeatedOverTcp) {
  ClientPtr c = MustClient(unbound_->Address());
  dns::Message q = Query("big.test.", dns::type::kTXT);
  // Offers 1232 bytes, less than the answer needs, so the UDP reply has to come back truncated.
  q.SetEdns0(1232, false);
  Result<dns::Message> a = Exchange(*c, Context::Background(), q);
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  EXPECT_FALSE(a->header.truncated);
  ASSERT_EQ(a->Answers().size(), 8u);  // about 2 KB: only TCP carries it
  Result<std::string> wire = a->Pack();
  ASSERT_TRUE(wire.has_value());
  // Well above the 1232 bytes offered, which shows that the answer did not fit the UDP reply.
  EXPECT_GT(wire->size(), 2000u);
}

TEST_F(UnboundClientTest, IPv6TargetInBrackets) {
  // The brackets keep the colons of the address apart from the one before the port.
  ClientPtr c = MustClient("[::1]:" + Port());
  Result<dns::Message> a =
      Exchange(*c, Context::Background(), Query("www.test.", dns::type::kAAAA));
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  ASSERT_EQ(a->Answers().size(), 1u);
  EXPECT_EQ(a->Answers()[0].type, dns::type::kAAAA);
}

TEST_F(UnboundClientTest, HostNameIsReachedThroughItsBootstrapsInOrder) {
  // Nothing listens on 127.0.0.2: the first target fails, the second answers.
  ClientPtr c = MustClient("dns.test:" + Port(), {"127.0.0.2", "::1"});
  Result<dns::Message> a = Exchange(*c, Context::Background(), Query("www.test.", dns::type::kA));
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  EXPECT_EQ(a->Answers().size(), 1u);

  // Both unusable: the last target's error, under the host.
  const std::string port = Port();
  c = MustClient("dns.test:" + port, {"::1", "127.0.0.2"});
  // Port() reads unbound_, so the port had to be saved before this line.
  unbound_.reset();
  a = Exchange(*c, Context::Background(), Query("www.test.", dns::type::kA));
  ASSERT_FALSE(a.has_value());
  // The send to a closed port succeeds and the refusal arrives afterwards, so the error carries
  // the read label. The part after the last colon is the system's own text and is left open.
  EXPECT_THAT(a.error().Text(),
              HasSubstr(Sprintf("UDP (dns.test): UDP okuma (127.0.0.2:%s): ", port)));
}

// Runs 40 exchanges on one client over four threads, with UDP answers and TCP repeats mixed, to
// show that they do not disturb one another.
TEST_F(UnboundClientTest, ConcurrentExchangesOnOneClient) {
  ClientPtr c = MustClient(unbound_->Address());
  asio::io_context io;
  const dns::Message q = Query("www.test.", dns::type::kA);
  const dns::Message big = Query("big.test.", dns::type::kTXT);
  std::vector<std::future<Result<dns::Message>>> results;
  for (int i = 0; i < 40; ++i) {
    // The strand keeps the handlers of one exchange from running at the same time on two threads.
    // The query is passed by reference, so q and big must outlive the threads joined below.
    results.push_back(asio::co_spawn(asio::make_strand(io),
                                     c->Exchange(Context::Background(), i % 4 == 0 ? big : q),
                                     asio::use_future));
  }
  // Started after the spawning, because run() returns at once when the io_context has no work.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&io] { io.run(); });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  for (size_t i = 0; i < results.size(); ++i) {
    Result<dns::Message> a = results[i].get();
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    // Index i picks the query and the expected count alike: 0, 4, 8 and so on get 8 records, the
    // others 1. A swapped answer would show up here.
    EXPECT_EQ(a->Answers().size(), i % 4 == 0 ? 8u : 1u);
  }
}

// Misbehaving upstreams, scripted.

// A second upstream on the first one's port at 127.0.0.2 (bootstrap targets share one port), or
// null where that cannot be bound (Wine).
std::unique_ptr<FakeUpstream> OnSamePort(const FakeUpstream& first,
                                         const FakeUpstream::Responder& respond) {
  // The constructor throws when the address cannot be bound; null lets the caller skip the test.
  try {
    return std::make_unique<FakeUpstream>("127.0.0.2", first.port(), false, respond);
  } catch (const std::exception&) {
    return nullptr;
  }
}

FakeReply Answering(const FakeRequest& r) { return FakeReply{FakeUpstream::Answer(r.wire)}; }

TEST(UdpClientTest, AnswerWithAnotherIdFailsTheTarget) {
  FakeUpstream fake("127.0.0.1", 0, false, [](const FakeRequest& r) {
    std::string wire = FakeUpstream::Answer(r.wire);
    // Byte 1 is the low byte of the id, so request 10 is answered as 11, the two numbers in the
    // expected text.
    wire[1] = static_cast<char>(wire[1] + 1);
    return FakeReply{wire};
  });
  ClientPtr c = MustClient(fake.Address());
  Result<dns::Message> a = Exchange(*c, Context::Background(), Query("x.test.", dns::type::kA, 10));
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().Text(), "UDP (127.0.0.1): UDP: yanıt kimliği uyuşmuyor (istek 10, yanıt 11)");
  // One request: the mismatch is not retried on the same target.
  EXPECT_EQ(fake.Requests().size(), 1u);
}

TEST(UdpClientTest, IdZeroIsReplacedAndOthersKept) {
  FakeUpstream fake("127.0.0.1", 0, false,
                    [](const FakeRequest& r) { return FakeReply{FakeUpstream::Answer(r.wire)}; });
  ClientPtr c = MustClient(fake.Address());
  const dns::Message zero = Query("x.test.", dns::type::kA, 0);
  // A replacement id might itself come out as 0, so one non-zero id among three queries is enough
  // below.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Exchange(*c, Context::Background(), zero).has_value());
  }
  ASSERT_TRUE(Exchange(*c, Context::Background(), Query("x.test.", dns::type::kA, 4321)));
  const std::vector<FakeRequest> reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_TRUE(IdOf(reqs[0].wire) != 0 || IdOf(reqs[1].wire) != 0 || IdOf(reqs[2].wire) != 0);
  EXPECT_EQ(IdOf(reqs[3].wire), 4321);
}

TEST(UdpClientTest, TruncatedThenTcpFailureMovesOnStartingWithUdp) {
  // First target: truncated over UDP, no TCP listener. Second: answers over UDP.
  FakeUpstream first("127.0.0.1", 0, false, [](const FakeRequest& r) {
    return FakeReply{FakeUpstream::Answer(r.wire, 0, true)};
  });
  std::unique_ptr<FakeUpstream> second = OnSamePort(first, Answering);
  if (!second) {
    GTEST_SKIP() << "127.0.0.2 cannot share the port here";
  }
  ClientPtr c = MustClient("dns.test:" + std::to_string(first.port()), {"127.0.0.1", "127.0.0.2"});
  Result<dns::Message> a = Exchange(*c, Context::Background(), Query("x.test.", dns::type::kA));
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  EXPECT_EQ(a->Answers().size(), 1u);
  // The TCP repeat belongs to the target that truncated; the next target starts afresh with UDP.
  ASSERT_EQ(second->Requests().size(), 1u);
  EXPECT_FALSE(second->Requests()[0].tcp);
}

// The fake truncates on both transports. Two requests in all prove that the second truncation does
// not start a third try.
TEST(UdpClientTest, TcpAnswerIsUsedEvenWhenTruncated) {
  FakeUpstream fake("127.0.0.1", 0, true, [](const FakeRequest& r) {
    return FakeReply{FakeUpstream::Answer(r.wire, 0, true)};
  });
  ClientPtr c = MustClient(fake.Address());
  Result<dns::Message> a = Exchange(*c, Context::Background(), Query("x.test.", dns::type::kA));
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  EXPECT_TRUE(a->header.truncated);
  const std::vector<FakeRequest> reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[0].tcp);
  EXPECT_TRUE(reqs[1].tcp);
  EXPECT_EQ(reqs[0].wire, reqs[1].wire);  // the same bytes
}

TEST(UdpClientTest, SilentServerTimesOutAtTheContextDeadline) {
  // An empty reply means that the fake sends nothing back.
  FakeUpstream fake("127.0.0.1", 0, false, [](const FakeRequest&) { return FakeReply{}; });
  ClientPtr c = MustClient(fake.Address());
  // Long enough that the query has gone out before it passes, even on a loaded machine.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(2));
  Result<dns::Message> a = Exchange(*c, ctx, Query("x.test.", dns::type::kA));
  cancel();
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().Text(),
            Sprintf("UDP (127.0.0.1): UDP okuma (127.0.0.1:%d): i/o timeout", fake.port()));
  // The wrapping adds the host and the step to the text, but the cause can still be found by type
  // of error.
  EXPECT_TRUE(a.error().Is(ErrTimeout()));
}

TEST(UdpClientTest, CancellationDuringAReadEndsTheExchangeWithTheContextsError) {
  // The context's deadline also bounds the read: far beyond the bound checked below.
  constexpr auto kDeadline = std::chrono::seconds(60);
  auto [ctx, cancel] = WithTimeout(Context::Background(), kDeadline);
  // The first target cancels when the query reaches it and never answers; the second would.
  FakeUpstream first("127.0.0.1", 0, false, [c = cancel](const FakeRequest&) {
    // By now the query has left, so the cancellation meets the exchange while it waits for the
    // answer.
    c();
    return FakeReply{};
  });
  std::unique_ptr<FakeUpstream> second = OnSamePort(first, Answering);
  if (!second) {
    GTEST_SKIP() << "127.0.0.2 cannot share the port here";
  }
  ClientPtr c = MustClient("dns.test:" + std::to_string(first.port()), {"127.0.0.1", "127.0.0.2"});
  const auto start = Clock::now();
  Result<dns::Message> a = Exchange(*c, ctx, Query("x.test.", dns::type::kA));
  ASSERT_FALSE(a.has_value());
  // The walk over the targets checks the context before the second one and returns its error
  // without a prefix.
  EXPECT_EQ(a.error(), ErrCanceled());  // unwrapped
  // Ending within 30 of the 60 seconds shows that the cancellation, not the deadline, ended the
  // wait.
  EXPECT_LT(Clock::now() - start, kDeadline / 2);
  EXPECT_TRUE(second->Requests().empty());
}

TEST(UdpClientTest, AlreadyCancelledContextSendsNothing) {
  FakeUpstream fake("127.0.0.1", 0, false,
                    [](const FakeRequest& r) { return FakeReply{FakeUpstream::Answer(r.wire)}; });
  ClientPtr c = MustClient(fake.Address());
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Result<dns::Message> a = Exchange(*c, ctx, Query("x.test.", dns::type::kA));
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error(), ErrCanceled());
  // The context is checked ahead of the first target, so not even one datagram goes out.
  EXPECT_TRUE(fake.Requests().empty());
}

}  // namespace
}  // namespace movra::upstream
