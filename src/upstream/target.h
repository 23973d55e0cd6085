// Connection targets with their parsed address, for the transports that open TCP connections.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace movra::upstream {

struct Target {
  std::string text;  // "address:port", as endpointTargets gives it
  boost::asio::ip::address address;
  uint16_t port = 0;
};

// Parses the texts of endpointTargets; an unparsable one: "geçersiz hedef: %q".
Result<std::vector<Target>> parseTargets(std::vector<std::string> texts);

}  // namespace movra::upstream
