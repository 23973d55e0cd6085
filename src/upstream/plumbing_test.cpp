/*
 * Checks the helpers in plumbing.cpp together with the rcode errors and client construction that
 * rely on the same error texts. Most tests run a table of cases in which an empty err means
 * success, and they compare complete Turkish messages, so a change of wording breaks them. Answers
 * and queries are built in memory and no exchange with a server is made.
 */
#include "upstream/plumbing.h"

#include <gtest/gtest.h>

#include "upstream/client.h"

namespace movra::upstream {
namespace {

TEST(EndpointTargetsTest, Cases) {
  struct Case {
    std::string host;
    std::vector<std::string> bootstrap;
    std::vector<std::string> want;
    std::string err;
  };
  const Case cases[] = {
      {"9.9.9.9", {}, {"9.9.9.9:53"}, ""},
      {"[2001:DB8::0:1]", {}, {"[2001:db8::1]:53"}, ""},
      {"2001:db8::1", {"1.1.1.1"}, {"[2001:db8::1]:53"}, ""},  // a literal ignores bootstrap
      {"::ffff:192.0.2.1", {}, {"192.0.2.1:53"}, ""},
      {"dns.example",
       {" 1.1.1.1 ", "[2606:4700::1111]"},
       {"1.1.1.1:53", "[2606:4700::1111]:53"},
       ""},
      {"dns.example", {"1.1.1.1", "1.1.1.1"}, {"1.1.1.1:53", "1.1.1.1:53"}, ""},
      {"dns.example", {}, {}, R"("dns.example" için bootstrap IP gerekli)"},
      {"dns.example", {"1.1.1.1", "1.1.1"}, {}, R"(geçersiz bootstrap IP: "1.1.1")"},
      {"dns.example", {"dns.google"}, {}, R"(geçersiz bootstrap IP: "dns.google")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    Result<std::vector<std::string>> got = endpointTargets(c.host, "53", c.bootstrap);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
}

TEST(SplitEndpointTest, StripsBracketsAndDefaultsThePort) {
  struct Case {
    std::string address, host, port;
  };
  const Case cases[] = {
      {"[::1]:5353", "::1", "5353"},
      {"9.9.9.9", "9.9.9.9", "53"},
      {"dns.example:853", "dns.example", "853"},
      {"[2001:db8::1]", "2001:db8::1", "53"},
  };
  for (const Case& c : cases) {
    Result<Endpoint> got = splitEndpoint(c.address, "53");
    ASSERT_TRUE(got.has_value()) << c.address << ": " << got.error().Text();
    EXPECT_EQ(got->host, c.host) << c.address;
    EXPECT_EQ(got->port, c.port) << c.address;
  }
  EXPECT_EQ(splitEndpoint("", "53").error().Text(), "boş adres");  // passed on unchanged
  EXPECT_EQ(splitEndpoint("dns.example:x", "53").error().Text(), R"(geçersiz port "x")");
}

TEST(ContextDeadlineTest, TheContextsOrNowPlusFallback) {
  const auto deadline = Clock::now() + std::chrono::seconds(7);
  auto [ctx, cancel] = WithDeadline(Context::Background(), deadline);
  EXPECT_EQ(contextDeadline(ctx, std::chrono::seconds(5)), deadline);
  // Clock readings before and after the call enclose the one taken inside it, so the two bounds
  // hold however slowly the test runs.
  const auto before = Clock::now();
  const auto got = contextDeadline(Context::Background(), std::chrono::seconds(5));
  EXPECT_GE(got, before + std::chrono::seconds(5));
  EXPECT_LE(got, Clock::now() + std::chrono::seconds(5));
  cancel();
}

TEST(PrepareQuestionTest, CopiesAndAssignsAnIdOnlyWhenZero) {
  EXPECT_EQ(prepareQuestion(nullptr).error().Text(), "boş DNS isteği");

  dns::Message q;
  ASSERT_TRUE(q.SetQuestion("www.example.", dns::type::kA));
  q.header.id = 0;
  // Ids are random: a few tries make an accidental zero practically impossible.
  bool nonzero = false;
  // Stops at the first nonzero ID; only four zeros in a row would fail the check below. Each pass
  // unpacks the wire form and compares the whole message, with the assigned ID as the sole
  // permitted difference.
  for (int i = 0; i < 4 && !nonzero; ++i) {
    Result<PreparedQuestion> p = prepareQuestion(&q);
    ASSERT_TRUE(p.has_value());
    nonzero = p->id != 0;
    Result<dns::Message> sent = dns::Message::Unpack(p->wire);
    ASSERT_TRUE(sent.has_value());
    dns::Message want = q;
    want.header.id = p->id;
    EXPECT_EQ(*sent, want);
    EXPECT_EQ(sent->Edns0(), std::nullopt);  // nothing added
  }
  EXPECT_TRUE(nonzero);
  EXPECT_EQ(q.header.id, 0);  // the caller's message is untouched

  // A nonzero ID must be kept, both in the returned field and in the packed bytes.
  q.header.id = 4242;
  Result<PreparedQuestion> p = prepareQuestion(&q);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->id, 4242);
  EXPECT_EQ(dns::Message::Unpack(p->wire)->header.id, 4242);

  dns::Message bad;
  // The DNS header has four bits for the rcode, at most 15, and BADCOOKIE is 23. Without an OPT
  // record for the upper bits packing fails, which reaches the error path of prepareQuestion.
  bad.header.rcode = dns::rcode::kBadCookie;  // needs an OPT record to be expressed
  ASSERT_TRUE(bad.AddQuestion("x.", dns::type::kA));
  Result<PreparedQuestion> failed = prepareQuestion(&bad);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Text().starts_with("DNS isteği paketlenemedi: "));
}

TEST(ValidateResponseTest, Cases) {
  dns::Message q;
  ASSERT_TRUE(q.SetQuestion("www.example.", dns::type::kA));
  q.header.id = 100;
  dns::Message a = q;
  a.header.response = true;
  dns::Message no_qr = a;
  no_qr.header.response = false;
  dns::Message other_id = a;
  other_id.header.id = 101;
  dns::Message other_question = a;
  ASSERT_TRUE(other_question.SetQuestion("other.example.", dns::type::kAAAA));
  // ID and QR flag are set again after SetQuestion, so the row that uses this message tests the
  // differing question and not a header mismatch.
  other_question.header.id = 100;
  other_question.header.response = true;

  struct Case {
    const dns::Message* query;
    const dns::Message* answer;
    std::string err;
  };
  // The null query row passes an answer with ID 101, showing that the ID comparison is skipped
  // while the checks on the answer itself still apply.
  const Case cases[] = {
      {&q, nullptr, "boş DNS yanıtı"},
      {&q, &no_qr, "upstream yanıtı QR=0"},
      {nullptr, &other_id, ""},
      {&q, &other_id, "yanıt kimliği uyuşmuyor (istek 100, yanıt 101)"},
      {&q, &other_question, ""},  // the question section is not compared
      {&q, &a, ""},
  };
  for (const Case& c : cases) {
    Status st = validateResponse(c.query, c.answer);
    EXPECT_EQ(st.has_value() ? "" : st.error().Text(), c.err);
  }
}

TEST(RcodeErrorTest, TextAndDetailThroughWrapping) {
  struct Case {
    int rcode;
    std::string text;
    bool retryable;
  };
  // Of these codes only 1, 2, 4 and 5 are retryable. NXDOMAIN is a valid answer about the name, so
  // another server is not asked. Codes without a name, even negative ones, are printed as numbers.
  const Case cases[] = {
      {0, "upstream NOERROR döndürdü", false},  {1, "upstream FORMERR döndürdü", true},
      {2, "upstream SERVFAIL döndürdü", true},  {3, "upstream NXDOMAIN döndürdü", false},
      {4, "upstream NOTIMP döndürdü", true},    {5, "upstream REFUSED döndürdü", true},
      {12, "upstream RCODE12 döndürdü", false}, {23, "upstream BADCOOKIE döndürdü", false},
      {-1, "upstream RCODE-1 döndürdü", false},
  };
  for (const Case& c : cases) {
    // The added context must not hide the typed detail: As has to find the RcodeError beneath the
    // wrapping, while the text gains the "sorgu: " prefix.
    const Error e = MakeRcodeError(c.rcode).Wrap("sorgu");
    EXPECT_EQ(e.Text(), "sorgu: " + c.text);
    ASSERT_NE(e.As<RcodeError>(), nullptr);
    EXPECT_EQ(e.As<RcodeError>()->rcode, c.rcode);
    EXPECT_EQ(RetryableRcode(c.rcode), c.retryable) << c.rcode;
  }
  EXPECT_EQ(Error("x").As<RcodeError>(), nullptr);
}

TEST(NewClientTest, DispatchesOnTheExactProtocol) {
  config::ServerConfig s{"id1", "Sunucu", "udp", "9.9.9.9", {}, true};
  EXPECT_TRUE(NewClient(s).has_value());

  // Protocol matching is case-sensitive, and an empty protocol has no default.
  s.protocol = "UDP";
  EXPECT_EQ(NewClient(s).error().Text(), R"(desteklenmeyen protokol: "UDP")");
  s.protocol = "";
  EXPECT_EQ(NewClient(s).error().Text(), R"(desteklenmeyen protokol: "")");

  s.protocol = "udp";
  s.address = "dns.example";
  // A host name without bootstrap addresses is refused when the client is created, not at its
  // first query, and the message names the server.
  EXPECT_EQ(NewClient(s).error().Text(),
            R"(UDP "Sunucu": "dns.example" için bootstrap IP gerekli)");
  s.bootstrap = {"1.1.1.1"};
  EXPECT_TRUE(NewClient(s).has_value());
  // The bootstrap list is still set here, so the bad port is the only reason left to fail.
  s.address = "dns.example:x";
  EXPECT_EQ(NewClient(s).error().Text(), R"(geçersiz port "x")");
}

}  // namespace
}  // namespace movra::upstream
