/*
 * Checks that errors keep their identity and typed detail through wrapping and joining, that
 * Result and Status carry them, and that two SHA-256 digests match. The tests share two constant
 * errors, which are told apart by identity and not by text.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/sha256.h"

namespace movra {
namespace {

const Error kUnknown("bilinmeyen sunucu");
const Error kOther("başka");

TEST(ErrorTest, IdentitySurvivesWrappingAndJoining) {
  const Error wrapped = kUnknown.Wrap("güncelleme").Wrap("istek");
  EXPECT_EQ(wrapped.Text(), "istek: güncelleme: bilinmeyen sunucu");
  EXPECT_TRUE(wrapped.Is(kUnknown));
  EXPECT_FALSE(wrapped.Is(kOther));
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Text(), "güncelleme: bilinmeyen sunucu");

  const Error joined = Error::Join({Error("a"), kOther.Wrap("b")});
  EXPECT_EQ(joined.Text(), "a\nb: başka");
  EXPECT_TRUE(joined.Is(kOther));
  EXPECT_FALSE(joined.Is(kUnknown));

  // Same text is not the same error.
  EXPECT_FALSE(Error("bilinmeyen sunucu").Is(kUnknown));
  EXPECT_TRUE(kUnknown.WithText("x").Is(kUnknown));
}

TEST(ErrorTest, DetailIsFoundThroughWrappingAndJoining) {
  struct Code {
    int value;
  };
  const Error coded = Error::WithDetail("kodlu", Code{5});
  // The search has to pass the sibling a, which has no detail, and then go down through the wrap
  // of b to reach coded.
  const Error wrapped = Error::Join({Error("a"), coded.Wrap("b")}).Wrap("c");
  ASSERT_NE(wrapped.As<Code>(), nullptr);
  EXPECT_EQ(wrapped.As<Code>()->value, 5);
  // The lookup matches the exact stored type, so the int inside Code is not found.
  EXPECT_EQ(wrapped.As<int>(), nullptr);
  EXPECT_EQ(kUnknown.As<Code>(), nullptr);
}

TEST(ErrorTest, ResultAndStatus) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) {
      return Fail(kUnknown.Wrap("f"));
    }
    return 7;
  };
  EXPECT_EQ(f(true).value(), 7);
  ASSERT_FALSE(f(false).has_value());
  EXPECT_TRUE(f(false).error().Is(kUnknown));
  Status s = Ok();
  EXPECT_TRUE(s.has_value());
  s = Fail("x");
  EXPECT_EQ(s.error().Text(), "x");
}

TEST(Sha256Test, KnownDigests) {
  // Empty input has a digest of its own.
  EXPECT_EQ(HexLower(Sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HexLower(Sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace movra
