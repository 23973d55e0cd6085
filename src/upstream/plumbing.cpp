/*
 * Holds the steps around an exchange that do not depend on the transport. Before connecting, an
 * address is split into host and port and turned into numeric targets. A query is then packed with
 * the ID it will carry, and the resulting PreparedQuestion is later passed back so that the answer
 * can be checked against that ID and the original question. Both validation overloads end in
 * checkAnswer and differ only in where the expected ID comes from.
 */
#include "upstream/plumbing.h"

#include <optional>
#include <span>

#include "base/format.h"
#include "base/net.h"
#include "base/unicode.h"
#include "config/validate.h"
#include "dns/types.h"
#include "upstream/client.h"

namespace movra::upstream {

namespace {

std::string_view StripBrackets(std::string_view s) {
  // Strips repeated and unpaired brackets too: "[[::1]" becomes "::1".
  while (!s.empty() && s.front() == '[') {
    s.remove_prefix(1);
  }
  while (!s.empty() && s.back() == ']') {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

const Error& ErrTimeout() {
  static const Error e("i/o timeout");
  return e;
}

Result<std::vector<std::string>> endpointTargets(std::string_view host, std::string_view port,
                                                 const std::vector<std::string>& bootstrap) {
  host = StripBrackets(host);
  // An IP literal wins over the bootstrap list, which is then not even parsed.
  if (std::optional<net::IPAddress> ip = net::ParseIP(host)) {
    return std::vector<std::string>{net::JoinHostPort(ip->ToString(), port)};
  }
  if (bootstrap.empty()) {
    return Fail(Errorf("%q için bootstrap IP gerekli", host));
  }
  std::vector<std::string> targets;
  targets.reserve(bootstrap.size());
  for (const std::string& entry : bootstrap) {
    // One invalid entry fails the whole list, even when the others are good. Surrounding space and
    // brackets are accepted.
    std::optional<net::IPAddress> ip = net::ParseIP(StripBrackets(unicode::TrimSpace(entry)));
    if (!ip) {
      return Fail(Errorf("geçersiz bootstrap IP: %q", entry));
    }
    targets.push_back(net::JoinHostPort(ip->ToString(), port));
  }
  return targets;
}

Result<Endpoint> splitEndpoint(std::string_view address, std::string_view default_port) {
  Result<net::HostPort> hp = config::SplitHostPortDefault(address, default_port);
  if (!hp) {
    return Fail(hp.error());
  }
  return Endpoint{std::string(StripBrackets(hp->host)), std::move(hp->port)};
}

Clock::time_point contextDeadline(const Context& ctx, Clock::duration fallback) {
  // A context deadline is used as it is, even if it is later than the fallback or already past.
  if (std::optional<Clock::time_point> d = ctx.Deadline()) {
    return *d;
  }
  return Clock::now() + fallback;
}

Result<PreparedQuestion> prepareQuestion(const dns::Message* query) {
  if (query == nullptr) {
    return Fail("boş DNS isteği");
  }
  PreparedQuestion out;
  out.query = query;
  // A header ID of 0 counts as unset and gets a new one; any other value is sent unchanged.
  out.id = query->header.id != 0 ? query->header.id : dns::NewId();
  if (Status st = query->PackTo(out.wire); !st) {
    return Fail(Errorf("DNS isteği paketlenemedi: %w", st.error()));
  }
  // The ID leads the wire form: set there, the caller's message needs no copy.
  out.wire[0] = static_cast<char>(out.id >> 8);
  // Network byte order: ID 0x1234 is written as 0x12, then 0x34.
  out.wire[1] = static_cast<char>(out.id & 0xff);
  return out;
}

namespace {

// "www.test. A IN", the first of several with how many follow, or "soru yok".
std::string describeQuestions(const dns::Message& m) {
  const std::span<const dns::Record> qs = m.Questions();
  if (qs.empty()) {
    return "soru yok";
  }
  std::string out = Sprintf("%s %s %s", m.Owner(qs[0]).ToString(), dns::TypeToString(qs[0].type),
                            dns::ClassToString(qs[0].klass));
  if (qs.size() > 1) {
    // With three questions the text names the first and adds " ve 2 soru daha".
    out += Sprintf(" ve %d soru daha", qs.size() - 1);
  }
  return out;
}

// Questions are compared by position, so the same ones in another order do not match. Two empty
// sections do match.
bool sameQuestions(const dns::Message& query, const dns::Message& answer) {
  const std::span<const dns::Record> qs = query.Questions();
  const std::span<const dns::Record> as = answer.Questions();
  if (qs.size() != as.size()) {
    return false;
  }
  for (size_t i = 0; i < qs.size(); ++i) {
    // NameView equality folds ASCII letters only, so a 0x20-randomised name still matches.
    if (qs[i].type != as[i].type || qs[i].klass != as[i].klass ||
        !(query.Owner(qs[i]) == answer.Owner(as[i]))) {
      return false;
    }
  }
  return true;
}

// Servers may leave the question out when they refuse a message they could not or would not
// parse. Such an answer carries nothing to cache, and the pool refuses its code in any case.
bool bareRefusal(const dns::Message& answer) {
  // Any answer or authority record disqualifies the reply, because without a question nothing ties
  // such records to the query.
  if (!RetryableRcode(answer.header.rcode) || !answer.Answers().empty() ||
      !answer.Authority().empty()) {
    return false;
  }
  const std::span<const dns::Record> extra = answer.Additional();
  // A lone OPT is tolerated since it carries EDNS data about the message, not data about a name.
  return extra.empty() || (extra.size() == 1 && extra[0].type == dns::type::kOPT);
}

// The order decides which error is reported: a missing answer, then QR, then the ID, and the
// question last. A mismatched ID is therefore reported even when the question is wrong as well.
Status checkAnswer(const std::optional<uint16_t>& query_id, const dns::Message* query,
                   const dns::Message* answer) {
  if (answer == nullptr) {
    return Fail("boş DNS yanıtı");
  }
  if (!answer->header.response) {
    return Fail("upstream yanıtı QR=0");
  }
  if (!query_id) {
    return Ok();
  }
  if (*query_id != answer->header.id) {
    return Fail(
        Errorf("yanıt kimliği uyuşmuyor (istek %d, yanıt %d)", *query_id, answer->header.id));
  }
  // The bare refusal is considered only when the answer has no question at all; a refusal
  // repeating a different question is still a mismatch.
  if (query == nullptr || sameQuestions(*query, *answer) ||
      (answer->Questions().empty() && bareRefusal(*answer))) {
    return Ok();
  }
  return Fail(ErrQuestionMismatch().WithText(Sprintf("yanıt sorusu uyuşmuyor (istek %s, yanıt %s)",
                                                     describeQuestions(*query),
                                                     describeQuestions(*answer))));
}

}  // namespace

Status validateResponse(const dns::Message* query, const dns::Message* answer) {
  // Without a query there is no expected ID, so only the answer's presence and its QR bit are
  // checked.
  return checkAnswer(query == nullptr ? std::nullopt : std::optional<uint16_t>(query->header.id),
                     query, answer);
}

Status validateResponse(const PreparedQuestion& sent, const dns::Message* answer) {
  // Uses the ID that was sent, which differs from the one in sent.query when prepareQuestion
  // replaced a 0.
  return checkAnswer(sent.id, sent.query, answer);
}

}  // namespace movra::upstream
