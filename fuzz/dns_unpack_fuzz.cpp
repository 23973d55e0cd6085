// Any bytes as a DNS message: Unpack must never crash, and whatever it accepts packs into
// bytes that unpack to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dns/message.h"

namespace {

void Check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = movra::dns::Message::Unpack(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) {
    return 0;
  }
  auto packed = m->Pack();
  Check(packed.has_value());
  auto again = movra::dns::Message::Unpack(*packed);
  Check(again.has_value() && *again == *m);
  // Truncation to the smallest size keeps the message valid.
  movra::dns::Message t = *m;
  if (t.Truncate(0)) {
    auto small = t.Pack();
    Check(small.has_value());
    Check(movra::dns::Message::Unpack(*small).has_value());
  }
  return 0;
}
