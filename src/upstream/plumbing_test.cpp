/*
 * Tests for the helpers that sit between a server's configuration and its DNS exchanges, most of
 * them table-driven. They follow a query's path: an address becomes dial targets, a question is
 * packed with an id, and the reply is checked against what was asked before an rcode is judged.
 * The last test covers the factory that builds a client from a server configuration. Error texts
 * are mostly compared whole, so rewording a Turkish message breaks cases here.
 */
#include "upstream/plumbing.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "upstream/client.h"

namespace movra::upstream {
namespace {

// IP literals come back in canonical form with the port added: lower case, zeros compressed, IPv6
// in brackets, an IPv4-mapped address reduced to plain IPv4. A host name yields one target per
// bootstrap address, in the given order and with duplicates kept. One invalid bootstrap entry
// fails the whole call, even after a valid one.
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
      // ASSERT stops the test before the next line dereferences a result that holds an error.
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
}

// The brackets only separate an IPv6 host from its port, so they are dropped from the host.
// "[2001:db8::1]" names no port and gets the default, 53.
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
  // The deadline (7 s) and the fallback (5 s) differ, so using the wrong one shows up as a failed
  // comparison.
  const auto deadline = Clock::now() + std::chrono::seconds(7);
  auto [ctx, cancel] = WithDeadline(Context::Background(), deadline);
  EXPECT_EQ(contextDeadline(ctx, std::chrono::seconds(5)), deadline);
  const auto before = Clock::now();
  const auto got = contextDeadline(Context::Background(), std::chrono::seconds(5));
  // The exact instant read inside the call is unknown, so the result is bracketed: it must lie 5 s
  // after some moment between the two clock reads.
  EXPECT_GE(got, before + std::chrono::seconds(5));
  EXPECT_LE(got, Clock::now() + std::chrono::seconds(5));
  cancel();
}

// The packed bytes are unpacked again, so the checks cover what would be sent and not just the
// returned id.
TEST(PrepareQuestionTest, CopiesAndAssignsAnIdOnlyWhenZero) {
  EXPECT_EQ(prepareQuestion(nullptr).error().Text(), "boş DNS isteği");

  dns::Message q;
  ASSERT_TRUE(q.SetQuestion("www.example.", dns::type::kA));
  q.header.id = 0;
  // Ids are random: a few tries make an accidental zero practically impossible.
  bool nonzero = false;
  // Stops at the first non-zero id. A single zero is a legal random draw and must not fail the
  // test, but every try still checks the packed message.
  for (int i = 0; i < 4 && !nonzero; ++i) {
    Result<PreparedQuestion> p = prepareQuestion(&q);
    ASSERT_TRUE(p.has_value());
    nonzero = p->id != 0;
    Result<dns::Message> sent = dns::Message::Unpack(p->wire);
    ASSERT_TRUE(sent.has_value());
    // Only the id is taken from the result. Equality with this copy therefore proves that the
    // other header fields and the question went out as given.
    dns::Message want = q;
    want.header.id = p->id;
    EXPECT_EQ(*sent, want);
    EXPECT_EQ(sent->Edns0(), std::nullopt);  // nothing added
  }
  EXPECT_TRUE(nonzero);
  EXPECT_EQ(q.header.id, 0);  // the caller's message is untouched

  // An id that is already set must survive both in the returned struct and in the packed bytes.
  q.header.id = 4242;
  Result<PreparedQuestion> p = prepareQuestion(&q);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->id, 4242);
  EXPECT_EQ(dns::Message::Unpack(p->wire)->header.id, 4242);

  dns::Message bad;
  // BADCOOKIE is 23, while the DNS header has four bits for the rcode and so ends at 15. Packing
  // without an OPT record has to fail.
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
  // The copy repeats the question and id of q, so with QR set it is the accepted answer. The two
  // variants below each change one field of it.
  dns::Message a = q;
  a.header.response = true;
  dns::Message no_qr = a;
  no_qr.header.response = false;
  dns::Message other_id = a;
  other_id.header.id = 101;

  struct Case {
    const dns::Message* query;
    const dns::Message* answer;
    std::string err;
  };
  // The null query row uses the answer with id 101 and still passes: without a query there is no
  // id or question to compare with.
  const Case cases[] = {
      {&q, nullptr, "boş DNS yanıtı"},
      {&q, &no_qr, "upstream yanıtı QR=0"},
      {nullptr, &other_id, ""},
      {&q, &other_id, "yanıt kimliği uyuşmuyor (istek 100, yanıt 101)"},
      {&q, &a, ""},
  };
  for (const Case& c : cases) {
    Status st = validateResponse(c.query, c.answer);
    EXPECT_EQ(st.has_value() ? "" : st.error().Text(), c.err);
  }
}

// The answer to q (same id, QR set) with its question section replaced by questions (name, type,
// class), then rcode and the records of extra added.
struct Q {
  std::string name;
  // Type and class default to A and IN, so a case that differs only in the name can be written as
  // {"evil.test."}.
  uint16_t type = dns::type::kA;
  uint16_t klass = dns::cls::kIN;
};
dns::Message AnswerWith(const dns::Message& q, const std::vector<Q>& questions, uint16_t rcode,
                        const std::vector<std::pair<dns::Section, uint16_t>>& extra = {}) {
  dns::Message a;
  a.header = q.header;
  a.header.response = true;
  a.header.rcode = rcode;
  for (const Q& x : questions) {
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // function that returns a message.
    EXPECT_TRUE(a.AddQuestion(x.name, x.type, x.klass)) << x.name;
  }
  for (const auto& [section, type] : extra) {
    if (type == dns::type::kOPT) {
      // OPT goes through its own setter, so the section given in the pair has no effect for it.
      a.SetEdns0(1232, false);
    } else {
      EXPECT_TRUE(a.AddRecord(section, "victim.test.", type, dns::cls::kIN, 60,
                              dns::ARdata({192, 0, 2, 66})));
    }
  }
  return a;
}

// An answer must carry the one question that was asked, in any letter case. The accepted
// exceptions here have no question, no records besides OPT, and the rcode FORMERR, NOTIMP or
// REFUSED. The same empty reply with NOERROR or NXDOMAIN is rejected, and so is REFUSED once it
// carries an A record.
TEST(ValidateResponseTest, AnswerMustRepeatTheQuestionAsked) {
  dns::Message q;
  ASSERT_TRUE(q.SetQuestion("victim.test.", dns::type::kA));
  q.header.id = 300;
  dns::Message none;  // a query without a question
  none.header.id = 300;
  using dns::Section;
  constexpr uint16_t kA = dns::type::kA;
  constexpr uint16_t kOPT = dns::type::kOPT;
  struct Case {
    std::string name;
    const dns::Message* query;
    dns::Message answer;
    std::string err;  // empty: accepted
  };
  // The asked side is the same in most rejected cases, so each row appends only the answered side.
  // The last row spells out its whole text because its query has no question.
  const std::string mismatch = "yanıt sorusu uyuşmuyor (istek victim.test. A IN, yanıt ";
  const std::vector<Case> cases = {
      {"the same question", &q, AnswerWith(q, {{"victim.test."}}, 0, {{Section::kAnswer, kA}}), ""},
      {"letter case randomised by the upstream", &q,
       AnswerWith(q, {{"ViCtIm.TeSt."}}, 0, {{Section::kAnswer, kA}}), ""},
      {"another name", &q, AnswerWith(q, {{"evil.test."}}, 0, {{Section::kAnswer, kA}}),
       mismatch + "evil.test. A IN)"},
      {"a name one label longer", &q, AnswerWith(q, {{"a.victim.test."}}, 0),
       mismatch + "a.victim.test. A IN)"},
      {"another type", &q, AnswerWith(q, {{"victim.test.", dns::type::kAAAA}}, 0),
       mismatch + "victim.test. AAAA IN)"},
      {"another class", &q, AnswerWith(q, {{"victim.test.", kA, dns::cls::kCH}}, 0),
       mismatch + "victim.test. A CH)"},
      {"two questions", &q, AnswerWith(q, {{"victim.test."}, {"evil.test."}}, 0),
       mismatch + "victim.test. A IN ve 1 soru daha)"},
      {"no question, with records", &q, AnswerWith(q, {}, 0, {{Section::kAnswer, kA}}),
       mismatch + "soru yok)"},
      {"no question, NOERROR without records", &q, AnswerWith(q, {}, 0), mismatch + "soru yok)"},
      {"no question, NXDOMAIN without records", &q, AnswerWith(q, {}, dns::rcode::kNXDomain),
       mismatch + "soru yok)"},
      {"no question, SERVFAIL with an authority record", &q,
       AnswerWith(q, {}, dns::rcode::kServFail, {{Section::kAuthority, kA}}),
       mismatch + "soru yok)"},
      {"no question, REFUSED with an additional record", &q,
       AnswerWith(q, {}, dns::rcode::kRefused, {{Section::kAdditional, kA}}),
       mismatch + "soru yok)"},
      {"no question, bare FORMERR", &q, AnswerWith(q, {}, dns::rcode::kFormErr), ""},
      {"no question, NOTIMP with an OPT record", &q,
       AnswerWith(q, {}, dns::rcode::kNotImp, {{Section::kAdditional, kOPT}}), ""},
      {"no question, bare REFUSED", &q, AnswerWith(q, {}, dns::rcode::kRefused), ""},
      {"no question asked, none answered", &none, AnswerWith(none, {}, 0), ""},
      {"no question asked, one answered", &none, AnswerWith(none, {{"evil.test."}}, 0),
       "yanıt sorusu uyuşmuyor (istek soru yok, yanıt evil.test. A IN)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = validateResponse(c.query, &c.answer);
    if (c.err.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(), c.err);
      // The kind of error matters besides its text: the pool looks for this same error to log a
      // mismatch once per server.
      EXPECT_TRUE(st.error().Is(ErrQuestionMismatch()));
    }
  }
}

TEST(ValidateResponseTest, NamesFoldAsciiLettersOnly) {
  // "é" (C3 A9) and "É" (C3 89) differ outside ASCII: DNS does not fold them.
  dns::Message q;
  // The escapes are decimal: 195 is C3 and 169 is A9.
  ASSERT_TRUE(q.SetQuestion("\\195\\169.test.", dns::type::kA));
  // 137 is 89 in hex, exactly 0x20 below A9. A comparison that ignored that bit in every byte
  // would wrongly accept this name.
  dns::Message upper = AnswerWith(q, {{"\\195\\137.TEST."}}, 0);
  EXPECT_FALSE(validateResponse(&q, &upper).has_value());
  // The counterpart of the case above: only the ASCII label changes case, so the refusal there
  // comes from the escaped byte alone.
  dns::Message folded = AnswerWith(q, {{"\\195\\169.TEST."}}, 0);
  EXPECT_TRUE(validateResponse(&q, &folded).has_value());
  // Bytes that differ by 0x20 outside the letters are not a case change either.
  ASSERT_TRUE(q.SetQuestion("a[.test.", dns::type::kA));
  // "[" is 5B and "{" is 7B. AnswerWith copies the current header of q, so the ids agree and only
  // the name can cause the refusal.
  dns::Message brace = AnswerWith(q, {{"a{.test."}}, 0);
  EXPECT_FALSE(validateResponse(&q, &brace).has_value());
}

TEST(ValidateResponseTest, PreparedQueryIsComparedWithTheIdItWentOutWith) {
  dns::Message q;
  ASSERT_TRUE(q.SetQuestion("victim.test.", dns::type::kA));
  q.header.id = 0;  // replaced by prepareQuestion
  Result<PreparedQuestion> sent = prepareQuestion(&q);
  ASSERT_TRUE(sent.has_value());
  dns::Message a = AnswerWith(q, {{"VICTIM.test."}}, 0);
  // The caller's q keeps id 0, so an answer built from it must be given the id that was really
  // sent.
  a.header.id = sent->id;
  EXPECT_TRUE(validateResponse(*sent, &a).has_value());
  dns::Message evil = AnswerWith(q, {{"evil.test."}}, 0);
  evil.header.id = sent->id;
  Status st = validateResponse(*sent, &evil);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrQuestionMismatch()));
  // The cast wraps 65535 to 0, so the new id differs from the sent one for any value.
  a.header.id = static_cast<uint16_t>(sent->id + 1);
  EXPECT_EQ(validateResponse(*sent, &a).error().Text(),
            Sprintf("yanıt kimliği uyuşmuyor (istek %d, yanıt %d)", sent->id, a.header.id));
}

// The wrapped error must still give up its RcodeError and the original number. NOERROR and
// NXDOMAIN are not retryable, since they are real answers. Codes without a name are printed as
// numbers, the negative one included.
TEST(RcodeErrorTest, TextAndDetailThroughWrapping) {
  struct Case {
    int rcode;
    std::string text;
    bool retryable;
  };
  const Case cases[] = {
      {0, "upstream NOERROR döndürdü", false},  {1, "upstream FORMERR döndürdü", true},
      {2, "upstream SERVFAIL döndürdü", true},  {3, "upstream NXDOMAIN döndürdü", false},
      {4, "upstream NOTIMP döndürdü", true},    {5, "upstream REFUSED döndürdü", true},
      {12, "upstream RCODE12 döndürdü", false}, {23, "upstream BADCOOKIE döndürdü", false},
      {-1, "upstream RCODE-1 döndürdü", false},
  };
  for (const Case& c : cases) {
    const Error e = MakeRcodeError(c.rcode).Wrap("sorgu");
    EXPECT_EQ(e.Text(), "sorgu: " + c.text);
    ASSERT_NE(e.As<RcodeError>(), nullptr);
    EXPECT_EQ(e.As<RcodeError>()->rcode, c.rcode);
    EXPECT_EQ(RetryableRcode(c.rcode), c.retryable) << c.rcode;
  }
  EXPECT_EQ(Error("x").As<RcodeError>(), nullptr);
}

// Matching is case-sensitive, and an empty protocol is refused like an unknown one. A literal
// address needs no bootstrap, but a host name does.
TEST(NewClientTest, DispatchesOnTheExactProtocol) {
  config::ServerConfig s{"id1", "Sunucu", "udp", "9.9.9.9", {}, true};
  EXPECT_TRUE(NewClient(s).has_value());

  s.protocol = "UDP";
  EXPECT_EQ(NewClient(s).error().Text(), R"(desteklenmeyen protokol: "UDP")");
  s.protocol = "";
  EXPECT_EQ(NewClient(s).error().Text(), R"(desteklenmeyen protokol: "")");

  s.protocol = "udp";
  s.address = "dns.example";
  EXPECT_EQ(NewClient(s).error().Text(),
            R"(UDP "Sunucu": "dns.example" için bootstrap IP gerekli)");
  s.bootstrap = {"1.1.1.1"};
  EXPECT_TRUE(NewClient(s).has_value());
  // The bootstrap list is still set from the previous step, so the bad port is the only reason
  // left to fail.
  s.address = "dns.example:x";
  EXPECT_EQ(NewClient(s).error().Text(), R"(geçersiz port "x")");
}

}  // namespace
}  // namespace movra::upstream
