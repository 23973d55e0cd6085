/*
 * Turns "address:port" texts into targets, all or nothing: the first bad text ends the parse with
 * an error quoting it.
 */
#include "upstream/target.h"

#include <charconv>

#include "base/format.h"
#include "base/net.h"

namespace movra::upstream {

Result<std::vector<Target>> parseTargets(std::vector<std::string> texts) {
  std::vector<Target> targets;
  targets.reserve(texts.size());
  for (std::string& text : texts) {
    Result<net::HostPort> hp = net::SplitHostPort(text);
    boost::system::error_code ec;
    const boost::asio::ip::address addr =
        hp ? boost::asio::ip::make_address(hp->host, ec) : boost::asio::ip::address();
    uint16_t port = 0;
    const char* end = hp ? hp->port.data() + hp->port.size() : nullptr;
    // The port must be read to its end and fit 16 bits: "53x" stops early and "65536" is out of
    // range, so both are refused.
    if (!hp || ec || hp->port.empty() ||
        std::from_chars(hp->port.data(), end, port) != std::from_chars_result{end, std::errc()}) {
      return Fail(Errorf("geçersiz hedef: %q", text));
    }
    targets.push_back(Target{std::move(text), addr, port});
  }
  return targets;
}

}  // namespace movra::upstream
