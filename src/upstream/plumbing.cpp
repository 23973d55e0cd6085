#include "upstream/plumbing.h"

#include "base/format.h"
#include "base/net.h"
#include "base/unicode.h"
#include "config/validate.h"

namespace movra::upstream {

namespace {

std::string_view StripBrackets(std::string_view s) {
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
  if (std::optional<net::IPAddress> ip = net::ParseIP(host)) {
    return std::vector<std::string>{net::JoinHostPort(ip->ToString(), port)};
  }
  if (bootstrap.empty()) {
    return Fail(Errorf("%q için bootstrap IP gerekli", host));
  }
  std::vector<std::string> targets;
  targets.reserve(bootstrap.size());
  for (const std::string& entry : bootstrap) {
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
  if (std::optional<Clock::time_point> d = ctx.Deadline()) {
    return *d;
  }
  return Clock::now() + fallback;
}

Result<PreparedQuestion> prepareQuestion(const dns::Message* query) {
  if (query == nullptr) {
    return Fail("boş DNS isteği");
  }
  PreparedQuestion out{*query, {}};
  if (out.message.header.id == 0) {
    out.message.header.id = dns::NewId();
  }
  if (Status st = out.message.PackTo(out.wire); !st) {
    return Fail(Errorf("DNS isteği paketlenemedi: %w", st.error()));
  }
  return out;
}

Status validateResponse(const dns::Message* query, const dns::Message* answer) {
  if (answer == nullptr) {
    return Fail("boş DNS yanıtı");
  }
  if (!answer->header.response) {
    return Fail("upstream yanıtı QR=0");
  }
  if (query == nullptr) {
    return Ok();
  }
  if (query->header.id != answer->header.id) {
    return Fail(Errorf("yanıt kimliği uyuşmuyor (istek %d, yanıt %d)", query->header.id,
                       answer->header.id));
  }
  return Ok();
}

}  // namespace movra::upstream
