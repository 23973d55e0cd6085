/*
 * Reads simple UDP queries straight from their wire bytes and writes record-less replies without
 * building a full message. parseQuick fills a quickQuery front to back and returns false at the
 * first thing it does not take, so q is meaningful only after true. Its question view points into
 * the caller's buffer, which must outlive q. emptyAnswer copies that view back out and lets
 * appendOpt add the OPT record.
 */
#include "dnsserver/quick.h"

#include "dns/message.h"

namespace movra::dnsserver {

namespace {

uint16_t wire16(std::string_view b, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(b[at]) << 8) |
                               static_cast<uint8_t>(b[at + 1]));
}

void append16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

bool nameByte(uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

bool parseQuick(std::string_view w, quickQuery& q) {
  if (w.size() < dns::kHeaderSize) {
    return false;
  }
  q.id = wire16(w, 0);
  q.flags = wire16(w, 2);
  // The mask covers the response bit and the four opcode bits, so a response or an opcode other
  // than QUERY is turned away here.
  if ((q.flags & 0xf800) != 0 || wire16(w, 4) != 1 || wire16(w, 6) != 0 || wire16(w, 8) != 0 ||
      wire16(w, 10) > 1) {
    return false;
  }
  size_t at = dns::kHeaderSize;
  q.name_size = 0;
  for (;;) {
    if (at >= w.size()) {
      return false;
    }
    const auto len = static_cast<uint8_t>(w[at]);
    if (len == 0) {
      ++at;
      break;
    }
    // A length above 63 also covers compression pointers. The last test leaves room for the root
    // byte within the 255-byte name limit, so at most 254 characters reach q.name, which holds
    // 256.
    if (len > 63 || at + 1 + len > w.size() || at + 1 + len - dns::kHeaderSize >= 255) {
      return false;
    }
    for (size_t i = at + 1; i <= at + len; ++i) {
      if (!nameByte(static_cast<uint8_t>(w[i]))) {
        return false;
      }
      q.name[q.name_size++] = w[i];
    }
    q.name[q.name_size++] = '.';
    at += 1 + len;
  }
  if (q.name_size == 0) {
    q.name[q.name_size++] = '.';
  }
  if (at + 4 > w.size()) {
    return false;
  }
  q.qtype = wire16(w, at);
  q.qclass = wire16(w, at + 2);
  q.question = w.substr(dns::kHeaderSize, at + 4 - dns::kHeaderSize);
  at += 4;
  q.has_opt = wire16(w, 10) == 1;
  if (!q.has_opt) {
    return true;
  }
  // OPT: root owner, type, UDP size, extended rcode, version, flags, data length.
  if (at + 11 > w.size() || w[at] != 0 || wire16(w, at + 1) != dns::type::kOPT || w[at + 5] != 0 ||
      w[at + 6] != 0) {
    return false;
  }
  q.udp_size = wire16(w, at + 3);
  q.do_bit = (wire16(w, at + 7) & 0x8000) != 0;
  const size_t end = at + 11 + wire16(w, at + 9);
  if (end > w.size()) {
    return false;
  }
  for (at += 11; at < end;) {
    if (at + 4 > end) {
      return false;
    }
    const uint16_t code = wire16(w, at);
    at += 4 + size_t{wire16(w, at + 2)};
    if (at > end) {
      return false;
    }
    if (code == dns::edns::kClientSubnet || code == dns::edns::kCookie) {
      q.uncacheable_option = true;
    }
  }
  return true;
}

void emptyAnswer(const quickQuery& q, uint16_t rcode, std::string& out) {
  constexpr uint16_t kRD = 0x0100, kCD = 0x0010, kQR = 0x8000, kRA = 0x0080;
  out.clear();
  append16(out, q.id);
  // A query with flags 0x0100 answered with rcode 3 gets 0x8183: QR, RD and RA plus the code.
  append16(out, static_cast<uint16_t>(kQR | (q.flags & (kRD | kCD)) | kRA | (rcode & 0x0f)));
  append16(out, 1);
  append16(out, 0);
  append16(out, 0);
  append16(out, 0);  // the OPT record below counts itself
  out.append(q.question);
  if (q.has_opt) {
    appendOpt(q, out);
  }
}

void appendOpt(const quickQuery& q, std::string& answer) { dns::AppendOwnOpt(answer, q.do_bit); }

}  // namespace movra::dnsserver
