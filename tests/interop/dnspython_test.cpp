// The message codec against dnspython, an independent implementation: dnspython reads what we
// pack, we read (and repack) what dnspython packs, and both sides must describe every message
// the same way, field by field (see dnspython_peer.py for the description).
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dns/message.h"
#include "subprocess.h"
#include "testutil/temp_dir.h"

namespace movra::dns {
namespace {

using json = nlohmann::json;

const std::string kPython = MOVRA_PYTHON;
const std::string kPeer = DNSPYTHON_PEER;

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // char may be signed, so the cast comes first: byte 0xff must index the digits as 15 and 15,
    // not as negative numbers.
    const auto b = static_cast<uint8_t>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

// Expects lower-case digits, as Hex writes them: "c0" becomes 12 << 4 | 0, the byte 0xc0. A single
// digit left at the end is dropped.
std::string Unhex(std::string_view hex) {
  const auto nibble = [](char c) {
    return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  };
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>((nibble(hex[i]) << 4) | nibble(hex[i + 1])));
  }
  return out;
}

// Our side of the description, read through the public interface only.

json DescribeName(NameView n) { return {{"text", n.ToString()}, {"wire", Hex(n.Wire())}}; }

// The fields of the types whose layout the record-data helpers parse; null for the others.
json Fields(uint16_t t, std::string_view rdata) {
  // Data our parser refuses becomes this word instead of stopping the test, so it shows up as an
  // ordinary difference in the field list.
  json unparsable = "unparsable";
  switch (t) {
    case type::kNS:
    case type::kCNAME:
    case type::kPTR:
    case type::kDNAME: {
      const auto n = ParseNameRdata(rdata);
      // An explicit json::array keeps a lone name a list of one element, the same shape the other
      // types have.
      return n ? json::array({n->ToString()}) : unparsable;
    }
    case type::kMX: {
      const auto mx = ParseMX(rdata);
      return mx ? json::array({mx->preference, mx->exchange.ToString()}) : unparsable;
    }
    case type::kSOA: {
      const auto soa = ParseSOA(rdata);
      return soa ? json::array({soa->mname.ToString(), soa->rname.ToString(), soa->serial,
                                soa->refresh, soa->retry, soa->expire, soa->minimum})
                 : unparsable;
    }
    case type::kSRV: {
      const auto srv = ParseSRV(rdata);
      return srv ? json::array({srv->priority, srv->weight, srv->port, srv->target.ToString()})
                 : unparsable;
    }
    case type::kTXT: {
      // The strings stay separate, so their boundaries and empty strings are compared too. They
      // are written as hex because they may hold bytes that are not UTF-8, which the JSON library
      // refuses to print.
      const auto strings = ParseTXT(rdata);
      if (!strings) {
        return unparsable;
      }
      json out = json::array();
      for (const std::string_view s : *strings) {
        out.push_back(Hex(s));
      }
      return out;
    }
    default:
      // Null makes DescribeRecord leave out "fields"; such a record is still compared through its
      // raw data.
      return nullptr;
  }
}

json DescribeRecord(const Message& m, const Record& r, bool question) {
  json out = {{"owner", DescribeName(m.Owner(r))}, {"type", r.type}, {"class", r.klass}};
  // A question has neither TTL nor data on the wire, so its description ends here.
  if (question) {
    return out;
  }
  out["ttl"] = r.ttl;
  out["rdata"] = Hex(m.Rdata(r));
  // Empty data (an update's prerequisite or deletion) has no fields.
  if (json f = m.Rdata(r).empty() ? json() : Fields(r.type, m.Rdata(r)); !f.is_null()) {
    out["fields"] = std::move(f);
  }
  return out;
}

// The raw bytes are described for every option, and the decoded form is added for the two we
// parse. A wrong decoder and a wrong encoder can thus be told apart in the failure text.
json DescribeOption(const EdnsOption& o) {
  json out = {{"code", o.code}, {"data", Hex(o.data)}};
  if (o.code == edns::kClientSubnet) {
    const auto ecs = ParseClientSubnet(o.data);
    // A lambda, so that ecs is dereferenced only in the branch below where it holds a value.
    // Family 1 gives four bytes, or eight hex digits; any other gives sixteen bytes.
    const auto address = [&] {
      return Hex(std::string_view(reinterpret_cast<const char*>(ecs->address.data()),
                                  ecs->family == 1 ? 4 : 16));
    };
    out["ecs"] = ecs ? json::array({ecs->family, ecs->source_prefix, ecs->scope_prefix, address()})
                     : json("unparsable");
  }
  if (o.code == edns::kCookie) {
    // A cookie that does not parse gets no "cookie" entry, so the peer must leave it out as well
    // for the descriptions to agree.
    if (const auto cookie = ParseCookie(o.data)) {
      out["cookie"] = json::array({Hex(cookie->client), Hex(cookie->server)});
    }
  }
  return out;
}

json DescribeEdns(const Message& m) {
  const auto e = m.Edns0();
  // A message without an OPT record is described with null, which differs from an OPT record with
  // no options: that one has an empty list.
  if (!e) {
    return nullptr;
  }
  const auto options = ParseEdnsOptions(e->options);
  if (!options) {
    return "unparsable options";
  }
  json list = json::array();
  // Options keep their order and repeated codes stay separate entries, as with the two client
  // subnets in the "edns_options" case.
  for (const EdnsOption& o : *options) {
    list.push_back(DescribeOption(o));
  }
  return {{"udp_size", e->udp_size},
          {"version", e->version},
          {"do", e->do_bit},
          {"z", e->z},
          {"options", std::move(list)}};
}

json Describe(const Message& m) {
  const Header& h = m.header;
  // The flags are compared as a list, so the order of this table is part of the description and
  // has to match the peer's.
  const std::pair<const char*, bool> bits[] = {
      {"QR", h.response},           {"AA", h.authoritative},       {"TC", h.truncated},
      {"RD", h.recursion_desired},  {"RA", h.recursion_available}, {"Z", h.zero},
      {"AD", h.authenticated_data}, {"CD", h.checking_disabled},
  };
  json flags = json::array();
  for (const auto& [name, set] : bits) {
    if (set) {
      flags.push_back(name);
    }
  }
  // The loop below recognises this record by its address, so it has to visit the records by
  // reference; a copy would never compare equal. Its content is described under "edns" instead.
  const Record* opt = m.OptRecord();
  json sections = json::array();
  for (const Section s :
       {Section::kQuestion, Section::kAnswer, Section::kAuthority, Section::kAdditional}) {
    // An empty section stays an empty list, so there are four lists in every description and the
    // index identifies the section.
    json list = json::array();
    for (const Record& r : m.Records(s)) {
      if (&r != opt) {  // dnspython keeps the OPT record apart
        list.push_back(DescribeRecord(m, r, s == Section::kQuestion));
      }
    }
    sections.push_back(std::move(list));
  }
  return {{"id", h.id},       {"flags", std::move(flags)}, {"opcode", h.opcode},
          {"rcode", h.rcode}, {"sections", sections},      {"edns", DescribeEdns(m)}};
}

// Each differing field with both sides' values.
std::string Differences(const json& ours, const json& theirs) {
  std::string out;
  for (const json& op : json::diff(ours, theirs)) {
    const auto path = op["path"].get<std::string>();
    const json::json_pointer at(path);
    out += "\n  " + path + ": ours " + (ours.contains(at) ? ours.at(at).dump() : "(none)") +
           ", dnspython " + (op.contains("value") ? op["value"].dump() : "(none)");
  }
  return out;
}

void ExpectSame(const json& ours, const json& theirs) {
  // Both sides are checked for an error because the repacking test passes a description by
  // dnspython as the first argument too.
  if (ours.contains("error") || theirs.contains("error")) {
    ADD_FAILURE() << "dnspython refuses the message: " << (ours.contains("error") ? ours : theirs);
    return;
  }
  EXPECT_TRUE(ours == theirs) << "fields that differ:" << Differences(ours, theirs);
}

// Building blocks of the messages we send.

void Add(Message& m, Section s, std::string_view name, uint16_t t, uint32_t ttl,
         const Result<std::string>& rdata, uint16_t klass = cls::kIN) {
  // A failed assertion leaves only this helper. The case is then built without the record and the
  // test goes on, but it is already marked as failed.
  ASSERT_TRUE(rdata.has_value()) << name << " " << t << ": " << rdata.error().Text();
  const auto st = m.AddRecord(s, name, t, klass, ttl, *rdata);
  ASSERT_TRUE(st.has_value()) << name << " " << t << ": " << st.error().Text();
}

void AddQuestion(Message& m, std::string_view name, uint16_t t, uint16_t klass = cls::kIN) {
  const auto st = m.AddQuestion(name, t, klass);
  ASSERT_TRUE(st.has_value()) << name << ": " << st.error().Text();
}

// Taking ints lets characters and values above 127, such as 0xde, stand in one list without
// narrowing errors.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (const int v : b) {
    s.push_back(static_cast<char>(v));
  }
  return s;
}

// Each argument becomes one character string of the same record, not a record of its own.
std::string Txt(std::initializer_list<std::string_view> strings) {
  auto rdata = TXTRdata(std::vector<std::string_view>(strings));
  EXPECT_TRUE(rdata.has_value());
  return rdata.value_or("");
}

// For names inside hand-built record data. A name that does not parse gives an empty string
// without reporting a failure, so check the spelling when adding a case.
std::string Wire(std::string_view name) { return ParseName(name).value_or(""); }

struct Case {
  std::string name;
  Message message;
};

// The peer is a separate Python process that exchanges files in the test's folder. Messages go
// over in batches, so a test needs one or two runs of the interpreter rather than one for each
// message.
class DnspythonTest : public testutil::TempDirTest {
 protected:
  // Runs the peer script with args and the path of its JSON output; the output, or nullopt
  // after reporting why not.
  std::optional<json> RunPeer(std::vector<std::string> args) {
    // Every run writes to this same file, which is fine because the content is parsed into memory
    // before the next run. The final argument list is the script, the command, its inputs and this
    // path, so args[1] in the failure text is the command.
    const std::string out = In("peer.json");
    args.insert(args.begin(), kPeer);
    args.push_back(out);
    const e2e::Exit e =
        e2e::RunProcess(kPython, args, {{"PYTHONPATH", std::nullopt}, {"PYTHONHOME", std::nullopt}},
                        std::chrono::seconds(120));
    if (e.code != 0) {
      ADD_FAILURE() << kPython << " " << kPeer << " " << args[1] << " failed (exit " << e.code
                    << ", signal " << e.signal << "): " << e.err << "\ndnspython on " << kPython
                    << " is a required test dependency: scripts/deps.sh test installs it";
      return std::nullopt;
    }
    std::ifstream f(out);
    // With exceptions turned off, a missing or broken file gives a discarded value, which the next
    // line reports as a normal test failure.
    json j = json::parse(f, nullptr, false);
    if (j.is_discarded() || !j.is_array()) {
      ADD_FAILURE() << "the peer wrote no JSON list to " << out;
      return std::nullopt;
    }
    return j;
  }

  // dnspython's descriptions of these messages, in order.
  std::optional<json> PeerDescribes(const std::vector<std::string>& wires) {
    const std::string in = In("wires.txt");
    {
      // The inner scope closes the stream, so all lines are on disk before the peer starts
      // reading. There is one message per line, in hex.
      std::ofstream f(in);
      for (const std::string& w : wires) {
        f << Hex(w) << '\n';
      }
    }
    auto j = RunPeer({"describe", in});
    // Callers pair the results with their messages by index, so a list of another length must not
    // get through.
    if (j && j->size() != wires.size()) {
      ADD_FAILURE() << "the peer described " << j->size() << " of " << wires.size() << " messages";
      return std::nullopt;
    }
    return j;
  }

  // Packs each message, has dnspython read it and compares the descriptions.
  void ExpectPeerReads(const std::vector<Case>& cases) {
    std::vector<std::string> wires;
    for (const Case& c : cases) {
      // All messages are packed first; one that cannot be packed ends the test before the peer is
      // started.
      auto wire = c.message.Pack();
      ASSERT_TRUE(wire.has_value()) << c.name << ": " << wire.error().Text();
      wires.push_back(std::move(*wire));
    }
    const auto descriptions = PeerDescribes(wires);
    ASSERT_TRUE(descriptions.has_value());
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].name + ", packed as " + Hex(wires[i]));
      // Our description comes from the message in memory, not from unpacking the bytes again. An
      // error in Pack therefore cannot be hidden by a matching error in Unpack.
      ExpectSame(Describe(cases[i].message), (*descriptions)[i]);
    }
  }
};

// Every record-data layout we know, opaque types, and names that compress.
std::vector<Case> RecordCases() {
  std::vector<Case> cases;
  {
    Message m;
    m.header = {.id = 7, .response = true, .authoritative = true, .recursion_desired = true};
    AddQuestion(m, "example.com", type::kANY);
    const auto answer = [&](std::string_view name, uint16_t t, const Result<std::string>& rdata) {
      Add(m, Section::kAnswer, name, t, 300, rdata);
    };
    std::array<uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8};
    // The array starts with 2001:0db8 and is zero up to here, which makes the address 2001:db8::1.
    v6[15] = 1;
    answer("example.com", type::kA, ARdata({192, 0, 2, 1}));
    answer("example.com", type::kAAAA, AAAARdata(v6));
    answer("example.com", type::kNS, NameRdata("ns1.example.com"));
    answer("www.example.com", type::kCNAME, NameRdata("example.com"));
    answer("1.2.0.192.in-addr.arpa", type::kPTR, NameRdata("host.example.com"));
    answer("example.com", type::kMX, MXRdata(10, "mail.example.com"));
    // Covers an empty string, bytes that need escaping, and 255 bytes, the most that one length
    // byte can state. The length 6 is given because the literal begins with a zero byte, where it
    // would otherwise end.
    answer("example.com", type::kTXT,
           Txt({"v=spf1 -all", "", std::string_view("\0\xff\"\\ ;", 6), std::string(255, 't')}));
    // The escaped dot belongs to the first label, "host.master", so the mailbox name has four
    // labels and not five.
    answer("example.com", type::kSOA,
           SOARdata("ns1.example.com", "host\\.master.example.com", 2024010101, 7200, 900, 1209600,
                    300));
    answer("_sip._udp.example.com", type::kSRV, SRVRdata(1, 2, 5060, "sip.example.com"));
    answer("example.com", type::kDNAME, NameRdata("example.net"));
    // Two counted strings: 3 and "cpu", 2 and "os".
    answer("example.com", 13, Bytes({3, 'c', 'p', 'u', 2, 'o', 's'}));                // HINFO
    // 21 bytes: one for the flags, one for the tag length 5, "issue", and the 14 characters of
    // "ca.example.net".
    answer("example.com", 257, std::string("\x00\x05issueca.example.net", 21));       // CAA
    answer("example.com", 17, Wire("admin.example.com") + Wire("info.example.com"));  // RP
    answer("example.com", 18, Bytes({0, 1}) + Wire("afs.example.com"));               // AFSDB
    // Order 100, preference 10, flags "S", service "SIP+D2U" with its length 7, an empty regular
    // expression, then the replacement name.
    answer("example.com", 35,                                                         // NAPTR
           Bytes({0, 100, 0, 10, 1, 'S', 7, 'S', 'I', 'P', '+', 'D', '2', 'U', 0}) +
               Wire("_sip._udp.example.com"));
    // Key tag 0x3039 is 12345; algorithm 13 and digest type 2, SHA-256, whose digest takes the 32
    // bytes that follow.
    answer("example.com", type::kDS, Bytes({0x30, 0x39, 13, 2}) + std::string(32, '\xab'));
    // In a name, 0xc0 0x0c would point to offset 12. In data of an unknown type these are plain
    // bytes and must come through unchanged.
    answer("example.com", 65280, Bytes({0xc0, 0x0c, 0xde, 0xad}));  // opaque, like a pointer
    Add(m, Section::kAuthority, "example.com", type::kNS, 3600, NameRdata("ns1.example.com"));
    Add(m, Section::kAuthority, "example.com", type::kNS, 3600, NameRdata("ns2.example.com"));
    Add(m, Section::kAdditional, "ns1.example.com", type::kA, 0, ARdata({192, 0, 2, 53}));
    // Together with the record above this covers both ends of the TTL range: 0 and 2^31 - 1.
    Add(m, Section::kAdditional, "ns2.example.com", type::kAAAA, 0x7fffffff, AAAARdata(v6));
    cases.push_back({"every_layout", std::move(m)});
  }
  {
    // Owners and data names sharing suffixes in several letter cases; SRV data is never
    // compressed but later names may still point at its owner.
    Message m;
    m.header = {.id = 0x0c0c, .response = true};
    AddQuestion(m, "www.Example.com", type::kMX);
    Add(m, Section::kAnswer, "www.example.com", type::kMX, 60, MXRdata(1, "mail.example.com"));
    Add(m, Section::kAnswer, "WWW.EXAMPLE.COM", type::kMX, 60, MXRdata(2, "mail.EXAMPLE.com"));
    Add(m, Section::kAnswer, "alias.example.com", type::kCNAME, 60, NameRdata("www.example.com"));
    Add(m, Section::kAnswer, "_x._tcp.example.com", type::kSRV, 60,
        SRVRdata(0, 0, 25, "mail.example.com"));
    Add(m, Section::kAuthority, "sub.example.com", type::kSOA, 60,
        SOARdata("ns.sub.example.com", "admin.sub.example.com", 1, 2, 3, 4, 5));
    Add(m, Section::kAuthority, "sub.example.com", type::kNS, 60, NameRdata("ns.sub.example.com"));
    Add(m, Section::kAdditional, "mail.example.com", type::kA, 60, ARdata({10, 0, 0, 25}));
    Add(m, Section::kAdditional, "ns.sub.example.com", type::kA, 60, ARdata({10, 0, 0, 53}));
    // Only "_tcp.example.com" is shared with the SRV owner, as "x" and "_x" are different labels.
    // A pointer must therefore lead into the middle of that earlier name.
    Add(m, Section::kAdditional, "x._tcp.example.com", type::kA, 60, ARdata({10, 0, 0, 1}));
    cases.push_back({"compression", std::move(m)});
  }
  {
    // Labels holding dots, spaces, binary bytes and the characters presentation form escapes;
    // the longest label and name; the root.
    Message m;
    m.header.id = 0xabcd;
    AddQuestion(m, ".", type::kNS);
    const std::string label63(63, 'x');
    // Three labels of 63 take 64 bytes each with their length byte, the last takes 62 and the root
    // 1: 192 + 62 + 1 = 255, the limit for a name.
    const std::string longest =
        label63 + "." + label63 + "." + label63 + "." + std::string(61, 'z');
    // The first two belong together: in "a\.b.example" the first label is "a.b", so "b.example" is
    // a suffix of the text but not of the name. Compression that compared text would point into
    // the middle of a label.
    for (const std::string& name :
         {std::string("a\\.b.example"), std::string("b.example"), std::string("sp\\032ace.example"),
          std::string("\\000\\255\\127.example"), std::string("\\\"\\;\\(\\)\\@\\$\\\\.example"),
          std::string("*.wild.example"), std::string("UPPER.Example"), label63 + ".example",
          longest}) {
      Add(m, Section::kAnswer, name, type::kA, 1, ARdata({10, 0, 0, 1}));
    }
    Add(m, Section::kAnswer, "alias.example", type::kCNAME, 1, NameRdata("a\\.b.\\000.example"));
    Add(m, Section::kAnswer, ".", type::kNS, 518400, NameRdata("a.root-servers.net"));
    cases.push_back({"odd_names", std::move(m)});
  }
  {
    Message m;
    // Several questions in one message, in three classes or types and with a name repeated in
    // other letter case.
    AddQuestion(m, "version.bind", type::kTXT, cls::kCH);
    AddQuestion(m, "example.com", type::kANY, cls::kANY);
    AddQuestion(m, "Example.COM", type::kA);
    cases.push_back({"questions_only", std::move(m)});
  }
  // A default message packs to the bare 12-byte header with all four counts at zero.
  cases.push_back({"header_only", Message()});
  return cases;
}

// Opcodes, flags, rcodes up to the extended ones, and the EDNS fields and options.
std::vector<Case> HeaderAndEdnsCases() {
  struct HeaderCase {
    const char* name;
    Header header;
    // Needed for rcodes above 15. The header has four bits for the rcode and the OPT record holds
    // the upper eight: 0xfff is split into 0xf and 0xff, and BADVERS, 16, into 0 and 1.
    bool edns;
  };
  const HeaderCase headers[] = {
      {"every_flag",
       {.id = 0xffff,
        .response = true,
        .authoritative = true,
        .truncated = true,
        .recursion_desired = true,
        .recursion_available = true,
        .zero = true,
        .authenticated_data = true,
        .checking_disabled = true,
        .rcode = 15},
       false},
      {"iquery_notimp", {.opcode = opcode::kIQuery, .rcode = rcode::kNotImp}, false},
      {"status", {.opcode = opcode::kStatus}, false},
      {"notify", {.response = true, .opcode = opcode::kNotify, .authoritative = true}, false},
      {"nxdomain", {.response = true, .recursion_desired = true, .rcode = rcode::kNXDomain}, false},
      {"notauth", {.response = true, .rcode = 9}, false},
      {"badvers", {.response = true, .rcode = rcode::kBadVers}, true},
      {"badcookie", {.response = true, .rcode = rcode::kBadCookie}, true},
      {"highest_rcode", {.response = true, .rcode = 0xfff}, true},
  };
  std::vector<Case> cases;
  for (const HeaderCase& h : headers) {
    Message m;
    m.header = h.header;
    AddQuestion(m, "example.com", type::kA);
    if (h.edns) {
      m.SetEdns0(1232, false);
    }
    cases.push_back({h.name, std::move(m)});
  }
  {
    Message m;
    m.header.response = true;
    AddQuestion(m, "www.example.com", type::kA);
    m.SetEdns0(4096, true);
    ClientSubnet v4;
    v4.family = 1;
    v4.source_prefix = 24;
    // Three bytes are enough for a /24; likewise the /56 below fills seven. Its scope of 48
    // differs from the source prefix, so swapping the two would be noticed.
    v4.address = {198, 51, 100};
    ClientSubnet v6;
    v6.family = 2;
    v6.source_prefix = 56;
    v6.scope_prefix = 48;
    v6.address = {0x20, 0x01, 0x0d, 0xb8, 0x00, 0xab, 0xcd};
    m.AddEdnsOption(edns::kClientSubnet, ClientSubnetData(v4));
    m.AddEdnsOption(edns::kClientSubnet, ClientSubnetData(v6));
    // 24 bytes: the client part is the first eight, "clientco", and the other sixteen are the
    // server part.
    m.AddEdnsOption(edns::kCookie, "clientcoserver-cookie-16");
    // The info code is 0x0011, 17, followed by free text. The explicit length 2 keeps the leading
    // zero byte.
    m.AddEdnsOption(15, std::string("\x00\x11", 2) + "filtered");  // extended error
    m.AddEdnsOption(12, std::string(8, '\0'));                     // padding
    m.AddEdnsOption(65001, "raw");
    // An option without data still has to appear, with length 0.
    m.AddEdnsOption(65002, "");
    cases.push_back({"edns_options", std::move(m)});
  }
  {
    // Version 1, a flag bit besides DO, the largest size, the longest cookie, and the OPT
    // record between other additional records.
    Message m;
    AddQuestion(m, "example.com", type::kA);
    Add(m, Section::kAuthority, "example.com", type::kNS, 60, NameRdata("ns.example.com"));
    Add(m, Section::kAdditional, "ns.example.com", type::kA, 60, ARdata({10, 0, 0, 1}));
    m.SetEdns0(65535, true);
    // An OPT record reuses its TTL field: eight bits of extended rcode, eight of version, then the
    // flags with DO on top. 1 << 16 sets version 1 and 0x4000 is the bit below DO. The OR keeps
    // the DO bit that SetEdns0 has just set, so this line must follow that call.
    m.OptRecord()->ttl |= (1u << 16) | 0x4000;
    // 40 bytes, the 8 of the client part and the longest server part of 32.
    m.AddEdnsOption(edns::kCookie, std::string(40, 'c'));
    // Added after SetEdns0, so that a record follows the OPT record as well as preceding it.
    Add(m, Section::kAdditional, "ns.example.com", type::kAAAA, 60,
        AAAARdata({0xfe, 0x80, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2}));
    cases.push_back({"edns_version_flags_and_position", std::move(m)});
  }
  {
    // An update adding one record: the zone travels as the question, the update as authority.
    Message m;
    m.header = {.id = 0x5555, .opcode = opcode::kUpdate};
    AddQuestion(m, "example.com", type::kSOA);
    Add(m, Section::kAuthority, "www.example.com", type::kA, 300, ARdata({192, 0, 2, 7}));
    cases.push_back({"update_add", std::move(m)});
  }
  {
    Message m;
    m.header.rcode = rcode::kBadCookie;
    m.header.response = true;
    AddQuestion(m, "example.com", type::kA);
    m.SetEdns0(100, false);  // below 512: kept as sent
    // Exactly eight characters, so the cookie has a client part and no server part.
    m.AddEdnsOption(edns::kCookie, "8-client");
    cases.push_back({"badcookie_with_client_cookie", std::move(m)});
  }
  {
    Message m;
    EXPECT_TRUE(m.SetQuestion("www.example.com", type::kAAAA).has_value());
    m.header.authenticated_data = true;
    m.SetEdns0(1232, false);
    m.AddEdnsOption(edns::kCookie, "\x01\x02\x03\x04\x05\x06\x07\x08");
    cases.push_back({"query_like_dig", std::move(m)});
  }
  return cases;
}

// A response of n TXT records, each owner used by `repeat` records in a row.
Message ManyTexts(int n, int repeat, size_t length) {
  Message m;
  m.header.response = true;
  AddQuestion(m, "big.example", type::kTXT);
  for (int i = 0; i < n; ++i) {
    // The leading number makes every text different, so a record lost or out of place shows in the
    // comparison.
    const std::string text = std::to_string(i) + std::string(length, '.');
    // Integer division groups the owners: with repeat 2 the names run h0, h0, h1, h1, and so on.
    Add(m, Section::kAnswer, "h" + std::to_string(i / repeat) + ".big.example", type::kTXT, 60,
        Txt({text}));
  }
  return m;
}

// Over 16 KiB, where names written past offset 0x3fff cannot be pointed at, and the results
// of truncation.
std::vector<Case> LargeCases() {
  std::vector<Case> cases;
  // Even with each owner cut down to a two-byte pointer a record takes at least 2 + 10 + 1 + 61 =
  // 74 bytes, so 300 of them need over 22,000 and pass offset 0x3fff, 16383.
  cases.push_back({"over_16k", ManyTexts(300, 2, 60)});
  for (const size_t limit : {512, 1232}) {
    // 60 records of at least 44 bytes each make 2640, so both limits force a cut. The expectations
    // below check that it happened, as an untruncated message would test nothing new.
    Message m = ManyTexts(60, 1, 30);
    for (int i = 0; i < 5; ++i) {
      Add(m, Section::kAdditional, "extra" + std::to_string(i) + ".big.example", type::kA, 60,
          ARdata({10, 1, 0, static_cast<uint8_t>(i)}));
    }
    m.SetEdns0(static_cast<uint16_t>(limit), true);
    m.AddEdnsOption(edns::kCookie, std::string(24, 'k'));
    EXPECT_TRUE(m.Truncate(limit).has_value());
    EXPECT_TRUE(m.header.truncated);
    cases.push_back({"truncated_to_" + std::to_string(limit), std::move(m)});
  }
  {
    Message m = ManyTexts(40, 1, 30);
    EXPECT_TRUE(m.Truncate(512).has_value());
    EXPECT_TRUE(m.header.truncated);
    cases.push_back({"truncated_without_edns", std::move(m)});
  }
  return cases;
}

// The three tests below differ only in their cases; packing, the peer run and the comparison are
// in ExpectPeerReads.
TEST_F(DnspythonTest, ReadsRecordsAndNamesWePack) { ExpectPeerReads(RecordCases()); }

TEST_F(DnspythonTest, ReadsHeadersAndEdnsWePack) { ExpectPeerReads(HeaderAndEdnsCases()); }

TEST_F(DnspythonTest, ReadsLargeAndTruncatedMessagesWePack) { ExpectPeerReads(LargeCases()); }

TEST_F(DnspythonTest, UnpacksAndRepacksWhatDnspythonPacks) {
  const auto corpus = RunPeer({"corpus"});
  ASSERT_TRUE(corpus.has_value());
  // These three vectors run in parallel and are filled together at the end of the loop, so a
  // message we refuse is missing from all of them and the indexes still agree.
  std::vector<std::string> names, repacked;
  std::vector<json> expected;
  for (const json& c : *corpus) {
    const auto name = c["name"].get<std::string>();
    const std::string wire = Unhex(c["wire"].get<std::string>());
    SCOPED_TRACE(name + ", dnspython packed " + Hex(wire));
    // If dnspython could not describe its own message there would be nothing to compare with, so
    // the test stops rather than blame our side.
    ASSERT_FALSE(c["desc"].contains("error")) << "dnspython cannot read itself: " << c["desc"];
    const auto m = Message::Unpack(wire);
    if (!m.has_value()) {
      ADD_FAILURE() << "we refuse it: " << m.error().Text();
      continue;
    }
    ExpectSame(Describe(*m), c["desc"]);
    auto packed = m->Pack();
    ASSERT_TRUE(packed.has_value()) << packed.error().Text();
    names.push_back(name);
    // The repacked bytes may differ from dnspython's, since names can be compressed in more than
    // one way. They are therefore not compared directly but sent back to be described again.
    repacked.push_back(std::move(*packed));
    expected.push_back(c["desc"]);
  }
  const auto back = PeerDescribes(repacked);
  ASSERT_TRUE(back.has_value());
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i] + ", repacked as " + Hex(repacked[i]));
    // Both descriptions are by dnspython here, so "ours" in a failure text stands for the message
    // we repacked.
    ExpectSame((*back)[i], expected[i]);
  }
}

}  // namespace
}  // namespace movra::dns
