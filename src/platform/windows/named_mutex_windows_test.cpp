/*
 * Tests the instance mutex on two levels: the pure rules with fixed inputs, and real mutexes made
 * through CreateNamedMutex. The descriptor text is compared literally and then parsed by the
 * system, so a string that is well formed but means something else fails too. The tests on real
 * mutexes read back the security of a created one and meet one whose descriptor shuts this process
 * out. Small owner types release handles and system-allocated memory even when an ASSERT leaves a
 * test early.
 */
#include <windows.h>
// After windows.h:
#include <gtest/gtest.h>
#include <sddl.h>

#include <random>
#include <string>

#include "platform/named_mutex.h"
#include "platform/windows/named_mutex_rules.h"
#include "platform/windows/wide.h"

namespace movra::platform {
namespace {

// A fresh name for each test keeps it from finding a mutex of a parallel run; the Local prefix
// confines the name to the logon session.
std::string RandomName() {
  std::random_device rd;
  return "Local\\MovraDNS-mutex-test-" + std::to_string(rd()) + std::to_string(rd());
}

// Accepts the null of a failed open and then calls nothing, so the thread's last error outlives
// the destructor. It cannot be copied, since two copies would close one handle twice.
struct Closer {
  explicit Closer(HANDLE handle) : h(handle) {}
  HANDLE h = nullptr;
  Closer(const Closer&) = delete;
  Closer& operator=(const Closer&) = delete;
  ~Closer() {
    if (h != nullptr) {
      CloseHandle(h);
    }
  }
};

// Owns a block that the SDDL and SID conversion calls allocate and leave to the caller to free
// with LocalFree.
struct LocalMem {
  explicit LocalMem(void* mem) : p(mem) {}
  void* p = nullptr;
  LocalMem(const LocalMem&) = delete;
  LocalMem& operator=(const LocalMem&) = delete;
  ~LocalMem() { LocalFree(p); }
};

// The error code counts only together with the handle: ERROR_ALREADY_EXISTS means held elsewhere
// when a handle came back, and failure when none did.
TEST(NamedMutexRulesTest, AccessDeniedMeansAnotherInstanceHoldsIt) {
  using win::MutexCreation;
  struct Case {
    bool got_handle;
    uint32_t error;
    MutexCreation want;
  };
  for (const Case& c : {
           Case{true, ERROR_SUCCESS, MutexCreation::kCreated},
           Case{true, ERROR_ALREADY_EXISTS, MutexCreation::kHeldElsewhere},
           Case{false, ERROR_ACCESS_DENIED, MutexCreation::kHeldElsewhere},
           Case{false, ERROR_INVALID_HANDLE, MutexCreation::kFailed},  // a non-mutex of that name
           Case{false, ERROR_PATH_NOT_FOUND, MutexCreation::kFailed},
           Case{false, ERROR_ALREADY_EXISTS, MutexCreation::kFailed},  // no handle: nothing held
       }) {
    SCOPED_TRACE(testing::Message() << c.got_handle << " " << c.error);
    EXPECT_EQ(win::ClassifyMutexCreation(c.got_handle, c.error), c.want);
  }
}

TEST(NamedMutexRulesTest, DescriptorGrantsTheUserWaitAndReleaseAtMediumIntegrity) {
  // The mask is written as eight hex digits, highest first, so 0x00120001 keeps its leading zeros
  // in the text.
  const std::wstring sddl = win::MutexSddl(L"S-1-5-21-1-2-3-1001");
  EXPECT_EQ(sddl, L"D:(A;;0x00120001;;;S-1-5-21-1-2-3-1001)S:(ML;;NW;;;ME)");

  // The system reads it as meant: one allow entry for that user with exactly the rights that
  // openers ask for, and a no-write-up label of medium integrity.
  PSECURITY_DESCRIPTOR raw = nullptr;
  ASSERT_NE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                 &raw, nullptr),
            0)
      << GetLastError();
  // The access lists and entries read below point into this block, so it must stay allocated to
  // the end of the test.
  const LocalMem sd{raw};
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_NE(GetSecurityDescriptorDacl(raw, &present, &dacl, &defaulted), 0);
  ASSERT_TRUE(present != 0 && dacl != nullptr);
  ASSERT_EQ(dacl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_NE(GetAce(dacl, 0, &ace), 0);
  const auto* allow = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(allow->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_EQ(allow->Mask, win::kMutexAccess);
  // Spelled out, 0x100000 + 0x20000 + 0x1 = 0x120001, which ties the constant to the system's own
  // names.
  EXPECT_EQ(allow->Mask, SYNCHRONIZE | READ_CONTROL | MUTEX_MODIFY_STATE);
  LPWSTR sid_text = nullptr;
  // SidStart is the first DWORD of a SID stored inside the entry itself, so its address serves as
  // the SID pointer.
  ASSERT_NE(ConvertSidToStringSidW(const_cast<DWORD*>(&allow->SidStart), &sid_text), 0);
  const LocalMem sid_mem{sid_text};
  EXPECT_EQ(std::wstring(sid_text), L"S-1-5-21-1-2-3-1001");

  PACL sacl = nullptr;
  ASSERT_NE(GetSecurityDescriptorSacl(raw, &present, &sacl, &defaulted), 0);
  ASSERT_TRUE(present != 0 && sacl != nullptr);
  ASSERT_EQ(sacl->AceCount, 1);
  ASSERT_NE(GetAce(sacl, 0, &ace), 0);
  const auto* label = static_cast<const SYSTEM_MANDATORY_LABEL_ACE*>(ace);
  EXPECT_EQ(label->Header.AceType, SYSTEM_MANDATORY_LABEL_ACE_TYPE);
  EXPECT_EQ(label->Mask, static_cast<DWORD>(SYSTEM_MANDATORY_LABEL_NO_WRITE_UP));
  const auto* label_sid = reinterpret_cast<const SID*>(&label->SidStart);
  // An integrity SID has a single subauthority, which is the level.
  EXPECT_EQ(label_sid->SubAuthority[0], static_cast<DWORD>(SECURITY_MANDATORY_MEDIUM_RID));
}

TEST(NamedMutexWindowsTest, MutexCarriesTheUsersDescriptor) {
  const std::string name = RandomName();
  auto made = CreateNamedMutex(name);
  ASSERT_TRUE(made) << made.error().Text();
  ASSERT_FALSE(made->already_exists);
  const Closer mine{reinterpret_cast<HANDLE>(made->handle)};

  // Another handle, asking for what an opener asks for, is granted.
  const auto wide = win::ToWide(name);
  const Closer opened{OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, wide->c_str())};
  EXPECT_NE(opened.h, nullptr) << GetLastError();

  DWORD size = 0;
  // This sizing call is expected to fail; only the size it reports matters.
  GetKernelObjectSecurity(mine.h, DACL_SECURITY_INFORMATION, nullptr, 0, &size);
  ASSERT_GT(size, 0U) << GetLastError();
  std::string buf(size, '\0');
  ASSERT_NE(GetKernelObjectSecurity(mine.h, DACL_SECURITY_INFORMATION, buf.data(), size, &size), 0)
      << GetLastError();
  LPWSTR text = nullptr;
  ASSERT_NE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
                buf.data(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr),
            0);
  const LocalMem text_mem{text};
  // The only entry is the current user's, with the openers' rights.
  const std::wstring dacl(text);
  // The system writes the mask without leading zeros, unlike MutexSddl. Searching backwards from
  // position 0 makes this a prefix test, and a second entry would show up as a closing and an
  // opening bracket side by side.
  EXPECT_EQ(dacl.rfind(L"D:(A;;0x120001;;;S-", 0), 0U) << win::FromWide(dacl);
  EXPECT_EQ(dacl.find(L")("), std::wstring::npos) << win::FromWide(dacl);
}

TEST(NamedMutexWindowsTest, MutexThatRefusesUsCountsAsHeldByAnother) {
  const std::string name = RandomName();
  const auto wide = win::ToWide(name);
  // Made the way an elevated instance's mutex looks to an unelevated one: no entry for us.
  PSECURITY_DESCRIPTOR raw = nullptr;
  // Full access for the SYSTEM account and for no one else.
  ASSERT_NE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;GA;;;SY)", SDDL_REVISION_1,
                                                                 &raw, nullptr),
            0);
  const LocalMem sd{raw};
  SECURITY_ATTRIBUTES sa{.nLength = sizeof sa, .lpSecurityDescriptor = raw, .bInheritHandle = 0};
  // The maker gets its handle whatever the descriptor says; the descriptor binds those who open
  // the mutex later.
  const Closer other{CreateMutexW(&sa, FALSE, wide->c_str())};
  ASSERT_NE(other.h, nullptr);
  if (const Closer probe{OpenMutexW(SYNCHRONIZE, FALSE, wide->c_str())}; probe.h != nullptr) {
    GTEST_SKIP() << "this system grants access to its own mutexes whatever their descriptor";
  }
  // The error is still the probe's, because a Closer holding null does not call CloseHandle.
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  auto got = CreateNamedMutex(name);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->already_exists);
  // The refused call returned no handle, so the result reports the mutex as existing with 0 for
  // the handle, and there is nothing to close.
  EXPECT_EQ(got->handle, 0);
}

}  // namespace
}  // namespace movra::platform
