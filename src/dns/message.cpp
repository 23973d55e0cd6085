#include "dns/message.h"

#include <algorithm>
#include <random>

#include "platform/platform.h"

namespace movra::dns {

// Each error kind is a single object created on first use, so callers can recognise it with Is(),
// as ReadRdata does for this one.
const Error& ErrShortMessage() {
  static const Error e("dns: message too short");
  return e;
}
const Error& ErrBadPointer() {
  static const Error e("dns: bad compression pointer");
  return e;
}
const Error& ErrBadCounts() {
  static const Error e("dns: record counts exceed the message");
  return e;
}
const Error& ErrBadRdata() {
  static const Error e("dns: bad record data");
  return e;
}
const Error& ErrMessageTooLarge() {
  static const Error e("dns: message exceeds 65535 bytes");
  return e;
}
const Error& ErrNoOpt() {
  static const Error e("dns: extended rcode without an OPT record");
  return e;
}

namespace {

// Record data layouts: N name, S character string, T character strings to the end, O EDNS
// options to the end, R any bytes to the end, a digit that many fixed bytes. Types without a
// layout are kept as opaque bytes. The names of these types are decompressed on unpack
// (RFC 1035 and RFC 3597 section 4). Empty data of class ANY or NONE is an RFC 2136 update
// prerequisite or deletion, valid for every type.
std::string_view Layout(uint16_t type, uint16_t klass, size_t rdlength) {
  // With no data there is nothing to lay out. Without this exit an update that deletes, say, an MX
  // record would fail for lacking its preference and name.
  if (rdlength == 0 && (klass == cls::kANY || klass == cls::kNONE)) {
    return {};
  }
  switch (type) {
    case 1:  // A: an address in IN, a name and a 16-bit address in CHAOS, unknown elsewhere
      return klass == cls::kIN ? "4" : klass == cls::kCH ? "N2" : "";
    case 2:   // NS
    case 3:   // MD
    case 4:   // MF
    case 5:   // CNAME
    case 7:   // MB
    case 8:   // MG
    case 9:   // MR
    case 12:  // PTR
    case 39:  // DNAME
      return "N";
    case 6:
      // Two names followed by 9 + 9 + 2 = 20 fixed bytes, the five 32-bit SOA numbers. A digit
      // covers at most 9 bytes, so longer fields are split.
      return "NN992";  // SOA
    case 14:           // MINFO
    case 17:           // RP
      return "NN";
    case 15:  // MX
    case 18:  // AFSDB
    case 21:  // RT
      return "2N";
    case 16:
      return "T";  // TXT
    case 24:
      // 9 + 9 = 18 fixed bytes, the signer's name, then the signature up to the end of the data.
      return "99NR";  // SIG
    case 26:
      return "2NN";  // PX
    case 28:
      // 9 + 7 = 16 bytes, the length of an IPv6 address.
      return klass == cls::kIN ? "97" : "";  // AAAA
    case 30:
      return "NR";  // NXT
    case 33:
      return "6N";  // SRV
    case 35:
      return "4SSSN";  // NAPTR
    case 41:
      return "O";  // OPT
    default:
      return {};
  }
}

// Only the RFC 1035 types may have their data names compressed when sending (RFC 3597).
bool CompressRdata(uint16_t type) {
  return (type >= 2 && type <= 9) || type == 12 || type == 14 || type == 15;
}

uint16_t Get16(std::string_view b, size_t i) {
  // The casts to uint8_t stop bytes of 0x80 and above from being sign-extended. Callers make sure
  // that i + 1 is inside b.
  return static_cast<uint16_t>((static_cast<uint8_t>(b[i]) << 8) | static_cast<uint8_t>(b[i + 1]));
}
uint32_t Get32(std::string_view b, size_t i) {
  return (uint32_t{Get16(b, i)} << 16) | Get16(b, i + 2);
}
void Put16(std::string& out, uint16_t v) {
  const char b[2] = {static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(b, 2);
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v));
}
// Overwrites two bytes that already exist. PackImpl uses it to fill in a length that is known just
// after the data has been written.
void Set16(std::string& out, size_t i, uint16_t v) {
  out[i] = static_cast<char>(v >> 8);
  out[i + 1] = static_cast<char>(v);
}

// Reads the possibly compressed name at pos (its first labels end before limit), appending its
// uncompressed wire form to arena. Each pointer must point before every byte of the name read
// so far, which rules out loops and forward pointers; pointers into the header are refused.
Status ReadName(std::string_view msg, size_t& pos, size_t limit, std::string& arena) {
  // segment_start is where the current run of labels began, and each pointer must lead to before
  // it. length counts the expanded name across jumps, and jumped records that pos is already
  // final.
  size_t p = pos;
  size_t segment_start = pos;
  size_t length = 0;
  bool jumped = false;
  while (true) {
    if (p >= limit) {
      return Fail(ErrShortMessage());
    }
    const auto len = static_cast<uint8_t>(msg[p]);
    if (len == 0) {
      arena.push_back('\0');
      // Without a jump the name ends after its zero byte; after one, pos was set at the first
      // pointer and must stay there.
      if (!jumped) {
        pos = p + 1;
      }
      return Ok();
    }
    if ((len & 0xc0) == 0xc0) {
      if (p + 1 >= limit) {
        return Fail(ErrShortMessage());
      }
      // The low 14 bits hold the offset: bytes c0 0c give 12, the first byte after the header. The
      // target must lie before the current segment, so successive targets keep decreasing and the
      // loop ends.
      const size_t target = Get16(msg, p) & 0x3fff;
      if (target >= segment_start || target < kHeaderSize) {
        return Fail(ErrBadPointer());
      }
      // In the caller's data the name ends with its first pointer, two bytes long; what follows
      // the jump belongs to another place.
      if (!jumped) {
        pos = p + 2;
        jumped = true;
      }
      p = segment_start = target;
      // The caller's limit bounds just the first segment. After a jump the labels lie elsewhere,
      // so the end of the message applies.
      limit = msg.size();
      continue;
    }
    if (len > kMaxLabelLength) {
      return Fail(ErrBadName());  // the reserved 0x40 and 0x80 label types
    }
    length += 1 + len;
    // The extra 1 is for the closing zero byte, so the limit covers the whole wire form of the
    // name.
    if (length + 1 > kMaxNameLength) {
      return Fail(ErrNameTooLong());
    }
    if (p + 1 + len > limit) {
      return Fail(ErrShortMessage());
    }
    // The length byte is copied along with the label, which keeps the arena in wire form.
    arena.append(msg.data() + p, 1 + len);
    p += 1 + len;
  }
}

// Copies record data of the given layout from msg[pos, end) into arena, decompressing names.
Status ReadRdata(std::string_view msg, size_t pos, size_t end, std::string_view layout,
                 std::string& arena) {
  const size_t start = arena.size();
  // The subtraction is safe from wrapping because pos does not pass end, whereas pos + n might
  // exceed it.
  const auto copy = [&](size_t n) -> Status {
    if (end - pos < n) {
      return Fail(ErrBadRdata());
    }
    arena.append(msg.data() + pos, n);
    pos += n;
    return Ok();
  };
  const auto char_string = [&]() -> Status {
    if (pos >= end) {
      return Fail(ErrBadRdata());
    }
    // The length byte itself is part of the copy, so a string of length 3 takes 4 bytes.
    return copy(1 + static_cast<uint8_t>(msg[pos]));
  };
  for (const char c : layout) {
    Status st;
    switch (c) {
      case 'N':
        st = ReadName(msg, pos, end, arena);
        break;
      case 'S':
        st = char_string();
        break;
      case 'T':
        // Empty data passes with no iteration, so a TXT record without strings is accepted.
        while (st && pos < end) {
          st = char_string();
        }
        break;
      case 'O':
        while (st && pos < end) {
          if (end - pos < 4) {
            return Fail(ErrBadRdata());
          }
          // An option is a 2-byte code, a 2-byte length and its data. Copying header and data
          // together lets the bounds check in copy cover both.
          st = copy(4 + size_t{Get16(msg, pos + 2)});
        }
        break;
      case 'R':
        st = copy(end - pos);
        break;
      default:
        st = copy(static_cast<size_t>(c - '0'));
    }
    if (!st) {
      // A name cut off by the end of the data is a fault of this record, not of the message
      // length, so it is reported as bad data. Other name errors pass through unchanged.
      return Fail(st.error().Is(ErrShortMessage()) ? ErrBadRdata() : st.error());
    }
  }
  // Leftover bytes mean that the data does not match its type's layout.
  if (pos != end) {
    return Fail(ErrBadRdata());
  }
  // Decompression can make data longer than it was on the wire, so the limit is checked again on
  // the expanded form.
  if (arena.size() - start > kMaxMessageSize) {
    return Fail(ErrBadRdata());
  }
  return Ok();
}

// Checks uncompressed record data against its type's layout.
Status CheckRdata(uint16_t type, uint16_t klass, std::string_view rdata) {
  const std::string_view layout = Layout(type, klass, rdata.size());
  if (rdata.size() > kMaxMessageSize) {
    return Fail(ErrBadRdata());
  }
  if (layout.empty()) {
    return Ok();
  }
  // The reader doubles as the checker, so data set by callers meets the same layout rules as data
  // received; the expanded copy is thrown away.
  std::string scratch;
  return ReadRdata(rdata, 0, rdata.size(), layout, scratch);
}

// Once the table is full, later names can still match the stored entries but are not remembered
// themselves. The message stays correct and just compresses less.
constexpr size_t kMaxCompressionEntries = 128;

// Name compression for pack: remembers where name suffixes were written (offsets below 0x4000)
// with a hash of each suffix, in a fixed table on the stack. Matching is exact, letter case
// included, so that unpacking a packed message gives back the very same names.
class Compressor {
 public:
  explicit Compressor(std::string& out) : out_(out) {}

  void WriteName(std::string_view wire, bool compress) {
    // A wire name of one byte is the root. A pointer would take two bytes, so it is written
    // directly.
    if (wire.size() == 1) {
      out_.push_back('\0');
      return;
    }
    std::array<uint8_t, 128> starts;  // a 255-byte name has at most 127 labels
    std::array<uint32_t, 128> hashes;
    size_t n = 0;
    for (size_t i = 0; wire[i] != 0; i += 1 + static_cast<uint8_t>(wire[i])) {
      starts[n++] = static_cast<uint8_t>(i);
    }
    uint32_t h = 0;
    // Hashes are built from the last label to the first, so hashes[k] covers the whole suffix
    // starting at label k and each suffix costs one extra step. For a.b.c the order is c, b.c,
    // a.b.c.
    for (size_t k = n; k-- > 0;) {
      const size_t len = static_cast<uint8_t>(wire[starts[k]]);
      uint32_t lh = 2166136261u;
      // The length byte is hashed with the label, so the loop runs through starts[k] + len
      // inclusive.
      for (size_t j = starts[k]; j <= starts[k] + len; ++j) {
        lh = (lh ^ static_cast<uint8_t>(wire[j])) * 16777619u;
      }
      h = (h * 31 + lh) ^ (h >> 15);
      hashes[k] = h;
    }
    size_t match_label = n;
    uint16_t match_offset = 0;
    if (compress) {
      // Starts with the whole name and drops leading labels, so the first hit is the longest
      // suffix already written. Equal hashes are confirmed by EqualAt, since a collision would
      // otherwise point to a different name.
      for (size_t k = 0; k < n && match_label == n; ++k) {
        for (size_t e = 0; e < size_; ++e) {
          if (entries_[e].hash == hashes[k] &&
              EqualAt(entries_[e].offset, wire.substr(starts[k]))) {
            match_label = k;
            match_offset = entries_[e].offset;
            break;
          }
        }
      }
    }
    for (size_t k = 0; k < match_label; ++k) {
      // A pointer has 14 bits for the offset, so a suffix starting at 0x4000 or later cannot be a
      // target.
      if (out_.size() < 0x4000 && size_ < kMaxCompressionEntries) {
        entries_[size_++] = Entry{hashes[k], static_cast<uint16_t>(out_.size())};
      }
      out_.append(wire.data() + starts[k], 1 + static_cast<uint8_t>(wire[starts[k]]));
    }
    // A matched suffix becomes a pointer that also ends the name, so no zero byte follows. With
    // b.c stored at 12, a.b.c is written as label a and then c0 0c.
    if (match_label < n) {
      Put16(out_, static_cast<uint16_t>(0xc000 | match_offset));
    } else {
      out_.push_back('\0');
    }
  }

 private:
  struct Entry {
    uint32_t hash;
    uint16_t offset;
  };

  // Whether the name written at offset (following our own pointers) equals wire.
  bool EqualAt(size_t offset, std::string_view wire) const {
    size_t i = 0;
    while (true) {
      auto len = static_cast<uint8_t>(out_[offset]);
      // Earlier names may themselves end in a pointer. Each was written after its target, so
      // following them leads backwards and ends.
      if ((len & 0xc0) == 0xc0) {
        offset = Get16(out_, offset) & 0x3fff;
        continue;
      }
      if (len != static_cast<uint8_t>(wire[i])) {
        return false;
      }
      if (len == 0) {
        return true;
      }
      // Compares bytes exactly; the lengths were found equal just above, so both sides advance by
      // the same amount.
      if (out_.compare(offset + 1, len, wire, i + 1, len) != 0) {
        return false;
      }
      offset += 1 + len;
      i += 1 + len;
    }
  }

  // PackImpl appends other fields to the same string between names. Stored offsets stay right as
  // long as existing bytes are not moved.
  std::string& out_;
  // Left uninitialised; the first size_ entries are the valid ones.
  std::array<Entry, kMaxCompressionEntries> entries_;
  size_t size_ = 0;
};

// Writes uncompressed record data, compressing the names of the types that allow it.
void WriteRdata(Compressor& c, std::string& out, uint16_t type, uint16_t klass,
                std::string_view rdata) {
  if (!CompressRdata(type)) {
    out.append(rdata);
    return;
  }
  // Data whose type was changed after it was set may not follow the layout: sent as it is.
  size_t pos = 0;
  // This first pass checks that the data fits the layout exactly before anything is written,
  // because falling back after a partial write would leave a broken record. A name that fails the
  // check counts as length 0.
  for (const char ch : Layout(type, klass, rdata.size())) {
    const auto len =
        ch == 'N' ? CheckWireName(rdata.substr(pos)).value_or(0) : static_cast<size_t>(ch - '0');
    if (len == 0 || rdata.size() - pos < len) {
      out.append(rdata);
      return;
    }
    pos += len;
  }
  if (pos != rdata.size()) {
    out.append(rdata);
    return;
  }
  pos = 0;
  // The second pass writes: names go through the compressor and fixed fields are copied. For MX
  // that is 2 bytes and then the name.
  for (const char ch : Layout(type, klass, rdata.size())) {
    if (ch == 'N') {
      const size_t len = CheckWireName(rdata.substr(pos)).value_or(0);
      c.WriteName(rdata.substr(pos, len), true);
      pos += len;
    } else {
      const auto n = static_cast<size_t>(ch - '0');
      out.append(rdata.substr(pos, n));
      pos += n;
    }
  }
}

}  // namespace

// Adds up the earlier sections to find the start. With counts {1, 2, 0, 1} the additional section
// starts at index 3 and authority is an empty span at the same place.
std::span<const Record> Message::Records(Section s) const {
  const auto i = static_cast<size_t>(s);
  size_t begin = 0;
  for (size_t k = 0; k < i; ++k) {
    begin += counts_[k];
  }
  return std::span<const Record>(records_).subspan(begin, counts_[i]);
}

std::span<Record> Message::Records(Section s) {
  const auto i = static_cast<size_t>(s);
  size_t begin = 0;
  for (size_t k = 0; k < i; ++k) {
    begin += counts_[k];
  }
  return std::span<Record>(records_).subspan(begin, counts_[i]);
}

// Gives the index just past the section, which is where a new record goes so that the vector stays
// in section order.
size_t Message::SectionEnd(Section s) const {
  size_t end = 0;
  for (size_t k = 0; k <= static_cast<size_t>(s); ++k) {
    end += counts_[k];
  }
  return end;
}

// Returns offsets instead of pointers because the arena may move as it grows. For the same reason
// a view taken earlier may dangle after this call.
Slice Message::Append(std::string_view bytes) {
  Slice s{static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(bytes.size())};
  arena_.append(bytes);
  return s;
}

Status Message::AddQuestion(std::string_view name, uint16_t type, uint16_t klass) {
  return AddRecord(Section::kQuestion, name, type, klass, 0, {});
}

// The name, data and count are checked before the arena or the vector changes, so a refused record
// leaves the message as it was. A successful insert can invalidate pointers and spans to records.
Status Message::AddRecord(Section s, std::string_view name, uint16_t type, uint16_t klass,
                          uint32_t ttl, std::string_view rdata) {
  auto wire = ParseName(name);
  if (!wire) {
    return Fail(wire.error());
  }
  if (s != Section::kQuestion) {
    if (auto st = CheckRdata(type, klass, rdata); !st) {
      return st;
    }
  }
  // The wire count has 16 bits, so one more record would wrap it to 0.
  if (counts_[static_cast<size_t>(s)] == 0xffff) {
    return Fail(ErrMessageTooLarge());
  }
  Record r;
  r.owner = Append(*wire);
  r.type = type;
  r.klass = klass;
  r.ttl = ttl;
  r.rdata = Append(rdata);
  records_.insert(records_.begin() + static_cast<ptrdiff_t>(SectionEnd(s)), r);
  ++counts_[static_cast<size_t>(s)];
  return Ok();
}

void Message::CopyRecord(Section s, const Message& from, const Record& r) {
  // Reading from this message's own arena while appending to it needs a copy first.
  const std::string owner(from.View(r.owner));
  const std::string rdata(from.View(r.rdata));
  // The copy is taken before the insert, as r may be an element of this very vector.
  Record c = r;
  c.owner = Append(owner);
  c.rdata = Append(rdata);
  records_.insert(records_.begin() + static_cast<ptrdiff_t>(SectionEnd(s)), c);
  ++counts_[static_cast<size_t>(s)];
}

void Message::ReplaceQuestion(const Message& from) {
  if (&from == this) {
    return;
  }
  ClearSection(Section::kQuestion);
  if (from.Questions().empty()) {
    return;
  }
  Record q = from.Questions()[0];
  q.owner = Append(from.View(q.owner));
  q.rdata = Slice{static_cast<uint32_t>(arena_.size()), 0};
  records_.insert(records_.begin(), q);
  counts_[0] = 1;
}

// index counts within the section and must be below its count. The record's bytes stay in the
// arena until Compact runs.
void Message::RemoveRecord(Section s, size_t index) {
  const size_t begin = SectionEnd(s) - counts_[static_cast<size_t>(s)];
  records_.erase(records_.begin() + static_cast<ptrdiff_t>(begin + index));
  --counts_[static_cast<size_t>(s)];
}

void Message::ClearSection(Section s) {
  const size_t end = SectionEnd(s);
  const size_t begin = end - counts_[static_cast<size_t>(s)];
  records_.erase(records_.begin() + static_cast<ptrdiff_t>(begin),
                 records_.begin() + static_cast<ptrdiff_t>(end));
  counts_[static_cast<size_t>(s)] = 0;
}

// Validates against the record's present type and class, so those must be set first. The former
// data stays in the arena unused.
Status Message::SetRdata(Record& r, std::string_view rdata) {
  if (auto st = CheckRdata(r.type, r.klass, rdata); !st) {
    return st;
  }
  const std::string copy(rdata);  // rdata may point into the arena
  r.rdata = Append(copy);
  return Ok();
}

// Replaces the question section and sets a fresh id and the recursion-desired flag. Records of
// other sections and the remaining header fields are kept. The name is parsed first, so a bad one
// changes nothing.
Status Message::SetQuestion(std::string_view name, uint16_t type) {
  auto wire = ParseName(name);
  if (!wire) {
    return Fail(wire.error());
  }
  ClearSection(Section::kQuestion);
  Record q;
  q.owner = Append(*wire);
  q.type = type;
  q.klass = cls::kIN;
  records_.insert(records_.begin(), q);
  counts_[0] = 1;
  header.id = NewId();
  header.recursion_desired = true;
  return Ok();
}

const Record* Message::OptRecord() const {
  const auto add = Records(Section::kAdditional);
  // Searches from the end, so with several OPT records the last one counts for reading, editing
  // and packing alike.
  for (size_t i = add.size(); i-- > 0;) {
    if (add[i].type == type::kOPT) {
      return &add[i];
    }
  }
  return nullptr;
}

Record* Message::OptRecord() { return const_cast<Record*>(std::as_const(*this).OptRecord()); }

std::optional<Edns> Message::Edns0() const {
  const Record* r = OptRecord();
  if (r == nullptr) {
    return std::nullopt;
  }
  Edns e;
  // OPT reuses ordinary fields: the class holds the UDP size, and the TTL holds 8 bits of extended
  // rcode, 8 of version, the DO bit and 15 further flag bits. A TTL of 0x01008000 reads as
  // extended rcode 1, version 0, DO set.
  e.udp_size = r->klass;
  e.extended_rcode = static_cast<uint8_t>(r->ttl >> 24);
  e.version = static_cast<uint8_t>(r->ttl >> 16);
  e.do_bit = (r->ttl & 0x8000) != 0;
  e.z = static_cast<uint16_t>(r->ttl & 0x7fff);
  e.options = View(r->rdata);
  return e;
}

void Message::SetEdns0(uint16_t udp_size, bool do_bit) {
  Record* r = OptRecord();
  if (r == nullptr) {
    Record opt;
    // The owner of an OPT record is the root name, a single zero byte. The explicit length is
    // needed because the literal would otherwise be read as empty.
    opt.owner = Append(std::string_view("\0", 1));
    opt.type = type::kOPT;
    // The additional section comes last, so appending to the vector keeps the section order.
    records_.push_back(opt);
    ++counts_[3];
    r = &records_.back();
  }
  r->klass = udp_size;
  // Changes the DO bit alone; extended rcode, version and the other flags of an existing record
  // survive.
  r->ttl = (r->ttl & ~uint32_t{0x8000}) | (do_bit ? 0x8000 : 0);
}

void Message::AddEdnsOption(uint16_t code, std::string_view data) {
  if (OptRecord() == nullptr) {
    SetEdns0(kOwnUdpPayloadSize, false);
  }
  Record* r = OptRecord();
  std::string rdata(View(r->rdata));
  Put16(rdata, code);
  Put16(rdata, static_cast<uint16_t>(data.size()));
  rdata.append(data);
  r->rdata = Append(rdata);
}

void Message::RemoveEdnsOption(uint16_t code) {
  Record* r = OptRecord();
  if (r == nullptr) {
    return;
  }
  auto options = ParseEdnsOptions(View(r->rdata));
  // Malformed options are left as they are, since they cannot be split reliably.
  if (!options) {
    return;
  }
  std::string rdata;
  // Drops each option with the code, not just the first. The kept ones are copied out before
  // Append, because their views point into the arena.
  for (const auto& o : *options) {
    if (o.code != code) {
      Put16(rdata, o.code);
      Put16(rdata, static_cast<uint16_t>(o.data.size()));
      rdata.append(o.data);
    }
  }
  r->rdata = Append(rdata);
}

void Message::Compact() {
  std::string arena;
  arena.reserve(arena_.size());
  for (Record& r : records_) {
    // Both views are taken from the old arena before the slices are overwritten; afterwards the
    // old offsets would be lost.
    const std::string_view owner = View(r.owner), rdata = View(r.rdata);
    r.owner = {static_cast<uint32_t>(arena.size()), r.owner.size};
    arena.append(owner);
    r.rdata = {static_cast<uint32_t>(arena.size()), r.rdata.size};
    arena.append(rdata);
  }
  // Views into the former arena are invalid from here on, while the records keep their positions.
  arena_ = std::move(arena);
}

bool operator==(const Message& a, const Message& b) {
  // Equal counts also mean equal vector sizes, so the loop below can index both.
  if (a.header != b.header || a.counts_ != b.counts_) {
    return false;
  }
  for (size_t i = 0; i < a.records_.size(); ++i) {
    const Record &x = a.records_[i], &y = b.records_[i];
    // Compares the bytes behind the slices, since equal messages may have different arena offsets.
    // Letter case in names counts.
    if (x.type != y.type || x.klass != y.klass || x.ttl != y.ttl ||
        a.View(x.owner) != b.View(y.owner) || a.View(x.rdata) != b.View(y.rdata)) {
      return false;
    }
  }
  return true;
}

Result<std::string> Message::Pack() const {
  std::string out;
  if (auto st = PackTo(out); !st) {
    return Fail(st.error());
  }
  return out;
}

Status Message::PackTo(std::string& out) const { return PackImpl(out, nullptr, true); }

Status Message::PackWithoutOpt(std::string& out) const { return PackImpl(out, nullptr, false); }

Status Message::PackImpl(std::string& out, std::vector<uint32_t>* ends, bool with_opt) const {
  const Record* opt = with_opt ? OptRecord() : nullptr;
  if (header.rcode > 0xfff || (header.rcode > 0xf && opt == nullptr)) {
    return Fail(ErrNoOpt());
  }
  std::array<uint16_t, 4> counts = counts_;
  if (!with_opt) {
    for (const Record& r : Additional()) {
      counts[3] = static_cast<uint16_t>(counts[3] - (r.type == type::kOPT ? 1 : 0));
    }
  }
  out.clear();
  out.reserve(kHeaderSize + arena_.size() + records_.size() * 10);
  Put16(out, header.id);
  uint16_t flags = static_cast<uint16_t>(
      (header.response ? 0x8000 : 0) | ((header.opcode & 0xf) << 11) |
      (header.authoritative ? 0x400 : 0) | (header.truncated ? 0x200 : 0) |
      (header.recursion_desired ? 0x100 : 0) | (header.recursion_available ? 0x80 : 0) |
      (header.zero ? 0x40 : 0) | (header.authenticated_data ? 0x20 : 0) |
      (header.checking_disabled ? 0x10 : 0) | (header.rcode & 0xf));
  Put16(out, flags);
  for (const uint16_t c : counts) {
    Put16(out, c);
  }
  Compressor comp(out);
  if (ends != nullptr) {
    ends->clear();
    ends->reserve(records_.size());
  }
  for (size_t i = 0; i < records_.size(); ++i) {
    const Record& r = records_[i];
    if (!with_opt && r.type == type::kOPT && i >= records_.size() - counts_[3]) {
      continue;
    }
    comp.WriteName(View(r.owner), true);
    Put16(out, r.type);
    Put16(out, r.klass);
    if (i >= counts_[0]) {
      uint32_t ttl = r.ttl;
      if (&r == opt) {
        ttl = (ttl & 0x00ffffff) | (uint32_t{static_cast<uint8_t>(header.rcode >> 4)} << 24);
      }
      Put32(out, ttl);
      const size_t len_at = out.size();
      Put16(out, 0);
      WriteRdata(comp, out, r.type, r.klass, View(r.rdata));
      Set16(out, len_at, static_cast<uint16_t>(out.size() - len_at - 2));
    }
    if (ends != nullptr) {
      ends->push_back(static_cast<uint32_t>(out.size()));
    }
    if (out.size() > kMaxMessageSize) {
      return Fail(ErrMessageTooLarge());
    }
  }
  return Ok();
}

// Each read is preceded by a check of the remaining bytes, and the first error ends the parse
// without a message. Names and known data come out uncompressed, so the arena can be larger than
// the input.
Result<Message> Message::Unpack(std::string_view wire) {
  if (wire.size() < kHeaderSize) {
    return Fail(ErrShortMessage());
  }
  Message m;
  m.header.id = Get16(wire, 0);
  const uint16_t flags = Get16(wire, 2);
  m.header.response = (flags & 0x8000) != 0;
  m.header.opcode = static_cast<uint8_t>((flags >> 11) & 0xf);
  m.header.authoritative = (flags & 0x400) != 0;
  m.header.truncated = (flags & 0x200) != 0;
  m.header.recursion_desired = (flags & 0x100) != 0;
  m.header.recursion_available = (flags & 0x80) != 0;
  m.header.zero = (flags & 0x40) != 0;
  m.header.authenticated_data = (flags & 0x20) != 0;
  m.header.checking_disabled = (flags & 0x10) != 0;
  m.header.rcode = flags & 0xf;
  size_t total = 0;
  for (size_t k = 0; k < 4; ++k) {
    m.counts_[k] = Get16(wire, 4 + 2 * k);
    total += m.counts_[k];
  }
  // Every question takes at least 5 bytes and every record 11: refuse counts the data cannot
  // hold before reserving anything.
  const size_t min_size = size_t{m.counts_[0]} * 5 + (total - m.counts_[0]) * 11;
  if (min_size > wire.size() - kHeaderSize) {
    return Fail(ErrBadCounts());
  }
  // Sized once up front, so the reference r in the loop stays valid.
  m.records_.resize(total);
  m.arena_.reserve(wire.size() + wire.size() / 2);
  size_t pos = kHeaderSize;
  for (size_t i = 0; i < total; ++i) {
    Record& r = m.records_[i];
    const size_t owner_at = m.arena_.size();
    if (auto st = ReadName(wire, pos, wire.size(), m.arena_); !st) {
      return Fail(st.error());
    }
    r.owner = {static_cast<uint32_t>(owner_at), static_cast<uint32_t>(m.arena_.size() - owner_at)};
    if (wire.size() - pos < 4) {
      return Fail(ErrShortMessage());
    }
    r.type = Get16(wire, pos);
    r.klass = Get16(wire, pos + 2);
    pos += 4;
    // Set for questions too, giving them an empty slice at a valid offset.
    r.rdata = {static_cast<uint32_t>(m.arena_.size()), 0};
    if (i < m.counts_[0]) {
      continue;
    }
    if (wire.size() - pos < 6) {
      return Fail(ErrShortMessage());
    }
    r.ttl = Get32(wire, pos);
    const size_t rdlength = Get16(wire, pos + 4);
    pos += 6;
    if (wire.size() - pos < rdlength) {
      return Fail(ErrShortMessage());
    }
    const std::string_view layout = Layout(r.type, r.klass, rdlength);
    // An empty layout means opaque data, copied byte for byte, so unknown types survive a round
    // trip.
    if (layout.empty()) {
      m.arena_.append(wire.data() + pos, rdlength);
    } else if (auto st = ReadRdata(wire, pos, pos + rdlength, layout, m.arena_); !st) {
      return Fail(st.error());
    }
    // Measured in the arena, because decompressed data may be longer than rdlength.
    r.rdata.size = static_cast<uint32_t>(m.arena_.size() - r.rdata.offset);
    pos += rdlength;
  }
  if (const Record* opt = m.OptRecord(); opt != nullptr) {
    // Joins the two halves: extended rcode 1 with header bits 0 gives 16. PackImpl splits it
    // again.
    m.header.rcode = static_cast<uint16_t>(m.header.rcode | ((opt->ttl >> 24) << 4));
  }
  return m;
}

Status Message::Truncate(size_t size) {
  size = std::max(size, kMinUdpSize);
  // Compression only shortens: a message that fits uncompressed needs no trial packing. (One
  // whose packing would fail still goes the long way, which reports it.)
  if (header.rcode <= 0xf) {
    size_t bound = kHeaderSize;
    for (size_t i = 0; i < records_.size(); ++i) {
      const Record& r = records_[i];
      bound += r.owner.size + (i < counts_[0] ? 4 : 10 + size_t{r.rdata.size});
    }
    if (bound <= size) {
      return Ok();
    }
  }
  std::string out;
  std::vector<uint32_t> ends;
  if (auto st = PackImpl(out, &ends, true); !st) {
    return st;
  }
  if (out.size() <= size) {
    return Ok();
  }
  const size_t questions = counts_[0];
  const Record* opt = OptRecord();
  const size_t opt_index =
      opt == nullptr ? records_.size() : static_cast<size_t>(opt - records_.data());
  const size_t opt_size = opt == nullptr ? 0 : opt->owner.size + 10 + opt->rdata.size;
  const auto prefix_size = [&](size_t keep) -> size_t {
    return keep == 0 ? kHeaderSize : ends[keep - 1];
  };
  // Largest prefix of records that fits with the OPT record after it.
  size_t keep = records_.size();
  while (keep > questions) {
    const size_t need = prefix_size(keep) + (keep <= opt_index ? opt_size : 0);
    if (need <= size) {
      break;
    }
    --keep;
  }
  // The OPT record stays even when the questions alone overflow the size: without it an
  // extended rcode could not be expressed at all.
  const bool keep_opt = opt != nullptr;
  std::vector<Record> kept(records_.begin(), records_.begin() + static_cast<ptrdiff_t>(keep));
  std::array<uint16_t, 4> counts{};
  counts[0] = static_cast<uint16_t>(questions);
  size_t remaining = keep - questions;
  for (size_t k = 1; k < 4; ++k) {
    counts[k] = static_cast<uint16_t>(std::min<size_t>(remaining, counts_[k]));
    remaining -= counts[k];
  }
  if (keep_opt && opt_index >= keep) {
    kept.push_back(*opt);
    ++counts[3];
  }
  records_ = std::move(kept);
  counts_ = counts;
  header.truncated = true;
  return Ok();
}

std::optional<size_t> QuestionsEnd(std::string_view wire) {
  if (wire.size() < kHeaderSize) {
    return std::nullopt;
  }
  // As unpack reads them: a name may point back into the questions before it, so the section
  // copied whole reads the same.
  size_t at = kHeaderSize;
  std::string scratch;
  for (uint16_t n = Get16(wire, 4); n > 0; --n) {
    scratch.clear();
    if (!ReadName(wire, at, wire.size(), scratch) || wire.size() - at < 4) {
      return std::nullopt;
    }
    at += 4;
  }
  return at;
}

std::optional<bool> OptDoBit(std::string_view wire) {
  std::optional<size_t> at = QuestionsEnd(wire);
  if (!at) {
    return std::nullopt;
  }
  std::string scratch;
  const uint32_t records = uint32_t{Get16(wire, 6)} + Get16(wire, 8) + Get16(wire, 10);
  for (uint32_t n = 0; n < records; ++n) {
    scratch.clear();
    // Type, class, TTL (extended rcode, version, flags) and data length follow the owner.
    if (!ReadName(wire, *at, wire.size(), scratch) || wire.size() - *at < 10) {
      return std::nullopt;
    }
    if (Get16(wire, *at) == type::kOPT) {
      return (Get16(wire, *at + 6) & 0x8000) != 0;
    }
    const size_t end = *at + 10 + Get16(wire, *at + 8);
    if (end > wire.size()) {
      return std::nullopt;
    }
    *at = end;
  }
  return std::nullopt;
}

void AppendOwnOpt(std::string& wire, bool do_bit) {
  // Root owner, OPT, our UDP size, extended rcode and version 0, the DO bit, no data.
  wire.push_back('\0');
  Put16(wire, type::kOPT);
  Put16(wire, kOwnUdpPayloadSize);
  Put16(wire, 0);
  Put16(wire, do_bit ? 0x8000 : 0);
  Put16(wire, 0);
  Set16(wire, 10, static_cast<uint16_t>(Get16(wire, 10) + 1));
}

uint16_t NewId() {
  // Random bytes come from the system's secure source in batches; each thread has its own
  // batch, so no lock is taken.
  thread_local std::array<uint8_t, 256> buf;
  // Starts at the end of the buffer, so the first call on each thread fills it. One fill of 256
  // bytes serves 128 ids.
  thread_local size_t next = buf.size();
  if (next + 2 > buf.size()) {
    if (!platform::RandomBytes(buf)) {
      std::random_device rd;
      for (auto& b : buf) {
        b = static_cast<uint8_t>(rd());
      }
    }
    next = 0;
  }
  const auto id = static_cast<uint16_t>((buf[next] << 8) | buf[next + 1]);
  next += 2;
  return id;
}

// Record data helpers.

std::optional<std::array<uint8_t, 4>> ParseA(std::string_view rdata) {
  if (rdata.size() != 4) {
    return std::nullopt;
  }
  std::array<uint8_t, 4> a;
  std::copy(rdata.begin(), rdata.end(), a.begin());
  return a;
}

std::optional<std::array<uint8_t, 16>> ParseAAAA(std::string_view rdata) {
  if (rdata.size() != 16) {
    return std::nullopt;
  }
  std::array<uint8_t, 16> a;
  std::copy(rdata.begin(), rdata.end(), a.begin());
  return a;
}

namespace {

// Reads an uncompressed name at pos of rdata.
std::optional<NameView> TakeName(std::string_view rdata, size_t& pos) {
  auto len = CheckWireName(rdata.substr(pos));
  if (!len) {
    return std::nullopt;
  }
  // The unchecked constructor is enough here because CheckWireName has just validated and measured
  // these bytes.
  NameView n = NameView::FromWireUnchecked(rdata.substr(pos, *len));
  pos += *len;
  return n;
}

}  // namespace

std::optional<NameView> ParseNameRdata(std::string_view rdata) {
  size_t pos = 0;
  auto n = TakeName(rdata, pos);
  if (!n || pos != rdata.size()) {
    return std::nullopt;
  }
  return n;
}

std::optional<MxData> ParseMX(std::string_view rdata) {
  // Two bytes of preference and at least the one-byte root name. The check also keeps the substr
  // in TakeName within range.
  if (rdata.size() < 3) {
    return std::nullopt;
  }
  size_t pos = 2;
  auto n = TakeName(rdata, pos);
  if (!n || pos != rdata.size()) {
    return std::nullopt;
  }
  return MxData{Get16(rdata, 0), *n};
}

std::optional<SoaData> ParseSOA(std::string_view rdata) {
  size_t pos = 0;
  auto mname = TakeName(rdata, pos);
  if (!mname) {
    return std::nullopt;
  }
  auto rname = TakeName(rdata, pos);
  // The five 32-bit numbers take exactly 20 bytes; more or fewer makes the data invalid.
  if (!rname || rdata.size() - pos != 20) {
    return std::nullopt;
  }
  return SoaData{*mname,
                 *rname,
                 Get32(rdata, pos),
                 Get32(rdata, pos + 4),
                 Get32(rdata, pos + 8),
                 Get32(rdata, pos + 12),
                 Get32(rdata, pos + 16)};
}

std::optional<SrvData> ParseSRV(std::string_view rdata) {
  // Three 16-bit fields make 6 bytes, and the shortest target name adds 1.
  if (rdata.size() < 7) {
    return std::nullopt;
  }
  size_t pos = 6;
  auto n = TakeName(rdata, pos);
  if (!n || pos != rdata.size()) {
    return std::nullopt;
  }
  return SrvData{Get16(rdata, 0), Get16(rdata, 2), Get16(rdata, 4), *n};
}

// The results are views into rdata and last no longer than it does. Bytes 03 61 62 63 00 give
// "abc" and an empty string; empty data gives an empty list.
std::optional<std::vector<std::string_view>> ParseTXT(std::string_view rdata) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < rdata.size()) {
    const size_t len = static_cast<uint8_t>(rdata[pos]);
    if (rdata.size() - pos - 1 < len) {
      return std::nullopt;
    }
    out.push_back(rdata.substr(pos + 1, len));
    pos += 1 + len;
  }
  return out;
}

std::optional<uint16_t> RrsigTypeCovered(std::string_view rdata) {
  // 18 bytes of fixed fields come before the signer's name, and the covered type is the first of
  // them.
  if (rdata.size() < 18) {
    return std::nullopt;
  }
  return Get16(rdata, 0);
}

// One bad length makes the whole list fail, so callers do not act on a partial list. The option
// data are views into the input.
std::optional<std::vector<EdnsOption>> ParseEdnsOptions(std::string_view options) {
  std::vector<EdnsOption> out;
  size_t pos = 0;
  while (pos < options.size()) {
    if (options.size() - pos < 4) {
      return std::nullopt;
    }
    const size_t len = Get16(options, pos + 2);
    if (options.size() - pos - 4 < len) {
      return std::nullopt;
    }
    out.push_back({Get16(options, pos), options.substr(pos + 4, len)});
    pos += 4 + len;
  }
  return out;
}

// Stops at the first match and does not look at what follows, so it can succeed on a list whose
// tail ParseEdnsOptions would refuse.
std::optional<std::string_view> FindEdnsOption(std::string_view options, uint16_t code) {
  size_t pos = 0;
  while (options.size() - pos >= 4) {
    const size_t len = Get16(options, pos + 2);
    if (options.size() - pos - 4 < len) {
      return std::nullopt;
    }
    if (Get16(options, pos) == code) {
      return options.substr(pos + 4, len);
    }
    pos += 4 + len;
  }
  return std::nullopt;
}

std::optional<ClientSubnet> ParseClientSubnet(std::string_view data) {
  if (data.size() < 4) {
    return std::nullopt;
  }
  ClientSubnet e;
  e.family = Get16(data, 0);
  e.source_prefix = static_cast<uint8_t>(data[2]);
  e.scope_prefix = static_cast<uint8_t>(data[3]);
  // Family 1 is IPv4 and 2 is IPv6. Any other family gets 0 and is refused.
  const size_t max_bits = e.family == 1 ? 32 : e.family == 2 ? 128 : 0;
  const size_t bytes = data.size() - 4;
  if (max_bits == 0 || e.source_prefix > max_bits || e.scope_prefix > max_bits ||
      bytes != (size_t{e.source_prefix} + 7) / 8) {
    return std::nullopt;
  }
  std::copy(data.begin() + 4, data.end(), e.address.begin());
  return e;
}

std::optional<Cookie> ParseCookie(std::string_view data) {
  // A client cookie has 8 bytes and a server cookie 8 to 32, so the total is 8 or 16 to 40. With 8
  // the server part is empty.
  if (data.size() != 8 && (data.size() < 16 || data.size() > 40)) {
    return std::nullopt;
  }
  return Cookie{data.substr(0, 8), data.substr(8)};
}

std::string ARdata(const std::array<uint8_t, 4>& addr) {
  return std::string(addr.begin(), addr.end());
}

std::string AAAARdata(const std::array<uint8_t, 16>& addr) {
  return std::string(addr.begin(), addr.end());
}

Result<std::string> NameRdata(std::string_view name) { return ParseName(name); }

Result<std::string> MXRdata(uint16_t preference, std::string_view exchange) {
  auto n = ParseName(exchange);
  if (!n) {
    return Fail(n.error());
  }
  std::string out;
  Put16(out, preference);
  out += *n;
  return out;
}

Result<std::string> SOARdata(std::string_view mname, std::string_view rname, uint32_t serial,
                             uint32_t refresh, uint32_t retry, uint32_t expire, uint32_t minimum) {
  auto m = ParseName(mname);
  if (!m) {
    return Fail(m.error());
  }
  auto r = ParseName(rname);
  if (!r) {
    return Fail(r.error());
  }
  // Both names are parsed before any output is built. The numbers then follow in wire order, which
  // ParseSOA reads back.
  std::string out = *m + *r;
  for (const uint32_t v : {serial, refresh, retry, expire, minimum}) {
    Put32(out, v);
  }
  return out;
}

Result<std::string> SRVRdata(uint16_t priority, uint16_t weight, uint16_t port,
                             std::string_view target) {
  auto n = ParseName(target);
  if (!n) {
    return Fail(n.error());
  }
  std::string out;
  Put16(out, priority);
  Put16(out, weight);
  Put16(out, port);
  out += *n;
  return out;
}

Result<std::string> TXTRdata(std::span<const std::string_view> strings) {
  std::string out;
  for (const auto s : strings) {
    // The length is stored in a single byte, so a longer string must be split by the caller.
    if (s.size() > 255) {
      return Fail(ErrBadRdata());
    }
    out.push_back(static_cast<char>(s.size()));
    out.append(s);
  }
  return out;
}

std::string ClientSubnetData(const ClientSubnet& ecs) {
  std::string out;
  Put16(out, ecs.family);
  out.push_back(static_cast<char>(ecs.source_prefix));
  out.push_back(static_cast<char>(ecs.scope_prefix));
  // Rounds the prefix up to whole bytes, so /20 writes 3, and caps the count at the size of the
  // address array so that the copy stays inside it.
  const size_t bytes = std::min<size_t>((size_t{ecs.source_prefix} + 7) / 8, ecs.address.size());
  out.append(reinterpret_cast<const char*>(ecs.address.data()), bytes);
  return out;
}

}  // namespace movra::dns
