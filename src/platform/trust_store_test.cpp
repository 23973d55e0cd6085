#include "platform/trust_store.h"

#include <gtest/gtest.h>

namespace movra::platform {
namespace {

TEST(TrustStoreTest, SystemStoreHoldsDERCertificatesWhereThereIsOne) {
  Result<std::vector<std::string>> certs = SystemRootCertificates();
  ASSERT_TRUE(certs.has_value()) << certs.error().Text();
  if (!RootsInSystemStore()) {
    EXPECT_TRUE(certs->empty());  // TLS libraries read the default locations themselves
    return;
  }
  ASSERT_FALSE(certs->empty());
  for (const std::string& der : *certs) {
    // A certificate is one DER SEQUENCE with a long-form length.
    ASSERT_GE(der.size(), 4u);
    EXPECT_EQ(static_cast<uint8_t>(der[0]), 0x30);
    EXPECT_EQ(static_cast<uint8_t>(der[1]) & 0x80, 0x80);
  }
}

}  // namespace
}  // namespace movra::platform
