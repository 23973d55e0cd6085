/*
 * Checks registry reads against keys found on a normal Windows installation, and on other systems
 * checks that the same calls fail.
 */
#include "platform/machine_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/path.h"

namespace movra::platform {
namespace {

constexpr std::string_view kVersionKey = R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion)";

bool OnWindows() { return path::NativeStyle() == path::Style::kWindows; }

TEST(MachineRegistry, ReadsKeysAndStringValues) {
  if (!OnWindows()) {
    auto names = MachineSubKeyNames(kVersionKey, kRegEnumerateSubKeys);
    ASSERT_FALSE(names);
    EXPECT_EQ(names.error().Text(), "not supported");
    // Off Windows even a request for a well-known value must be an error, not a list of empty
    // texts.
    EXPECT_FALSE(MachineStringValues(kVersionKey, {"ProductName"}));
    return;
  }
  auto names = MachineSubKeyNames(R"(SOFTWARE\Microsoft)", kRegEnumerateSubKeys);
  ASSERT_TRUE(names) << names.error().Text();
  // The names are relative to the opened key, so the bare "Windows NT" is expected, without its
  // parent path.
  EXPECT_NE(std::ranges::find(*names, "Windows NT"), names->end());

  // A missing value and one of another type (a DWORD) read as empty text.
  auto values =
      MachineStringValues(kVersionKey, {"ProductName", "NoSuchValue-movra", "InstallDate"});
  ASSERT_TRUE(values) << values.error().Text();
  // There is one result per requested name, missing ones included. This has to stop the test on
  // failure because the lines below index the vector.
  ASSERT_EQ(values->size(), 3U);
  EXPECT_FALSE((*values)[0].empty());
  EXPECT_EQ((*values)[1], "");
  EXPECT_EQ((*values)[2], "");

  auto missing = MachineSubKeyNames(R"(SOFTWARE\NoSuchKey-movra)", kRegEnumerateSubKeys);
  ASSERT_FALSE(missing);
  // As yields null when the error carries no such detail, hence the check before the step is read.
  const auto* failure = missing.error().As<MachineRegistryFailure>();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->step, MachineRegistryFailure::Step::kOpenKey);
  EXPECT_FALSE(MachineStringValues(R"(SOFTWARE\NoSuchKey-movra)", {"Name"}));
}

}  // namespace
}  // namespace movra::platform
