// The quick path's reading of a UDP query and its locally made answers, apart from the server
// so that the fuzz target can hold them against the full decoder.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dns/message.h"

namespace movra::dnsserver {

// A query as the quick path takes it: QUERY, one question whose name has only letters, digits,
// hyphens and underscores, no answer or authority records, and at most an OPT record (version
// 0) with well-formed options. Anything else goes the full way.
struct quickQuery {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::string_view question;  // name, type and class as they came
  uint16_t qtype = 0;
  uint16_t qclass = 0;
  bool has_opt = false;
  uint16_t udp_size = 0;
  bool do_bit = false;
  bool uncacheable_option = false;  // client subnet or cookie
  std::array<char, 256> name{};     // presentation form
  size_t name_size = 0;
};

// The UDP payload size our own OPT records offer, and such a record's size in wire form.
inline constexpr uint16_t kUdpPayloadSize = dns::kOwnUdpPayloadSize;
inline constexpr size_t kOptSize = dns::kOwnOptSize;

// The query in w as the quick path takes it, into q (whose question views w); false when it
// must go the full way.
bool parseQuick(std::string_view w, quickQuery& q);

// emptyResponse of the query, packed.
void emptyAnswer(const quickQuery& q, uint16_t rcode, std::string& out);

// Appends our own OPT record for the query (its DO bit) to an answer in wire form that has
// none, counting it in the additional section.
void appendOpt(const quickQuery& q, std::string& answer);

}  // namespace movra::dnsserver
