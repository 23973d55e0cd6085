/*
 * Checks that numbers and their text convert both ways, for listed mnemonics and for the generic
 * forms, and that malformed or out-of-range text is refused.
 */
#include "dns/types.h"

#include <gtest/gtest.h>

namespace movra::dns {
namespace {

TEST(TypesTest, NamesAndGenericForms) {
  struct Case {
    // Pointers to the conversion pair under test let one loop cover types, classes and response
    // codes. The opcode functions use uint8_t and do not fit these signatures, so they have a
    // table of their own below.
    std::string (*to)(uint16_t);
    std::optional<uint16_t> (*from)(std::string_view);
    uint16_t value;
    const char* text;
  };
  const Case cases[] = {
      {TypeToString, TypeFromString, 1, "A"},
      {TypeToString, TypeFromString, 28, "AAAA"},
      {TypeToString, TypeFromString, 46, "RRSIG"},
      {TypeToString, TypeFromString, 65, "HTTPS"},
      {TypeToString, TypeFromString, 65280, "TYPE65280"},
      {ClassToString, ClassFromString, 1, "IN"},
      {ClassToString, ClassFromString, 300, "CLASS300"},
      {RcodeToString, RcodeFromString, 0, "NOERROR"},
      {RcodeToString, RcodeFromString, 2, "SERVFAIL"},
      {RcodeToString, RcodeFromString, 3, "NXDOMAIN"},
      {RcodeToString, RcodeFromString, 11, "DSOTYPENI"},
      {RcodeToString, RcodeFromString, 16, "BADVERS"},
      {RcodeToString, RcodeFromString, 23, "BADCOOKIE"},
      {RcodeToString, RcodeFromString, 12, "RCODE12"},
      {RcodeToString, RcodeFromString, 24, "RCODE24"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.to(c.value), c.text);
    EXPECT_EQ(c.from(c.text), c.value) << c.text;
  }
  struct OpCase {
    uint8_t value;
    const char* text;
  };
  // 3 is a gap in the opcode table, so it has to take the generic form in both directions.
  for (const auto& c : {OpCase{0, "QUERY"}, OpCase{1, "IQUERY"}, OpCase{2, "STATUS"},
                        OpCase{4, "NOTIFY"}, OpCase{5, "UPDATE"}, OpCase{3, "OPCODE3"}}) {
    EXPECT_EQ(OpcodeToString(c.value), c.text);
    EXPECT_EQ(OpcodeFromString(c.text), c.value) << c.text;
  }
  EXPECT_EQ(TypeFromString("aaaa"), 28);
  EXPECT_EQ(TypeFromString("type1x"), std::nullopt);
  // One above the 16-bit maximum: it must be refused, not wrapped to 0.
  EXPECT_EQ(TypeFromString("TYPE65536"), std::nullopt);
  EXPECT_EQ(TypeFromString("TYPE"), std::nullopt);
  // One above the four-bit maximum of 15, though it would fit the uint8_t result.
  EXPECT_EQ(OpcodeFromString("OPCODE16"), std::nullopt);
  EXPECT_EQ(TypeFromString("NOPE"), std::nullopt);
}

}  // namespace
}  // namespace movra::dns
