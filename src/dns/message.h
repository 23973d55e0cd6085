// The DNS message: model, wire format (RFC 1035, 3596, 4034, 6891, 7766), EDNS0 and
// truncation.
//
// Representation: every variable-length byte of a message (names in uncompressed wire form,
// record data with embedded names decompressed) lives in one arena string; questions and
// records are small fixed-size values that refer into it, all in one vector ordered by
// section. Copying a message therefore costs two allocations however many records it holds,
// and TTLs are plain fields. Unpack validates everything it keeps, so the accessors never
// meet malformed bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dns/name.h"
#include "dns/types.h"

namespace movra::dns {

inline constexpr size_t kHeaderSize = 12;
inline constexpr size_t kMinUdpSize = 512;
inline constexpr size_t kMaxMessageSize = 65535;
// The UDP payload size the OPT records this program writes offer, and such a record's size in
// wire form (root owner, no options).
inline constexpr uint16_t kOwnUdpPayloadSize = 1232;
inline constexpr size_t kOwnOptSize = 11;

struct Header {
  uint16_t id = 0;
  bool response = false;             // QR
  uint8_t opcode = opcode::kQuery;   // 4 bits
  bool authoritative = false;        // AA
  bool truncated = false;            // TC
  bool recursion_desired = false;    // RD
  bool recursion_available = false;  // RA
  bool zero = false;                 // Z
  bool authenticated_data = false;   // AD
  bool checking_disabled = false;    // CD
  // 12 bits: the low 4 travel in the header, the high 8 in the OPT record's TTL.
  uint16_t rcode = rcode::kNoError;

  friend bool operator==(const Header&, const Header&) = default;
};

enum class Section : uint8_t { kQuestion = 0, kAnswer = 1, kAuthority = 2, kAdditional = 3 };

// A reference into a message's arena.
struct Slice {
  uint32_t offset = 0;
  uint32_t size = 0;
};

// A question (type and class, no TTL or data) or a resource record. Owner and data are read
// through the message that holds it.
struct Record {
  Slice owner;
  uint16_t type = 0;
  uint16_t klass = cls::kIN;
  uint32_t ttl = 0;
  Slice rdata;
};

// The OPT pseudo-record's fields (RFC 6891).
struct Edns {
  uint16_t udp_size = 0;
  uint8_t extended_rcode = 0;  // as carried in the record; Header::rcode holds the combined value
  uint8_t version = 0;
  bool do_bit = false;
  uint16_t z = 0;            // the flag bits other than DO
  std::string_view options;  // the option list in wire form
};

struct EdnsOption {
  uint16_t code = 0;
  std::string_view data;
};

class Message {
 public:
  Header header;

  // Records of one section, in order. Spans are invalidated by adding or removing records.
  std::span<const Record> Records(Section s) const;
  std::span<Record> Records(Section s);
  std::span<const Record> Questions() const { return Records(Section::kQuestion); }
  std::span<const Record> Answers() const { return Records(Section::kAnswer); }
  std::span<const Record> Authority() const { return Records(Section::kAuthority); }
  std::span<const Record> Additional() const { return Records(Section::kAdditional); }
  size_t Count(Section s) const { return counts_[static_cast<size_t>(s)]; }

  NameView Owner(const Record& r) const { return NameView::FromWireUnchecked(View(r.owner)); }
  std::string_view Rdata(const Record& r) const { return View(r.rdata); }

  // Appends to a section. Names are presentation form; rdata is uncompressed wire form and is
  // checked against the layout of its type.
  Status AddQuestion(std::string_view name, uint16_t type, uint16_t klass = cls::kIN);
  Status AddRecord(Section s, std::string_view name, uint16_t type, uint16_t klass, uint32_t ttl,
                   std::string_view rdata);
  // Copies a record of another message (or of this one) into section s.
  void CopyRecord(Section s, const Message& from, const Record& r);
  // The question section becomes from's first question, its name's letter case included (empty
  // when from has none).
  void ReplaceQuestion(const Message& from);
  void RemoveRecord(Section s, size_t index);
  void ClearSection(Section s);
  // Replaces a record's data (uncompressed wire form, checked like AddRecord).
  Status SetRdata(Record& r, std::string_view rdata);

  // One question of class IN, RD set, a new id. Other sections are left as they are.
  Status SetQuestion(std::string_view name, uint16_t type);

  // The OPT record of the additional section, searched from the end; null when none.
  const Record* OptRecord() const;
  Record* OptRecord();
  // The EDNS0 fields of OptRecord(), or nullopt.
  std::optional<Edns> Edns0() const;
  // Adds an OPT record (or updates the existing one) with these fields, keeping its options.
  void SetEdns0(uint16_t udp_size, bool do_bit);
  // Appends an option to the OPT record; adds one (udp size 1232) when there is none.
  void AddEdnsOption(uint16_t code, std::string_view data);
  // Removes every option with this code from the OPT record.
  void RemoveEdnsOption(uint16_t code);

  // Wire form with name compression. Fails when the message cannot be expressed (over 65535
  // bytes, an extended rcode without an OPT record).
  Result<std::string> Pack() const;
  // Like Pack, into out (its capacity is reused).
  Status PackTo(std::string& out) const;
  // Like PackTo, leaving out every OPT record (fails for an extended rcode).
  Status PackWithoutOpt(std::string& out) const;
  // Parses wire bytes, refusing anything malformed. Bytes after the declared records are
  // ignored.
  static Result<Message> Unpack(std::string_view wire);

  // Makes the packed message fit size bytes (at least 512): records are dropped from the end,
  // keeping the OPT record, and TC is set when one was dropped.
  Status Truncate(size_t size);

  // Releases arena bytes no longer referred to (after many edits).
  void Compact();

  friend bool operator==(const Message& a, const Message& b);

 private:
  std::string_view View(Slice s) const { return std::string_view(arena_).substr(s.offset, s.size); }
  Slice Append(std::string_view bytes);
  size_t SectionEnd(Section s) const;
  Status PackImpl(std::string& out, std::vector<uint32_t>* ends, bool with_opt) const;

  std::vector<Record> records_;  // questions, answers, authority, additional
  std::array<uint16_t, 4> counts_{};
  std::string arena_;
};

// Where the question section of a message in wire form ends, when every question its header
// counts is there and reads as unpack reads it; nullopt otherwise (a rejection then carries
// none).
std::optional<size_t> QuestionsEnd(std::string_view wire);

// The DO bit of the first OPT record of a message in wire form; nullopt when it has none or
// its records cannot be read that far.
std::optional<bool> OptDoBit(std::string_view wire);

// Appends an OPT record of our own (kOwnUdpPayloadSize, version 0, the DO bit, no options) to a
// message in wire form that has none, counting it in the additional section.
void AppendOwnOpt(std::string& wire, bool do_bit);

// A fresh 16-bit message id from the cryptographic random source. One generator serves the
// whole process; it is safe from any thread and takes no lock.
uint16_t NewId();

// Record data helpers (uncompressed wire form in, fields out).
struct SoaData {
  NameView mname, rname;
  uint32_t serial = 0, refresh = 0, retry = 0, expire = 0, minimum = 0;
};
struct MxData {
  uint16_t preference = 0;
  NameView exchange;
};
struct SrvData {
  uint16_t priority = 0, weight = 0, port = 0;
  NameView target;
};
struct ClientSubnet {
  uint16_t family = 0;  // 1 = IPv4, 2 = IPv6
  uint8_t source_prefix = 0;
  uint8_t scope_prefix = 0;
  std::array<uint8_t, 16> address{};  // zero-filled past the bytes carried
};
struct Cookie {
  std::string_view client;  // 8 bytes
  std::string_view server;  // empty or 8 to 32 bytes
};

std::optional<std::array<uint8_t, 4>> ParseA(std::string_view rdata);
std::optional<std::array<uint8_t, 16>> ParseAAAA(std::string_view rdata);
// CNAME, NS, PTR, DNAME.
std::optional<NameView> ParseNameRdata(std::string_view rdata);
std::optional<MxData> ParseMX(std::string_view rdata);
std::optional<SoaData> ParseSOA(std::string_view rdata);
std::optional<SrvData> ParseSRV(std::string_view rdata);
// The character strings of a TXT record.
std::optional<std::vector<std::string_view>> ParseTXT(std::string_view rdata);
// The type an RRSIG covers.
std::optional<uint16_t> RrsigTypeCovered(std::string_view rdata);
// EDNS options of an OPT record's data, in order.
std::optional<std::vector<EdnsOption>> ParseEdnsOptions(std::string_view options);
std::optional<std::string_view> FindEdnsOption(std::string_view options, uint16_t code);
std::optional<ClientSubnet> ParseClientSubnet(std::string_view data);
std::optional<Cookie> ParseCookie(std::string_view data);

// Builders of record data in uncompressed wire form; names are presentation form.
std::string ARdata(const std::array<uint8_t, 4>& addr);
std::string AAAARdata(const std::array<uint8_t, 16>& addr);
Result<std::string> NameRdata(std::string_view name);
Result<std::string> MXRdata(uint16_t preference, std::string_view exchange);
Result<std::string> SOARdata(std::string_view mname, std::string_view rname, uint32_t serial,
                             uint32_t refresh, uint32_t retry, uint32_t expire, uint32_t minimum);
Result<std::string> SRVRdata(uint16_t priority, uint16_t weight, uint16_t port,
                             std::string_view target);
// Each string at most 255 bytes.
Result<std::string> TXTRdata(std::span<const std::string_view> strings);
std::string ClientSubnetData(const ClientSubnet& ecs);

// Errors of the message facility, for Error::Is.
const Error& ErrShortMessage();
const Error& ErrBadPointer();
const Error& ErrBadCounts();
const Error& ErrBadRdata();
const Error& ErrMessageTooLarge();
const Error& ErrNoOpt();

}  // namespace movra::dns
