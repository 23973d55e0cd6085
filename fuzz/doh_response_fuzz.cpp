// Any bytes as a DoH server's side of one exchange (the first byte's low bit picks HTTP/2 over
// HTTP/1.1, the second how many bytes each read takes, 0 for all at once): reading never crashes,
// an answer is always the response to the query sent, and how the bytes were cut into reads
// never turns an answer into a failure or changes it. (The reason of a failure may differ:
// nghttp2 resets the stream alone or ends the whole connection depending on how much of a bad
// frame it has seen.)
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dns/message.h"
#include "fuzz_support.h"
#include "upstream/doh_replay.h"

namespace {

using movra::fuzz::Check;
namespace dns = movra::dns;

const dns::Message& Query() {
  static const dns::Message q = [] {
    dns::Message m;
    m.header.id = 0x4242;
    m.header.recursion_desired = true;
    Check(m.AddQuestion("a.test.", dns::type::kA).has_value());
    return m;
  }();
  return q;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  const bool http2 = (data[0] & 1) != 0;
  const size_t piece = data[1];
  const std::string_view server(reinterpret_cast<const char*>(data) + 2, size - 2);
  const movra::Result<dns::Message> cut =
      movra::upstream::ReplayDoHResponse(http2, server, piece, Query());
  const movra::Result<dns::Message> whole =
      movra::upstream::ReplayDoHResponse(http2, server, 0, Query());
  Check(cut.has_value() == whole.has_value());
  if (!cut) {
    Check(!cut.error().Text().empty() && !whole.error().Text().empty());
    return 0;
  }
  Check(*cut == *whole);
  Check(cut->header.id == Query().header.id && cut->header.response);
  return 0;
}
