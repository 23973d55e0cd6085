/*
 * Exercises the DNS message code through its public interface. Wire bytes go in through Unpack,
 * accessors and rdata parsers check the fields, and Pack must give back the same bytes or a
 * message that compares equal after another Unpack. Two fixed wire messages, a response and a
 * query, feed the parsing, copying, prefix and mutation tests, while the others build their
 * messages with the Add calls and the rdata builders. Truncation is checked against packed sizes.
 * Records and views are read through the message that holds them, so each test keeps that message
 * alive while it uses them.
 */
#include "dns/message.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace movra::dns {
namespace {

// Takes int so that character literals and values such as 0xc0 can share one list; a list of
// signed char would reject the latter as narrowing. Zero bytes are kept, which building from a
// plain C string would not do.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) {
    s.push_back(static_cast<char>(v));
  }
  return s;
}

// www.example.com. A, as a recursive server answers it: a CNAME to example.com., its address,
// the zone's SOA, and an OPT record with DO set and a cookie. Names are compressed as common
// servers do it.
const std::string kResponse = Bytes({
    0x12, 0x34, 0x81, 0xa0, 0x00, 0x01, 0x00, 0x02, 0x00, 0x01, 0x00, 0x01,  // header
    3,    'w',  'w',  'w',  7,    'e',  'x',  'a',  'm',  'p',  'l',  'e',  3,    'c',  'o',
    'm',  0,                 // @12
    0x00, 0x01, 0x00, 0x01,  // A IN
    0xc0, 0x0c, 0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x0e, 0x10, 0x00, 0x02, 0xc0, 0x10, 0xc0,
    0x10, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x0e, 0x10, 0x00, 0x04, 93,   184,  215,  14,
    0xc0, 0x10, 0x00, 0x06, 0x00, 0x01, 0x00, 0x00, 0x0e, 0x10, 0x00, 0x21,  // SOA
    2,    'n',  's',  0xc0, 0x10, 5,    'a',  'd',  'm',  'i',  'n',  0xc0, 0x10, 0x78, 0x49,
    0x0a, 0x3b, 0x00, 0x00, 0x1c, 0x20, 0x00, 0x00, 0x0e, 0x10, 0x00, 0x12, 0x75, 0x00, 0x00,
    0x00, 0x0e, 0x10, 0x00, 0x00, 0x29, 0x04, 0xd0, 0x00, 0x00, 0x80, 0x00, 0x00, 0x14,  // OPT, DO
    0x00, 0x0a, 0x00, 0x10, 1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,
    12,   13,   14,   15,   16,
});

// The matching query of dig: RD and AD set, EDNS with a client cookie.
const std::string kQuery = Bytes({
    0xbe, 0xef, 0x01, 0x20, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 3,    'w',
    'w',  'w',  7,    'e',  'x',  'a',  'm',  'p',  'l',  'e',  3,    'c',  'o',  'm',
    0,    0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x29, 0x04, 0xd0, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x0c, 0x00, 0x0a, 0x00, 0x08, 1,    2,    3,    4,    5,    6,    7,    8,
});

// The record must belong to m, because its owner is an offset and size into that message's arena.
std::string Str(const Message& m, const Record& r) { return m.Owner(r).ToString(); }

TEST(MessageTest, UnpacksRealResponse) {
  auto m = Message::Unpack(kResponse);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  const Header& h = m->header;
  EXPECT_EQ(h.id, 0x1234);
  EXPECT_TRUE(h.response);
  EXPECT_TRUE(h.recursion_desired);
  EXPECT_TRUE(h.recursion_available);
  EXPECT_TRUE(h.authenticated_data);
  // The flag bytes are 0x81 0xa0: 0x81 is QR and RD, 0xa0 is RA and AD. The opcode and rcode bits
  // in them are zero, so these four flags have to stay clear.
  EXPECT_FALSE(h.authoritative || h.truncated || h.checking_disabled || h.zero);
  EXPECT_EQ(h.opcode, opcode::kQuery);
  EXPECT_EQ(h.rcode, rcode::kNoError);

  ASSERT_EQ(m->Questions().size(), 1u);
  EXPECT_EQ(Str(*m, m->Questions()[0]), "www.example.com.");
  EXPECT_EQ(m->Questions()[0].type, type::kA);

  ASSERT_EQ(m->Answers().size(), 2u);
  const Record& cname = m->Answers()[0];
  EXPECT_EQ(Str(*m, cname), "www.example.com.");
  EXPECT_EQ(cname.ttl, 3600u);
  // The wire holds just the two pointer bytes c0 10 here. Offset 16 is the "example" label inside
  // the question name, so the data must come back as the full name.
  EXPECT_EQ(ParseNameRdata(m->Rdata(cname))->ToString(), "example.com.");
  const Record& a = m->Answers()[1];
  EXPECT_EQ(Str(*m, a), "example.com.");
  EXPECT_EQ(ParseA(m->Rdata(a)), (std::array<uint8_t, 4>{93, 184, 215, 14}));

  ASSERT_EQ(m->Authority().size(), 1u);
  // The 33 bytes on the wire are 5 for mname, 8 for rname and 20 for five integers. Both names end
  // in a pointer, so ParseSOA succeeds only on data that Unpack has expanded.
  auto soa = ParseSOA(m->Rdata(m->Authority()[0]));
  ASSERT_TRUE(soa.has_value());
  EXPECT_EQ(soa->mname.ToString(), "ns.example.com.");
  EXPECT_EQ(soa->rname.ToString(), "admin.example.com.");
  // The serial bytes 78 49 0a 3b read in network order. A byte swap or a field shifted by one name
  // would show here.
  EXPECT_EQ(soa->serial, 2018052667u);
  EXPECT_EQ(soa->minimum, 3600u);

  auto edns = m->Edns0();
  ASSERT_TRUE(edns.has_value());
  // For an OPT record the class field carries the UDP size (04 d0 is 1232), and the TTL field
  // carries the extended rcode, the version and the flags, where 0x8000 is DO.
  EXPECT_EQ(edns->udp_size, 1232);
  EXPECT_TRUE(edns->do_bit);
  EXPECT_EQ(edns->version, 0);
  auto cookie = ParseCookie(*FindEdnsOption(edns->options, edns::kCookie));
  ASSERT_TRUE(cookie.has_value());
  // The option carries 16 bytes; the first 8 are the client part and what follows is the server
  // part.
  EXPECT_EQ(cookie->client, Bytes({1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(cookie->server, Bytes({9, 10, 11, 12, 13, 14, 15, 16}));
}

// Byte equality is stricter than the round trips elsewhere: the packer has to choose the same
// compression pointers as the samples do, and keep the header bits, the record order and the OPT
// data as they came.
TEST(MessageTest, RealMessagesRepackToTheSameBytes) {
  for (const std::string& wire : {kResponse, kQuery}) {
    auto m = Message::Unpack(wire);
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    auto packed = m->Pack();
    ASSERT_TRUE(packed.has_value()) << packed.error().Text();
    EXPECT_EQ(*packed, wire);
  }
}

TEST(MessageTest, CopyIsDeepAndCheap) {
  auto m = Message::Unpack(kResponse);
  ASSERT_TRUE(m.has_value());
  Message copy = *m;
  EXPECT_EQ(copy, *m);
  // Records on a non-const message gives a mutable span, so TTLs are edited in place without
  // touching the arena.
  for (Record& r : copy.Records(Section::kAnswer)) {
    r.ttl = 60;
  }
  // Adding appends to the copy's arena and record list, and may move both. The checks on m below
  // show that neither is shared with the copy.
  ASSERT_TRUE(copy.AddRecord(Section::kAnswer, "extra.example.com", type::kA, cls::kIN, 5,
                             ARdata({10, 0, 0, 1}))
                  .has_value());
  EXPECT_EQ(m->Answers()[0].ttl, 3600u);
  EXPECT_EQ(m->Answers().size(), 2u);
  EXPECT_EQ(copy.Answers().size(), 3u);
  EXPECT_EQ(copy.Answers()[0].ttl, 60u);
  EXPECT_FALSE(copy == *m);
}

TEST(MessageTest, BuildsAndParsesEveryKnownType) {
  Message m;
  m.header.id = 7;
  m.header.response = true;
  ASSERT_TRUE(m.AddQuestion("example.com", type::kANY).has_value());
  // The three strings cover plain text, an empty string, and binary data. The last needs its
  // explicit length of 2, since a view made from the pointer alone would stop at the leading zero
  // byte.
  const std::string_view txt[] = {"v=spf1 -all", "", std::string_view("\0\xff", 2)};
  std::array<uint8_t, 16> v6{};
  v6[0] = 0x20;
  v6[1] = 0x01;
  v6[15] = 1;
  struct Rr {
    const char* name;
    uint16_t type;
    std::string rdata;
  };
  // The order matters: the checks after unpacking pick answers by index, so AAAA is 1, MX 5, TXT
  // 6, SRV 8, the unknown type 9 and RRSIG 10. The RRSIG data is 18 fixed bytes, a root signer
  // name and then the signature.
  const Rr rrs[] = {
      {"example.com", type::kA, ARdata({192, 0, 2, 1})},
      {"example.com", type::kAAAA, AAAARdata(v6)},
      {"example.com", type::kNS, *NameRdata("ns1.example.com")},
      {"www.example.com", type::kCNAME, *NameRdata("example.com")},
      {"1.2.0.192.in-addr.arpa", type::kPTR, *NameRdata("host.example.com")},
      {"example.com", type::kMX, *MXRdata(10, "mail.example.com")},
      {"example.com", type::kTXT, *TXTRdata(txt)},
      {"example.com", type::kSOA,
       *SOARdata("ns1.example.com", "hostmaster.example.com", 1, 2, 3, 4, 5)},
      {"_sip._udp.example.com", type::kSRV, *SRVRdata(1, 2, 5060, "sip.example.com")},
      {"example.com", 65280, Bytes({0xc0, 0x0c, 0xde, 0xad})},  // opaque, never decompressed
      {"example.com", type::kRRSIG, std::string(18, '\0') + Bytes({0}) + "sig"},
  };
  for (const auto& r : rrs) {
    ASSERT_TRUE(m.AddRecord(Section::kAnswer, r.name, r.type, cls::kIN, 300, r.rdata).has_value())
        << r.type;
  }
  ClientSubnet ecs;
  ecs.family = 1;
  ecs.source_prefix = 24;
  // Three octets are what a /24 prefix needs; the rest of the array stays zero, as it must for the
  // parsed address to be comparable.
  ecs.address = {198, 51, 100};
  // The message has no OPT record yet, so this call creates one; the next call appends to it.
  m.AddEdnsOption(edns::kClientSubnet, ClientSubnetData(ecs));
  m.AddEdnsOption(65001, "raw");

  auto wire = m.Pack();
  ASSERT_TRUE(wire.has_value()) << wire.error().Text();
  auto back = Message::Unpack(*wire);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  // Compares messages by value, so the built one, whose names were never compressed, must equal
  // the one expanded from compressed wire form.
  EXPECT_EQ(*back, m);
  const auto ans = back->Answers();
  EXPECT_EQ(ParseAAAA(back->Rdata(ans[1])), v6);
  EXPECT_EQ(ParseMX(back->Rdata(ans[5]))->exchange.ToString(), "mail.example.com.");
  EXPECT_EQ(ParseMX(back->Rdata(ans[5]))->preference, 10);
  auto strings = ParseTXT(back->Rdata(ans[6]));
  ASSERT_TRUE(strings.has_value());
  EXPECT_EQ(*strings, std::vector<std::string_view>(std::begin(txt), std::end(txt)));
  auto srv = ParseSRV(back->Rdata(ans[8]));
  EXPECT_EQ(srv->port, 5060);
  EXPECT_EQ(srv->target.ToString(), "sip.example.com.");
  // The data starts with c0 0c, which would read as a pointer to the question name. For a type
  // whose layout is unknown it must pass through as plain bytes in both directions.
  EXPECT_EQ(back->Rdata(ans[9]), Bytes({0xc0, 0x0c, 0xde, 0xad}));
  // The covered type is the first two bytes of the data, which are zeros here.
  EXPECT_EQ(RrsigTypeCovered(back->Rdata(ans[10])), 0);
  auto options = ParseEdnsOptions(back->Edns0()->options);
  ASSERT_TRUE(options.has_value());
  ASSERT_EQ(options->size(), 2u);
  auto subnet = ParseClientSubnet((*options)[0].data);
  ASSERT_TRUE(subnet.has_value());
  EXPECT_EQ(subnet->source_prefix, 24);
  EXPECT_EQ(subnet->address[2], 100);
  EXPECT_EQ((*options)[1].code, 65001);
  EXPECT_EQ((*options)[1].data, "raw");

  // Options are read afresh through Edns0 after this edit, since the views taken above refer to
  // the arena as it was before it.
  back->RemoveEdnsOption(edns::kClientSubnet);
  EXPECT_FALSE(FindEdnsOption(back->Edns0()->options, edns::kClientSubnet).has_value());
  EXPECT_TRUE(FindEdnsOption(back->Edns0()->options, 65001).has_value());
}

TEST(MessageTest, RefusesRdataThatDoesNotMatchItsType) {
  Message m;
  struct Case {
    uint16_t type;
    std::string rdata;
  };
  // Each entry breaks its layout in its own way: addresses one byte short, a label of 3 with two
  // bytes left, a byte after the MX exchange, a TXT string of 5 holding one byte, an SOA without
  // its five integers, and an OPT option of length 9 with no data.
  const Case cases[] = {
      {type::kA, Bytes({1, 2, 3})},         {type::kAAAA, std::string(15, '\0')},
      {type::kCNAME, Bytes({3, 'c', 'o'})}, {type::kMX, Bytes({0, 1, 0, 0})},
      {type::kTXT, Bytes({5, 'a'})},        {type::kSOA, *NameRdata("a") + *NameRdata("b")},
      {type::kOPT, Bytes({0, 8, 0, 9})},
  };
  for (const auto& c : cases) {
    auto st = m.AddRecord(Section::kAnswer, "x", c.type, cls::kIN, 0, c.rdata);
    ASSERT_FALSE(st.has_value()) << c.type;
    EXPECT_TRUE(st.error().Is(ErrBadRdata())) << c.type;
  }
}

TEST(MessageTest, RecordLayoutsDependOnTheClass) {
  // Update prerequisites and deletions (RFC 2136): class ANY or NONE with empty data, for
  // types whose data is otherwise never empty.
  Message update;
  // In an update the question section names the zone, the answer section holds prerequisites and
  // the authority section holds the changes, which is why the empty records go into those two.
  update.header.opcode = opcode::kUpdate;
  ASSERT_TRUE(update.AddQuestion("example.com", type::kSOA));
  ASSERT_TRUE(update.AddRecord(Section::kAnswer, "www.example.com", type::kA, cls::kANY, 0, ""));
  ASSERT_TRUE(update.AddRecord(Section::kAnswer, "new.example.com", type::kMX, cls::kNONE, 0, ""));
  ASSERT_TRUE(
      update.AddRecord(Section::kAuthority, "www.example.com", type::kAAAA, cls::kANY, 0, ""));
  // The same empty A data is refused in class IN, so the exemption hangs on the class and not on
  // the opcode of the message.
  EXPECT_FALSE(update.AddRecord(Section::kAnswer, "x.example.com", type::kA, cls::kIN, 0, ""));
  auto wire = update.Pack();
  ASSERT_TRUE(wire.has_value());
  auto back = Message::Unpack(*wire);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, update);

  // A CHAOS address record holds a name (compressed by some senders) and a 16-bit address; an
  // AAAA outside IN is opaque.
  const std::string chaos =
      Bytes({0,    1,   0x81, 0,   0,   1,   0,    1,   0,   0,   0,   0,               // header
             2,    'c', 'h',  7,   'e', 'x', 'a',  'm', 'p', 'l', 'e', 0,  0, 1, 0, 3,  // A CH
             0xc0, 12,  0,    1,   0,   3,   0,    0,   0,   60,  0,   10,  // rdlength 10
             5,    'c', 'h',  'a', 'o', 's', 0xc0, 15,  0,   0x7f});
  // The question name starts at offset 12 with the 3 bytes of "ch", so the pointer to 15 lands on
  // "example". The data length of 10 is 6 for "chaos", 2 for the pointer and 2 for the address.
  auto ch = Message::Unpack(chaos);
  ASSERT_TRUE(ch.has_value()) << ch.error().Text();
  const std::string_view rdata = ch->Rdata(ch->Answers()[0]);
  // Expanded, the data grows from 10 to 17 bytes: 6 for "chaos", 8 for "example", the root byte
  // and the address. The 16-bit address after the name must be carried along unchanged.
  EXPECT_EQ(rdata, Bytes({5, 'c', 'h', 'a', 'o', 's', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0,
                          0x7f}));  // decompressed
  Message moved;
  // The new message has no question, so a pointer left in the data would have nothing to refer to.
  // Packing and parsing again shows that the record stands on its own.
  moved.CopyRecord(Section::kAnswer, *ch, ch->Answers()[0]);
  auto moved_back = Message::Unpack(*moved.Pack());
  ASSERT_TRUE(moved_back.has_value()) << moved_back.error().Text();
  EXPECT_EQ(moved_back->Rdata(moved_back->Answers()[0]), rdata);
  EXPECT_TRUE(moved.AddRecord(Section::kAnswer, "x", type::kAAAA, cls::kCH, 0, "abc"));
  // Four bytes are a valid A record in IN, but in CH they are read as a name: label 1, then a
  // label of 3 with one byte left.
  EXPECT_FALSE(moved.AddRecord(Section::kAnswer, "x", type::kA, cls::kCH, 0, Bytes({1, 2, 3, 4})));
}

TEST(MessageTest, CompressesNamesAndFollowsPointers) {
  Message m;
  ASSERT_TRUE(m.AddQuestion("www.example.com", type::kMX).has_value());
  // Three records with the same owner and exchange: the first has to write the "mail" label, and
  // the later ones can refer back to it.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(m.AddRecord(Section::kAnswer, "www.example.com", type::kMX, cls::kIN, 60,
                            *MXRdata(static_cast<uint16_t>(i), "mail.example.com"))
                    .has_value());
  }
  // SRV data is never compressed (RFC 2782), its owner is.
  ASSERT_TRUE(m.AddRecord(Section::kAdditional, "mail.example.com", type::kSRV, cls::kIN, 60,
                          *SRVRdata(0, 0, 25, "mail.example.com"))
                  .has_value());
  auto wire = m.Pack();
  ASSERT_TRUE(wire.has_value());
  const std::string q =
      Bytes({3, 'w', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0});
  // The question name is written once; every later owner is a pointer to offset 12.
  EXPECT_EQ(wire->find(q), 12u);
  // Searching from 13 skips the copy at 12, so any second full spelling of the name would be
  // found.
  EXPECT_EQ(wire->find(q, 13), std::string::npos);
  // Data length 9 is 2 for the preference, 5 for the "mail" label and 2 for a pointer to
  // "example.com" at offset 16. The label starts 14 bytes in, after owner, type, class, TTL,
  // length and preference.
  const std::string first_mx =
      Bytes({0xc0, 0x0c, 0, 15, 0, 1, 0, 0, 0, 60, 0, 9, 0, 0, 4, 'm', 'a', 'i', 'l', 0xc0, 0x10});
  EXPECT_NE(wire->find(first_mx), std::string::npos);
  // Later exchanges point at the first "mail.example.com".
  const size_t mail = wire->find(first_mx) + 14;
  // The first answer starts at 12 + 17 + 4 = 33, so the label is at 47 and the pointer is c0 2f.
  // The offset is below 256, so the first pointer byte holds only the two marker bits.
  const std::string pointer_to_mail = Bytes({0xc0, static_cast<int>(mail)});
  // The leading 0, 1 is the preference of the second record, which ties the match to its exchange
  // and not to some owner.
  EXPECT_NE(wire->find(Bytes({0, 1}) + pointer_to_mail), std::string::npos);
  // The SRV target is written in full.
  EXPECT_NE(wire->find(Bytes({0, 25, 4, 'm', 'a', 'i', 'l', 7})), std::string::npos);

  auto back = Message::Unpack(*wire);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, m);
  for (const Record& r : back->Answers()) {
    EXPECT_EQ(ParseMX(back->Rdata(r))->exchange.ToString(), "mail.example.com.");
  }
}

TEST(MessageTest, DecompressedRecordsMoveToAnotherMessage) {
  auto m = Message::Unpack(kResponse);
  ASSERT_TRUE(m.has_value());
  Message other;
  ASSERT_TRUE(other.AddQuestion("unrelated.test", type::kA).has_value());
  // The SOA names end in pointers to offset 16 of the response. In this message that offset falls
  // inside an unrelated question name, so copied data that still held pointers would give a wrong
  // name or fail to parse.
  other.CopyRecord(Section::kAnswer, *m, m->Authority()[0]);
  auto wire = other.Pack();
  ASSERT_TRUE(wire.has_value());
  auto back = Message::Unpack(*wire);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(ParseSOA(back->Rdata(back->Answers()[0]))->rname.ToString(), "admin.example.com.");
}

TEST(MessageTest, LetterCaseSurvivesARoundTrip) {
  Message m;
  // The question and the answer differ in letter case only. If the packer matched names without
  // regard to case, the answer would become a pointer to the question and come back with the
  // question's spelling.
  ASSERT_TRUE(m.AddQuestion("WwW.ExAmPlE.CoM", type::kA).has_value());
  ASSERT_TRUE(
      m.AddRecord(Section::kAnswer, "www.example.com", type::kA, cls::kIN, 1, ARdata({1, 2, 3, 4}))
          .has_value());
  auto back = Message::Unpack(*m.Pack());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(Str(*back, back->Questions()[0]), "WwW.ExAmPlE.CoM.");
  EXPECT_EQ(Str(*back, back->Answers()[0]), "www.example.com.");
  // Names compare equal whatever their letter case, though each keeps its own spelling.
  EXPECT_EQ(back->Owner(back->Questions()[0]), back->Owner(back->Answers()[0]));
}

// A wire header with id 1 and no flags. Each count goes into the low byte only, so it must be at
// most 255; the case that needs 65535 writes its header by hand.
std::string Header(int qd, int an, int ns, int ar) {
  return Bytes({0, 1, 0, 0, 0, qd, 0, an, 0, ns, 0, ar});
}

TEST(MessageTest, RefusesHostileInput) {
  const std::string q = Bytes({0, 1, 0, 1});
  // One full label takes 64 bytes. Four of them and the root byte make 257, over the limit of 255
  // for a name; three and the root make 193, which is still allowed.
  const std::string label63 = Bytes({63}) + std::string(63, 'a');
  struct Case {
    const char* what;
    std::string wire;
    const Error* err;
  };
  // A pointer must lead to an earlier place past the header. "Forward pointer" targets a valid
  // root name at 18 and is still refused. The limit on names counts the expanded form: 64 bytes
  // plus a pointer to 193 makes 257. Counts that the remaining bytes cannot hold are refused as
  // such, and a name must end inside its own data length even when the message goes on.
  const Case cases[] = {
      {"short header", Bytes({0, 1, 0}), &ErrShortMessage()},
      {"pointer to itself", Header(1, 0, 0, 0) + Bytes({0xc0, 12}) + q, &ErrBadPointer()},
      {"pointer loop", Header(1, 0, 0, 0) + Bytes({1, 'a', 0xc0, 12}) + q, &ErrBadPointer()},
      {"two-name loop",
       Header(2, 0, 0, 0) + Bytes({1, 'a', 0xc0, 18}) + q + Bytes({1, 'b', 0xc0, 12}) + q,
       &ErrBadPointer()},
      {"forward pointer", Header(1, 0, 0, 0) + Bytes({0xc0, 18}) + q + Bytes({0}),
       &ErrBadPointer()},
      {"pointer past the end", Header(1, 0, 0, 0) + Bytes({0xff, 0xff}) + q, &ErrBadPointer()},
      {"pointer into the header", Header(1, 0, 0, 0) + Bytes({0xc0, 2}) + q, &ErrBadPointer()},
      {"label over 63", Header(1, 0, 0, 0) + Bytes({64}) + std::string(64, 'a') + Bytes({0}) + q,
       &ErrBadName()},
      {"extended label type", Header(1, 0, 0, 0) + Bytes({0x41, 0}) + q, &ErrBadName()},
      {"name over 255", Header(1, 0, 0, 0) + label63 + label63 + label63 + label63 + Bytes({0}) + q,
       &ErrNameTooLong()},
      {"name over 255 through pointers",
       Header(2, 0, 0, 0) + label63 + label63 + label63 + Bytes({0}) + q + label63 +
           Bytes({0xc0, 12}) + q,
       &ErrNameTooLong()},
      {"question count beyond the data", Header(200, 0, 0, 0) + Bytes({0}) + q, &ErrBadCounts()},
      {"record count beyond the data", Bytes({0, 1, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0}),
       &ErrBadCounts()},
      {"rdlength beyond the data",
       Header(0, 1, 0, 0) + Bytes({0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 9, 1, 2, 3, 4}),
       &ErrShortMessage()},
      {"A of five bytes",
       Header(0, 1, 0, 0) + Bytes({0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 5, 1, 2, 3, 4, 5}),
       &ErrBadRdata()},
      {"CNAME with bytes after the name",
       Header(0, 1, 0, 0) + Bytes({0, 0, 5, 0, 1, 0, 0, 0, 0, 0, 4, 1, 'a', 0, 0}), &ErrBadRdata()},
      {"name running out of its rdata",
       Header(0, 1, 0, 0) + Bytes({0, 0, 5, 0, 1, 0, 0, 0, 0, 0, 2, 3, 'a', 'b', 'c', 0}),
       &ErrBadRdata()},
      {"OPT option beyond its data",
       Header(0, 0, 0, 1) + Bytes({0, 0, 41, 4, 0xd0, 0, 0, 0, 0, 0, 4, 0, 10, 0, 8}),
       &ErrBadRdata()},
  };
  for (const auto& c : cases) {
    auto m = Message::Unpack(c.wire);
    ASSERT_FALSE(m.has_value()) << c.what;
    // Checking the kind of error shows that the input was refused for the reason the case is
    // about, and not by an earlier, unrelated check.
    EXPECT_TRUE(m.error().Is(*c.err)) << c.what << ": " << m.error().Text();
  }
}

TEST(MessageTest, EveryPrefixOfAValidMessageFails) {
  for (const std::string& wire : {kResponse, kQuery}) {
    // The full length is left out. Both samples end with the last byte of the OPT data, so any
    // shorter prefix cuts a counted record or the header.
    for (size_t n = 0; n < wire.size(); ++n) {
      // A copy of exactly n bytes, so that ASan sees any read past the end.
      const std::vector<char> prefix(wire.begin(), wire.begin() + static_cast<ptrdiff_t>(n));
      auto m = Message::Unpack(std::string_view(prefix.data(), prefix.size()));
      EXPECT_FALSE(m.has_value()) << "prefix of " << n << " bytes";
    }
  }
}

TEST(MessageTest, MutatedMessagesNeverCrashAndRoundTrip) {
  // Every byte of a real response set to values that make lengths, pointers and counts lie.
  for (size_t i = 0; i < kResponse.size(); ++i) {
    // The values sit at the edges of the length byte: 0x3f is the longest label, 0x40 the first
    // value past it, 0xc0 and 0xff begin a pointer, and 0x0c is the offset of the first name.
    for (const int v : {0x00, 0x01, 0x0c, 0x3f, 0x40, 0x7f, 0xc0, 0xff}) {
      std::string wire = kResponse;
      wire[i] = static_cast<char>(v);
      auto m = Message::Unpack(wire);
      // Refusing a changed message is a fine outcome. The checks below bind only what Unpack
      // accepts.
      if (!m.has_value()) {
        continue;
      }
      auto packed = m->Pack();
      ASSERT_TRUE(packed.has_value()) << i << "=" << v << ": " << packed.error().Text();
      auto again = Message::Unpack(*packed);
      ASSERT_TRUE(again.has_value()) << i << "=" << v << ": " << again.error().Text();
      // Messages are compared and not bytes, because a changed input may be compressed differently
      // from what the packer writes.
      EXPECT_EQ(*again, *m) << i << "=" << v;
    }
  }
}

TEST(MessageTest, TrailingBytesAreIgnored) {
  auto m = Message::Unpack(kQuery + Bytes({0, 0, 0}));
  ASSERT_TRUE(m.has_value());
  // The three extra bytes are not kept in the message, so packing gives the query without them.
  EXPECT_EQ(*m->Pack(), kQuery);
}

TEST(MessageTest, ExtendedRcodeTravelsInTheOptRecord) {
  auto m = Message::Unpack(kQuery);
  ASSERT_TRUE(m.has_value());
  m->header.response = true;
  // The query already has an OPT record, which gives the upper bits of the rcode a place to go.
  m->header.rcode = rcode::kBadCookie;
  auto wire = m->Pack();
  ASSERT_TRUE(wire.has_value());
  EXPECT_EQ(static_cast<uint8_t>((*wire)[3]) & 0xf, 7);  // 23 = 1 << 4 | 7
  auto back = Message::Unpack(*wire);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->header.rcode, rcode::kBadCookie);
  EXPECT_EQ(RcodeToString(back->header.rcode), "BADCOOKIE");
  EXPECT_EQ(back->Edns0()->extended_rcode, 1);

  Message plain;
  // BADVERS is 16, whose low four bits are zero. Packed without an OPT record it would read as
  // NOERROR, so Pack must fail instead.
  plain.header.rcode = rcode::kBadVers;
  auto failed = plain.Pack();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Is(ErrNoOpt()));
}

TEST(MessageTest, Edns0IsTheLastOptRecord) {
  Message m;
  EXPECT_FALSE(m.Edns0().has_value());
  EXPECT_EQ(m.OptRecord(), nullptr);
  // For OPT the class argument is the UDP size and the ttl argument holds the flags, so this is
  // size 512 with DO clear.
  ASSERT_TRUE(m.AddRecord(Section::kAdditional, ".", type::kOPT, 512, 0, "").has_value());
  ASSERT_TRUE(m.AddRecord(Section::kAdditional, "x", type::kA, cls::kIN, 0, ARdata({1, 1, 1, 1}))
                  .has_value());
  // The record to be found is the later OPT, at index 2. An address record follows it, so the
  // search cannot just look at the last entry.
  ASSERT_TRUE(m.AddRecord(Section::kAdditional, ".", type::kOPT, 4096, 0x8000, "").has_value());
  ASSERT_TRUE(m.AddRecord(Section::kAdditional, "y", type::kA, cls::kIN, 0, ARdata({2, 2, 2, 2}))
                  .has_value());
  // An OPT record outside the additional section is not EDNS.
  ASSERT_TRUE(m.AddRecord(Section::kAnswer, ".", type::kOPT, 1400, 0, "").has_value());
  auto back = Message::Unpack(*m.Pack());
  ASSERT_TRUE(back.has_value());
  auto e = back->Edns0();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->udp_size, 4096);
  EXPECT_TRUE(e->do_bit);
  EXPECT_EQ(back->OptRecord(), &back->Additional()[2]);

  // The existing record is updated in place: index 2 takes the new size, and the count of 4 shows
  // that no further OPT was added.
  back->SetEdns0(1232, false);
  EXPECT_EQ(back->Additional()[2].klass, 1232);
  EXPECT_FALSE(back->Edns0()->do_bit);
  EXPECT_EQ(back->Additional().size(), 4u);
}

TEST(MessageTest, PackWithoutOptLeavesOutEveryOptRecordOfTheAdditionalSection) {
  Message m;
  ASSERT_TRUE(m.AddQuestion("www.test.", type::kA).has_value());
  ASSERT_TRUE(
      m.AddRecord(Section::kAnswer, "www.test.", type::kA, cls::kIN, 60, ARdata({192, 0, 2, 1}))
          .has_value());
  ASSERT_TRUE(m.AddRecord(Section::kAdditional, ".", type::kOPT, 512, 0, "").has_value());
  ASSERT_TRUE(
      m.AddRecord(Section::kAdditional, "ns.test.", type::kA, cls::kIN, 60, ARdata({192, 0, 2, 2}))
          .has_value());
  ASSERT_TRUE(m.AddRecord(Section::kAdditional, ".", type::kOPT, 4096, 0x8000, "").has_value());
  std::string wire;
  ASSERT_TRUE(m.PackWithoutOpt(wire).has_value());
  Message want = m;
  // The higher index goes first; removing 0 first would shift the second OPT record down to 1.
  want.RemoveRecord(Section::kAdditional, 2);
  want.RemoveRecord(Section::kAdditional, 0);
  ASSERT_EQ(want.Additional().size(), 1u);
  EXPECT_EQ(wire, *want.Pack());

  m.header.rcode = rcode::kBadVers;  // needs the OPT record
  // The same message packs with its OPT record, so the failure on the next line comes from leaving
  // the record out.
  EXPECT_TRUE(m.Pack().has_value());
  EXPECT_FALSE(m.PackWithoutOpt(wire).has_value());
}

TEST(MessageTest, ReplaceQuestionTakesTheOtherMessagesLetterCase) {
  Message asked;
  ASSERT_TRUE(asked.AddQuestion("WwW.TeSt.", type::kAAAA, cls::kCH).has_value());
  // A second question, which must not be taken over.
  ASSERT_TRUE(asked.AddQuestion("second.test.", type::kA).has_value());
  auto m = Message::Unpack(kResponse);
  ASSERT_TRUE(m.has_value());
  const size_t answers = m->Answers().size();
  m->ReplaceQuestion(asked);
  ASSERT_EQ(m->Questions().size(), 1u);
  EXPECT_EQ(Str(*m, m->Questions()[0]), "WwW.TeSt.");
  EXPECT_EQ(m->Questions()[0].type, type::kAAAA);
  EXPECT_EQ(m->Questions()[0].klass, cls::kCH);
  EXPECT_EQ(m->Answers().size(), answers);
  auto back = Message::Unpack(*m->Pack());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, *m);
  m->ReplaceQuestion(Message{});
  EXPECT_TRUE(m->Questions().empty());
}

TEST(MessageTest, QuestionsEndOnlyForQuestionsThatAreThere) {
  Message two;
  ASSERT_TRUE(two.AddQuestion("a.test.", type::kA).has_value());
  ASSERT_TRUE(two.AddQuestion("b.test.", type::kA).has_value());
  ASSERT_TRUE(
      two.AddRecord(Section::kAnswer, "a.test.", type::kA, cls::kIN, 60, ARdata({192, 0, 2, 1}))
          .has_value());
  const std::string wire = *two.Pack();
  const size_t end = kHeaderSize + (8 + 4) + (4 + 4);  // "b" and a pointer to "test.
  EXPECT_EQ(QuestionsEnd(wire), end);
  // The answer is counted in the header but cut off here. Only the questions have to be present.
  EXPECT_EQ(QuestionsEnd(wire.substr(0, end)), end);
  // One byte short, the class of the second question is incomplete, and the first question alone
  // is not enough because the header counts two.
  EXPECT_EQ(QuestionsEnd(wire.substr(0, end - 1)), std::nullopt);
  EXPECT_EQ(QuestionsEnd(wire.substr(0, kHeaderSize)), std::nullopt);
  EXPECT_EQ(QuestionsEnd(wire.substr(0, 5)), std::nullopt);
  // Names that point forward, or into the header, are not taken.
  std::string forward = wire.substr(0, kHeaderSize) + "\xc0\x20" + wire.substr(end - 4);
  // The pointer c0 20 sits at 12 and targets 32, which is ahead of it but still inside the 34
  // bytes of this message, so it is refused for its direction and not for running past the end.
  EXPECT_EQ(QuestionsEnd(forward), std::nullopt);
  std::string header = wire.substr(0, kHeaderSize) + "\xc0\x02" + wire.substr(end - 4);
  EXPECT_EQ(QuestionsEnd(header), std::nullopt);
  Message none;
  // With no questions counted, the section ends where it starts, right after the header.
  EXPECT_EQ(QuestionsEnd(*none.Pack()), kHeaderSize);
}

TEST(MessageTest, SetQuestion) {
  auto m = Message::Unpack(kResponse);
  ASSERT_TRUE(m.has_value());
  // Cleared first, so that the check below shows SetQuestion turning it on.
  m->header.recursion_desired = false;
  std::set<uint16_t> ids;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(m->SetQuestion("Example.org", type::kAAAA).has_value());
    ids.insert(m->header.id);
  }
  // Asks only that the ids are not all the same. Demanding eight distinct ones would fail now and
  // then by chance.
  EXPECT_GT(ids.size(), 1u);
  ASSERT_EQ(m->Questions().size(), 1u);
  EXPECT_EQ(Str(*m, m->Questions()[0]), "Example.org.");
  EXPECT_EQ(m->Questions()[0].type, type::kAAAA);
  EXPECT_EQ(m->Questions()[0].klass, cls::kIN);
  EXPECT_TRUE(m->header.recursion_desired);
  EXPECT_EQ(m->Answers().size(), 2u);
  // The empty label between the dots makes the name invalid.
  EXPECT_FALSE(m->SetQuestion("a..b", type::kA).has_value());
}

TEST(MessageTest, NewIdIsSharedAcrossThreads) {
  std::vector<std::vector<uint16_t>> per_thread(4);
  {
    // The inner scope ends the threads: a jthread joins when destroyed, so the ids are read only
    // after the writing has finished.
    std::vector<std::jthread> threads;
    for (auto& ids : per_thread) {
      // Each thread appends to its own vector, so NewId is the only thing they share. The outer
      // vector is not resized meanwhile, which keeps the captured references valid.
      threads.emplace_back([&ids] {
        for (int i = 0; i < 2000; ++i) {
          ids.push_back(NewId());
        }
      });
    }
  }
  std::set<uint16_t> all;
  for (const auto& ids : per_thread) {
    all.insert(ids.begin(), ids.end());
  }
  // 8000 draws from 65536 values: about 7550 distinct when uniform; a stuck or shared-state
  // generator gives far fewer.
  EXPECT_GT(all.size(), 7000u);
}

// A response with n answers of distinct names plus an OPT record.
Message BigResponse(int answers, int additional) {
  Message m;
  m.header.response = true;
  // EXPECT is used because ASSERT returns without a value, which a function returning a Message
  // cannot do.
  EXPECT_TRUE(m.AddQuestion("big.example", type::kA).has_value());
  for (int i = 0; i < answers; ++i) {
    // The index is also the last address byte, so counts up to 256 keep the addresses distinct.
    // Packed, such a record takes 22 bytes for one digit in the name and 23 for two.
    EXPECT_TRUE(m.AddRecord(Section::kAnswer, "host" + std::to_string(i) + ".big.example", type::kA,
                            cls::kIN, 60, ARdata({10, 0, 0, static_cast<uint8_t>(i)}))
                    .has_value());
  }
  for (int i = 0; i < additional; ++i) {
    EXPECT_TRUE(m.AddRecord(Section::kAdditional, "extra" + std::to_string(i) + ".big.example",
                            type::kA, cls::kIN, 60, ARdata({10, 1, 0, static_cast<uint8_t>(i)}))
                    .has_value());
  }
  // Called after the other additional records, so the OPT record ends up last in its section.
  m.SetEdns0(4096, true);
  m.AddEdnsOption(edns::kCookie, std::string(24, 'c'));
  return m;
}

TEST(MessageTest, TruncateDropsFromTheEndKeepingOpt) {
  struct Case {
    size_t limit;
    size_t effective;
  };
  // Limits below 512 are raised to 512, so 0 and 100 must behave as 512 does.
  for (const Case c :
       {Case{0, 512}, Case{100, 512}, Case{512, 512}, Case{700, 700}, Case{1232, 1232}}) {
    Message m = BigResponse(60, 5);
    const Message original = m;
    // The full message packs to 1553 bytes. Without the five extra records it is still 1438, above
    // the largest limit, so in each case they all have to go and some answers too.
    ASSERT_GT(m.Pack()->size(), c.effective);
    ASSERT_TRUE(m.Truncate(c.limit).has_value());
    auto wire = m.Pack();
    ASSERT_TRUE(wire.has_value());
    EXPECT_LE(wire->size(), c.effective) << c.limit;
    // A dropped record is at most 23 bytes, so one that would have fitted leaves a gap below 40.
    // For 512, 19 answers remain: 29 for header and question, 427 for answers and 39 for OPT make
    // 495.
    EXPECT_GT(wire->size(), c.effective - 40) << c.limit;  // only what had to go went
    EXPECT_TRUE(m.header.truncated);
    // The additional records went first, then answers from the end; OPT stays last.
    EXPECT_EQ(m.Additional().size(), 1u);
    ASSERT_NE(m.OptRecord(), nullptr);
    EXPECT_EQ(m.Edns0()->options, original.Edns0()->options);
    EXPECT_TRUE(m.Edns0()->do_bit);
    ASSERT_LT(m.Answers().size(), 60u);
    for (size_t i = 0; i < m.Answers().size(); ++i) {
      EXPECT_EQ(Str(m, m.Answers()[i]), Str(original, original.Answers()[i]));
    }
    auto back = Message::Unpack(*wire);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, m);
  }
}

TEST(MessageTest, TruncateKeepsWhatFits) {
  Message m = BigResponse(3, 2);
  const Message original = m;
  ASSERT_TRUE(m.Truncate(512).has_value());
  EXPECT_EQ(m, original);
  EXPECT_FALSE(m.header.truncated);

  // Dropping only additional records still sets TC.
  Message more = BigResponse(20, 40);
  // This size is 518 bytes, just above the minimum of 512, so Truncate uses it as given. At that
  // limit all 40 extra records must go, while the 20 answers and the OPT record fit exactly.
  const size_t answers_only = [] {
    Message a = BigResponse(20, 0);
    return a.Pack()->size();
  }();
  ASSERT_TRUE(more.Truncate(answers_only).has_value());
  EXPECT_EQ(more.Answers().size(), 20u);
  EXPECT_EQ(more.Additional().size(), 1u);
  EXPECT_TRUE(more.header.truncated);

  // Questions that alone overflow the size cannot go; the OPT record still stays, or the
  // extended rcode it carries could not be packed.
  Message many;
  // Different first letters keep the 50-byte labels from being shared; only "example" is. The
  // questions then take 64 + 11 * 57 bytes, 703 with the header, which is over 512.
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(
        many.AddQuestion(std::string(50, static_cast<char>('a' + i)) + ".example", type::kA));
  }
  ASSERT_TRUE(many.AddRecord(Section::kAnswer, "x.example", type::kA, cls::kIN, 60,
                             ARdata({192, 0, 2, 1})));
  many.SetEdns0(1232, false);
  many.header.rcode = rcode::kBadCookie;
  // Success here does not mean that the result fits: the questions stay, and only the answer could
  // be dropped.
  ASSERT_TRUE(many.Truncate(512).has_value());
  EXPECT_TRUE(many.Answers().empty());
  EXPECT_EQ(many.Questions().size(), 12u);
  ASSERT_NE(many.OptRecord(), nullptr);
  auto wire = many.Pack();
  ASSERT_TRUE(wire.has_value()) << wire.error().Text();
  EXPECT_EQ(Message::Unpack(*wire)->header.rcode, rcode::kBadCookie);
}

// Right at the edge of the limit: a message is left alone exactly when its packed (compressed)
// form fits, whatever its uncompressed size, and what is sent never exceeds the limit.
TEST(MessageTest, TruncateDecidesByThePackedSize) {
  Message cname_chain;  // names in the data that compress well
  cname_chain.header.response = true;
  ASSERT_TRUE(cname_chain.AddQuestion("a.long-zone-name.example", type::kCNAME).has_value());
  for (int i = 0; i < 40; ++i) {
    // Expanded, each target repeats the zone name. Packed, only the "n" label and a pointer are
    // left, so an estimate from uncompressed sizes would be far too high.
    Result<std::string> target = NameRdata("n" + std::to_string(i) + ".long-zone-name.example");
    ASSERT_TRUE(target.has_value());
    ASSERT_TRUE(cname_chain
                    .AddRecord(Section::kAnswer, "a.long-zone-name.example", type::kCNAME, cls::kIN,
                               60, *target)
                    .has_value());
  }
  Message texts;  // the data outweighs the names
  texts.header.response = true;
  ASSERT_TRUE(texts.AddQuestion("t.example", type::kTXT).has_value());
  for (int i = 0; i < 4; ++i) {
    const std::string text(200, static_cast<char>('a' + i));
    // The views point into text, which has to live until TXTRdata has built its own string. 200
    // bytes stay under the limit of 255 for one string.
    const std::string_view parts[] = {text};
    Result<std::string> data = TXTRdata(parts);
    ASSERT_TRUE(data.has_value());
    ASSERT_TRUE(texts.AddRecord(Section::kAnswer, "t.example", type::kTXT, cls::kIN, 60, *data)
                    .has_value());
  }
  const struct {
    std::string name;
    Message m;
  } messages[] = {
      {"addresses", BigResponse(40, 3)}, {"cname chain", cname_chain}, {"texts", texts}};
  for (const auto& [name, base] : messages) {
    const size_t packed = base.Pack()->size();
    // One byte below the packed size must cause a drop, while the exact size and one byte more
    // must leave the message as it is.
    for (const size_t limit : {packed - 1, packed, packed + 1}) {
      SCOPED_TRACE(name + " limit " + std::to_string(limit));
      Message m = base;
      // Limits up to 512 would be raised or sit at the minimum, and then the test would not be
      // measuring the edge it sets. The smallest base here packs to 752 bytes.
      ASSERT_GT(limit, kMinUdpSize);
      ASSERT_TRUE(m.Truncate(limit).has_value());
      EXPECT_LE(m.Pack()->size(), limit);
      // Holds in both directions: a message that fits is untouched, and one that does not fit is
      // changed.
      EXPECT_EQ(m == base, packed <= limit);
      EXPECT_EQ(m.header.truncated, packed > limit);
    }
  }
}

}  // namespace
}  // namespace movra::dns
