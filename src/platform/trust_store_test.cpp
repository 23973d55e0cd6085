#include "platform/trust_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace movra::platform {
namespace {

TEST(TrustStoreTest, ChainsTheSystemCannotReadAreNeverTrusted) {
  // Where OpenSSL checks chains itself, the system gives no verdict; where the system checks,
  // nothing, or bytes that are no certificate, is no trusted chain.
  const std::vector<std::string> garbage = {std::string("\x30\x03\x02\x01\x01", 5)};
  EXPECT_EQ(VerifyServerChain({}, "dns.test"), ChainVerdict::kOther);
  EXPECT_EQ(VerifyServerChain(garbage, "dns.test"), ChainVerdict::kOther);
  EXPECT_EQ(VerifyServerChain(garbage, ""), ChainVerdict::kOther);
}

}  // namespace
}  // namespace movra::platform
